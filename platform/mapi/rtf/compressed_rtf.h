// platform/mapi/rtf/compressed_rtf.h
//
// The compressed-RTF format of a message's RTF body (the "LZFu" format,
// and its stored-as-is "MELA" form): a 16-byte header (compressed size,
// raw size, type, CRC) followed by runs of one control byte and up to eight
// tokens, each a literal byte or a big-endian reference (12-bit offset,
// 4-bit length - 2) into a 4096-byte dictionary that starts with a fixed
// 207-byte RTF prefix.
//
//   std::vector<uint8_t> packed = mapi::rtf::Compress(rtf);
//   mapi::rtf::Result r = mapi::rtf::Decompress(packed, mapi::rtf::kDefaultMaxOutput, &rtf);
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace mapi::rtf {

// What a decoder finds wrong with its input. Every failure leaves the output
// untouched; the caller reports the data as corrupt and keeps what it had.
enum class Result {
  kOk = 0,
  kTruncated,  // the input ends before the header, the size it declares or the end marker
  kBadHeader,  // a compressed size below 12 or an unknown type
  kBadCrc,     // the CRC of the compressed contents does not match the header's
  kCorrupt,    // the decoded data does not end at the declared raw size
  kTooLarge,   // the declared raw size exceeds the caller's limit
};

// The types of the header's third field.
inline constexpr uint32_t kCompressed = 0x75465A4Cu;    // "LZFu"
inline constexpr uint32_t kUncompressed = 0x414C454Du;  // "MELA"
inline constexpr size_t kHeaderSize = 16;
inline constexpr size_t kDictionarySize = 4096;
// The largest raw size Decompress accepts unless told otherwise (64 MiB):
// the raw size comes from the data itself, so it is checked before any
// memory is reserved for it.
inline constexpr size_t kDefaultMaxOutput = size_t{64} << 20;

// The 207 bytes the dictionary starts with.
std::string_view InitialDictionary() noexcept;

// mapi::rtf::Crc()
//
// The format's CRC-32 (reflected polynomial 0xEDB88320, initial value 0, no
// final inversion) of `data`.
uint32_t Crc(std::span<const uint8_t> data) noexcept;

// mapi::rtf::Compress()
//
// `raw` in the compressed form: at each position the longest match of 2 to
// 17 bytes in the dictionary (the earliest position among equals, a match
// may run into the bytes it produces), else a literal; then the end marker.
// Produces the published examples byte for byte.
std::vector<uint8_t> Compress(std::span<const uint8_t> raw);
std::vector<uint8_t> Compress(std::string_view raw);

// mapi::rtf::StoreUncompressed()
//
// `raw` in the uncompressed form (type MELA, CRC 0).
std::vector<uint8_t> StoreUncompressed(std::span<const uint8_t> raw);

// mapi::rtf::Decompress()
//
// The raw bytes of either form into *out. Bytes after the declared
// compressed size are ignored. A raw size above `maxOutput` gives kTooLarge
// before anything is decoded.
Result Decompress(std::span<const uint8_t> data, size_t maxOutput, std::vector<uint8_t>* out);

// A name for each Result ("truncated", "bad CRC", ...), for messages.
const char* ResultName(Result r) noexcept;

}  // namespace mapi::rtf
