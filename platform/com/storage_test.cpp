// Memory streams, lock bytes, storages and their compound-file form.
#include <gtest/gtest.h>

#include "platform/com/object.h"
#include "platform/com/storage.h"

namespace {

using namespace com;

// Exercises the memory streams, lock bytes and storages through their interfaces, holding each
// object in a ComPtr so that leaving a scope releases it. The helpers move whole streams between
// text and a storage, which lets the storage tests compare contents as strings. The longest path
// builds a tree in memory, copies it into a docfile, commits that into lock bytes and reopens the
// same bytes as a new storage. The other tests pin down result codes for bad names, modes and
// images.
std::vector<uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

// STGM_CREATE makes a second call with the same name replace the stream instead of failing. No
// Commit follows, because storages work in direct mode and the written bytes are visible at once.
HRESULT WriteStream(IStorage* storage, const char16_t* name, std::string_view data) {
  ComPtr<IStream> s;
  HRESULT hr = storage->CreateStream(name, STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, s.Ref());
  if (FAILED(hr)) return hr;
  ULONG n = 0;
  return s->Write(data.data(), static_cast<ULONG>(data.size()), &n);
}

// Failures come back as marker text, so a comparison in the caller fails with the reason in its
// message rather than stopping here.
std::string ReadStream(IStorage* storage, const char16_t* name) {
  ComPtr<IStream> s;
  if (FAILED(storage->OpenStream(name, nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, s.Ref()))) return "<missing>";
  std::vector<uint8_t> all;
  if (FAILED(ReadAllBytes(s.Get(), &all))) return "<error>";
  return {all.begin(), all.end()};
}

TEST(MemoryStream, ReadsWritesSeeksAndClones) {
  // Taken before the inner scope opens; that scope must close before the second count, since the
  // stream and its clone are released only there.
  const long objects = LiveComObjectCount();
  {
    ComPtr<IStream> s;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, s.Ref()), S_OK);
    ULONG n = 0;
    ASSERT_EQ(s->Write("hello world", 11, &n), S_OK);
    uint64_t pos = 0;
    // Five back from the end of 11 bytes is position 6, the "w" of "world".
    ASSERT_EQ(s->Seek(-5, STREAM_SEEK_END, &pos), S_OK);
    EXPECT_EQ(pos, 6u);
    char buffer[16] = {};
    // Asks for 16 bytes with only 5 left, so n, not the buffer size, says how much text is valid.
    ASSERT_EQ(s->Read(buffer, sizeof buffer, &n), S_OK);
    EXPECT_EQ(std::string(buffer, n), "world");
    EXPECT_EQ(s->Read(buffer, sizeof buffer, &n), S_OK);
    EXPECT_EQ(n, 0u) << "the end reads nothing and still succeeds";
    EXPECT_EQ(s->Seek(-1, STREAM_SEEK_SET, nullptr), STG_E_INVALIDFUNCTION);
    ComPtr<IStream> clone;
    ASSERT_EQ(s->Clone(clone.Ref()), S_OK);
    // The clone keeps its own position, so it is moved to 0 explicitly for the write to replace
    // the "h".
    ASSERT_EQ(clone->Seek(0, STREAM_SEEK_SET, nullptr), S_OK);
    ASSERT_EQ(clone->Write("J", 1, &n), S_OK);
    std::vector<uint8_t> all;
    // Read through the original stream to show that both share one block of bytes; its own
    // position, already at the end, does not matter because reading restarts at 0.
    ASSERT_EQ(ReadAllBytes(s.Get(), &all), S_OK);
    EXPECT_EQ(all, Bytes("Jello world"));
    STATSTG stat;
    // STATFLAG_NONAME leaves the name null, so there is no string for the test to free.
    ASSERT_EQ(s->Stat(&stat, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(stat.cbSize, 11u);
  }
  EXPECT_EQ(LiveComObjectCount(), objects);
}

TEST(CommitStream, HandsContentToOwnerOnCommitOnly) {
  std::vector<uint8_t> committed;
  ComPtr<IStream> s;
  ASSERT_EQ(CreateCommitStream(
                Bytes("abc"), false,
                [&](const std::vector<uint8_t>& b) {
                  // The callback writes to a local by reference; that local is declared before the
                  // stream and therefore outlives it.
                  committed = b;
                  return S_OK;
                },
                s.Ref()),
            S_OK);
  ULONG n = 0;
  // Writes land at the current position, so going to the end first turns "abc" into "abcd" instead
  // of overwriting a letter.
  ASSERT_EQ(s->Seek(0, STREAM_SEEK_END, nullptr), S_OK);
  ASSERT_EQ(s->Write("d", 1, &n), S_OK);
  EXPECT_TRUE(committed.empty());
  ASSERT_EQ(s->Commit(0), S_OK);
  EXPECT_EQ(committed, Bytes("abcd"));

  ComPtr<IStream> ro;
  ASSERT_EQ(CreateStreamOnBytes(Bytes("x"), true, ro.Ref()), S_OK);
  EXPECT_EQ(ro->Write("y", 1, &n), STG_E_ACCESSDENIED);
  EXPECT_EQ(ro->SetSize(0), STG_E_ACCESSDENIED);
}

TEST(Storage, ElementRulesAndCodes) {
  ComPtr<IStorage> root;
  ASSERT_EQ(CreateMemoryStorage(root.Ref()), S_OK);
  ASSERT_EQ(WriteStream(root.Get(), u"Contents", "one"), S_OK);
  ComPtr<IStream> again;
  // The mode lacks STGM_CREATE, so the existing element is refused, not replaced.
  EXPECT_EQ(root->CreateStream(u"Contents", STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, again.Ref()),
            STG_E_FILEALREADYEXISTS);
  EXPECT_EQ(root->OpenStream(u"Missing", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, again.Ref()),
            STG_E_FILENOTFOUND);
  EXPECT_EQ(root->CreateStream(u"a/b", STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, again.Ref()), STG_E_INVALIDNAME);
  // This name has 34 units, over the limit of 31.
  EXPECT_EQ(root->CreateStream(u"0123456789012345678901234567890123", STGM_READWRITE, 0, 0, again.Ref()),
            STG_E_INVALIDNAME);
  ASSERT_EQ(root->OpenStream(u"Contents", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, again.Ref()), S_OK);
  ULONG n = 0;
  // Access follows the mode the stream was opened with, even though the storage above it is
  // writable.
  EXPECT_EQ(again->Write("x", 1, &n), STG_E_ACCESSDENIED);
  ASSERT_EQ(root->RenameElement(u"Contents", u"Renamed"), S_OK);
  EXPECT_EQ(ElementNames(root.Get()), std::vector<std::u16string>{u"Renamed"});
  EXPECT_EQ(root->DestroyElement(u"Contents"), STG_E_FILENOTFOUND);
}

TEST(Docfile, CommitWritesCompoundFileThatReadsBack) {
  constexpr CLSID kClass = ParseGuid("00020906-0000-0000-C000-000000000046");
  ComPtr<IStorage> source;
  ASSERT_EQ(CreateMemoryStorage(source.Ref()), S_OK);
  ASSERT_EQ(source->SetClass(kClass), S_OK);
  // The literal is split because a hex escape takes every hex digit after it: joined, the "C"
  // would be read as part of the escape and the name would change.
  ASSERT_EQ(WriteStream(source.Get(),
                        u"\x0001"
                        u"CompObj",
                        std::string(100, 'c')),
            S_OK);
  ComPtr<IStorage> sub;
  ASSERT_EQ(source->CreateStorage(u"ObjectPool", STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, sub.Ref()),
            S_OK);
  // The two sizes cover both ways a compound file stores streams: 100 bytes falls below the usual
  // 4096-byte cutoff and goes into the mini stream, while 5000 bytes gets regular sectors. Placing
  // this one in a sub-storage also makes the copy and the commit go down a level.
  ASSERT_EQ(WriteStream(sub.Get(), u"Big", std::string(5000, 'b')), S_OK);

  ComPtr<ILockBytes> bytes;
  ASSERT_EQ(CreateILockBytesOnHGlobal(nullptr, TRUE, bytes.Ref()), S_OK);
  ComPtr<IStorage> doc;
  ASSERT_EQ(
      StgCreateDocfileOnILockBytes(bytes.Get(), STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_READWRITE, 0, doc.Ref()),
      S_OK);
  ASSERT_EQ(source->CopyTo(0, nullptr, nullptr, doc.Get()), S_OK);
  // The lock bytes receive the image here, so reading or reopening them has to come after it.
  ASSERT_EQ(doc->Commit(0), S_OK);

  std::vector<uint8_t> image;
  ASSERT_EQ(ReadAllBytes(bytes.Get(), &image), S_OK);
  // The smallest image needs a 512-byte header, an allocation table sector and a directory sector.
  ASSERT_GE(image.size(), 512u * 3);
  const uint8_t signature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  EXPECT_EQ(std::memcmp(image.data(), signature, 8), 0);
  EXPECT_EQ(image.size() % 512, 0u) << "a compound file is whole sectors";

  ComPtr<IStorage> reopened;
  ASSERT_EQ(
      StgOpenStorageOnILockBytes(bytes.Get(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, reopened.Ref()),
      S_OK);
  // Names come back sorted, so the one starting with U+0001 precedes "ObjectPool".
  EXPECT_EQ(ElementNames(reopened.Get()), (std::vector<std::u16string>{u"\x0001"
                                                                       u"CompObj",
                                                                       u"ObjectPool"}));
  EXPECT_EQ(ReadStream(reopened.Get(),
                       u"\x0001"
                       u"CompObj"),
            std::string(100, 'c'));
  ComPtr<IStorage> pool;
  ASSERT_EQ(reopened->OpenStorage(u"ObjectPool", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, pool.Ref()),
            S_OK);
  EXPECT_EQ(ReadStream(pool.Get(), u"Big"), std::string(5000, 'b'));
  STATSTG stat;
  ASSERT_EQ(reopened->Stat(&stat, STATFLAG_NONAME), S_OK);
  // The class id has passed through CopyTo, Commit and reopening, so a loss at any of those steps
  // shows here.
  EXPECT_EQ(stat.clsid, kClass);
}

TEST(Docfile, RefusesWhatIsNoCompoundFile) {
  ComPtr<ILockBytes> bytes;
  ASSERT_EQ(CreateILockBytesOnHGlobal(nullptr, TRUE, bytes.Ref()), S_OK);
  ComPtr<IStorage> doc;
  EXPECT_EQ(StgOpenStorageOnILockBytes(bytes.Get(), nullptr, STGM_READ, nullptr, 0, doc.Ref()), STG_E_INVALIDHEADER);
  // A correct signature followed by zeros gets past the header check and fails in the reading,
  // which yields the other error code.
  std::vector<uint8_t> junk(1024, 0);
  const uint8_t signature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  std::memcpy(junk.data(), signature, 8);
  ULONG n = 0;
  ASSERT_EQ(bytes->WriteAt(0, junk.data(), static_cast<ULONG>(junk.size()), &n), S_OK);
  EXPECT_EQ(StgOpenStorageOnILockBytes(bytes.Get(), nullptr, STGM_READ, nullptr, 0, doc.Ref()), STG_E_DOCFILECORRUPT);
  // The lock bytes now hold 1024 bytes, and without STGM_CREATE a docfile may not replace them.
  EXPECT_EQ(StgCreateDocfileOnILockBytes(bytes.Get(), STGM_SHARE_EXCLUSIVE | STGM_READWRITE, 0, doc.Ref()),
            STG_E_FILEALREADYEXISTS);
  // STGM_READ is 0, so this mode asks for neither write access nor exclusive sharing.
  EXPECT_EQ(StgCreateDocfileOnILockBytes(bytes.Get(), STGM_CREATE | STGM_READ, 0, doc.Ref()), STG_E_INVALIDFLAG);
}

}  // namespace
