// The body parts and stream adapters over the MAPI stand-in, called from a
// scanner thread while the owning thread serves them through the dispatcher.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/mapi/rtf/compressed_rtf.h"
#include "platform/mapi/testing/testing.h"
#include "plugins/mail_processing/invoke_dispatcher/testing/run_scan.h"
#include "plugins/mail_processing/part_streams/body_part.h"
#include "plugins/mail_processing/part_streams/stream_adapter.h"
#include "plugins/mail_processing/properties_accessor/testing/mapi_session.h"
#include "plugins/mail_remoting/mail_loopback.h"
#include "testing/allocators.h"
#include "testing/live_objects.h"
#include "testing/tracers.h"
#include "zyn/base/exception.h"
#include "zyn/remoting/testing/loopback.h"

namespace plugins::mail_processing {
namespace {

using mail::IMailPart;
using mail::IMailStream;
using mapi::testing::CallCount;

// Copies the text byte for byte, with no conversion, into a type that gtest can compare and print.
std::string Str(const zyn::string_t& s) { return std::string(s.view().begin(), s.view().end()); }

// Reads the whole stream in 7-byte steps.
std::string ReadAll(IMailStream* stream) {
  std::string text;
  uint8_t chunk[7];
  for (;;) {
    // The range is rebuilt on each turn because Read shortens it. Keeping the old one would let a
    // short read shrink every later request. A 16-byte stream that fills each request takes four
    // turns: 7, 7, 2 and 0 bytes.
    zyn::range_t<uint8_t> range(chunk, chunk + sizeof chunk);
    uint32_t done = 0;
    // A failed Read leaves done at 0, so the loop ends with a reported failure instead of
    // spinning. ASSERT_EQ would not compile here, as it returns nothing from a function that must
    // return a string.
    EXPECT_EQ(stream->Read(&range, &done), zyn::sOk);
    EXPECT_EQ(range.begin(), chunk);
    EXPECT_EQ(range.size(), done) << "the range is shortened to what was read";
    if (done == 0) return text;
    text.append(reinterpret_cast<const char*>(chunk), done);
  }
}

// Bodies opened over one message, with the test's own thread as the owning thread. A test makes
// its accessor and part there, hands a lambda to Scan for the calls a scanner would make, then
// checks the store or the traces once Scan is back. Members are destroyed in reverse order, so the
// dispatcher goes first, the session and tracer after it, and the baseline last, when the others
// are gone.
class PartStreamsTest : public ::testing::Test {
 protected:
  zyn::testing::LiveObjectBaseline live;
  zyn::testing::CapturingTracer tracer;
  testing::MapiSession session;
  std::shared_ptr<InvokeDispatcher> dispatcher =
      std::make_shared<InvokeDispatcher>(zyn::objptr_t<zyn::ITracer>(&tracer));

