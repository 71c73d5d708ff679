// plugins/mail_remoting/mail_signatures.h
//
// The remote methods of the mail and localisation interfaces, from this one
// table: each line names a method, its slot in the interface and its
// parameter kinds (zyn/remoting/marshal/signatures.h); the field tables,
// null-argument bits and both packs follow from it. One list per interface
// (`MethodsOfT<I>`) gives the generated proxies their method indexes and the
// stubs their invoker tables, so a slot is written here alone.
//
//   mail_signatures::Scan::CallingPack pack(processId, incoming, message);
//   static_assert(mail_signatures::Scan::kIndex == 0);
//
// Every method of the nine interfaces' remote part is here; all of it is
// compile-time data, usable from any thread.
#pragma once

#include <cstdint>
#include <tuple>
#include <type_traits>

#include "plugins/mail_interfaces/mail_interfaces.h"
#include "zyn/base/string.h"
#include "zyn/remoting/marshal/signatures.h"

namespace plugins::mail::mail_signatures {

using namespace zyn::remoting::signature;
using zyn::string_t;
using zyn::wstring_t;

// The slot of an interface's first own method: slots 0-2 are
// QueryInterface, AddRef and Release, which never travel.
inline constexpr uint16_t kFirstMethodSlot = 3;

// The interface a method member belongs to.
template <typename M>
struct InterfaceOfMember;
template <typename I, typename R, typename... Args>
struct InterfaceOfMember<R (I::*)(Args...) noexcept> {
  using type = I;
};

// One remote method: its slot in its interface, the member, its parameter
// kinds in declaration order. The method index a call carries is the slot
// minus 3.
template <uint16_t Slot, auto M, typename... Kinds>
struct Method : Signature<typename InterfaceOfMember<decltype(M)>::type, M, Kinds...> {
  static_assert(Slot >= kFirstMethodSlot, "slots 0-2 are the object's own");
  using Interface = typename InterfaceOfMember<decltype(M)>::type;
  static constexpr auto kMember = M;
  static constexpr uint16_t kSlot = Slot;
  static constexpr uint16_t kIndex = Slot - kFirstMethodSlot;
};

// Whether two members are the same (template arguments are equivalent when
// they name the same member).
template <auto A, auto B>
inline constexpr bool kSameMember = false;
template <auto A>
inline constexpr bool kSameMember<A, A> = true;

// The remote methods of one interface, in slot order: the list checks that
// its slots run 3, 4, ... without a gap and that every method belongs to the
// interface, and finds a method's entry by its member (`Find<&I::Name>`).
template <typename I, typename... Methods>
struct MethodList {
  using Interface = I;
  static constexpr uint16_t kCount = sizeof...(Methods);

  static constexpr bool SlotsInOrder() noexcept {
    uint16_t expected = kFirstMethodSlot;
    return ((Methods::kSlot == expected++) && ...);
  }
  static_assert((std::is_same_v<typename Methods::Interface, I> && ...), "a method of another interface");
  static_assert(SlotsInOrder(), "slots must run from 3 in order, without a gap");

