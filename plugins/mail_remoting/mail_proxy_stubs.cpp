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
using zyn::remoting::PSFactoryTableEntry;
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
  // SyncMethodProxy5's failure, else the remote method's result. The
  // method's entry in I's list gives its index and its calling pack.
  template <auto Member, typename... Args>
  result_t Remote(Args... args) noexcept {
    using Entry = typename sig::MethodsOfT<I>::template Find<Member>;
    // The index is what the other side routes by: GetString is the second method of ILocalization,
    // so its frame carries 1.
    const ProxyCallFrame frame{I::uuid, Entry::kIndex, 0};
    // The pack is built from the caller's arguments and must outlive the call, because the remote
    // result is read from it afterwards.
    typename Entry::CallingPack pack(args...);
    const result_t r = zyn::remoting::SyncMethodProxy5(&this->Base(), &frame, &pack);
    // Two kinds of failure share one return value: a call that did not complete gives r, and only
    // a completed call has a result in the pack worth reading.
    return ZYN_FAILED(r) ? r : pack.Result();
  }
};

// Each override only names its interface method; the index, the marshalling and the object's
// identity come from the method list and the base classes. A method added to the interface needs
// an override here as well as an entry in the list.
class ILocalizationProxy final : public MailProxy<ILocalization> {
 public:
  result_t IsRightToLeft(bool* out) noexcept override { return Remote<&ILocalization::IsRightToLeft>(out); }
  // The key travels as a unit count that includes the NUL, then 16-bit units, low byte first: "AB"
  // is the count 3 and the bytes 41 00 42 00 00 00. A null key is an empty one with bit 2 of the
  // trailing mask set, which keeps it distinct from an empty string, whose count is 1.
  result_t GetString(uint32_t section, const char16_t* key, wstring_t* out) noexcept override {
    return Remote<&ILocalization::GetString>(section, key, out);
  }
  result_t GetResourceData(uint32_t section, const char16_t* name, zyn::vector_t<uint8_t>* out) noexcept override {
    return Remote<&ILocalization::GetResourceData>(section, name, out);
  }
  result_t GetResourcePath(uint32_t section, const char16_t* name, wstring_t* out) noexcept override {
    return Remote<&ILocalization::GetResourcePath>(section, name, out);
  }
  result_t GetResources(uint32_t section, const wstring_t* in, zyn::range_t<const char16_t* const>* entries,
                        zyn::vector_t<ResourceHolder>* out) noexcept override {
    return Remote<&ILocalization::GetResources>(section, in, entries, out);
  }
  result_t GetStrings(uint32_t section, zyn::range_t<const char16_t* const>* entries,
                      zyn::vector_t<LocalizationPair>* out) noexcept override {
    return Remote<&ILocalization::GetStrings>(section, entries, out);
  }
};

class IMailMessageProxy final : public MailProxy<IMailMessage> {
 public:
  result_t GetDescription(string_t* out) noexcept override { return Remote<&IMailMessage::GetDescription>(out); }
  result_t GetHash(uint64_t* out) noexcept override { return Remote<&IMailMessage::GetHash>(out); }
  // Several getters here take the same argument type, so naming the wrong member in Remote would
  // still compile and would silently call another method, for example GetRecipients.
  result_t GetSender(string_t* out) noexcept override { return Remote<&IMailMessage::GetSender>(out); }
  result_t GetSenderSmtpAddress(string_t* out) noexcept override {
    return Remote<&IMailMessage::GetSenderSmtpAddress>(out);
  }
  result_t GetRecipients(string_t* out) noexcept override { return Remote<&IMailMessage::GetRecipients>(out); }
  result_t GetSubject(wstring_t* out) noexcept override { return Remote<&IMailMessage::GetSubject>(out); }
  result_t GetHeaders(string_t* out) noexcept override { return Remote<&IMailMessage::GetHeaders>(out); }
  result_t GetPlainBody(IMailPart** out) noexcept override { return Remote<&IMailMessage::GetPlainBody>(out); }
  result_t GetHtmlBody(IMailPart** out) noexcept override { return Remote<&IMailMessage::GetHtmlBody>(out); }
  result_t GetRtfBody(IMailPart** out) noexcept override { return Remote<&IMailMessage::GetRtfBody>(out); }
  result_t GetAttachments(IMailAttachments** out) noexcept override {
    return Remote<&IMailMessage::GetAttachments>(out);
  }
  result_t SetSubject(const wstring_t* subject) noexcept override { return Remote<&IMailMessage::SetSubject>(subject); }
};