  // The local message reference ends on return, so the accessor lives on the one its constructor
  // takes. No parent is passed: saving this accessor saves the message and marks nothing else
  // dirty.
  std::shared_ptr<MapiPropertiesAccessor> Open(const std::string& id) {
    com::ComPtr<mapi::IMessage> m = session.Open(id);
    return MapiPropertiesAccessor::Create(zyn::objptr_t<zyn::ITracer>(&tracer), LinkedMapiFunctionTable(), m.Get());
  }
  zyn::objptr_t<IMailPart> Body(const std::shared_ptr<MapiPropertiesAccessor>& accessor, mapi::ULONG tag) {
    return MakeBodyPart(accessor, tag, zyn::objptr_t<zyn::ITracer>(&tracer), dispatcher, LinkedMapiFunctionTable());
  }
  // An ASSERT inside the lambda leaves only the lambda. The test goes on after Scan, so later
  // checks still run.
  void Scan(const std::function<void()>& scanner) { testing::RunScan(*dispatcher, scanner); }
  // Both the level and the whole text must be equal; a longer message that merely contains the
  // text does not count.
  bool Traced(uint32_t level, const std::string& text) const {
    for (const auto& r : tracer.records())
      if (r.level == level && r.text == text) return true;
    return false;
  }
};

TEST_F(PartStreamsTest, BodiesHaveTheirNamesAndNoFileNameTypeOrSize) {
  auto accessor = Open(session.AddEml("html.eml"));
  struct Case {
    mapi::ULONG tag;
    const char* name;
  };
  for (const Case& c : {Case{mapi::PR_BODY_A, "PlainBody"}, Case{mapi::PR_BODY_HTML_A, "HTMLBody"},
                        Case{mapi::PR_RTF_COMPRESSED, "RichBody"}}) {
    SCOPED_TRACE(c.name);
    zyn::objptr_t<IMailPart> part = Body(accessor, c.tag);
    zyn::string_t name;
    EXPECT_EQ(part->GetName(&name), zyn::sOk);
    EXPECT_EQ(Str(name), c.name);
    zyn::string_t none;
    EXPECT_EQ(part->GetFileName(&none), zyn::ePropertyNotFound);
    EXPECT_EQ(part->GetContentType(&none), zyn::ePropertyNotFound);
    EXPECT_EQ(part->SetName(&name), zyn::ePropertyNotFound);
    // Starts at a value that cannot be the answer, so the 0 below proves that GetSize wrote it.
    uint64_t size = 99;
    EXPECT_EQ(part->GetSize(&size), zyn::sOk);
    EXPECT_EQ(size, 0u) << "the length comes from the stream";
    // A part is not itself a stream; the stream has to be asked for with GetStream.
    void* other = nullptr;
    EXPECT_EQ(part->QueryInterface(IMailStream::uuid, &other), zyn::eNoInterface);
    // Interface id 0 must give back the same object, which the pointer comparison checks.
    zyn::objptr_t<IMailPart> self;
    ASSERT_EQ(part->QueryInterface(0, self.VoidRef()), zyn::sOk);
    EXPECT_EQ(self.get(), part.get());
  }
}

TEST_F(PartStreamsTest, AMissingBodyNeverBecomesAPart) {
  auto accessor = Open(session.AddEml("plain.eml"));
  try {
    (void)Body(accessor, mapi::PR_BODY_HTML_A);
    // Reached only when no exception came. It records a failure without throwing, so the handler
    // below cannot swallow it.
    ADD_FAILURE() << "plain.eml has no HTML body";
  } catch (const zyn::CheckResultFailedException& e) {
    EXPECT_EQ(e.GetCode(), zyn::eNotFound);
  }
  // Only the level is looked for, so the wording of the trace may change without breaking this
  // test.
  bool traced = false;
  for (const auto& r : tracer.records()) traced = traced || r.level == zyn::ITracer::tlERR;
  EXPECT_TRUE(traced);
}

TEST_F(PartStreamsTest, ReadsSizeAndTwoReadersOfOneBody) {
  auto accessor = Open(session.AddEml("plain.eml"));
  zyn::objptr_t<IMailPart> part = Body(accessor, mapi::PR_BODY_A);
  // Taken from the store and not through the accessor, so the expected text does not depend on the
  // code being tested. The test adds a single message, hence index 0.
  const std::string expected =
      mapi::TextOf(session.store->FindMessage(session.store->MessageIds()[0])->props, mapi::PR_BODY_A);
  Scan([&] {
    zyn::objptr_t<IMailStream> a, b;
    ASSERT_EQ(part->GetStream(kAccessRead, 0, a.Ref()), zyn::sOk);
    ASSERT_EQ(part->GetStream(kAccessRead, 0, b.Ref()), zyn::sOk);
    // Reader a takes up to 5 bytes and stops, b then reads everything, and a goes on from where it
    // stood. Joining a's two pieces gives the whole text only if b has its own position.
    uint8_t first[5];
    zyn::range_t<uint8_t> range(first, first + 5);
    uint32_t done = 0;
    ASSERT_EQ(a->Read(&range, &done), zyn::sOk);
    EXPECT_EQ(ReadAll(b.get()), expected) << "the second reader starts at the start";
    EXPECT_EQ(std::string(reinterpret_cast<char*>(first), done) + ReadAll(a.get()), expected)
        << "and does not move the first";
    uint64_t size = 0;
    EXPECT_EQ(a->GetSize(&size), zyn::sOk);
    EXPECT_EQ(size, expected.size());
    // The earlier ReadAll left a at the end, so without this move the next one would return an
    // empty string.
    EXPECT_EQ(a->Seek(0, 0), zyn::sOk);
    EXPECT_EQ(ReadAll(a.get()), expected);
    EXPECT_EQ(a->Commit(), zyn::sOk);
  });
  // The part's constructor opened the property for reading. Both GetStream calls ask for the same
  // tag, access and flags, so the accessor answers them with clones and never opens it again.
  EXPECT_EQ(CallCount("IMessage::OpenProperty"), 1u) << "the construction's stream served every reader";
  EXPECT_EQ(CallCount("IStream::Commit"), 0u) << "Commit on a clean adapter makes no MAPI call";
  EXPECT_TRUE(tracer.Contains("Get size result: " + std::to_string(expected.size())));
  EXPECT_TRUE(tracer.Contains("bytes read: 7"));
}

TEST_F(PartStreamsTest, ACleanCommitAndRefusedWritesNeverReachTheDispatcher) {
  auto accessor = Open(session.AddEml("plain.eml"));
  zyn::objptr_t<IMailPart> part = Body(accessor, mapi::PR_RTF_COMPRESSED);
  // OpenStream is called directly because this is the owning thread and nothing is serving the
  // dispatcher here; GetStream would go through it.
  zyn::objptr_t<IMailStream> rtf = static_cast<BodyPart*>(part.get())->OpenStream(kAccessRead, 0);
  dispatcher->Close();  // anything that reached it would be refused
  EXPECT_EQ(rtf->Commit(), zyn::sOk);
  const uint8_t data[] = {1};
  uint32_t done = 0;
  // The code shows where the refusal came from: eAccessDenied is the adapter's own answer, while
  // the closed dispatcher gives eInvalidState, as GetSize shows below.
  EXPECT_EQ(rtf->Write(zyn::range_t<const uint8_t>(data, data + 1), &done), zyn::eAccessDenied);
  EXPECT_EQ(rtf->SetSize(0), zyn::eAccessDenied);
  uint64_t size = 0;
  EXPECT_EQ(rtf->GetSize(&size), zyn::eInvalidState) << "this one needs the owning thread";
}

TEST_F(PartStreamsTest, TheRtfBodyIsOfferedDecompressedAndReadOnlyWhateverIsAsked) {
  const std::string id = session.AddEml("plain.eml");
  // The compressed bytes as stored, kept for two uses: decompressed here to get the expected text,
  // and compared at the end to show that the property was not touched.
  const std::vector<uint8_t> before =
      session.store->FindMessage(id)->props.at(mapi::PROP_ID(mapi::PR_RTF_COMPRESSED)).binary;
  std::vector<uint8_t> text;
  ASSERT_EQ(mapi::rtf::Decompress(before, mapi::rtf::kDefaultMaxOutput, &text), mapi::rtf::Result::kOk);
  auto accessor = Open(id);
  zyn::objptr_t<IMailPart> part = Body(accessor, mapi::PR_RTF_COMPRESSED);
  Scan([&] {
    struct Case {
      uint32_t access, open;
    };
    // Covers write with read, write with create, and create with read only. Passed on as asked,
    // the create bit could empty the stored body, so each case reads the full text back.
    for (const Case& c :
         {Case{kAccessRead | kAccessWrite, 0}, Case{kAccessWrite, kOpenCreate}, Case{kAccessRead, kOpenCreate}}) {
      SCOPED_TRACE(::testing::Message() << c.access << "/" << c.open);
      zyn::objptr_t<IMailStream> stream;
      ASSERT_EQ(part->GetStream(c.access, c.open, stream.Ref()), zyn::sOk);
      EXPECT_EQ(ReadAll(stream.get()), std::string(text.begin(), text.end())) << "nothing was discarded";
      const uint8_t data[] = {'x'};
      uint32_t done = 0;
      EXPECT_EQ(stream->Write(zyn::range_t<const uint8_t>(data, data + 1), &done), zyn::eAccessDenied);
      EXPECT_EQ(stream->SetSize(0), zyn::eAccessDenied);
      EXPECT_EQ(stream->Commit(), zyn::sOk);
    }
  });
  EXPECT_TRUE(tracer.Contains("Start uncompress RTF"));
  EXPECT_TRUE(tracer.Contains("End uncompress RTF"));
  // The adapter refuses Write and SetSize before it reaches MarkDirty, so the accessor stays clean
  // and SaveAndClose has nothing to save.
  EXPECT_FALSE(accessor->IsDirty());
  EXPECT_EQ(accessor->SaveAndClose(), zyn::sOk);
  EXPECT_EQ(session.store->FindMessage(id)->props.at(mapi::PROP_ID(mapi::PR_RTF_COMPRESSED)).binary, before);
}

TEST_F(PartStreamsTest, WritesOnASignedMessageAreRefusedForEveryBody) {
  auto accessor = Open(session.AddEml("signed.eml"));
  std::vector<zyn::objptr_t<IMailPart>> parts;
  for (mapi::ULONG tag : {mapi::PR_BODY_A, mapi::PR_RTF_COMPRESSED}) parts.push_back(Body(accessor, tag));
  Scan([&] {
    for (auto& part : parts) {
      zyn::objptr_t<IMailStream> stream;
      EXPECT_EQ(part->GetStream(kAccessRead | kAccessWrite, 0, stream.Ref()), zyn::eNotSupported);
      // A refused request must leave the caller's pointer empty; the same pointer is then filled
      // by the read request.
      EXPECT_FALSE(stream);
      EXPECT_EQ(part->GetStream(kAccessRead, 0, stream.Ref()), zyn::sOk) << "reading still works";
    }
  });
  EXPECT_TRUE(Traced(zyn::ITracer::tlWRN, "Write request blocked, because the message is encrypted or signed"));
}

TEST_F(PartStreamsTest, WrittenAndTruncatedBodiesAreSavedWithTheMessage) {
  struct Case {
    const char* what;
    std::function<void(IMailStream*)> change;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"rewritten",
       [](IMailStream* s) {
         const std::string text = "cleaned";
         uint32_t done = 0;
         // The old text has to go first. Writing the 7 bytes of "cleaned" over a longer body would
         // replace only its first 7 bytes and keep the rest.
         EXPECT_EQ(s->SetSize(0), zyn::sOk);
         EXPECT_EQ(s->Write(zyn::range_t<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()),
                                                        reinterpret_cast<const uint8_t*>(text.data()) + text.size()),
                            &done),
                   zyn::sOk);
         EXPECT_EQ(done, text.size());
       },
       "cleaned"},
      {"truncated only", [](IMailStream* s) { EXPECT_EQ(s->SetSize(0), zyn::sOk); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a message of its own, since SaveAndClose ends the accessor's use and the body
    // has been changed.
    const std::string id = session.AddEml("plain.eml");
    auto accessor = Open(id);
    dispatcher = std::make_shared<InvokeDispatcher>(zyn::objptr_t<zyn::ITracer>(&tracer));  // one loop per scan
    zyn::objptr_t<IMailPart> part = Body(accessor, mapi::PR_BODY_A);
    Scan([&] {
      zyn::objptr_t<IMailStream> stream;
      ASSERT_EQ(part->GetStream(kAccessRead | kAccessWrite, 0, stream.Ref()), zyn::sOk);
      c.change(stream.get());
      EXPECT_EQ(stream->Commit(), zyn::sOk);
    });
    EXPECT_TRUE(accessor->IsDirty()) << "a truncation must be saved too";
    EXPECT_EQ(accessor->SaveAndClose(), zyn::sOk);
    EXPECT_EQ(mapi::TextOf(session.store->FindMessage(id)->props, mapi::PR_BODY_A), c.expected);
  }
}

TEST_F(PartStreamsTest, DeleteRemovesTheBodyAndSaves) {
  const std::string id = session.AddEml("html.eml");
  auto accessor = Open(id);
  zyn::objptr_t<IMailPart> part = Body(accessor, mapi::PR_BODY_HTML_A);
  // Starts as a failure, so the check below cannot pass unless Delete returned sOk.
  zyn::result_t r = zyn::eUnspecified;
  Scan([&] { r = part->Delete(); });
  EXPECT_EQ(r, zyn::sOk);
  // The store is checked without SaveAndClose, because Delete has to save the message by itself.
  EXPECT_EQ(mapi::Find(session.store->FindMessage(id)->props, mapi::PR_BODY_HTML_A), nullptr);
}

TEST_F(PartStreamsTest, AFailingStreamCallReachesTheScannerAsItsHresult) {
  auto accessor = Open(session.AddEml("plain.eml"));
  zyn::objptr_t<IMailPart> part = Body(accessor, mapi::PR_BODY_A);
  zyn::result_t r = zyn::sOk;
  Scan([&] {
    zyn::objptr_t<IMailStream> stream;
    ASSERT_EQ(part->GetStream(kAccessRead, 0, stream.Ref()), zyn::sOk);
    // Injected after GetStream has succeeded, so the fault hits the scanner's own Read and not the
    // opening of the stream.
    mapi::testing::InjectFault("IStream::Read", mapi::MAPI_E_CORRUPT_DATA);
    uint8_t buffer[4];
    zyn::range_t<uint8_t> range(buffer, buffer + 4);
    uint32_t done = 0;
    r = stream->Read(&range, &done);
  });
  // Both sides are compared as unsigned 32-bit values, so the sign of a failure code's type plays
  // no part.
  EXPECT_EQ(static_cast<uint32_t>(r), static_cast<uint32_t>(mapi::MAPI_E_CORRUPT_DATA));
}

TEST_F(PartStreamsTest, TheScannersCallsAcrossAConnectionRunOnTheOwningThread) {
  // 8-bit text in UTF-8, so the stored body compares with its text as is.
  ASSERT_TRUE(session.store->SetCodePage(65001));
  const std::string id = session.AddEml("html.eml");
  auto accessor = Open(id);
  zyn::objptr_t<IMailPart> html = Body(accessor, mapi::PR_BODY_HTML_A);
  const std::string expected = mapi::TextOf(session.store->FindMessage(id)->props, mapi::PR_BODY_HTML_A);
  zyn::testing::CountingAllocator allocator;
  {
    // The stubs run on the loopback's worker threads, as on the transport's.
    mail::MailLoopback link(&allocator, &tracer, zyn::remoting::testing::Delivery::kWorker);
    link.Serve(IMailPart::uuid, html.get());
    // Calls on this proxy travel over the link to the served part, and the streams it returns are
    // used the same way. ReadAll therefore also checks that the shortened range survives the trip.
    zyn::objptr_t<IMailPart> remoteHtml = link.Remote<IMailPart>();
    ASSERT_TRUE(remoteHtml);
    Scan([&] {
      zyn::string_t name;
      EXPECT_EQ(remoteHtml->GetName(&name), zyn::sOk);
      EXPECT_EQ(Str(name), "HTMLBody");
      zyn::objptr_t<IMailStream> stream;
      ASSERT_EQ(remoteHtml->GetStream(kAccessRead | kAccessWrite, 0, stream.Ref()), zyn::sOk);
      EXPECT_EQ(ReadAll(stream.get()), expected);
      EXPECT_EQ(stream->SetSize(0), zyn::sOk);
      // ReadAll left the position at the old end, and setting an IStream's size does not move it.
      // Without this step the new text would land there, behind a gap.
      EXPECT_EQ(stream->Seek(0, 0), zyn::sOk);
      const std::string text = "<p>cleaned</p>";
      uint32_t done = 0;
      EXPECT_EQ(stream->Write(zyn::range_t<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()),
                                                          reinterpret_cast<const uint8_t*>(text.data()) + text.size()),
                              &done),
                zyn::sOk);
      EXPECT_EQ(stream->Commit(), zyn::sOk);
    });
  }
  // Commit finished only the stream; the message in the store changes with this save.
  EXPECT_EQ(accessor->SaveAndClose(), zyn::sOk);
  EXPECT_EQ(mapi::TextOf(session.store->FindMessage(id)->props, mapi::PR_BODY_HTML_A), "<p>cleaned</p>");
  // The session's end checks that no MAPI call came from another thread.
}

}  // namespace
}  // namespace plugins::mail_processing
