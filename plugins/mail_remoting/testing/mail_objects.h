// plugins/mail_remoting/testing/mail_objects.h
//
// `plugins::mail::testing::AllMailObjects`: one object implementing every
// mail and localisation interface with the plainest answers (success, empty
// values, no interfaces handed out), for fuzz targets and tests that drive
// the called side of every signature.
//
//   plugins::mail::testing::AllMailObjects objects;
//   called.Invoke(static_cast<plugins::mail::IMailStream*>(&objects));
#pragma once

#include <cstdint>

#include "plugins/mail_interfaces/mail_interfaces.h"

namespace plugins::mail::testing {

// A signature shared by several bases has a single override here, so a call through any of those
// interfaces reaches the same code and the same counter. Apart from QueryInterface, no method
// writes to its out parameters: success comes back with the caller's variables as they were, so
// callers set them beforehand and test a pointer before using it. With several bases, convert to
// the wanted interface before passing the object as void*, because the bases may sit at different
// addresses.
class AllMailObjects final : public IMailMessage,
                             public IMailPart,
                             public IMailAttachments,
                             public IMailStream,
                             public IMailScanner,
                             public IMailPluginSettingsService,
                             public IMailPluginUiService,
                             public ILocalization {
 public:
  // Nothing is tracked: both calls answer a constant 1 and nothing is deleted. The object belongs
  // to whoever declared it and must outlive the pointers given to the called side.
  uint32_t AddRef() noexcept override { return 1; }
  uint32_t Release() noexcept override { return 1; }
  zyn::result_t QueryInterface(zyn::iid_t, void** out) noexcept override {
    // Clearing the caller's pointer keeps a refused query from leaving a stale address behind; a
    // null `out` is accepted. Like AddRef and Release, this does not go through calls() and leaves
    // `count` alone.
    if (out != nullptr) *out = nullptr;
    return zyn::eNoInterface;
  }
  // IMailMessage
  zyn::result_t GetDescription(zyn::string_t*) noexcept override { return calls(); }
  zyn::result_t GetHash(uint64_t*) noexcept override { return calls(); }
  zyn::result_t GetSender(zyn::string_t*) noexcept override { return calls(); }
  zyn::result_t GetSenderSmtpAddress(zyn::string_t*) noexcept override { return calls(); }
  zyn::result_t GetRecipients(zyn::string_t*) noexcept override { return calls(); }
  zyn::result_t GetSubject(zyn::wstring_t*) noexcept override { return calls(); }
  zyn::result_t GetHeaders(zyn::string_t*) noexcept override { return calls(); }
  // With `IMailPart* part = nullptr`, GetPlainBody(&part) answers sOk and `part` is still null.
  zyn::result_t GetPlainBody(IMailPart**) noexcept override { return calls(); }
  zyn::result_t GetHtmlBody(IMailPart**) noexcept override { return calls(); }
  zyn::result_t GetRtfBody(IMailPart**) noexcept override { return calls(); }
  zyn::result_t GetAttachments(IMailAttachments**) noexcept override { return calls(); }
  zyn::result_t SetSubject(const zyn::wstring_t*) noexcept override { return calls(); }
  // IMailPart (GetSize serves IMailStream too)
  zyn::result_t Delete() noexcept override { return calls(); }
  zyn::result_t GetStream(uint32_t, uint32_t, IMailStream**) noexcept override { return calls(); }
  zyn::result_t GetName(zyn::string_t*) noexcept override { return calls(); }
  zyn::result_t GetFileName(zyn::string_t*) noexcept override { return calls(); }
  zyn::result_t GetContentType(zyn::string_t*) noexcept override { return calls(); }
  zyn::result_t GetSize(uint64_t*) noexcept override { return calls(); }
  zyn::result_t SetName(const zyn::string_t*) noexcept override { return calls(); }
  // IMailAttachments
  zyn::result_t Next(IMailPart**) noexcept override { return calls(); }
  zyn::result_t Reset() noexcept override { return calls(); }
  zyn::result_t FindByName(const char*, IMailPart**) noexcept override { return calls(); }
  // IMailStream: Read keeps the range as given (it may shorten it only).
  zyn::result_t Read(zyn::range_t<uint8_t>*, uint32_t*) noexcept override { return calls(); }
  // The uint32_t is not written either: a caller that set it to 0 still reads 0 after a successful
  // Write.
  zyn::result_t Write(zyn::range_t<const uint8_t>, uint32_t*) noexcept override { return calls(); }
  zyn::result_t Seek(uint32_t, int64_t) noexcept override { return calls(); }
  zyn::result_t SetSize(uint64_t) noexcept override { return calls(); }
  zyn::result_t Commit() noexcept override { return calls(); }
  // The product's services
  zyn::result_t Scan(uint64_t, bool, IMailMessage*) noexcept override { return calls(); }
  zyn::result_t GetSettings(::MailPluginSettings*) noexcept override { return calls(); }
  zyn::result_t SetUserSettings(const ::MailSettings*) noexcept override { return calls(); }
  zyn::result_t ShowSettings(uint64_t) noexcept override { return calls(); }
  // ILocalization
  zyn::result_t IsRightToLeft(bool*) noexcept override { return calls(); }
  zyn::result_t GetString(uint32_t, const char16_t*, zyn::wstring_t*) noexcept override { return calls(); }
  zyn::result_t GetResourceData(uint32_t, const char16_t*, zyn::vector_t<uint8_t>*) noexcept override {
    return calls();
  }
  zyn::result_t GetResourcePath(uint32_t, const char16_t*, zyn::wstring_t*) noexcept override { return calls(); }
  zyn::result_t GetResources(uint32_t, const zyn::wstring_t*, zyn::range_t<const char16_t* const>*,
                             zyn::vector_t<ResourceHolder>*) noexcept override {
    return calls();
  }
  zyn::result_t GetStrings(uint32_t, zyn::range_t<const char16_t* const>*,
                           zyn::vector_t<LocalizationPair>*) noexcept override {
    return calls();
  }

  // How many operations were called.
  uint32_t count = 0;

 private:
  // The answer is sOk and not sFalse, so a loop that runs until Next gives sFalse does not end
  // with this object. The increment is a plain one, so calls from several threads need ordering
  // from outside. GetSubject, AddRef and GetSize in a row add 2.
  zyn::result_t calls() noexcept {
    ++count;
    return zyn::sOk;
  }
};

}  // namespace plugins::mail::testing
