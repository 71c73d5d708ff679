// The OLE storage adapter over an OLE attachment of the MAPI stand-in: the
// storage's copy as one compound file, read through the dispatcher, with a
// read position the scanner seeks from any origin; and how an attachment's
// OLE data is opened, never for writing.
#include "plugins/mail_processing/ole_storage_adapter/ole_storage_adapter.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include "platform/com/storage.h"
#include "platform/mapi/store.h"
#include "platform/mapi/testing/testing.h"
#include "plugins/mail_processing/invoke_dispatcher/testing/run_scan.h"
#include "plugins/mail_processing/properties_accessor/testing/mapi_session.h"
#include "testing/live_objects.h"
#include "testing/tracers.h"
#include "zyn/base/exception.h"

namespace plugins::mail_processing {
namespace {

using com::ComPtr;
using mail::IMailStream;

// Reads once, up to `n` bytes, and returns what arrived; a shorter string means the end was near.
// It goes through Read, so it has to be called inside Scan while the dispatcher is open.
std::string ReadBytes(IMailStream* stream, size_t n) {
  std::vector<uint8_t> buffer(n);
  zyn::range_t<uint8_t> range(buffer.data(), buffer.data() + n);
  uint32_t done = 0;
  EXPECT_EQ(stream->Read(&range, &done), zyn::sOk);
  EXPECT_EQ(range.size(), done) << "the range is shortened to what was read";
  return std::string(buffer.begin(), buffer.begin() + done);
}

// The members depend on one another in the order they are declared: the message needs the session
// and the id, the attachment the message, the accessor the attachment. `live` comes first so that
// its baseline is taken before the others exist and it is destroyed after they are gone.
class OleAdapterTest : public ::testing::Test {
 protected:
  zyn::testing::LiveObjectBaseline live;
  zyn::testing::CapturingTracer tracer;
  testing::MapiSession session;
  std::shared_ptr<InvokeDispatcher> dispatcher =
      std::make_shared<InvokeDispatcher>(zyn::objptr_t<zyn::ITracer>(&tracer));
  std::string id = AddOleMessage(3000);
  ComPtr<mapi::IMessage> message = session.Open(id);
  ComPtr<mapi::IAttach> attach = OpenAttach();
  std::shared_ptr<MapiPropertiesAccessor> accessor =
      MapiPropertiesAccessor::Create(zyn::objptr_t<zyn::ITracer>(&tracer), LinkedMapiFunctionTable(), attach.Get());

