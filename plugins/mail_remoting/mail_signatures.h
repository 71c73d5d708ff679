// plugins/mail_remoting/mail_signatures.h
//
// The argument marshallers of the mail interfaces, generated from this one
// table of signatures (zyn/remoting/marshal/signatures.h): each line names
// a method and its parameter kinds; the field tables, null-argument bits
// and both packs follow from it. Used by the generated proxies (CallingPack)
// and stub invokers (CalledPack).
//
//   mail_signatures::Scan::CallingPack pack(processId, incoming, message);
//
// Every method of the nine interfaces' remote part is here.
#pragma once

#include <cstdint>

#include "plugins/mail_interfaces/mail_interfaces.h"
#include "zyn/base/string.h"
#include "zyn/remoting/marshal/signatures.h"

namespace plugins::mail::mail_signatures {

using namespace zyn::remoting::signature;
using zyn::string_t;
using zyn::wstring_t;

// IMailMessage
using GetDescription = Signature<IMailMessage, &IMailMessage::GetDescription, OutValue<string_t>>;
using GetHash = Signature<IMailMessage, &IMailMessage::GetHash, OutValue<uint64_t>>;
using GetSender = Signature<IMailMessage, &IMailMessage::GetSender, OutValue<string_t>>;
using GetSenderSmtpAddress = Signature<IMailMessage, &IMailMessage::GetSenderSmtpAddress, OutValue<string_t>>;
using GetRecipients = Signature<IMailMessage, &IMailMessage::GetRecipients, OutValue<string_t>>;
using GetSubject = Signature<IMailMessage, &IMailMessage::GetSubject, OutValue<wstring_t>>;
using GetHeaders = Signature<IMailMessage, &IMailMessage::GetHeaders, OutValue<string_t>>;
using GetPlainBody = Signature<IMailMessage, &IMailMessage::GetPlainBody, OutInterface<IMailPart>>;
using GetHtmlBody = Signature<IMailMessage, &IMailMessage::GetHtmlBody, OutInterface<IMailPart>>;
using GetRtfBody = Signature<IMailMessage, &IMailMessage::GetRtfBody, OutInterface<IMailPart>>;
using GetAttachments = Signature<IMailMessage, &IMailMessage::GetAttachments, OutInterface<IMailAttachments>>;
using SetSubject = Signature<IMailMessage, &IMailMessage::SetSubject, InText<wstring_t>>;

// IMailPart
using PartDelete = Signature<IMailPart, &IMailPart::Delete>;
using PartGetStream =
    Signature<IMailPart, &IMailPart::GetStream, InValue<uint32_t>, InValue<uint32_t>, OutInterface<IMailStream>>;
using PartGetName = Signature<IMailPart, &IMailPart::GetName, OutValue<string_t>>;
using PartGetFileName = Signature<IMailPart, &IMailPart::GetFileName, OutValue<string_t>>;
using PartGetContentType = Signature<IMailPart, &IMailPart::GetContentType, OutValue<string_t>>;
using PartGetSize = Signature<IMailPart, &IMailPart::GetSize, OutValue<uint64_t>>;
using PartSetName = Signature<IMailPart, &IMailPart::SetName, InText<string_t>>;

// IMailAttachments
using AttachmentsNext = Signature<IMailAttachments, &IMailAttachments::Next, OutInterface<IMailPart>>;
using AttachmentsReset = Signature<IMailAttachments, &IMailAttachments::Reset>;
using AttachmentsFindByName =
    Signature<IMailAttachments, &IMailAttachments::FindByName, InName<char>, OutInterface<IMailPart>>;

// IMailStream
using StreamRead = Signature<IMailStream, &IMailStream::Read, InOutRange, OutValue<uint32_t>>;
using StreamWrite = Signature<IMailStream, &IMailStream::Write, InRange, OutValue<uint32_t>>;
using StreamSeek = Signature<IMailStream, &IMailStream::Seek, InValue<uint32_t>, InValue<int64_t>>;
using StreamGetSize = Signature<IMailStream, &IMailStream::GetSize, OutValue<uint64_t>>;
using StreamSetSize = Signature<IMailStream, &IMailStream::SetSize, InValue<uint64_t>>;
using StreamCommit = Signature<IMailStream, &IMailStream::Commit>;

// The product's services
using Scan = Signature<IMailScanner, &IMailScanner::Scan, InValue<uint64_t>, InValue<bool>, InInterface<IMailMessage>>;
using GetSettings = Signature<IMailPluginSettingsService, &IMailPluginSettingsService::GetSettings,
                               OutRecord<::MailPluginSettings, zyn::meta::Described<::MailPluginSettings>::serid>>;
using SetUserSettings = Signature<IMailPluginSettingsService, &IMailPluginSettingsService::SetUserSettings,
                                  InRecord<::MailSettings, zyn::meta::Described<::MailSettings>::serid>>;
using ShowSettings = Signature<IMailPluginUiService, &IMailPluginUiService::ShowSettings, InValue<uint64_t>>;

// ILocalization
using IsRightToLeft = Signature<ILocalization, &ILocalization::IsRightToLeft, OutValue<bool>>;
using GetString =
    Signature<ILocalization, &ILocalization::GetString, InValue<uint32_t>, InName<char16_t>, OutValue<wstring_t>>;
using GetResourceData = Signature<ILocalization, &ILocalization::GetResourceData, InValue<uint32_t>, InName<char16_t>,
                                  OutValue<zyn::vector_t<uint8_t>>>;
using GetResourcePath =
    Signature<ILocalization, &ILocalization::GetResourcePath, InValue<uint32_t>, InName<char16_t>, OutValue<wstring_t>>;
using GetResources = Signature<ILocalization, &ILocalization::GetResources, InValue<uint32_t>, InText<wstring_t>, InList,
                               OutRecordVector<ResourceHolder>>;
using GetStrings =
    Signature<ILocalization, &ILocalization::GetStrings, InValue<uint32_t>, InList, OutRecordVector<LocalizationPair>>;

}  // namespace plugins::mail::mail_signatures
