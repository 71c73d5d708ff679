// platform/mapi/store.h
//
// The in-memory message store behind the MAPI stand-in: messages with
// their properties, recipients and attachments (of every attach method),
// an address book of mail users, and the process's current store that
// MAPILogonEx opens. Messages come in from RFC 5322 text (`LoadEml`, parsed
// with GMime) and go out as it (`WriteEml`), so a test can seed the store
// from real mail and read back what a scan changed.
//
//   auto store = mapi::Store::Create();
//   std::string hex = store->AddMessage(mapi::LoadEml(text));   // "0000000038A1BB10..."
//   mapi::SetCurrentStore(store);                                // MAPILogonEx sessions open it
//   std::string after = mapi::WriteEml(*store->FindMessage(hex));
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mapi/mapi.h"

namespace mapi {

// One stored property value; which member counts follows the tag's type.
struct Prop {
  ULONG tag = 0;
  int64_t number = 0;           // PT_I2, PT_LONG, PT_BOOLEAN, PT_I8, PT_CURRENCY, PT_SYSTIME (FILETIME)
  double real = 0;              // PT_DOUBLE
  std::string narrow;           // PT_STRING8, kept in UTF-8 (MAPI callers see the store's code page)
  std::u16string wide;          // PT_UNICODE
  std::vector<uint8_t> binary;  // PT_BINARY, PT_CLSID

  friend bool operator==(const Prop&, const Prop&) = default;
};

// Properties by id (one type per id, as the store keeps them).
using PropMap = std::map<ULONG, Prop>;

Prop MakeLong(ULONG tag, int64_t value);
Prop MakeWide(ULONG tag, std::u16string_view value);
Prop MakeNarrow(ULONG tag, std::string_view value);
Prop MakeBinary(ULONG tag, std::vector<uint8_t> value);
Prop MakeTime(ULONG tag, uint64_t filetime);
void Put(PropMap& props, Prop prop);
// The value stored under `tag`'s id, when its type fits `tag` (strings of
// either width fit either string tag).
const Prop* Find(const PropMap& props, ULONG tag);
// The text of a string property in UTF-8, empty when missing.
std::string TextOf(const PropMap& props, ULONG tag);

struct MessageData;

struct AttachmentData {
  PropMap props;                          // PR_ATTACH_NUM, PR_ATTACH_METHOD, names, data
  std::shared_ptr<MessageData> embedded;  // ATTACH_EMBEDDED_MSG
  std::vector<uint8_t> storage;           // ATTACH_OLE: the compound-file image

  std::shared_ptr<AttachmentData> Clone() const;
};

// A message. Copies made inside the stand-in share the attachment nodes
// (and what lies below them): a node that is reachable from more than one
// message is never changed in place; it is replaced by a changed copy.
struct MessageData {
  PropMap props;
  std::vector<PropMap> recipients;                               // in table order, each with PR_ROWID
  std::map<ULONG, std::shared_ptr<AttachmentData>> attachments;  // by PR_ATTACH_NUM
  ULONG nextAttachNumber = 0;

  // A deep copy (attachments and embedded messages included).
  std::shared_ptr<MessageData> Clone() const;
  // Sets PR_HASATTACH, MSGFLAG_HASATTACH and each attachment's PR_ATTACH_SIZE
  // (its data, its properties and those of what it embeds) from what the
  // message holds, at every level, bottom up; changed attachment nodes are
  // replaced, not changed in place.
  void UpdateComputed();
  // The same for this level only: the sizes of the attachments of embedded
  // messages are taken as they stand.
  void UpdateOwnLevel();
};

// mapi::Store
//
// The saved state of every message. Thread-safe: sessions on several
// threads share one store; each message's top level is copied out when it
// is opened and back when it is saved, the attachment nodes below being
// shared and never changed in place (see MessageData).
class Store {
 public:
  static std::shared_ptr<Store> Create();

