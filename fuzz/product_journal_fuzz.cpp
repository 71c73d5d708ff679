// Feeds arbitrary bytes as one line of the stand-in product's scan journal
// (which the demo reads from another process): a line that reads is written
// back to the same text's record, and reading the written line again gives
// the same line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "apps/product_standin/product_scanner.h"
#include "testing/fuzzing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  product_standin::ScanRecord record;
  record.processId = 99;
  if (!product_standin::ScanJournal::ParseLine(line, &record)) {
    zyn::fuzzing::Check(record.processId == 99, "a refused line leaves the record");
    return 0;
  }
  const std::string written = product_standin::ScanJournal::Line(record);
  product_standin::ScanRecord again;
  zyn::fuzzing::Check(product_standin::ScanJournal::ParseLine(written, &again), "a written line reads");
  zyn::fuzzing::Check(product_standin::ScanJournal::Line(again) == written, "and writes the same line");
  return 0;
}
