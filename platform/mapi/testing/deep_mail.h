// platform/mapi/testing/deep_mail.h
//
// Deeply nested mail for the stand-in's tests: `n` multiparts around a text
// body, or `n` forwarded messages (message/rfc822) one inside the other.
// Either puts the innermost part `n` containers deep.
//
//   auto message = mapi::LoadEml(mapi::testing::NestedForwards(64));  // 64 levels of embedded messages
//
// Thread rule: plain functions, any thread.
#pragma once

#include <string>

namespace mapi::testing {

// The innermost body is "hi\r\n".
inline std::string NestedMultiparts(int n) {
  std::string open, close;
  for (int i = 0; i < n; ++i) {
    const std::string b = "b" + std::to_string(i);
    open += "Content-Type: multipart/mixed; boundary=\"" + b + "\"\r\n\r\n--" + b + "\r\n";
    close = "\r\n--" + b + "--\r\n" + close;
  }
  return "From: a@example.org\r\nSubject: deep\r\nMIME-Version: 1.0\r\n" + open +
         "Content-Type: text/plain\r\n\r\nhi\r\n" + close;
}

// Message k (0 outermost) has the subject "level k"; the innermost one,
// message n, is "bottom" with the body "body\r\n".
inline std::string NestedForwards(int n) {
  std::string text;
  for (int i = 0; i < n; ++i)
    text += "From: a@example.org\r\nSubject: level " + std::to_string(i) +
            "\r\nMIME-Version: 1.0\r\nContent-Type: message/rfc822\r\n\r\n";
  return text + "From: a@example.org\r\nSubject: bottom\r\n\r\nbody\r\n";
}

}  // namespace mapi::testing
