// plugins/mail_processing/properties_accessor/testing/mapi_session.h
//
// `plugins::mail_processing::testing::MapiSession`: for the mail objects'
// tests, a MAPI session of the MAPI stand-in on the calling thread, over a
// store of its own, with the stand-in's counters reset; its end checks that
// every MAPI buffer was freed and that no call came from a foreign thread.
// `OleStorageImage`: the compound-file bytes of an OLE attachment.
//
//   MapiSession mapi;
//   com::ComPtr<mapi::IMessage> m = mapi.Open(mapi.AddEml("plain.eml"));
//
// One thread: the one that made it (it owns the session).
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/com/com.h"
#include "platform/com/storage.h"
#include "platform/mapi/mapi.h"
#include "platform/mapi/store.h"
#include "platform/mapi/testing/testing.h"

namespace plugins::mail_processing::testing {

class MapiSession {
 public:
  MapiSession() {
    mapi::testing::Reset();
    m_buffers = mapi::LiveBufferCount();
    mapi::SetCurrentStore(store);
    mapi::MAPIINIT_0 init{0, mapi::MAPI_MULTITHREAD_NOTIFICATIONS};
    EXPECT_EQ(mapi::MAPIInitialize(&init), com::S_OK);
    EXPECT_EQ(mapi::MAPILogonEx(0, nullptr, nullptr, mapi::MAPI_EXTENDED | mapi::MAPI_BG_SESSION, session.Ref()),
              com::S_OK);
  }
  ~MapiSession() {
    if (session) {
      EXPECT_EQ(session->Logoff(0, 0, 0), com::S_OK);
    }
    session = nullptr;
    mapi::MAPIUninitialize();
    mapi::SetCurrentStore(nullptr);
    EXPECT_EQ(mapi::LiveBufferCount(), m_buffers) << "a MAPI buffer was not freed";
    EXPECT_EQ(mapi::testing::AffinityViolations(), 0u) << mapi::testing::LastAffinityViolation();
  }
  MapiSession(const MapiSession&) = delete;
  MapiSession& operator=(const MapiSession&) = delete;

  // A message of testing/mail, seeded into the store; its entry id.
  std::string AddEml(const char* name) {
    std::ifstream in(std::string(ZYN_TESTING_MAIL_DIR) + "/" + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return store->AddMessage(mapi::LoadEml(text.str(), store.get()));
  }
  // The message with that entry id, opened through the session.
  com::ComPtr<mapi::IMessage> Open(const std::string& hex, mapi::ULONG flags = mapi::MAPI_BEST_ACCESS) {
    const std::vector<uint8_t> id = *mapi::FromHex(hex);
    com::ComPtr<mapi::IMessage> m;
    mapi::ULONG type = 0;
    EXPECT_EQ(session->OpenEntry(static_cast<mapi::ULONG>(id.size()), id.data(), &mapi::IID_IMessage, flags, &type,
                                 reinterpret_cast<com::IUnknown**>(m.Ref())),
              com::S_OK);
    return m;
  }

  std::shared_ptr<mapi::Store> store = mapi::Store::Create();
  com::ComPtr<mapi::IMAPISession> session;

 private:
  long m_buffers = 0;
};

// A compound file with one stream "Contents" of `n` patterned bytes.
inline std::vector<uint8_t> OleStorageImage(size_t n) {
  com::ComPtr<com::ILockBytes> bytes;
  EXPECT_EQ(com::CreateILockBytesOnHGlobal(nullptr, TRUE, bytes.Ref()), com::S_OK);
  com::ComPtr<com::IStorage> doc;
  EXPECT_EQ(com::StgCreateDocfileOnILockBytes(bytes.Get(), 0x1012, 0, doc.Ref()), com::S_OK);
  com::ComPtr<com::IStream> s;
  EXPECT_EQ(
      doc->CreateStream(u"Contents", com::STGM_CREATE | com::STGM_READWRITE | com::STGM_SHARE_EXCLUSIVE, 0, 0, s.Ref()),
      com::S_OK);
  std::vector<uint8_t> data(n);
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 7);
  com::ULONG written = 0;
  EXPECT_EQ(s->Write(data.data(), static_cast<com::ULONG>(n), &written), com::S_OK);
  s = nullptr;
  EXPECT_EQ(doc->Commit(0), com::S_OK);
  doc = nullptr;
  std::vector<uint8_t> image;
  EXPECT_EQ(com::ReadAllBytes(bytes.Get(), &image), com::S_OK);
  return image;
}

}  // namespace plugins::mail_processing::testing
