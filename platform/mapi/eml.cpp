// platform/mapi/eml.cpp
//
// RFC 5322 messages into store messages and back, through GMime.
#include <gmime/gmime.h>

#include <cctype>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/mapi/rtf/compressed_rtf.h"
#include "platform/mapi/store.h"
#include "platform/win/core/utf8.h"

namespace mapi {

namespace {

void InitGmime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

// How text is written: RFC 5322 lines end in CRLF, headers and bodies alike
// (a body's own CRLF stays, a bare LF becomes CRLF). Lives to the end of the
// process.
GMimeFormatOptions* CrlfFormat() {
  static GMimeFormatOptions* options = [] {
    InitGmime();
    GMimeFormatOptions* o = g_mime_format_options_new();
    g_mime_format_options_set_newline_format(o, GMIME_NEWLINE_FORMAT_DOS);
    return o;
  }();
  return options;
}

// Releases a GObject at the end of a scope.
template <typename T>
struct GRef {
  T* p;
  explicit GRef(T* object) : p(object) {}
  ~GRef() {
    if (p) g_object_unref(p);
  }
  GRef(const GRef&) = delete;
  GRef& operator=(const GRef&) = delete;
};

struct GText {
  char* p;
  explicit GText(char* text) : p(text) {}
  ~GText() { g_free(p); }
  GText(const GText&) = delete;
  GText& operator=(const GText&) = delete;
  std::string str() const { return p ? std::string(p) : std::string(); }
};

constexpr int64_t kUnixEpochInFileTime = 116444736000000000ll;

std::u16string Wide(const char* utf8) { return utf8 ? win::Utf8ToUtf16Lossy(utf8) : std::u16string(); }

// A display name as the reader means it: a header line break inside it (the
// writer's folding, a line end and one blank) is one space again.
std::u16string Unfolded(const char* utf8) {
  const std::u16string raw = Wide(utf8);
  std::u16string name;
  for (size_t i = 0; i < raw.size(); ++i) {
    size_t next = i;
    if (raw[next] == u'\r' && next + 1 < raw.size() && raw[next + 1] == u'\n') ++next;
    if (raw[next] == u'\n') {
      if (next + 1 < raw.size() && (raw[next + 1] == u' ' || raw[next + 1] == u'\t')) ++next;
      name.push_back(u' ');
      i = next;
      continue;
    }
    name.push_back(raw[i]);
  }
  return name;
}

std::vector<uint8_t> DecodedContent(GMimePart* part) {
  std::vector<uint8_t> bytes;
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (content == nullptr) return bytes;
  GRef<GMimeStream> memory(g_mime_stream_mem_new());
  g_mime_data_wrapper_write_to_stream(content, memory.p);
  GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(memory.p));
  bytes.assign(array->data, array->data + array->len);
  return bytes;
}

// The file name shown in short (8.3) form: kept when it fits, else the first
// six characters of its stem, "~1" and up to three of its extension.
std::u16string ShortName(const std::u16string& name) {
  const size_t dot = name.rfind(u'.');
  const std::u16string stem = dot == std::u16string::npos ? name : name.substr(0, dot);
  const std::u16string ext = dot == std::u16string::npos ? u"" : name.substr(dot + 1);
  if (stem.size() <= 8 && ext.size() <= 3) return name;
  std::u16string out(stem, 0, 6);
  out.append(u"~1");
  if (!ext.empty()) {
    out.push_back(u'.');
    out.append(ext, 0, 3);
  }
  return out;
}

// A plain text as an RTF document of the kind a mail client stores for a
// plain-text message.
std::string RtfFromText(const std::u16string& text) {
  std::string rtf =
      "{\\rtf1\\ansi\\ansicpg1252\\fromtext \\deff0{\\fonttbl\r\n{\\f0\\fswiss Arial;}\r\n}\r\n\\f0\\fs20 ";
  for (char16_t c : text) {
    if (c == u'\\' || c == u'{' || c == u'}') {
      rtf.push_back('\\');
      rtf.push_back(static_cast<char>(c));
    } else if (c == u'\n') {
      rtf += "\\par\r\n";
    } else if (c == u'\r') {
      continue;
    } else if (c < 0x80) {
      rtf.push_back(static_cast<char>(c));
    } else {
      rtf += "\\u" + std::to_string(static_cast<int16_t>(c)) + "?";
    }
  }
  rtf += "}";
  return rtf;
}

// How deep parts may nest: containers (multiparts and attached messages)
// around a part, the outermost message's body at 0. Deeper mail is refused
// rather than cut.
constexpr int kMaxNesting = 64;

constexpr std::u16string_view kClassSigned = u"IPM.Note.SMIME.MultipartSigned";
constexpr std::u16string_view kClassOpaque = u"IPM.Note.SMIME";
// The name a store gives the one attachment of signed or encrypted mail.
constexpr std::u16string_view kSmimeName = u"smime.p7m";

// `text` with each bare LF made CRLF.
std::string Crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out.push_back('\r');
    out.push_back(text[i]);
  }
  return out;
}

