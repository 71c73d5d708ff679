// platform/mapi/testing/test_mail.h
//
// Mail for the stand-in's tests: the messages of a folder (testing/mail),
// and deeply nested mail: `n` multiparts around a text body, or `n`
// forwarded messages (message/rfc822) one inside the other, either putting
// the innermost part `n` containers deep.
//
//   for (const std::string& name : mapi::testing::EmlFiles(dir)) LoadEml(mapi::testing::ReadMail(dir, name));
//   auto message = mapi::LoadEml(mapi::testing::NestedForwards(64));  // 64 levels of embedded messages
//
// Thread rule: plain functions, any thread.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace mapi::testing {

// The names of the .eml files in `dir`, sorted.
inline std::vector<std::string> EmlFiles(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.path().extension() == ".eml") names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The bytes of `dir`/`name` ("" when it cannot be read).
inline std::string ReadMail(const std::string& dir, const std::string& name) {
  std::ifstream in(dir + "/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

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