  // Stores a message with one OLE attachment, number 0, whose storage image has a stream of
  // `streamBytes` bytes. It runs as an initialiser of `id`, so it may use `session` but none of
  // the members declared after `id`.
  std::string AddOleMessage(size_t streamBytes) {
    auto m = std::make_shared<mapi::MessageData>();
    mapi::Put(m->props, mapi::MakeWide(mapi::PR_MESSAGE_CLASS_W, u"IPM.Note"));
    auto a = std::make_shared<mapi::AttachmentData>();
    mapi::Put(a->props, mapi::MakeLong(mapi::PR_ATTACH_NUM, 0));
    mapi::Put(a->props, mapi::MakeLong(mapi::PR_ATTACH_METHOD, mapi::ATTACH_OLE));
    mapi::Put(a->props, mapi::MakeWide(mapi::PR_DISPLAY_NAME_W, u"drawing"));
    a->storage = testing::OleStorageImage(streamBytes);
    m->attachments[0] = a;
    // Number 0 is taken by the attachment put in by hand, so the next free one is 1.
    m->nextAttachNumber = 1;
    return session.store->AddMessage(m);
  }
  ComPtr<mapi::IAttach> OpenAttach() {
    ComPtr<mapi::IAttach> a;
    EXPECT_EQ(message->OpenAttach(0, nullptr, mapi::MAPI_BEST_ACCESS, a.Ref()), com::S_OK);
    return a;
  }
  // Opens the attachment's data as a storage directly, without the two stream forms that
  // OpenOleAttachmentStream tries first.
  ComPtr<com::IStorage> Storage() {
    ComPtr<com::IUnknown> object = accessor->OpenPropertyObject(mapi::PR_ATTACH_DATA_OBJ, com::IID_IStorage, 0, 0);
    ComPtr<com::IStorage> storage;
    EXPECT_EQ(object->QueryInterface(com::IID_IStorage, storage.VoidRef()), com::S_OK);
    return storage;
  }
  zyn::objptr_t<IMailStream> Adapter(uint64_t cap = OleStorageAdapter::kDefaultMaxBytes) {
    // The storage is a temporary that is released when this statement ends. The adapter outlives
    // it because it serves its own copy.
    return MakeOleStorageAdapter(Storage().Get(), zyn::objptr_t<zyn::ITracer>(&tracer), dispatcher, cap);
  }
  void Scan(const std::function<void()>& scanner) { testing::RunScan(*dispatcher, scanner); }
};

TEST_F(OleAdapterTest, ReadsTheCompoundFileInOrderAndSeeksBack) {
  zyn::objptr_t<IMailStream> a = Adapter();
  // A second adapter has its own copy and its own read position, so the full image can be fetched
  // without moving the position of `a`.
  zyn::objptr_t<IMailStream> whole = Adapter();
  Scan([&] {
    uint64_t size = 0;
    ASSERT_EQ(a->GetSize(&size), zyn::sOk);
    EXPECT_NE(size, 3000u) << "the size of the compound file, not of its stream";
    // A compound file is made of whole sectors, 512 bytes being the smaller usual size, so its
    // length is a multiple of that.
    EXPECT_EQ(size % 512, 0u);
    const std::string image = ReadBytes(whole.get(), static_cast<size_t>(size));
    ASSERT_EQ(image.size(), size);
    EXPECT_EQ(image.substr(0, 8), std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8));
    EXPECT_EQ(ReadBytes(a.get(), 512), image.substr(0, 512));
    // Reads on from where the previous read stopped: bytes 512 to 1023.
    EXPECT_EQ(ReadBytes(a.get(), 512), image.substr(512, 512));
    EXPECT_EQ(a->Seek(0, 0), zyn::sOk);
    EXPECT_EQ(ReadBytes(a.get(), 16), image.substr(0, 16));
  });
  EXPECT_TRUE(tracer.Contains("bytes read: 512"));
  EXPECT_TRUE(tracer.Contains("Get size result: "));
}

TEST_F(OleAdapterTest, SeekFromEachOrigin) {
  zyn::objptr_t<IMailStream> a = Adapter();
  zyn::objptr_t<IMailStream> whole = Adapter();
  Scan([&] {
    uint64_t size = 0;
    ASSERT_EQ(a->GetSize(&size), zyn::sOk);
    const std::string image = ReadBytes(whole.get(), static_cast<size_t>(size));
    const auto end = static_cast<int64_t>(size);
    struct Case {
      uint32_t origin;
      int64_t offset;
      zyn::result_t result;
      int64_t position;  // where the next read starts
    };
    // The rows build on one another, as origin 1 counts from where the row before ended: 100, then
    // 100 + 10 = 110, then 110 - 20 = 90. The refused rows expect `end - 16`, the position of the
    // last accepted one. From there, offset `-end` would give -16, before the start. The row past
    // the end is last.
    const Case cases[] = {
        {0, 100, zyn::sOk, 100},
        {1, 10, zyn::sOk, 110},
        {1, -20, zyn::sOk, 90},
        {2, 0, zyn::sOk, end},
        {2, -end, zyn::sOk, 0},
        {2, -16, zyn::sOk, end - 16},
        {0, -1, zyn::eInvalidArgument, end - 16},
        {1, -end, zyn::eInvalidArgument, end - 16},
        {3, 0, zyn::eInvalidArgument, end - 16},
        {2, 5, zyn::sOk, end + 5},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.origin << " " << c.offset);
      EXPECT_EQ(a->Seek(c.origin, c.offset), c.result);
      // The position has no getter, so it is checked by comparing the 4 bytes found there with the
      // image.
      const std::string got = ReadBytes(a.get(), 4);
      // The comparison guards substr, which throws when its start lies beyond the string, as `end
      // + 5` does.
      const std::string expected = c.position < end ? image.substr(static_cast<size_t>(c.position), 4) : "";
      EXPECT_EQ(got, expected);
      if (!got.empty()) {
        // Without this the 4 bytes just read would shift the rows that count from the position:
        // the second row would end at 114, not 110. An empty read moved nothing, so there is
        // nothing to undo.
        ASSERT_EQ(a->Seek(1, -static_cast<int64_t>(got.size())), zyn::sOk);  // undo the read
      }
    }
  });
}

TEST_F(OleAdapterTest, WritesAreRefusedAndNothingElseNeedsTheOwningThread) {
  zyn::objptr_t<IMailStream> a = Adapter();
  // With the dispatcher closed, a call that still gives its normal answer shows that it does not
  // depend on it. That is why this test runs without Scan.
  dispatcher->Close();
  const uint8_t data[] = {1, 2};
  uint32_t done = 0;
  EXPECT_EQ(a->Write(zyn::range_t<const uint8_t>(data, data + 2), &done), zyn::eAccessDenied);
  EXPECT_EQ(a->SetSize(0), zyn::eAccessDenied);
  EXPECT_EQ(a->Commit(), zyn::sOk);
  EXPECT_EQ(a->Seek(2, 0), zyn::sOk);
  uint64_t size = 0;
  EXPECT_EQ(a->GetSize(&size), zyn::eInvalidState) << "reads and sizes go through the dispatcher";
  void* part = nullptr;
  EXPECT_EQ(a->QueryInterface(mail::IMailPart::uuid, &part), zyn::eNoInterface);
}

