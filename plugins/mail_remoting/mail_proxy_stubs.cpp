// plugins/mail_remoting/mail_proxy_stubs.cpp
#include "plugins/mail_remoting/mail_proxy_stubs.h"

#include <iterator>

#include "plugins/mail_remoting/mail_signatures.h"
#include "zyn/remoting/proxy/proxy_base.h"
#include "zyn/remoting/stub/stub_base.h"

namespace plugins::mail {
namespace {

namespace sig = mail_signatures;
using zyn::iid_t;
using zyn::result_t;
using zyn::string_t;
using zyn::wstring_t;
using zyn::remoting::ProxyCallFrame;
using zyn::remoting::ProxyCreationContext;
using zyn::registries::PSFactoryTableEntry;
using zyn::rope_v1::Rope;
using zyn::rope_v1::RopeNode;

// ---------------------------------------------------------------------------
// Proxies

// The base of the generated proxies of I: one remote call per method, with
// the method's signature; no method sets a staticAttr bit, so no call
// carries a priority record.
template <typename I>
class MailProxy : public zyn::remoting::ProxyObject<I> {
 protected:
  // SyncMethodProxy5's failure, else the remote method's result.
  template <typename Sig, typename... Args>
  result_t Remote(uint16_t index, Args... args) noexcept {
    const ProxyCallFrame frame{I::uuid, index, 0};
    typename Sig::CallingPack pack(args...);
    const result_t r = zyn::remoting::SyncMethodProxy5(&this->Base(), &frame, &pack);
    return ZYN_FAILED(r) ? r : pack.Result();
  }
};

class ILocalizationProxy final : public MailProxy<ILocalization> {
 public:
  result_t IsRightToLeft(bool* out) noexcept override { return Remote<sig::IsRightToLeft>(0, out); }
  result_t GetString(uint32_t section, const char16_t* key, wstring_t* out) noexcept override {
    return Remote<sig::GetString>(1, section, key, out);
  }
  result_t GetResourceData(uint32_t section, const char16_t* name, zyn::vector_t<uint8_t>* out) noexcept override {
    return Remote<sig::GetResourceData>(2, section, name, out);
  }
  result_t GetResourcePath(uint32_t section, const char16_t* name, wstring_t* out) noexcept override {
    return Remote<sig::GetResourcePath>(3, section, name, out);
  }
  result_t GetResources(uint32_t section, const wstring_t* in, zyn::range_t<const char16_t* const>* entries,
                        zyn::vector_t<ResourceHolder>* out) noexcept override {
    return Remote<sig::GetResources>(4, section, in, entries, out);
  }
  result_t GetStrings(uint32_t section, zyn::range_t<const char16_t* const>* entries,
                      zyn::vector_t<LocalizationPair>* out) noexcept override {
    return Remote<sig::GetStrings>(5, section, entries, out);
  }
};

class IMailMessageProxy final : public MailProxy<IMailMessage> {
 public:
  result_t GetDescription(string_t* out) noexcept override { return Remote<sig::GetDescription>(0, out); }
  result_t GetHash(uint64_t* out) noexcept override { return Remote<sig::GetHash>(1, out); }
  result_t GetSender(string_t* out) noexcept override { return Remote<sig::GetSender>(2, out); }
  result_t GetSenderSmtpAddress(string_t* out) noexcept override { return Remote<sig::GetSenderSmtpAddress>(3, out); }
  result_t GetRecipients(string_t* out) noexcept override { return Remote<sig::GetRecipients>(4, out); }
  result_t GetSubject(wstring_t* out) noexcept override { return Remote<sig::GetSubject>(5, out); }
  result_t GetHeaders(string_t* out) noexcept override { return Remote<sig::GetHeaders>(6, out); }
  result_t GetPlainBody(IMailPart** out) noexcept override { return Remote<sig::GetPlainBody>(7, out); }
  result_t GetHtmlBody(IMailPart** out) noexcept override { return Remote<sig::GetHtmlBody>(8, out); }
  result_t GetRtfBody(IMailPart** out) noexcept override { return Remote<sig::GetRtfBody>(9, out); }
  result_t GetAttachments(IMailAttachments** out) noexcept override { return Remote<sig::GetAttachments>(10, out); }
  result_t SetSubject(const wstring_t* subject) noexcept override { return Remote<sig::SetSubject>(11, subject); }
};

class IMailStreamProxy final : public MailProxy<IMailStream> {
 public:
  result_t Read(zyn::range_t<uint8_t>* buffer, uint32_t* done) noexcept override {
    return Remote<sig::StreamRead>(0, buffer, done);
  }
  result_t Write(zyn::range_t<const uint8_t> data, uint32_t* done) noexcept override {
    return Remote<sig::StreamWrite>(1, data, done);
  }
  // A negative offset travels as its 64-bit two's complement.
  result_t Seek(uint32_t origin, int64_t offset) noexcept override { return Remote<sig::StreamSeek>(2, origin, offset); }
  result_t GetSize(uint64_t* out) noexcept override { return Remote<sig::StreamGetSize>(3, out); }
  result_t SetSize(uint64_t size) noexcept override { return Remote<sig::StreamSetSize>(4, size); }
  result_t Commit() noexcept override { return Remote<sig::StreamCommit>(5); }
};

class IMailPartProxy final : public MailProxy<IMailPart> {
 public:
  result_t Delete() noexcept override { return Remote<sig::PartDelete>(0); }
  result_t GetStream(uint32_t access, uint32_t open, IMailStream** out) noexcept override {
    return Remote<sig::PartGetStream>(1, access, open, out);
  }
  result_t GetName(string_t* out) noexcept override { return Remote<sig::PartGetName>(2, out); }
  result_t GetFileName(string_t* out) noexcept override { return Remote<sig::PartGetFileName>(3, out); }
  result_t GetContentType(string_t* out) noexcept override { return Remote<sig::PartGetContentType>(4, out); }
  result_t GetSize(uint64_t* out) noexcept override { return Remote<sig::PartGetSize>(5, out); }
  result_t SetName(const string_t* name) noexcept override { return Remote<sig::PartSetName>(6, name); }
};

class IMailAttachmentsProxy final : public MailProxy<IMailAttachments> {
 public:
  result_t Next(IMailPart** out) noexcept override { return Remote<sig::AttachmentsNext>(0, out); }
  result_t Reset() noexcept override { return Remote<sig::AttachmentsReset>(1); }
  result_t FindByName(const char* name, IMailPart** out) noexcept override {
    return Remote<sig::AttachmentsFindByName>(2, name, out);
  }
};

class IMailScannerProxy final : public MailProxy<IMailScanner> {
 public:
  result_t Scan(uint64_t processId, bool incoming, IMailMessage* message) noexcept override {
    return Remote<sig::Scan>(0, processId, incoming, message);
  }
};

class IMailPluginSettingsServiceProxy final : public MailProxy<IMailPluginSettingsService> {
 public:
  result_t GetSettings(::MailPluginSettings* out) noexcept override { return Remote<sig::GetSettings>(0, out); }
  result_t SetUserSettings(const ::MailSettings* settings) noexcept override {
    return Remote<sig::SetUserSettings>(1, settings);
  }
};

class IMailPluginUiServiceProxy final : public MailProxy<IMailPluginUiService> {
 public:
  result_t ShowSettings(uint64_t processId) noexcept override { return Remote<sig::ShowSettings>(0, processId); }
};

// ---------------------------------------------------------------------------
// Stubs

// One method's invoker: the called-side pack of its signature through
// InvokeAbstractedMethod6, the target's method named by the signature. The
// pack's destructor releases what it holds (strings, vectors, interface
// pointers taken or handed out) on every exit.
template <typename I>
using Invoker = result_t (*)(zyn::remoting::StubBase* stub, ProxyCallFrame* frame, const RopeNode* request,
                             Rope* reply, zyn::IObject* callContext, I* target);

template <typename Sig, typename I>
result_t InvokeMethod(zyn::remoting::StubBase* stub, ProxyCallFrame* frame, const RopeNode* request, Rope* reply,
                      zyn::IObject* callContext, I* target) noexcept {
  frame->staticAttr = 0;
  typename Sig::CalledPack pack;
  return zyn::remoting::InvokeAbstractedMethod6(stub, frame, &pack, request, reply, callContext, target);
}

// The invokers of an interface, by method index.
template <typename I>
struct Invokers;

template <>
struct Invokers<ILocalization> {
  static constexpr Invoker<ILocalization> kTable[] = {
      &InvokeMethod<sig::IsRightToLeft, ILocalization>, &InvokeMethod<sig::GetString, ILocalization>,
      &InvokeMethod<sig::GetResourceData, ILocalization>, &InvokeMethod<sig::GetResourcePath, ILocalization>,
      &InvokeMethod<sig::GetResources, ILocalization>, &InvokeMethod<sig::GetStrings, ILocalization>};
};
template <>
struct Invokers<IMailMessage> {
  static constexpr Invoker<IMailMessage> kTable[] = {
      &InvokeMethod<sig::GetDescription, IMailMessage>, &InvokeMethod<sig::GetHash, IMailMessage>,
      &InvokeMethod<sig::GetSender, IMailMessage>,      &InvokeMethod<sig::GetSenderSmtpAddress, IMailMessage>,
      &InvokeMethod<sig::GetRecipients, IMailMessage>,  &InvokeMethod<sig::GetSubject, IMailMessage>,
      &InvokeMethod<sig::GetHeaders, IMailMessage>,     &InvokeMethod<sig::GetPlainBody, IMailMessage>,
      &InvokeMethod<sig::GetHtmlBody, IMailMessage>,    &InvokeMethod<sig::GetRtfBody, IMailMessage>,
      &InvokeMethod<sig::GetAttachments, IMailMessage>, &InvokeMethod<sig::SetSubject, IMailMessage>};
};
template <>
struct Invokers<IMailStream> {
  static constexpr Invoker<IMailStream> kTable[] = {
      &InvokeMethod<sig::StreamRead, IMailStream>,    &InvokeMethod<sig::StreamWrite, IMailStream>,
      &InvokeMethod<sig::StreamSeek, IMailStream>,    &InvokeMethod<sig::StreamGetSize, IMailStream>,
      &InvokeMethod<sig::StreamSetSize, IMailStream>, &InvokeMethod<sig::StreamCommit, IMailStream>};
};
template <>
struct Invokers<IMailPart> {
  static constexpr Invoker<IMailPart> kTable[] = {
      &InvokeMethod<sig::PartDelete, IMailPart>,      &InvokeMethod<sig::PartGetStream, IMailPart>,
      &InvokeMethod<sig::PartGetName, IMailPart>,     &InvokeMethod<sig::PartGetFileName, IMailPart>,
      &InvokeMethod<sig::PartGetContentType, IMailPart>, &InvokeMethod<sig::PartGetSize, IMailPart>,
      &InvokeMethod<sig::PartSetName, IMailPart>};
};
template <>
struct Invokers<IMailAttachments> {
  static constexpr Invoker<IMailAttachments> kTable[] = {&InvokeMethod<sig::AttachmentsNext, IMailAttachments>,
                                                         &InvokeMethod<sig::AttachmentsReset, IMailAttachments>,
                                                         &InvokeMethod<sig::AttachmentsFindByName, IMailAttachments>};
};
template <>
struct Invokers<IMailScanner> {
  static constexpr Invoker<IMailScanner> kTable[] = {&InvokeMethod<sig::Scan, IMailScanner>};
};
template <>
struct Invokers<IMailPluginSettingsService> {
  static constexpr Invoker<IMailPluginSettingsService> kTable[] = {
      &InvokeMethod<sig::GetSettings, IMailPluginSettingsService>,
      &InvokeMethod<sig::SetUserSettings, IMailPluginSettingsService>};
};
template <>
struct Invokers<IMailPluginUiService> {
  static constexpr Invoker<IMailPluginUiService> kTable[] = {&InvokeMethod<sig::ShowSettings, IMailPluginUiService>};
};

static_assert(std::size(Invokers<ILocalization>::kTable) == kLocalizationMethods);
static_assert(std::size(Invokers<IMailMessage>::kTable) == kMailMessageMethods);
static_assert(std::size(Invokers<IMailStream>::kTable) == kMailStreamMethods);
static_assert(std::size(Invokers<IMailPart>::kTable) == kMailPartMethods);
static_assert(std::size(Invokers<IMailAttachments>::kTable) == kMailAttachmentsMethods);
static_assert(std::size(Invokers<IMailScanner>::kTable) == kMailScannerMethods);
static_assert(std::size(Invokers<IMailPluginSettingsService>::kTable) == kMailPluginSettingsServiceMethods);
static_assert(std::size(Invokers<IMailPluginUiService>::kTable) == kMailPluginUiServiceMethods);

// The generated stub of I: its dispatcher routes by the method index (the
// low 12 bits of the id as received); index 1000 is the remote
// QueryInterface; anything else is eMethodNotFound, untraced.
template <typename I>
class MailStub final : public zyn::remoting::StubObject<I> {
 public:
  result_t Dispatch(uint16_t methodId, const RopeNode* request, Rope* reply,
                    zyn::IObject* callContext) noexcept override {
    ProxyCallFrame frame{I::uuid, methodId, 0};
    const uint16_t index = methodId & zyn::remoting::kMethodIndexMask;
    if (index < std::size(Invokers<I>::kTable)) {
      return Invokers<I>::kTable[index](&this->Base(), &frame, request, reply, callContext, this->Target());
    }
    if (index == zyn::remoting::kMethodRemoteQueryInterface) {
      return this->SpecialMethod(&frame, request, reply, callContext);
    }
    return zyn::eMethodNotFound;
  }
};

// ---------------------------------------------------------------------------
// Creators and tables

template <typename P>
result_t MakeProxy(const ProxyCreationContext* context, uint64_t handle, void** out) {
  if (context == nullptr) return zyn::eInvalidArgument;
  return zyn::remoting::CreateProxyObject<P>(*context, handle, P::interface_type::uuid, out);
}

// `object` is the interface's pointer, as the stub registry passes it: the
// stub holds it as its target without asking it again (a proxy wrapped in a
// stub would otherwise send a remote QueryInterface per export).
template <typename I>
result_t MakeStub(const ProxyCreationContext* context, zyn::IObject* object, zyn::IObject** out) {
  if (out == nullptr) return zyn::eInvalidArgument;
  *out = nullptr;
  if (context == nullptr || object == nullptr) return zyn::eInvalidArgument;
  zyn::remoting::IStub* stub = nullptr;
  if (const result_t r = zyn::remoting::CreateStubObject<MailStub<I>>(*context, static_cast<I*>(object), &stub);
      ZYN_FAILED(r)) {
    return r;
  }
  *out = stub;
  return zyn::sOk;
}

template <typename I, typename P>
constexpr PSFactoryTableEntry Row() noexcept {
  return {I::uuid, &MakeProxy<P>, &MakeStub<I>};
}

constexpr PSFactoryTableEntry kMailTable[] = {
    Row<IMailPluginUiService, IMailPluginUiServiceProxy>(),
    Row<IMailMessage, IMailMessageProxy>(),
    Row<IMailPart, IMailPartProxy>(),
    Row<IMailStream, IMailStreamProxy>(),
    Row<IMailAttachments, IMailAttachmentsProxy>(),
    Row<IMailScanner, IMailScannerProxy>(),
    Row<IMailPluginSettingsService, IMailPluginSettingsServiceProxy>(),
};

constexpr PSFactoryTableEntry kGenericTable[] = {Row<ILocalization, ILocalizationProxy>()};

}  // namespace

zyn::range_t<const PSFactoryTableEntry> MailRemotingFactoryTable() noexcept {
  return zyn::make_range(kMailTable, std::size(kMailTable));
}

zyn::range_t<const PSFactoryTableEntry> GenericRemotingFactoryTable() noexcept {
  return zyn::make_range(kGenericTable, std::size(kGenericTable));
}

}  // namespace plugins::mail