class IMailStreamProxy final : public MailProxy<IMailStream> {
 public:
  // The range is passed by pointer here, whereas Write takes its range by value. Remote copies
  // just the argument, so the caller's range and count must stay valid until the call returns.
  result_t Read(zyn::range_t<uint8_t>* buffer, uint32_t* done) noexcept override {
    return Remote<&IMailStream::Read>(buffer, done);
  }
  result_t Write(zyn::range_t<const uint8_t> data, uint32_t* done) noexcept override {
    return Remote<&IMailStream::Write>(data, done);
  }
  // A negative offset travels as its 64-bit two's complement.
  result_t Seek(uint32_t origin, int64_t offset) noexcept override {
    // For example, -1 is sent as 0xFFFFFFFFFFFFFFFF.
    return Remote<&IMailStream::Seek>(origin, offset);
  }
  result_t GetSize(uint64_t* out) noexcept override { return Remote<&IMailStream::GetSize>(out); }
  result_t SetSize(uint64_t size) noexcept override { return Remote<&IMailStream::SetSize>(size); }
  result_t Commit() noexcept override { return Remote<&IMailStream::Commit>(); }
};

class IMailPartProxy final : public MailProxy<IMailPart> {
 public:
  result_t Delete() noexcept override { return Remote<&IMailPart::Delete>(); }
  result_t GetStream(uint32_t access, uint32_t open, IMailStream** out) noexcept override {
    return Remote<&IMailPart::GetStream>(access, open, out);
  }
  result_t GetName(string_t* out) noexcept override { return Remote<&IMailPart::GetName>(out); }
  result_t GetFileName(string_t* out) noexcept override { return Remote<&IMailPart::GetFileName>(out); }
  result_t GetContentType(string_t* out) noexcept override { return Remote<&IMailPart::GetContentType>(out); }
  result_t GetSize(uint64_t* out) noexcept override { return Remote<&IMailPart::GetSize>(out); }
  result_t SetName(const string_t* name) noexcept override { return Remote<&IMailPart::SetName>(name); }
};

class IMailAttachmentsProxy final : public MailProxy<IMailAttachments> {
 public:
  result_t Next(IMailPart** out) noexcept override { return Remote<&IMailAttachments::Next>(out); }
  result_t Reset() noexcept override { return Remote<&IMailAttachments::Reset>(); }
  // Names here are single-byte units, again counted with their NUL, so "AB" has the count 3. The
  // name is the first argument, so a null one is marked by bit 1 of the mask.
  result_t FindByName(const char* name, IMailPart** out) noexcept override {
    return Remote<&IMailAttachments::FindByName>(name, out);
  }
};

class IMailScannerProxy final : public MailProxy<IMailScanner> {
 public:
  result_t Scan(uint64_t processId, bool incoming, IMailMessage* message) noexcept override {
    return Remote<&IMailScanner::Scan>(processId, incoming, message);
  }
};

class IMailPluginSettingsServiceProxy final : public MailProxy<IMailPluginSettingsService> {
 public:
  // The record lives in the global namespace, outside plugins::mail, hence the leading colons.
  result_t GetSettings(::MailPluginSettings* out) noexcept override {
    return Remote<&IMailPluginSettingsService::GetSettings>(out);
  }
  result_t SetUserSettings(const ::MailSettings* settings) noexcept override {
    return Remote<&IMailPluginSettingsService::SetUserSettings>(settings);
  }
};