bool EndsWithNoCase(std::string_view text, std::string_view end) {
  if (text.size() < end.size()) return false;
  for (size_t i = 0; i < end.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[text.size() - end.size() + i])) != end[i]) return false;
  return true;
}

// An opaque-signed or encrypted S/MIME body: application/pkcs7-mime (or its
// x- form), or application/octet-stream named *.p7m.
bool IsOpaqueSmime(GMimeObject* object) {
  if (!GMIME_IS_PART(object)) return false;
  GMimeContentType* type = g_mime_object_get_content_type(object);
  if (g_mime_content_type_is_type(type, "application", "pkcs7-mime") ||
      g_mime_content_type_is_type(type, "application", "x-pkcs7-mime"))
    return true;
  const char* name = g_mime_part_get_filename(GMIME_PART(object));
  return g_mime_content_type_is_type(type, "application", "octet-stream") && name != nullptr &&
         EndsWithNoCase(name, ".p7m");
}

// The whole multipart/signed entity as a store keeps it for a clear-signed
// message: its Content-Type header (with all its parameters, other header
// fields left out), a blank line and the body exactly as it came (the
// signed bytes: `raw`, the text after the header block, when the message
// is the outermost one; else as GMime gives it back), lines in CRLF.
std::vector<uint8_t> SignedEntity(GMimeObject* object, std::optional<std::string_view> raw) {
  std::string header = "Content-Type:";
  GMimeHeader* contentType = g_mime_header_list_get_header(g_mime_object_get_header_list(object), "Content-Type");
  const char* rawValue = contentType != nullptr ? g_mime_header_get_raw_value(contentType) : nullptr;
  std::string value = rawValue != nullptr ? rawValue : " multipart/signed";
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
  header += Crlf(value);
  header += "\r\n\r\n";
  if (raw) {
    header += Crlf(*raw);
  } else {
    GText all(g_mime_object_to_string(object, CrlfFormat()));
    const std::string text = Crlf(all.str());
    const size_t end = text.find("\r\n\r\n");
    header.append(end == std::string::npos ? text : text.substr(end + 4));
  }
  return std::vector<uint8_t>(header.begin(), header.end());
}

struct Loader {
  Store* store;
  MessageData& message;
  std::optional<std::string_view> rawBody;  // the text after the header block, for the outermost message
  bool bodiesOnly = false;                  // the signed content of a clear-signed message: only its bodies count
  bool havePlain = false;
  bool haveHtml = false;

  void AddAttachment(AttachmentData a) {
    const ULONG number = message.nextAttachNumber++;
    Put(a.props, MakeLong(PR_ATTACH_NUM, number));
    Put(a.props, MakeLong(PR_RENDERING_POSITION, -1));
    message.attachments[number] = std::make_shared<AttachmentData>(std::move(a));
  }

  void AddFile(const std::u16string& name, const std::string& mimeType, std::vector<uint8_t> data) {
    AttachmentData a;
    Put(a.props, MakeLong(PR_ATTACH_METHOD, ATTACH_BY_VALUE));
    Put(a.props, MakeWide(PR_DISPLAY_NAME_W, name));
    Put(a.props, MakeWide(PR_ATTACH_LONG_FILENAME_W, name));
    Put(a.props, MakeWide(PR_ATTACH_FILENAME_W, ShortName(name)));
    const size_t dot = name.rfind(u'.');
    if (dot != std::u16string::npos) Put(a.props, MakeWide(PR_ATTACH_EXTENSION_W, name.substr(dot)));
    Put(a.props, MakeWide(PR_ATTACH_MIME_TAG_W, win::Utf8ToUtf16Lossy(mimeType)));
    Put(a.props, MakeBinary(PR_ATTACH_DATA_BIN, std::move(data)));
    AddAttachment(std::move(a));
  }