TEST_F(OleAdapterTest, AStorageAboveTheCapIsNotCopied) {
  // The attachment's compound file holds 3000 bytes in its stream; an empty
  // one is smaller than 4096 bytes.
  for (uint64_t cap : {uint64_t{512}, uint64_t{4096}}) {
    SCOPED_TRACE(cap);
    try {
      (void)Adapter(cap);
      ADD_FAILURE() << "a compound file above the cap";
    } catch (const zyn::CheckResultFailedException& e) {
      EXPECT_EQ(e.GetCode(), zyn::eOutOfMemory);
    }
  }
  // 64 * 1024 is 65536 bytes, ample for a stream of 3000, so the same storage is copied without an
  // exception.
  EXPECT_TRUE(Adapter(64 * 1024)) << "one below it is";
}

TEST_F(OleAdapterTest, SeeksAndReadsFromTwoThreadsAreSerialised) {
  zyn::objptr_t<IMailStream> a = Adapter();
  Scan([&] {
    // Seeks from a plain thread while the scan reads, which works because Seek does not use the
    // dispatcher.
    std::thread seeker([&] {
      for (int i = 0; i < 200; ++i) EXPECT_EQ(a->Seek(0, i), zyn::sOk);
    });
    // A full 8 bytes is expected whatever the interleaving. A seek goes to 199 at most and 200
    // reads add at most 1600, so no read ends beyond 1799, well inside a file that holds a stream
    // of 3000 bytes.
    for (int i = 0; i < 200; ++i) EXPECT_EQ(ReadBytes(a.get(), 8).size(), 8u);
    // Joined inside the scan, since the thread uses `a` by reference and a running std::thread
    // must not be destroyed.
    seeker.join();
  });
}

TEST_F(OleAdapterTest, AnOleAttachmentOpensForReadingOnly) {
  // Taken before the refused calls, so the later comparison shows that they added no call to MAPI.
  const uint64_t opens = mapi::testing::CallCount("IAttach::OpenProperty");
  for (uint32_t access : {kAccessWrite, kAccessRead | kAccessWrite}) {
    try {
      (void)OpenOleAttachmentStream(accessor, access, 0, zyn::objptr_t<zyn::ITracer>(&tracer), dispatcher);
      ADD_FAILURE() << "a writable stream of an OLE attachment";
    } catch (const zyn::CheckResultFailedException& e) {
      EXPECT_EQ(e.GetCode(), zyn::eNotSupported);
    }
  }
  EXPECT_EQ(mapi::testing::CallCount("IAttach::OpenProperty"), opens) << "refused before MAPI is asked";
  EXPECT_TRUE(tracer.Contains("Write request blocked, because it's an OLE attachment"));

  // Nothing is injected yet, so the first way succeeds, as the trace checked below shows.
  zyn::objptr_t<IMailStream> docfile =
      OpenOleAttachmentStream(accessor, kAccessRead, 0, zyn::objptr_t<zyn::ITracer>(&tracer), dispatcher);
  EXPECT_TRUE(tracer.Contains("Stream initialized by DATA_OBJ"));
  // Without either stream form, the storage is copied.
  mapi::testing::InjectFault("IAttach::OpenProperty", mapi::MAPI_E_NO_SUPPORT, 2);
  // The two injected failures use up both stream forms, and the third open, for the storage, goes
  // through.
  zyn::objptr_t<IMailStream> copied =
      OpenOleAttachmentStream(accessor, kAccessRead, 0, zyn::objptr_t<zyn::ITracer>(&tracer), dispatcher);
  const std::vector<uint8_t> stored = session.store->FindMessage(id)->attachments.at(0)->storage;
  Scan([&] {
    // The stream form gives the stored image byte for byte.
    EXPECT_EQ(ReadBytes(docfile.get(), stored.size()), std::string(stored.begin(), stored.end()));
    const uint8_t data[] = {1};
    uint32_t done = 0;
    EXPECT_EQ(docfile->Write(zyn::range_t<const uint8_t>(data, data + 1), &done), zyn::eAccessDenied);
    // The copy is a newly written compound file whose layout may differ from the stored one, so
    // just its first 8 bytes are compared.
    EXPECT_EQ(ReadBytes(copied.get(), 8), std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8));
  });
}

}  // namespace
}  // namespace plugins::mail_processing