  // Adds a message, gives it PR_ENTRYID and returns the id as upper-case
  // hexadecimal text. Ids are the store's 16-byte id after four zero flag
  // bytes, then a 4-byte big-endian number counting from 1, so the same
  // seeding gives the same ids.
  std::string AddMessage(std::shared_ptr<MessageData> message);
  // A deep copy of the saved message, or null.
  std::shared_ptr<MessageData> FindMessage(std::string_view hexEntryId) const;
  std::shared_ptr<MessageData> FindMessage(const std::vector<uint8_t>& entryId, uint64_t* version = nullptr) const;
  // The saved message for a message object: a copy of its top level only,
  // its attachment nodes shared with the store (see MessageData), so that
  // opening costs the same at any size or depth. Null when missing.
  std::shared_ptr<MessageData> OpenMessage(const std::vector<uint8_t>& entryId, uint64_t* version = nullptr) const;
  // Replaces the saved message; MAPI_E_OBJECT_CHANGED when it was saved since
  // `version` (unless `force`), MAPI_E_NOT_FOUND when it was never added.
  HRESULT SaveMessage(const std::vector<uint8_t>& entryId, std::shared_ptr<MessageData> message, uint64_t version,
                      bool force);
  // Entry ids of all messages, in the order they were added.
  std::vector<std::string> MessageIds() const;

  // The address book: one mail user per SMTP address (compared without
  // letter case); the same address always gives the same id.
  std::vector<uint8_t> AddMailUser(std::u16string_view name, std::u16string_view smtp);
  std::optional<PropMap> FindMailUser(const std::vector<uint8_t>& entryId) const;

  // The code page of the store's 8-bit texts: the PT_STRING8 values that
  // GetProps, QueryRows and property streams give, and that SetProps,
  // property streams and restrictions take, are in it, each character it
  // cannot hold as '?'; PT_UNICODE values are UTF-16 whatever it is. 1252
  // (Western European) by default. False, and nothing changes, for a code
  // page this host cannot convert.
  [[nodiscard]] bool SetCodePage(uint32_t codePage);
  uint32_t CodePage() const;

 private:
  Store() = default;
  std::atomic<uint32_t> m_codePage{1252};
  mutable std::mutex m_mutex;
  // Guarded by m_mutex.
  struct Saved {
    std::shared_ptr<MessageData> message;
    uint64_t version = 0;
  };
  // Keyed by the entry id's bytes held in a string.
  std::map<std::string, Saved> m_messages;
  std::vector<std::vector<uint8_t>> m_order;
  ULONG m_nextNumber = 1;
  std::map<std::string, PropMap> m_users;
  std::map<std::string, std::vector<uint8_t>> m_userByAddress;
};

// The store MAPILogonEx opens (none until set: logon then fails with
// MAPI_E_LOGON_FAILED).
void SetCurrentStore(std::shared_ptr<Store> store);
std::shared_ptr<Store> CurrentStore();

// Hexadecimal text of entry ids (upper case) and back; FromHex gives
// nullopt for an odd length or a non-hexadecimal character.
std::string ToHex(const std::vector<uint8_t>& bytes);
std::optional<std::vector<uint8_t>> FromHex(std::string_view text);

// mapi::LoadEml()
//
// The message of one RFC 5322 text, as a store would hold it after
// delivery: class (IPM.Note), subject, sender (name, SMTP address, address
// type, an address-book entry id when `store` is given), display-to and cc,
// the header block as transport headers, the submit, delivery and creation
// times from Date, the plain body, the HTML body, a compressed RTF body made
// from the plain text, the To and Cc recipients, and attachments: each
// non-body leaf part by value (decoded data, file names, MIME type), each
// message/rfc822 part as an embedded message. Signed and encrypted mail as
// the published mapping of S/MIME into a store has it: a multipart/signed
// message is IPM.Note.SMIME.MultipartSigned with the bodies of its signed
// content and one attachment "smime.p7m" (MIME tag multipart/signed) holding
// the whole signed entity; an application/pkcs7-mime one is IPM.Note.SMIME
// with no body and its data as the one attachment. Throws
// std::runtime_error for text GMime cannot read as a message and for parts
// nested deeper than 64 levels (multiparts and attached messages around a
// part).
std::shared_ptr<MessageData> LoadEml(std::string_view text, Store* store = nullptr);

// mapi::WriteEml()
//
// The message as RFC 5322 text built from its properties (From, To, Cc,
// Subject, Date, Message-ID; the bodies as multipart/alternative; the
// attachments in number order, embedded messages as message/rfc822, OLE
// storages as application/octet-stream; signed mail as the entity its one
// attachment holds, encrypted mail as its application/pkcs7-mime part),
// with CRLF line ends and boundaries numbered in order, so that the same
// message always gives the same text and writing what LoadEml read from it
// gives it again.
std::string WriteEml(const MessageData& message);

}  // namespace mapi