  // The message's body: a clear-signed or an opaque S/MIME one as a store
  // maps it (one attachment holding the protected entity), any other walked.
  void Body(GMimeObject* object, int depth);
  // `object` at `depth` containers from the message's body.
  void Walk(GMimeObject* object, int depth);
};

void Fill(MessageData& message, GMimeMessage* mime, std::string_view headers, std::optional<std::string_view> rawBody,
          Store* store, int depth);

void CheckDepth(int depth) {
  if (depth > kMaxNesting)
    throw std::runtime_error("mail nested deeper than " + std::to_string(kMaxNesting) + " levels is refused");
}

void Loader::Body(GMimeObject* object, int depth) {
  CheckDepth(depth);
  if (GMIME_IS_MULTIPART_SIGNED(object)) {
    // Clear-signed: the bodies of the signed content, read as a message of
    // its own; the whole signed entity as the one attachment.
    Put(message.props, MakeWide(PR_MESSAGE_CLASS_W, std::u16string(kClassSigned)));
    GMimeMultipart* mp = GMIME_MULTIPART(object);
    if (g_mime_multipart_get_count(mp) > 0) {
      bodiesOnly = true;
      Walk(g_mime_multipart_get_part(mp, GMIME_MULTIPART_SIGNED_CONTENT), depth + 1);
      bodiesOnly = false;
    }
    AddFile(std::u16string(kSmimeName), "multipart/signed", SignedEntity(object, rawBody));
    return;
  }
  if (IsOpaqueSmime(object)) {
    // Opaque-signed or encrypted: no body, the protected data as the one
    // attachment.
    Put(message.props, MakeWide(PR_MESSAGE_CLASS_W, std::u16string(kClassOpaque)));
    GText mimeType(g_mime_content_type_get_mime_type(g_mime_object_get_content_type(object)));
    std::u16string name = Wide(g_mime_part_get_filename(GMIME_PART(object)));
    AddFile(name.empty() ? std::u16string(kSmimeName) : name, mimeType.str(), DecodedContent(GMIME_PART(object)));
    return;
  }
  Walk(object, depth);
}

void Loader::Walk(GMimeObject* object, int depth) {
  CheckDepth(depth);
  if (GMIME_IS_MULTIPART(object)) {
    GMimeMultipart* mp = GMIME_MULTIPART(object);
    for (int i = 0; i < g_mime_multipart_get_count(mp); ++i) Walk(g_mime_multipart_get_part(mp, i), depth + 1);
    return;
  }
  GMimeContentType* type = g_mime_object_get_content_type(object);
  GText mimeType(g_mime_content_type_get_mime_type(type));
  if (GMIME_IS_MESSAGE_PART(object)) {
    if (bodiesOnly) return;
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
    AttachmentData a;
    Put(a.props, MakeLong(PR_ATTACH_METHOD, ATTACH_EMBEDDED_MSG));
    Put(a.props, MakeWide(PR_ATTACH_MIME_TAG_W, u"message/rfc822"));
    a.embedded = std::make_shared<MessageData>();
    if (inner != nullptr) {
      GText headers(g_mime_object_get_headers(GMIME_OBJECT(inner), CrlfFormat()));
      Fill(*a.embedded, inner, headers.str(), std::nullopt, store, depth + 1);
    }
    const std::u16string subject = Wide(inner ? g_mime_message_get_subject(inner) : nullptr);
    Put(a.props, MakeWide(PR_DISPLAY_NAME_W, subject.empty() ? u"Untitled message" : subject));
    AddAttachment(std::move(a));
    return;
  }
  if (!GMIME_IS_PART(object)) return;
  GMimePart* part = GMIME_PART(object);
  GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(object);
  const bool attachment = disposition != nullptr && g_mime_content_disposition_is_attachment(disposition);
  const char* filename = g_mime_part_get_filename(part);
  if (!attachment && filename == nullptr && GMIME_IS_TEXT_PART(object)) {
    const bool plain = g_mime_content_type_is_type(type, "text", "plain");
    const bool html = g_mime_content_type_is_type(type, "text", "html");
    if ((plain && !havePlain) || (html && !haveHtml)) {
      GText text(g_mime_text_part_get_text(GMIME_TEXT_PART(object)));
      if (plain) {
        Put(message.props, MakeWide(PR_BODY_W, Wide(text.p)));
        havePlain = true;
      } else {
        Put(message.props, MakeNarrow(PR_BODY_HTML_A, text.str()));
        haveHtml = true;
      }
      return;
    }
  }
  if (bodiesOnly) return;
  std::u16string name = Wide(filename);
  if (name.empty())
    name = u"Untitled attachment " + win::Utf8ToUtf16Lossy(std::to_string(message.nextAttachNumber + 1));
  AddFile(name, mimeType.str(), DecodedContent(part));
}

