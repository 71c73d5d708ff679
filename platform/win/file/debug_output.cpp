#include "platform/win/file/debug_output.h"

#include <cstring>
#include <mutex>
#include <string>

#include "platform/win/file/text.h"

namespace win {
namespace {

struct DebugOutput {
  std::mutex mu;
  DebugOutputSink sink;  // guarded by mu
};

DebugOutput& State() {
  static DebugOutput* state = new DebugOutput();  // never destroyed: output may come during exit
  return *state;
}

void Emit(std::string_view text) noexcept {
  DebugOutput& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  if (!s.sink) return;
  try {
    s.sink(text);
  } catch (...) {
    // Debugger output never fails its caller.
  }
}

}  // namespace

DebugOutputSink SetDebugOutputSink(DebugOutputSink sink) {
  DebugOutput& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  std::swap(s.sink, sink);
  return sink;
}

void OutputDebugStringA(const char* text) noexcept {
  if (text == nullptr) return;
  Emit(std::string_view(text, std::strlen(text)));
}

void OutputDebugStringW(const char16_t* text) noexcept {
  if (text == nullptr) return;
  try {
    std::u16string_view in(text);
    std::u16string clean;
    clean.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
      const char16_t c = in[i];
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
        clean.push_back(c);
        clean.push_back(in[++i]);
      } else if (c >= 0xD800 && c <= 0xDFFF) {
        clean.push_back(u'?');
      } else {
        clean.push_back(c);
      }
    }
    const std::optional<std::string> utf8 = Utf16ToUtf8(clean);
    if (utf8) Emit(*utf8);
  } catch (...) {
    // Out of memory: the text is dropped, as debugger output may be.
  }
}

}  // namespace win
