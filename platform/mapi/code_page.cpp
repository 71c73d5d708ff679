// platform/mapi/code_page.cpp
//
// Code-page conversions through iconv (see internal/code_page.h).
#include "platform/mapi/internal/code_page.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace mapi::detail {

namespace {

std::string IconvName(uint32_t codePage) {
  if (codePage == 65001) return "UTF-8";
  if (codePage == 20127) return "ASCII";
  if (codePage >= 28591 && codePage <= 28599) return "ISO-8859-" + std::to_string(codePage - 28590);
  return "CP" + std::to_string(codePage);
}

// One iconv converter for the length of a call.
class Converter {
 public:
  Converter(const std::string& to, const std::string& from) : m_cd(iconv_open(to.c_str(), from.c_str())) {}
  ~Converter() {
    if (Valid()) iconv_close(m_cd);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  bool Valid() const { return m_cd != reinterpret_cast<iconv_t>(-1); }

  // Converts all of `in`; at a sequence the target cannot hold (or the
  // source does not form) `onBad` is appended and `skip(in)` bytes are
  // passed over.
  template <typename Skip>
  std::string Run(std::string_view in, std::string_view onBad, Skip skip) {
    std::string out;
    char buffer[4096];
    char* from = const_cast<char*>(in.data());
    size_t left = in.size();
    while (left > 0) {
      char* to = buffer;
      size_t room = sizeof buffer;
      const size_t done = iconv(m_cd, &from, &left, &to, &room);
      const int error = errno;
      out.append(buffer, static_cast<size_t>(to - buffer));
      if (done != static_cast<size_t>(-1)) break;
      if (error == E2BIG) continue;
      // EILSEQ, or EINVAL for a sequence cut short at the end.
      out.append(onBad);
      const size_t n = std::min(left, skip(std::string_view(from, left)));
      from += n;
      left -= n;
    }
    char* to = buffer;
    size_t room = sizeof buffer;
    iconv(m_cd, nullptr, nullptr, &to, &room);  // the shift state back to its start
    out.append(buffer, static_cast<size_t>(to - buffer));
    return out;
  }

 private:
  iconv_t m_cd;
};

// The length of the UTF-8 sequence `text` starts with (1 for a stray byte).
size_t Utf8Length(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  const size_t n = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  for (size_t i = 1; i < n; ++i)
    if (i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) return i;
  return n;
}

}  // namespace

bool KnowsCodePage(uint32_t codePage) { return Converter(IconvName(codePage), "UTF-8").Valid(); }

std::string ToCodePage(std::string_view utf8, uint32_t codePage) {
  Converter c(IconvName(codePage), "UTF-8");
  if (!c.Valid()) throw std::invalid_argument("code page without a converter");
  return c.Run(utf8, "?", Utf8Length);
}

std::string FromCodePage(std::string_view text, uint32_t codePage) {
  Converter c("UTF-8", IconvName(codePage));
  if (!c.Valid()) throw std::invalid_argument("code page without a converter");
  return c.Run(text, "\xEF\xBF\xBD", [](std::string_view) { return size_t{1}; });
}

}  // namespace mapi::detail