void AddAddresses(MessageData& message, InternetAddressList* list, LONG type, Store* store, std::u16string* display) {
  if (list == nullptr) return;
  for (int i = 0; i < internet_address_list_length(list); ++i) {
    InternetAddress* address = internet_address_list_get_address(list, i);
    if (!INTERNET_ADDRESS_IS_MAILBOX(address)) continue;
    const std::u16string smtp = Wide(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address)));
    std::u16string name = Unfolded(internet_address_get_name(address));
    if (name.empty()) name = smtp;
    PropMap row;
    Put(row, MakeLong(PR_ROWID, static_cast<int64_t>(message.recipients.size())));
    Put(row, MakeLong(PR_RECIPIENT_TYPE, type));
    Put(row, MakeWide(PR_DISPLAY_NAME_W, name));
    Put(row, MakeWide(PR_ADDRTYPE_W, u"SMTP"));
    Put(row, MakeWide(PR_EMAIL_ADDRESS_W, smtp));
    Put(row, MakeWide(PR_SMTP_ADDRESS_W, smtp));
    if (store) Put(row, MakeBinary(PR_ENTRYID, store->AddMailUser(name, smtp)));
    message.recipients.push_back(std::move(row));
    if (!display->empty()) *display += u"; ";
    *display += name;
  }
}

void Fill(MessageData& message, GMimeMessage* mime, std::string_view headers, std::optional<std::string_view> rawBody,
          Store* store, int depth) {
  Put(message.props, MakeWide(PR_MESSAGE_CLASS_W, u"IPM.Note"));
  Put(message.props, MakeLong(PR_MESSAGE_FLAGS, MSGFLAG_READ));
  if (const char* subject = g_mime_message_get_subject(mime)) Put(message.props, MakeWide(PR_SUBJECT_W, Wide(subject)));
  // The Message-ID field as it stands ("<id@host>"), so that it goes out
  // again as it came in, even when it is not well formed.
  if (g_mime_message_get_message_id(mime) != nullptr) {
    std::u16string id = Unfolded(g_mime_object_get_header(GMIME_OBJECT(mime), "Message-Id"));
    while (!id.empty() && (id.front() == u' ' || id.front() == u'\t')) id.erase(0, 1);
    while (!id.empty() && (id.back() == u' ' || id.back() == u'\t')) id.pop_back();
    if (!id.empty()) Put(message.props, MakeWide(PR_INTERNET_MESSAGE_ID_W, id));
  }
  Put(message.props, MakeWide(PR_TRANSPORT_MESSAGE_HEADERS_W, win::Utf8ToUtf16Lossy(headers)));

  InternetAddressList* from = g_mime_message_get_from(mime);
  if (from != nullptr && internet_address_list_length(from) > 0) {
    InternetAddress* sender = internet_address_list_get_address(from, 0);
    if (INTERNET_ADDRESS_IS_MAILBOX(sender)) {
      const std::u16string smtp = Wide(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(sender)));
      std::u16string name = Unfolded(internet_address_get_name(sender));
      if (name.empty()) name = smtp;
      Put(message.props, MakeWide(PR_SENDER_NAME_W, name));
      Put(message.props, MakeWide(PR_SENDER_EMAIL_ADDRESS_W, smtp));
      Put(message.props, MakeWide(PR_SENDER_ADDRTYPE_W, u"SMTP"));
      if (store) Put(message.props, MakeBinary(PR_SENDER_ENTRYID, store->AddMailUser(name, smtp)));
    }
  }
  std::u16string to, cc;
  AddAddresses(message, g_mime_message_get_to(mime), MAPI_TO, store, &to);
  AddAddresses(message, g_mime_message_get_cc(mime), MAPI_CC, store, &cc);
  Put(message.props, MakeWide(PR_DISPLAY_TO_W, to));
  if (!cc.empty()) Put(message.props, MakeWide(PR_DISPLAY_CC_W, cc));

  if (GDateTime* date = g_mime_message_get_date(mime)) {
    const uint64_t ft = static_cast<uint64_t>(g_date_time_to_unix(date) * 10000000 + kUnixEpochInFileTime);
    for (ULONG tag : {PR_CLIENT_SUBMIT_TIME, PR_PROVIDER_SUBMIT_TIME, PR_MESSAGE_DELIVERY_TIME, PR_CREATION_TIME})
      Put(message.props, MakeTime(tag, ft));
  }

  Loader loader{store, message, rawBody};
  if (GMimeObject* body = g_mime_message_get_mime_part(mime)) loader.Body(body, depth);
  if (const Prop* plain = Find(message.props, PR_BODY_W)) {
    Put(message.props, MakeBinary(PR_RTF_COMPRESSED, rtf::Compress(RtfFromText(plain->wide))));
    Put(message.props, MakeLong(PR_RTF_IN_SYNC, 1));
  }
  message.UpdateOwnLevel();  // embedded messages were filled, and sized, first
}