  template <auto Member, typename First, typename... Rest>
  static auto FindIn() {
    if constexpr (kSameMember<Member, First::kMember>) {
      return std::type_identity<First>{};
    } else {
      static_assert(sizeof...(Rest) > 0, "the member is not a remote method of the interface");
      return FindIn<Member, Rest...>();
    }
  }
  // The entry of the method `Member` (a member of I).
  template <auto Member>
  using Find = typename decltype(FindIn<Member, Methods...>())::type;
};

// IMailMessage
using GetDescription = Method<3, &IMailMessage::GetDescription, OutValue<string_t>>;
using GetHash = Method<4, &IMailMessage::GetHash, OutValue<uint64_t>>;
using GetSender = Method<5, &IMailMessage::GetSender, OutValue<string_t>>;
using GetSenderSmtpAddress = Method<6, &IMailMessage::GetSenderSmtpAddress, OutValue<string_t>>;
using GetRecipients = Method<7, &IMailMessage::GetRecipients, OutValue<string_t>>;
using GetSubject = Method<8, &IMailMessage::GetSubject, OutValue<wstring_t>>;
using GetHeaders = Method<9, &IMailMessage::GetHeaders, OutValue<string_t>>;
using GetPlainBody = Method<10, &IMailMessage::GetPlainBody, OutInterface<IMailPart>>;
using GetHtmlBody = Method<11, &IMailMessage::GetHtmlBody, OutInterface<IMailPart>>;
using GetRtfBody = Method<12, &IMailMessage::GetRtfBody, OutInterface<IMailPart>>;
using GetAttachments = Method<13, &IMailMessage::GetAttachments, OutInterface<IMailAttachments>>;
using SetSubject = Method<14, &IMailMessage::SetSubject, InText<wstring_t>>;

// IMailPart
using PartDelete = Method<3, &IMailPart::Delete>;
using PartGetStream = Method<4, &IMailPart::GetStream, InValue<uint32_t>, InValue<uint32_t>, OutInterface<IMailStream>>;
using PartGetName = Method<5, &IMailPart::GetName, OutValue<string_t>>;
using PartGetFileName = Method<6, &IMailPart::GetFileName, OutValue<string_t>>;
using PartGetContentType = Method<7, &IMailPart::GetContentType, OutValue<string_t>>;
using PartGetSize = Method<8, &IMailPart::GetSize, OutValue<uint64_t>>;
using PartSetName = Method<9, &IMailPart::SetName, InText<string_t>>;

// IMailAttachments
using AttachmentsNext = Method<3, &IMailAttachments::Next, OutInterface<IMailPart>>;
using AttachmentsReset = Method<4, &IMailAttachments::Reset>;
using AttachmentsFindByName = Method<5, &IMailAttachments::FindByName, InName<char>, OutInterface<IMailPart>>;

// IMailStream
using StreamRead = Method<3, &IMailStream::Read, InOutRange, OutValue<uint32_t>>;
using StreamWrite = Method<4, &IMailStream::Write, InRange, OutValue<uint32_t>>;
using StreamSeek = Method<5, &IMailStream::Seek, InValue<uint32_t>, InValue<int64_t>>;
using StreamGetSize = Method<6, &IMailStream::GetSize, OutValue<uint64_t>>;
using StreamSetSize = Method<7, &IMailStream::SetSize, InValue<uint64_t>>;
using StreamCommit = Method<8, &IMailStream::Commit>;

// The product's services
using Scan = Method<3, &IMailScanner::Scan, InValue<uint64_t>, InValue<bool>, InInterface<IMailMessage>>;
using GetSettings = Method<3, &IMailPluginSettingsService::GetSettings,
                           OutRecord<::MailPluginSettings, zyn::meta::Described<::MailPluginSettings>::serid>>;
using SetUserSettings = Method<4, &IMailPluginSettingsService::SetUserSettings,
                               InRecord<::MailSettings, zyn::meta::Described<::MailSettings>::serid>>;
using ShowSettings = Method<3, &IMailPluginUiService::ShowSettings, InValue<uint64_t>>;

// ILocalization
using IsRightToLeft = Method<3, &ILocalization::IsRightToLeft, OutValue<bool>>;
using GetString = Method<4, &ILocalization::GetString, InValue<uint32_t>, InName<char16_t>, OutValue<wstring_t>>;
using GetResourceData =
    Method<5, &ILocalization::GetResourceData, InValue<uint32_t>, InName<char16_t>, OutValue<zyn::vector_t<uint8_t>>>;
using GetResourcePath =
    Method<6, &ILocalization::GetResourcePath, InValue<uint32_t>, InName<char16_t>, OutValue<wstring_t>>;
using GetResources = Method<7, &ILocalization::GetResources, InValue<uint32_t>, InText<wstring_t>, InList,
                            OutRecordVector<ResourceHolder>>;
using GetStrings = Method<8, &ILocalization::GetStrings, InValue<uint32_t>, InList, OutRecordVector<LocalizationPair>>;

// The lists, one per interface, and the lookup of an interface's list.
using IMailMessageMethods =
    MethodList<IMailMessage, GetDescription, GetHash, GetSender, GetSenderSmtpAddress, GetRecipients, GetSubject,
               GetHeaders, GetPlainBody, GetHtmlBody, GetRtfBody, GetAttachments, SetSubject>;
using IMailPartMethods = MethodList<IMailPart, PartDelete, PartGetStream, PartGetName, PartGetFileName,
                                    PartGetContentType, PartGetSize, PartSetName>;
using IMailAttachmentsMethods = MethodList<IMailAttachments, AttachmentsNext, AttachmentsReset, AttachmentsFindByName>;
using IMailStreamMethods =
    MethodList<IMailStream, StreamRead, StreamWrite, StreamSeek, StreamGetSize, StreamSetSize, StreamCommit>;
using IMailScannerMethods = MethodList<IMailScanner, Scan>;
using IMailPluginSettingsServiceMethods = MethodList<IMailPluginSettingsService, GetSettings, SetUserSettings>;
using IMailPluginUiServiceMethods = MethodList<IMailPluginUiService, ShowSettings>;
using ILocalizationMethods =
    MethodList<ILocalization, IsRightToLeft, GetString, GetResourceData, GetResourcePath, GetResources, GetStrings>;

using AllMethodLists =
    std::tuple<IMailMessageMethods, IMailPartMethods, IMailAttachmentsMethods, IMailStreamMethods, IMailScannerMethods,
               IMailPluginSettingsServiceMethods, IMailPluginUiServiceMethods, ILocalizationMethods>;

template <typename I, typename Lists>
struct MethodsOf;
template <typename I, typename First, typename... Rest>
struct MethodsOf<I, std::tuple<First, Rest...>>
    : std::conditional_t<std::is_same_v<typename First::Interface, I>, std::type_identity<First>,
                         MethodsOf<I, std::tuple<Rest...>>> {};

// The method list of I.
template <typename I>
using MethodsOfT = typename MethodsOf<I, AllMethodLists>::type;

}  // namespace plugins::mail::mail_signatures