class IMailPluginUiServiceProxy final : public MailProxy<IMailPluginUiService> {
 public:
  result_t ShowSettings(uint64_t processId) noexcept override {
    return Remote<&IMailPluginUiService::ShowSettings>(processId);
  }
};

// ---------------------------------------------------------------------------
// Stubs

// One method's invoker: the called-side pack of its signature through
// InvokeAbstractedMethod6, the target's method named by the signature. The
// pack's destructor releases what it holds (strings, vectors, interface
// pointers taken or handed out) on every exit.
template <typename I>
using Invoker = result_t (*)(zyn::remoting::StubBase* stub, ProxyCallFrame* frame, const RopeNode* request, Rope* reply,
                             zyn::IObject* callContext, I* target);

// Instantiated once per method, and each instance has the same Invoker<I> shape, so all methods of
// an interface fit into one table. Sig alone decides which target method runs and how its
// arguments are read.
template <typename Sig, typename I>
result_t InvokeMethod(zyn::remoting::StubBase* stub, ProxyCallFrame* frame, const RopeNode* request, Rope* reply,
                      zyn::IObject* callContext, I* target) noexcept {
  // Must agree with the proxies, which set no such bit: the request is read as one without a
  // priority record.
  frame->staticAttr = 0;
  // Starts out empty, unlike the proxy's calling pack; the arguments are filled in from the
  // request during the invocation.
  typename Sig::CalledPack pack;
  return zyn::remoting::InvokeAbstractedMethod6(stub, frame, &pack, request, reply, callContext, target);
}

// The invokers of an interface, by method index: one per entry of its
// method list, which runs in slot order.
template <typename List>
struct InvokerTable;
// The partial specialisation exists to unpack the method list into Methods; the primary template
// stays undefined, so an interface without a proper list fails to compile.
template <typename I, typename... Methods>
struct InvokerTable<sig::MethodList<I, Methods...>> {
  // The position in this array is the method index on the wire, so it has to match the kIndex the
  // proxies send. Reordering the list would make existing callers reach a different method.
  static constexpr Invoker<I> kTable[] = {&InvokeMethod<Methods, I>...};
};
template <typename I>
using Invokers = InvokerTable<sig::MethodsOfT<I>>;

// The generated stub of I: its dispatcher routes by the method index (the
// low 12 bits of the id as received); index 1000 is the remote
// QueryInterface; anything else is eMethodNotFound, untraced.
template <typename I>
class MailStub final : public zyn::remoting::StubObject<I> {
 public:
  result_t Dispatch(uint16_t methodId, const RopeNode* request, Rope* reply,
                    zyn::IObject* callContext) noexcept override {
    // The frame keeps the id exactly as received, high bits included; only the routing below uses
    // the masked index.
    ProxyCallFrame frame{I::uuid, methodId, 0};
    // An id of 0x1001 gives index 1, the same method as plain 0x0001.
    const uint16_t index = methodId & zyn::remoting::kMethodIndexMask;
    // The table's own size is the bound, so a received index can't read past it: ILocalization has
    // six methods, and indices 0 to 5 pass. The comparison comes before the special index, so a
    // method list has to stay below 1000 entries.
    if (index < std::size(Invokers<I>::kTable)) {
      return Invokers<I>::kTable[index](&this->Base(), &frame, request, reply, callContext, this->Target());
    }
    if (index == zyn::remoting::kMethodRemoteQueryInterface) {
      // Handled by the stub base, since the remote QueryInterface is no entry of I's method list.
      return this->SpecialMethod(&frame, request, reply, callContext);
    }
    // Reached with the request unread and the reply untouched.
    return zyn::eMethodNotFound;
  }
};