// Boundaries numbered in the order they are written.
struct Writer {
  int boundaries = 0;
  std::string NextBoundary() { return "=_zyn_part_" + std::to_string(++boundaries); }
  // The message as GMime objects; without its body when `withBody` is false.
  GMimeMessage* Build(const MessageData& message, bool withBody = true);
};

GMimeObject* FilePart(const AttachmentData& a, const std::string& mimeType, const std::vector<uint8_t>& data) {
  std::string type = mimeType.empty() ? "application/octet-stream" : mimeType;
  const size_t slash = type.find('/');
  GMimePart* part = slash == std::string::npos
                        ? g_mime_part_new_with_type("application", "octet-stream")
                        : g_mime_part_new_with_type(type.substr(0, slash).c_str(), type.substr(slash + 1).c_str());
  std::string name = TextOf(a.props, PR_ATTACH_LONG_FILENAME_W);
  if (name.empty()) name = TextOf(a.props, PR_ATTACH_FILENAME_W);
  if (name.empty()) name = TextOf(a.props, PR_DISPLAY_NAME_W);
  if (!name.empty()) g_mime_part_set_filename(part, name.c_str());
  // GMime takes no buffer for empty data: an empty stream of its own.
  GRef<GMimeStream> stream(
      data.empty() ? g_mime_stream_mem_new()
                   : g_mime_stream_mem_new_with_buffer(reinterpret_cast<const char*>(data.data()), data.size()));
  GRef<GMimeDataWrapper> wrapper(g_mime_data_wrapper_new_with_stream(stream.p, GMIME_CONTENT_ENCODING_DEFAULT));
  g_mime_part_set_content(part, wrapper.p);
  g_mime_part_set_content_encoding(part, GMIME_CONTENT_ENCODING_BASE64);
  return GMIME_OBJECT(part);
}

bool IsClass(const PropMap& props, std::u16string_view wanted) {
  const Prop* p = Find(props, PR_MESSAGE_CLASS_W);
  if (p == nullptr) return false;
  const std::u16string have = PROP_TYPE(p->tag) == PT_UNICODE ? p->wide : win::Utf8ToUtf16Lossy(p->narrow);
  if (have.size() != wanted.size()) return false;
  for (size_t i = 0; i < have.size(); ++i) {
    auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; };
    if (lower(have[i]) != lower(wanted[i])) return false;
  }
  return true;
}

// The body of signed or encrypted mail as the store maps it back: the one
// attachment's entity (multipart/signed as it was kept; the opaque data as
// its own part); null when the message does not have that form.
GMimeObject* SmimeBody(const MessageData& message) {
  if (message.attachments.size() != 1) return nullptr;
  const AttachmentData& a = *message.attachments.begin()->second;
  const Prop* method = Find(a.props, PR_ATTACH_METHOD);
  const Prop* data = Find(a.props, PR_ATTACH_DATA_BIN);
  if (method == nullptr || method->number != ATTACH_BY_VALUE || data == nullptr) return nullptr;
  if (IsClass(message.props, kClassSigned)) {
    if (data->binary.empty()) return nullptr;
    GRef<GMimeStream> stream(
        g_mime_stream_mem_new_with_buffer(reinterpret_cast<const char*>(data->binary.data()), data->binary.size()));
    GRef<GMimeParser> parser(g_mime_parser_new_with_stream(stream.p));
    GMimeObject* part = g_mime_parser_construct_part(parser.p, nullptr);
    if (part != nullptr && !GMIME_IS_MULTIPART_SIGNED(part)) {
      g_object_unref(part);
      part = nullptr;
    }
    return part;
  }
  if (IsClass(message.props, kClassOpaque)) {
    std::string type = TextOf(a.props, PR_ATTACH_MIME_TAG_W);
    if (type.empty()) type = "application/pkcs7-mime";
    return FilePart(a, type, data->binary);
  }
  return nullptr;
}

GMimeMessage* Writer::Build(const MessageData& message, bool withBody) {
  GMimeMessage* mime = g_mime_message_new(TRUE);
  const PropMap& p = message.props;
  const std::string senderAddress = TextOf(p, PR_SENDER_EMAIL_ADDRESS_W);
  if (!senderAddress.empty())
    g_mime_message_add_mailbox(mime, GMIME_ADDRESS_TYPE_FROM, TextOf(p, PR_SENDER_NAME_W).c_str(),
                               senderAddress.c_str());
  for (const PropMap& row : message.recipients) {
    const Prop* type = Find(row, PR_RECIPIENT_TYPE);
    const GMimeAddressType kind = type && type->number == MAPI_CC    ? GMIME_ADDRESS_TYPE_CC
                                  : type && type->number == MAPI_BCC ? GMIME_ADDRESS_TYPE_BCC
                                                                     : GMIME_ADDRESS_TYPE_TO;
    g_mime_message_add_mailbox(mime, kind, TextOf(row, PR_DISPLAY_NAME_W).c_str(),
                               TextOf(row, PR_EMAIL_ADDRESS_W).c_str());
  }
  if (Find(p, PR_SUBJECT_W)) g_mime_message_set_subject(mime, TextOf(p, PR_SUBJECT_W).c_str(), "utf-8");
  if (const Prop* t = Find(p, PR_CLIENT_SUBMIT_TIME)) {
    GDateTime* date = g_date_time_new_from_unix_utc((t->number - kUnixEpochInFileTime) / 10000000);
    g_mime_message_set_date(mime, date);
    g_date_time_unref(date);
  }
  const std::string id = TextOf(p, PR_INTERNET_MESSAGE_ID_W);
  if (!id.empty()) g_mime_object_set_header(GMIME_OBJECT(mime), "Message-Id", id.c_str(), nullptr);

  if (!withBody) return mime;
  if (GMimeObject* smime = SmimeBody(message)) {
    g_mime_message_set_mime_part(mime, smime);
    g_object_unref(smime);
    return mime;
  }
  GMimeObject* body = nullptr;
  GMimeObject* plain = nullptr;
  GMimeObject* html = nullptr;
  if (Find(p, PR_BODY_W)) {
    GMimeTextPart* t = g_mime_text_part_new_with_subtype("plain");
    g_mime_text_part_set_text(t, TextOf(p, PR_BODY_W).c_str());
    plain = GMIME_OBJECT(t);
  }
  if (Find(p, PR_BODY_HTML_A)) {
    GMimeTextPart* t = g_mime_text_part_new_with_subtype("html");
    g_mime_text_part_set_text(t, TextOf(p, PR_BODY_HTML_A).c_str());
    html = GMIME_OBJECT(t);
  }
  if (plain && html) {
    GMimeMultipart* alt = g_mime_multipart_new_with_subtype("alternative");
    g_mime_multipart_set_boundary(alt, NextBoundary().c_str());
    g_mime_multipart_add(alt, plain);
    g_mime_multipart_add(alt, html);
    g_object_unref(plain);
    g_object_unref(html);
    body = GMIME_OBJECT(alt);
  } else {
    body = plain ? plain : html;
  }
  if (!message.attachments.empty()) {
    GMimeMultipart* mixed = g_mime_multipart_new_with_subtype("mixed");
    g_mime_multipart_set_boundary(mixed, NextBoundary().c_str());
    if (body) {
      g_mime_multipart_add(mixed, body);
      g_object_unref(body);
    }
    for (const auto& [n, a] : message.attachments) {
      const Prop* method = Find(a->props, PR_ATTACH_METHOD);
      GMimeObject* part = nullptr;
      if (method && method->number == ATTACH_EMBEDDED_MSG && a->embedded) {
        GMimeMessage* inner = Build(*a->embedded);
        part = GMIME_OBJECT(g_mime_message_part_new_with_message("rfc822", inner));
        g_object_unref(inner);
      } else if (method && method->number == ATTACH_OLE) {
        part = FilePart(*a, "application/octet-stream", a->storage);
      } else {
        const Prop* data = Find(a->props, PR_ATTACH_DATA_BIN);
        part = FilePart(*a, TextOf(a->props, PR_ATTACH_MIME_TAG_W), data ? data->binary : std::vector<uint8_t>());
      }
      g_mime_multipart_add(mixed, part);
      g_object_unref(part);
    }
    body = GMIME_OBJECT(mixed);
  }
  if (body == nullptr) {
    GMimeTextPart* t = g_mime_text_part_new_with_subtype("plain");
    g_mime_text_part_set_text(t, "");
    body = GMIME_OBJECT(t);
  }
  g_mime_message_set_mime_part(mime, body);
  g_object_unref(body);
  return mime;
}

}  // namespace