// The stubs by the names the product's side knows them by.
using ILocalizationStub = MailStub<ILocalization>;
using IMailMessageStub = MailStub<IMailMessage>;
using IMailStreamStub = MailStub<IMailStream>;
using IMailPartStub = MailStub<IMailPart>;
using IMailAttachmentsStub = MailStub<IMailAttachments>;
using IMailScannerStub = MailStub<IMailScanner>;
using IMailPluginSettingsServiceStub = MailStub<IMailPluginSettingsService>;
using IMailPluginUiServiceStub = MailStub<IMailPluginUiService>;

// ---------------------------------------------------------------------------
// Creators and tables

template <typename P>
result_t MakeProxy(const ProxyCreationContext* context, uint64_t handle, void** out) {
  // Checked before the dereference below, because CreateProxyObject takes the context by
  // reference.
  if (context == nullptr) return zyn::eInvalidArgument;
  return zyn::remoting::CreateProxyObject<P>(*context, handle, P::interface_type::uuid, out);
}

// `object` is the interface's pointer, as the stub registry passes it: the
// stub holds it as its target without asking it again (a proxy wrapped in a
// stub would otherwise send a remote QueryInterface per export).
template <typename S>
result_t MakeStub(const ProxyCreationContext* context, zyn::IObject* object, zyn::IObject** out) {
  using I = typename S::interface_type;
  // This check comes first because the next statement writes through out; from then on every
  // failure leaves the caller with null.
  if (out == nullptr) return zyn::eInvalidArgument;
  *out = nullptr;
  if (context == nullptr || object == nullptr) return zyn::eInvalidArgument;
  // A separate variable is needed because the creator fills an IStub pointer, while the table's
  // signature hands out an IObject pointer.
  zyn::remoting::IStub* stub = nullptr;
  if (const result_t r = zyn::remoting::CreateStubObject<S>(*context, static_cast<I*>(object), &stub); ZYN_FAILED(r)) {
    return r;
  }
  *out = stub;
  // The caller now holds a reference of its own and has to release it, even after registering the
  // stub elsewhere.
  return zyn::sOk;
}

// Derives all three members of an entry from the proxy and stub types, so the id can't drift away
// from the creators.
template <typename P, typename S>
constexpr PSFactoryTableEntry Row() noexcept {
  // A proxy and a stub of different interfaces would marshal different method lists under one id;
  // pairing them stops the build.
  static_assert(std::is_same_v<typename P::interface_type, typename S::interface_type>);
  return {P::interface_type::uuid, &MakeProxy<P>, &MakeStub<S>};
}

// Some callers pick rows by position, for example index 4 for IMailAttachments, so a new row
// belongs at the end. An interface can be remoted through this table only if it has a row here,
// and that includes those returned by other methods, such as the IMailStream from GetStream.
constexpr PSFactoryTableEntry kMailTable[] = {
    Row<IMailPluginUiServiceProxy, IMailPluginUiServiceStub>(),
    Row<IMailMessageProxy, IMailMessageStub>(),
    Row<IMailPartProxy, IMailPartStub>(),
    Row<IMailStreamProxy, IMailStreamStub>(),
    Row<IMailAttachmentsProxy, IMailAttachmentsStub>(),
    Row<IMailScannerProxy, IMailScannerStub>(),
    Row<IMailPluginSettingsServiceProxy, IMailPluginSettingsServiceStub>(),
};

// Kept apart from the mail rows, so a connection that needs both has to be given both tables;
// appended after the seven mail rows, ILocalization lands at index 7.
constexpr PSFactoryTableEntry kGenericTable[] = {Row<ILocalizationProxy, ILocalizationStub>()};

}  // namespace

// The range is a view of constant static data: it stays valid for the whole run, and the caller
// neither frees nor changes it.
zyn::range_t<const PSFactoryTableEntry> MailRemotingFactoryTable() noexcept {
  return zyn::make_range(kMailTable, std::size(kMailTable));
}

zyn::range_t<const PSFactoryTableEntry> GenericRemotingFactoryTable() noexcept {
  return zyn::make_range(kGenericTable, std::size(kGenericTable));
}

}  // namespace plugins::mail