std::shared_ptr<MessageData> LoadEml(std::string_view text, Store* store) {
  InitGmime();
  GRef<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(text.data(), text.size()));
  GRef<GMimeParser> parser(g_mime_parser_new_with_stream(stream.p));
  GRef<GMimeMessage> mime(g_mime_parser_construct_message(parser.p, nullptr));
  if (mime.p == nullptr) throw std::runtime_error("not a message: GMime found no header block");
  // The header block ends at the first empty line; the body follows it.
  const size_t crlf = text.find("\r\n\r\n");
  const size_t lf = text.find("\n\n");
  size_t end = text.size(), body = text.size();
  if (crlf != std::string_view::npos && (lf == std::string_view::npos || crlf + 1 < lf)) {
    end = crlf + 2;
    body = crlf + 4;
  } else if (lf != std::string_view::npos) {
    end = lf + 1;
    body = lf + 2;
  }
  auto message = std::make_shared<MessageData>();
  Fill(*message, mime.p, text.substr(0, end), text.substr(body), store, 0);
  return message;
}

std::string WriteEml(const MessageData& message) {
  InitGmime();
  Writer writer;
  GRef<GMimeMessage> mime(writer.Build(message));
  if (IsClass(message.props, kClassSigned) && GMIME_IS_MULTIPART_SIGNED(g_mime_message_get_mime_part(mime.p))) {
    // The signed entity goes out exactly as the store keeps it, after the
    // message's own header fields.
    GRef<GMimeMessage> headersOnly(writer.Build(message, false));
    GText headers(g_mime_object_get_headers(GMIME_OBJECT(headersOnly.p), CrlfFormat()));
    const std::vector<uint8_t>& entity = Find(message.attachments.begin()->second->props, PR_ATTACH_DATA_BIN)->binary;
    return Crlf(headers.str()) + "MIME-Version: 1.0\r\n" + std::string(entity.begin(), entity.end());
  }
  GText text(g_mime_object_to_string(GMIME_OBJECT(mime.p), CrlfFormat()));
  // GMime writes the line after a multipart's preamble with a bare LF.
  return Crlf(text.str());
}

}  // namespace mapi
