// plugins/mail_remoting/mail_proxy_stubs_test.cpp
#include "plugins/mail_remoting/mail_proxy_stubs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "plugins/mail_model/mail_model.h"
#include "plugins/mail_remoting/mail_loopback.h"
#include "plugins/mail_remoting/testing/scripted_scanner.h"
#include "testing/allocators.h"
#include "testing/live_objects.h"
#include "testing/tracers.h"
#include "zyn/remoting/core/interfaces.h"
#include "zyn/remoting/testing/loopback.h"
#include "zyn/remoting/testing/remoting_fakes.h"

namespace {

using namespace plugins::mail;
using plugins::mail::MailLoopback;
using zyn::result_t;
using zyn::remoting::testing::Delivery;
using Bytes = std::vector<uint8_t>;

// The bytes are copied as they are, by length and not up to a terminator, so UTF-8 text passes
// through unchanged.
std::string Narrow(const zyn::string_t& s) { return std::string(reinterpret_cast<const char*>(s.data()), s.size()); }
// Keeps the low byte of each UTF-16 unit. That is exact for the ASCII texts used here; a unit such
// as 0x0141 would come out as 'A' (0x41), so non-ASCII expectations need another helper.
std::string Narrow(const zyn::wstring_t& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) out += static_cast<char>(s.data()[i]);
  return out;
}
// Lower-case hex without prefix or leading zeros, so 42 gives "2a". A 64-bit value takes at most
// 16 digits and the terminator, which fits the 24 bytes.
std::string Hex(uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(v));
  return text;
}

// One object behind every interface of the table: notes what each call
// received, answers distinct out values and `answer`; interface outs are
// `child` (or null when `child` is).
class Recorder final : public IMailMessage,
                       public IMailPart,
                       public IMailAttachments,
                       public IMailStream,
                       public IMailScanner,
                       public IMailPluginSettingsService,
                       public IMailPluginUiService,
                       public ILocalization {
 public:
  // The name is what GetName answers, so a test can tell which of several recorders a returned
  // proxy leads to.
  explicit Recorder(std::string name) : m_name(std::move(name)) {}
  // This one override serves all eight interface bases, so references taken through any of them
  // land in the same count.
  uint32_t AddRef() noexcept override { return ++refs; }
  // Reaching 0 deletes nothing: recorders are fixture members or locals. The count is there to be
  // compared with 0 once the link is gone, so a reference that is never given back shows up as a
  // failed expectation.
  uint32_t Release() noexcept override { return --refs; }
  // Each case casts to its own base because the eight bases are separate subobjects with their own
  // addresses and method tables. Handing out `this` unconverted through the void pointer would
  // make calls land in the wrong table.
  result_t QueryInterface(zyn::iid_t iid, void** out) noexcept override {
    void* facet = nullptr;
    switch (iid) {
      // Interface id 0 shares the IMailMessage facet; with several bases one of them has to stand
      // for the object as a whole.
      case 0:
      case IMailMessage::uuid:
        facet = static_cast<IMailMessage*>(this);
        break;
      case IMailPart::uuid:
        facet = static_cast<IMailPart*>(this);
        break;
      case IMailAttachments::uuid:
        facet = static_cast<IMailAttachments*>(this);
        break;
      case IMailStream::uuid:
        facet = static_cast<IMailStream*>(this);
        break;
      case IMailScanner::uuid:
        facet = static_cast<IMailScanner*>(this);
        break;
      case IMailPluginSettingsService::uuid:
        facet = static_cast<IMailPluginSettingsService*>(this);
        break;
      case IMailPluginUiService::uuid:
        facet = static_cast<IMailPluginUiService*>(this);
        break;
      case ILocalization::uuid:
        facet = static_cast<ILocalization*>(this);
        break;
      default:
        *out = nullptr;
        // No reference is counted on this path, so a caller that gets eNoInterface has nothing to
        // release.
        return zyn::eNoInterface;
    }
    // The reference belongs to whoever receives the pointer; SetUp gives it back with an explicit
    // Release after serving the facet.
    AddRef();
    *out = facet;
    return zyn::sOk;
  }

  // IMailMessage
  result_t GetDescription(zyn::string_t* out) noexcept override { return Text("GetDescription", out, u8"description"); }
  // All eight bytes differ, so a value cut to 32 bits or put together in the wrong byte order
  // cannot compare equal.
  result_t GetHash(uint64_t* out) noexcept override { return Value("GetHash", out, 0x1122334455667788ull); }
  result_t GetSender(zyn::string_t* out) noexcept override { return Text("GetSender", out, u8"sender"); }
  result_t GetSenderSmtpAddress(zyn::string_t* out) noexcept override {
    return Text("GetSenderSmtpAddress", out, u8"smtp");
  }
  result_t GetRecipients(zyn::string_t* out) noexcept override { return Text("GetRecipients", out, u8"recipients"); }
  result_t GetSubject(zyn::wstring_t* out) noexcept override {
    // Written out instead of going through Text, which fills a zyn::string_t and not the wide
    // string wanted here.
    got = "GetSubject";
    *out = zyn::wstring_t(u"subject");
    return answer;
  }
  result_t GetHeaders(zyn::string_t* out) noexcept override { return Text("GetHeaders", out, u8"headers"); }
  result_t GetPlainBody(IMailPart** out) noexcept override { return Child("GetPlainBody", out); }
  result_t GetHtmlBody(IMailPart** out) noexcept override { return Child("GetHtmlBody", out); }
  result_t GetRtfBody(IMailPart** out) noexcept override { return Child("GetRtfBody", out); }
  result_t GetAttachments(IMailAttachments** out) noexcept override { return Child("GetAttachments", out); }
  result_t SetSubject(const zyn::wstring_t* subject) noexcept override {
    // A null argument is noted as "null", where an empty subject would leave nothing after the
    // space.
    got = "SetSubject " + (subject == nullptr ? std::string("null") : Narrow(*subject));
    return answer;
  }
  // IMailPart (GetSize serves IMailStream too)
  result_t Delete() noexcept override { return Note("Delete"); }
  result_t GetStream(uint32_t access, uint32_t open, IMailStream** out) noexcept override {
    // Both flag words are noted in decimal. The row that passes kStreamRead | kStreamWrite and
    // kStreamCreate expects "GetStream 3 2".
    return Child("GetStream " + std::to_string(access) + " " + std::to_string(open), out);
  }
  result_t GetName(zyn::string_t* out) noexcept override {
    // Answers the recorder's own name, not a constant: "child" through a part that a method
    // returned, "target" through the served part.
    return Text("GetName", out, reinterpret_cast<const char8_t*>(m_name.c_str()));
  }
  result_t GetFileName(zyn::string_t* out) noexcept override { return Text("GetFileName", out, u8"file.bin"); }
  result_t GetContentType(zyn::string_t* out) noexcept override { return Text("GetContentType", out, u8"text/plain"); }
  // One override answers both IMailPart::GetSize and IMailStream::GetSize, as their signatures
  // match. The value needs more than 32 bits, so a narrowed size would show.
  result_t GetSize(uint64_t* out) noexcept override { return Value("GetSize", out, 0x123456789Aull); }
  result_t SetName(const zyn::string_t* name) noexcept override {
    // As in SetSubject, a null name is kept apart from an empty one in the note.
    got = "SetName " + (name == nullptr ? std::string("null") : Narrow(*name));
    return answer;
  }
  // IMailAttachments
  result_t Next(IMailPart** out) noexcept override {
    // The out pointer is deliberately not written here, and sFalse is returned instead of
    // `answer`, so whatever the caller finds in its pointer was put there by the remoting.
    if (atEnd) {
      got = "Next";
      return zyn::sFalse;
    }
    return Child("Next", out);
  }
  result_t Reset() noexcept override { return Note("Reset"); }
  result_t FindByName(const char* name, IMailPart** out) noexcept override {
    // The name is turned into text only after the null check, because constructing a std::string
    // from a null pointer is undefined.
    return Child("FindByName " + (name == nullptr ? std::string("null") : std::string(name)), out);
  }
  // IMailStream
  result_t Read(zyn::range_t<uint8_t>* buffer, uint32_t* done) noexcept override {
    // The size is noted before the range is shortened below, so the note tells how much room the
    // stub offered.
    got = "Read " + std::to_string(buffer->size());
    // Gives at most three bytes: a buffer of 10 comes back as "abc" with a count of 3, and one of
    // 2 would come back as "ab". The new range keeps its start and only moves its end, which is
    // how a short read is reported.
    const size_t n = std::min<size_t>(3, buffer->size());
    for (size_t i = 0; i < n; ++i) buffer->begin()[i] = static_cast<uint8_t>('a' + i);
    *buffer = zyn::range_t<uint8_t>(buffer->begin(), buffer->begin() + n);
    *done = static_cast<uint32_t>(n);
    return answer;
  }
  result_t Write(zyn::range_t<const uint8_t> data, uint32_t* done) noexcept override {
    // The text is built from the range's two ends, so the data needs no terminator.
    got = "Write " + std::string(data.begin(), data.end());
    *done = static_cast<uint32_t>(data.size());
    return answer;
  }
  result_t Seek(uint32_t origin, int64_t offset) noexcept override {
    // The offset is printed as a signed number, so a negative one that lost its sign on the way
    // would read as a huge positive value.
    got = "Seek " + std::to_string(origin) + " " + std::to_string(offset);
    return answer;
  }
  result_t SetSize(uint64_t size) noexcept override {
    got = "SetSize " + Hex(size);
    return answer;
  }
  result_t Commit() noexcept override { return Note("Commit"); }
  // The product's services
  result_t Scan(uint64_t processId, bool incoming, IMailMessage* message) noexcept override {
    // Builds the note in steps: process id in hex, the flag as 1 or 0, then whether a message
    // came. Scan(42, false, &message) starts it as "Scan 2a 0 message".
    got = "Scan " + Hex(processId) + " " + (incoming ? "1" : "0") + " " + (message == nullptr ? "null" : "message");
    // Calling GetDescription here makes a request back to the caller's side while the caller still
    // waits in Scan, and the answer is added to the note.
    if (message != nullptr) {
      zyn::string_t name;
      (void)message->GetDescription(&name);
      got += " " + Narrow(name);
    }
    return answer;
  }
  result_t GetSettings(::MailPluginSettings* out) noexcept override {
    // A null out is noted and not written through, so the call still returns `answer`.
    got = out == nullptr ? "GetSettings null" : "GetSettings";
    // The mix of set and clear flags reads back as "101011" when the caller prints the fields in
    // declaration order, the three nested user settings last.
    if (out != nullptr) *out = ::MailPluginSettings{true, false, true, {false, true, true}};
    return answer;
  }
  result_t SetUserSettings(const ::MailSettings* s) noexcept override {
    // The three flags are printed as digits without separators, so {true, false, true} becomes
    // "SetUserSettings 101".
    got = s == nullptr ? "SetUserSettings null"
                       : "SetUserSettings " + std::to_string(s->checkOnDelivery) + std::to_string(s->checkOnRead) +
                             std::to_string(s->checkOnSend);
    return answer;
  }
  result_t ShowSettings(uint64_t processId) noexcept override {
    got = "ShowSettings " + Hex(processId);
    return answer;
  }
  // ILocalization
  result_t IsRightToLeft(bool* out) noexcept override {
    got = "IsRightToLeft";
    *out = true;
    return answer;
  }
  result_t GetString(uint32_t section, const char16_t* key, zyn::wstring_t* out) noexcept override {
    // Key puts quotes round the text, so an empty key reads '' while a null one reads null.
    got = "GetString " + std::to_string(section) + " " + Key(key);
    *out = zyn::wstring_t(u"string");
    return answer;
  }
  result_t GetResourceData(uint32_t section, const char16_t* name, zyn::vector_t<uint8_t>* out) noexcept override {
    got = "GetResourceData " + std::to_string(section) + " " + Key(name);
    const uint8_t bytes[] = {'i', 'c', 'o'};
    // The bytes are appended to what the vector already holds, so the expected "ico" also needs
    // the stub to pass in an empty vector.
    out->append(bytes, bytes + 3);
    return answer;
  }
  result_t GetResourcePath(uint32_t section, const char16_t* name, zyn::wstring_t* out) noexcept override {
    got = "GetResourcePath " + std::to_string(section) + " " + Key(name);
    *out = zyn::wstring_t(u"/res/path");
    return answer;
  }
  result_t GetResources(uint32_t section, const zyn::wstring_t* in, zyn::range_t<const char16_t* const>* entries,
                        zyn::vector_t<ResourceHolder>* out) noexcept override {
    // Notes a null folder as "null" and leaves the entry list to Entries, which adds its own
    // leading space.
    got = "GetResources " + std::to_string(section) + " " + (in == nullptr ? "null" : Narrow(*in)) + Entries(entries);
    ResourceHolder holder;
    // One holder with a two-byte block: the caller prints name and data size, giving "logo:2".
    holder.resourceName = zyn::string_t(u8"logo");
    const uint8_t bytes[] = {1, 2};
    holder.data.append(bytes, bytes + 2);
    out->push_back(holder);
    return answer;
  }
  result_t GetStrings(uint32_t section, zyn::range_t<const char16_t* const>* entries,
                      zyn::vector_t<LocalizationPair>* out) noexcept override {
    got = "GetStrings " + std::to_string(section) + Entries(entries);
    // Two pairs with different texts, so swapped name and value, a lost element or a changed order
    // would each alter the caller's "k1=v1;k2=v2;".
    out->push_back(LocalizationPair{zyn::string_t(u8"k1"), zyn::string_t(u8"v1")});
    out->push_back(LocalizationPair{zyn::string_t(u8"k2"), zyn::string_t(u8"v2")});
    return answer;
  }

  // The note of the latest call; the next call on the same recorder replaces it. A follow-up call
  // on a returned object must therefore go to another recorder, which is why the fixture has a
  // separate child.
  std::string got;
  // Returned by the interface methods except Next at the end. Out values are filled whatever it
  // is, so a failing answer also shows what happens to the outs of a failed call.
  result_t answer = zyn::sOk;
  // Not owned. It must outlive the proxies and stubs made from it, and null makes the
  // interface-returning methods answer null.
  Recorder* child = nullptr;
  bool atEnd = false;
  // Atomic because references may be taken and dropped on different threads. It starts at 0, not
  // 1, as the object is owned by its scope and not by a reference.
  std::atomic<uint32_t> refs{0};

 private:
  // " [a,b,0]": the first unit of each entry as it arrived.
  static std::string Entries(zyn::range_t<const char16_t* const>* entries) {
    // A null range and an empty one differ in the note: " none" against " []".
    if (entries == nullptr) return " none";
    std::string out = " [";
    for (const char16_t* entry : *entries) {
      // The text starts as " [", two characters long, so a longer one already holds an entry and
      // needs a comma first.
      if (out.size() > 2) out += ",";
      // Null and empty entries get different marks. The GetResources row sends {alpha, null, beta}
      // and expects "[a,0,b]", so a null entry is expected to arrive as an empty string, not as
      // null.
      out += entry == nullptr ? std::string("null")
             : *entry == 0    ? std::string("0")
                              : std::string(1, static_cast<char>(*entry));
    }
    return out + "]";
  }
  static std::string Key(const char16_t* key) {
    // Without quotes, so it cannot be mistaken for a key that spells null, which would read
    // 'null'.
    if (key == nullptr) return "null";
    std::string out = "'";
    for (; *key != 0; ++key) out += static_cast<char>(*key);
    return out + "'";
  }
  result_t Note(std::string what) {
    got = std::move(what);
    return answer;
  }
  result_t Text(const char* what, zyn::string_t* out, const char8_t* value) {
    // The out value is written even when `answer` is a failure; the failing GetRecipients row
    // relies on it.
    got = what;
    *out = zyn::string_t(value);
    return answer;
  }
  result_t Value(const char* what, uint64_t* out, uint64_t value) {
    got = what;
    *out = value;
    return answer;
  }
  template <typename I>
  result_t Child(std::string what, I** out) {
    got = std::move(what);
    // A missing out pointer is noted, which shows that the stub hands null on to the target and
    // does not put a variable of its own in its place.
    if (out == nullptr) {
      got += " (null out)";
      return answer;
    }
    *out = nullptr;
    if (child != nullptr) {
      // Counted before the pointer is handed out. The receiver releases it, and the teardown's
      // check of the child's count fails if that does not happen.
      child->AddRef();
      *out = static_cast<I*>(child);
    }
    return answer;
  }

  // GetName reads this through c_str(), so a name with an embedded zero would be cut there.
  std::string m_name;
};

// The proxies of the server's Recorder.
struct Proxies {
  // The eight proxies sit in one struct so that assigning Proxies{} releases them together, which
  // has to happen before the link is reset.
  zyn::objptr_t<ILocalization> localization;
  zyn::objptr_t<IMailMessage> message;
  zyn::objptr_t<IMailStream> stream;
  zyn::objptr_t<IMailPart> part;
  zyn::objptr_t<IMailAttachments> attachments;
  zyn::objptr_t<IMailScanner> scanner;
  zyn::objptr_t<IMailPluginSettingsService> settings;
  zyn::objptr_t<IMailPluginUiService> ui;
};

// What a row's call gives back at the caller: its result and its out
// values as text.
struct Outcome {
  result_t result;
  // Stays empty for methods without out values, so the row's expected text is "" as well.
  std::string out;
};

// Runs its tests once for each way of delivering a call. One recorder stands behind all eight
// served interfaces, a second is what interface outs return, and the teardown checks that neither
// is still referenced.
class MailLoopbackTest : public ::testing::TestWithParam<Delivery> {
 protected:
  void SetUp() override {
    // Without a child the interface-returning methods would answer null, and the rows expecting
    // "part child" would fail.
    target.child = &child;
    link = std::make_unique<MailLoopback>(&allocator, &tracer, GetParam());
    for (zyn::iid_t iid :
         {ILocalization::uuid, IMailMessage::uuid, IMailStream::uuid, IMailPart::uuid, IMailAttachments::uuid,
          IMailScanner::uuid, IMailPluginSettingsService::uuid, IMailPluginUiService::uuid}) {
      zyn::IObject* facet = nullptr;
      // Serve gets the facet that belongs to the id, so the pointer has to come from
      // QueryInterface and not from a plain conversion of the recorder, which has several IObject
      // bases.
      ASSERT_EQ(target.QueryInterface(iid, reinterpret_cast<void**>(&facet)), zyn::sOk);
      link->Serve(iid, facet);
      // Gives back the reference QueryInterface added, so that what is still counted belongs to
      // the link and its stubs.
      target.Release();
    }
    p.localization = link->Remote<ILocalization>();
    p.message = link->Remote<IMailMessage>();
    p.stream = link->Remote<IMailStream>();
    p.part = link->Remote<IMailPart>();
    p.attachments = link->Remote<IMailAttachments>();
    p.scanner = link->Remote<IMailScanner>();
    p.settings = link->Remote<IMailPluginSettingsService>();
    p.ui = link->Remote<IMailPluginUiService>();
    // A proxy that could not be made stops the test here, before a row would call through a null
    // pointer.
    ASSERT_TRUE(p.localization && p.message && p.stream && p.part && p.attachments && p.scanner && p.settings && p.ui);
  }
  void TearDown() override {
    // Proxies go first, while their connection still exists to carry their releases; the link and
    // its stubs follow, and the counts are read last.
    p = Proxies{};
    link.reset();
    // Every reference the stubs took is given back.
    EXPECT_EQ(target.refs.load(), 0u);
    // The child is referenced once for each interface it was returned as, so this also covers
    // parts, streams and attachments that crossed as out values.
    EXPECT_EQ(child.refs.load(), 0u);
  }

  // "child GetName -> <name>" when a part proxy came back, "null" when none.
  static std::string PartText(IMailPart* part) {
    if (part == nullptr) return "null";
    zyn::string_t name;
    // The returned pointer is used, not just compared with null: the call has to travel to the
    // child and bring back its name, which proves that the handle leads to the right object.
    const result_t r = part->GetName(&name);
    // The reference received with the out value is dropped whether or not GetName succeeded.
    part->Release();
    return ZYN_FAILED(r) ? "failed" : "part " + Narrow(name);
  }

  // Members are destroyed in reverse order, so this first one outlives the allocator, the
  // recorders and the link below it.
  zyn::testing::LiveObjectBaseline live;
  zyn::testing::CountingAllocator allocator;
  zyn::testing::CapturingTracer tracer;
  Recorder target{"target"};
  Recorder child{"child"};
  // Declared after the allocator, tracer and recorders it uses, so it is destroyed before them
  // even if a test ends early.
  std::unique_ptr<MailLoopback> link;
  Proxies p;
};

// The generator gives the instances readable suffixes, Inline and Worker, in place of the default
// indexes.
INSTANTIATE_TEST_SUITE_P(Deliveries, MailLoopbackTest, ::testing::Values(Delivery::kInline, Delivery::kWorker),
                         [](const auto& info) { return info.param == Delivery::kInline ? "Inline" : "Worker"; });

// One row per method: the caller's arguments -> what the target received ->
// the out values and the result back at the caller.
TEST_P(MailLoopbackTest, EveryMethodAcrossTheConnection) {
  struct Row {
    const char* name;
    result_t answer;  // what the target returns
    // Takes the proxies as an argument, so the lambdas in the table capture nothing and do not
    // depend on the fixture.
    std::function<Outcome(Proxies&)> call;
    const char* received;  // the target's note
    const char* out;       // the caller's out values
  };
  // A failure code used to show that a failing method's result and its out values both reach the
  // caller.
  const result_t kMissing = zyn::ePropertyNotFound;
  const std::vector<Row> rows = {
      // ILocalization
      {"IsRightToLeft", zyn::sOk,
       [](Proxies& p) {
         // Starts as the opposite of the expected value, so "true" has to come from the reply.
         bool v = false;
         // Elements of a braced list are evaluated left to right, so the call has finished before
         // the out value is read. The rows that call and convert in one expression depend on this;
         // with parentheses the order would not be fixed.
         return Outcome{p.localization->IsRightToLeft(&v), v ? "true" : "false"};
       },
       "IsRightToLeft", "true"},
      {"GetString", zyn::sOk,
       [](Proxies& p) {
         zyn::wstring_t s;
         return Outcome{p.localization->GetString(1, u"Title", &s), Narrow(s)};
       },
       "GetString 1 'Title'", "string"},
      {"GetString null key", zyn::sOk,
       [](Proxies& p) {
         zyn::wstring_t s;
         // The target must see a null key, not an empty one; together with the empty name in the
         // GetResourcePath row this covers both cases.
         return Outcome{p.localization->GetString(1, nullptr, &s), Narrow(s)};
       },
       "GetString 1 null", "string"},
      {"GetResourceData", zyn::sOk,
       [](Proxies& p) {
         zyn::vector_t<uint8_t> v;
         const result_t r = p.localization->GetResourceData(7, u"icon", &v);
         return Outcome{r, std::string(v.begin(), v.end())};
       },
       "GetResourceData 7 'icon'", "ico"},
      {"GetResourcePath", zyn::sOk,
       [](Proxies& p) {
         zyn::wstring_t s;
         return Outcome{p.localization->GetResourcePath(1, u"", &s), Narrow(s)};
       },
       "GetResourcePath 1 ''", "/res/path"},
      {"GetResources", zyn::sOk,
       [](Proxies& p) {
         const zyn::wstring_t folder(u"icons");
         // The null entry sits between two real ones, so the list must keep its length of 3 and
         // the position of the gap.
         const char16_t* list[] = {u"alpha", nullptr, u"beta"};
         zyn::range_t<const char16_t* const> entries(list, list + 3);
         zyn::vector_t<ResourceHolder> out;
         const result_t r = p.localization->GetResources(2, &folder, &entries, &out);
         std::string text;
         // The data size is printed with the name, so a holder whose bytes were lost would read
         // "logo:0".
         for (const ResourceHolder& h : out) text += Narrow(h.resourceName) + ":" + std::to_string(h.data.size());
         return Outcome{r, text};
       },
       "GetResources 2 icons [a,0,b]", "logo:2"},
      {"GetStrings", zyn::sOk,
       [](Proxies& p) {
         const char16_t* list[] = {u"x"};
         zyn::range_t<const char16_t* const> entries(list, list + 1);
         zyn::vector_t<LocalizationPair> out;
         const result_t r = p.localization->GetStrings(3, &entries, &out);
         std::string text;
         for (const LocalizationPair& pair : out) text += Narrow(pair.name) + "=" + Narrow(pair.utf8Value) + ";";
         return Outcome{r, text};
       },
       "GetStrings 3 [x]", "k1=v1;k2=v2;"},
      // IMailMessage
      {"GetDescription", zyn::sOk,
       [](Proxies& p) {
         zyn::string_t s;
         return Outcome{p.message->GetDescription(&s), Narrow(s)};
       },
       "GetDescription", "description"},
      {"GetHash", zyn::sOk,
       [](Proxies& p) {
         uint64_t v = 0;
         return Outcome{p.message->GetHash(&v), Hex(v)};
       },
       "GetHash", "1122334455667788"},
      {"GetSender", zyn::sOk,
       [](Proxies& p) {
         zyn::string_t s;
         return Outcome{p.message->GetSender(&s), Narrow(s)};
       },
       "GetSender", "sender"},
      {"GetSenderSmtpAddress", zyn::sOk,
       [](Proxies& p) {
         zyn::string_t s;
         return Outcome{p.message->GetSenderSmtpAddress(&s), Narrow(s)};
       },
       "GetSenderSmtpAddress", "smtp"},
      {"GetRecipients failing", kMissing,
       [](Proxies& p) {
         zyn::string_t s;
         // The method fails with ePropertyNotFound and the text is still expected, so a failing
         // result from the target does not suppress its out values.
         return Outcome{p.message->GetRecipients(&s), Narrow(s)};
       },
       "GetRecipients", "recipients"},
      {"GetSubject", zyn::sOk,
       [](Proxies& p) {
         zyn::wstring_t s;
         return Outcome{p.message->GetSubject(&s), Narrow(s)};
       },
       "GetSubject", "subject"},
      {"GetHeaders", zyn::sOk,
       [](Proxies& p) {
         zyn::string_t s;
         return Outcome{p.message->GetHeaders(&s), Narrow(s)};
       },
       "GetHeaders", "headers"},
      {"GetPlainBody", zyn::sOk,
       [](Proxies& p) {
         IMailPart* part = nullptr;
         const result_t r = p.message->GetPlainBody(&part);
         return Outcome{r, PartText(part)};
       },
       "GetPlainBody", "part child"},
      {"GetHtmlBody", zyn::sOk,
       [](Proxies& p) {
         IMailPart* part = nullptr;
         const result_t r = p.message->GetHtmlBody(&part);
         return Outcome{r, PartText(part)};
       },
       "GetHtmlBody", "part child"},
      {"GetRtfBody null out", zyn::sOk,
       [](Proxies& p) {
         // The null out pointer has to be known at the target: the note must end in "(null out)",
         // and no object may be exported for it.
         return Outcome{p.message->GetRtfBody(nullptr), ""};
       },
       "GetRtfBody (null out)", ""},
      {"GetAttachments", zyn::sOk,
       [](Proxies& p) {
         IMailAttachments* a = nullptr;
         const result_t r = p.message->GetAttachments(&a);
         std::string text = "null";
         if (a != nullptr) {
           // This call goes to the child, so the target's note still reads "GetAttachments" when
           // the row is checked, and the row's `answer` does not affect it.
           text = a->Reset() == zyn::sOk ? "attachments" : "failed";
           a->Release();
         }
         return Outcome{r, text};
       },
       "GetAttachments", "attachments"},
      {"SetSubject", zyn::sOk,
       [](Proxies& p) {
         const zyn::wstring_t s(u"new subject");
         return Outcome{p.message->SetSubject(&s), ""};
       },
       "SetSubject new subject", ""},
      // IMailStream
      {"Read", zyn::sOk,
       [](Proxies& p) {
         uint8_t buffer[10] = {};
         zyn::range_t<uint8_t> range(buffer, buffer + 10);
         uint32_t done = 0;
         const result_t r = p.stream->Read(&range, &done);
         // Checks that the shortened range still starts at the caller's own buffer. The target
         // gives 3 of 10 bytes, hence "abc 3 in place".
         return Outcome{r, std::string(range.begin(), range.end()) + " " + std::to_string(done) +
                               (range.begin() == buffer ? " in place" : " moved")};
       },
       "Read 10", "abc 3 in place"},
      {"Write", zyn::sOk,
       [](Proxies& p) {
         const uint8_t data[] = {'x', 'y'};
         uint32_t done = 0;
         const result_t r = p.stream->Write(zyn::range_t<const uint8_t>(data, data + 2), &done);
         return Outcome{r, std::to_string(done)};
       },
       "Write xy", "2"},
      {"Seek negative", zyn::sOk,
       [](Proxies& p) {
         return Outcome{p.stream->Seek(1, -4096), ""};
       },
       "Seek 1 -4096", ""},
      {"Stream GetSize", zyn::sOk,
       [](Proxies& p) {
         uint64_t v = 0;
         return Outcome{p.stream->GetSize(&v), Hex(v)};
       },
       "GetSize", "123456789a"},
      {"SetSize", zyn::sOk,
       [](Proxies& p) {
         // 2 to the power 32, the smallest size that becomes 0 if it is cut to 32 bits.
         return Outcome{p.stream->SetSize(0x100000000ull), ""};
       },
       "SetSize 100000000", ""},
      {"Commit failing", zyn::eAccessDenied,
       [](Proxies& p) {
         // There are no out values here, so the failure code is all that has to come back.
         return Outcome{p.stream->Commit(), ""};
       },
       "Commit", ""},
      // IMailPart
      {"Delete", zyn::sOk,
       [](Proxies& p) {
         return Outcome{p.part->Delete(), ""};
       },
       "Delete", ""},
      {"GetStream", zyn::sOk,
       [](Proxies& p) {
         IMailStream* s = nullptr;
         const result_t r = p.part->GetStream(kStreamRead | kStreamWrite, kStreamCreate, &s);
         std::string text = "null";
         if (s != nullptr) {
           uint64_t size = 0;
           // Asks the returned stream for its size, which the child answers, so the text shows
           // that a working stream came back and not merely a non-null pointer.
           text = s->GetSize(&size) == zyn::sOk ? "stream " + Hex(size) : "failed";
           s->Release();
         }
         return Outcome{r, text};
       },
       "GetStream 3 2", "stream 123456789a"},
      {"GetName", zyn::sOk,
       [](Proxies& p) {
         zyn::string_t s;
         return Outcome{p.part->GetName(&s), Narrow(s)};
       },
       "GetName", "target"},
      {"GetFileName", zyn::sOk,
       [](Proxies& p) {
         zyn::string_t s;
         return Outcome{p.part->GetFileName(&s), Narrow(s)};
       },
       "GetFileName", "file.bin"},
      {"GetContentType", zyn::sOk,
       [](Proxies& p) {
         zyn::string_t s;
         return Outcome{p.part->GetContentType(&s), Narrow(s)};
       },
       "GetContentType", "text/plain"},
      {"Part GetSize", zyn::sOk,
       [](Proxies& p) {
         uint64_t v = 0;
         return Outcome{p.part->GetSize(&v), Hex(v)};
       },
       "GetSize", "123456789a"},
      {"SetName", zyn::sOk,
       [](Proxies& p) {
         const zyn::string_t s(u8"report.pdf");
         return Outcome{p.part->SetName(&s), ""};
       },
       "SetName report.pdf", ""},
      // IMailAttachments
      {"Next", zyn::sOk,
       [](Proxies& p) {
         IMailPart* part = nullptr;
         const result_t r = p.attachments->Next(&part);
         return Outcome{r, PartText(part)};
       },
       "Next", "part child"},
      {"Reset", zyn::sOk,
       [](Proxies& p) {
         return Outcome{p.attachments->Reset(), ""};
       },
       "Reset", ""},
      {"FindByName", zyn::sOk,
       [](Proxies& p) {
         IMailPart* part = nullptr;
         const result_t r = p.attachments->FindByName("a.txt", &part);
         return Outcome{r, PartText(part)};
       },
       "FindByName a.txt", "part child"},
      {"FindByName null name", zyn::sOk,
       [](Proxies& p) {
         IMailPart* part = nullptr;
         const result_t r = p.attachments->FindByName(nullptr, &part);
         return Outcome{r, PartText(part)};
       },
       "FindByName null", "part child"},
      // The product's services
      {"Scan", 7,
       [](Proxies& p) {
         // The target answers 7, which is neither sOk nor sFalse, so the row shows that a result
         // of the method's own passes through unchanged. The missing message arrives as null.
         return Outcome{p.scanner->Scan(0x1234, true, nullptr), ""};
       },
       "Scan 1234 1 null", ""},
      {"GetSettings", zyn::sOk,
       [](Proxies& p) {
         ::MailPluginSettings s{};
         const result_t r = p.settings->GetSettings(&s);
         // Prints the six flags in declaration order, the nested user settings last, which turns
         // the target's values into "101011".
         return Outcome{r, std::to_string(s.isPluginEnabled) + std::to_string(s.forceCheckIncomingOnly) +
                               std::to_string(s.areSettingsMutable) + std::to_string(s.userSettings.checkOnDelivery) +
                               std::to_string(s.userSettings.checkOnRead) + std::to_string(s.userSettings.checkOnSend)};
       },
       "GetSettings", "101011"},
      {"SetUserSettings", zyn::sOk,
       [](Proxies& p) {
         const ::MailSettings s{true, false, true};
         return Outcome{p.settings->SetUserSettings(&s), ""};
       },
       "SetUserSettings 101", ""},
      {"SetUserSettings null", zyn::sOk,
       [](Proxies& p) {
         // A null structure has to arrive as null and not as a structure with cleared flags, which
         // would be noted as "SetUserSettings 000".
         return Outcome{p.settings->SetUserSettings(nullptr), ""};
       },
       "SetUserSettings null", ""},
      {"ShowSettings", zyn::sOk,
       [](Proxies& p) {
         // The largest 32-bit value in a 64-bit parameter: a sign extension on the way would show
         // as sixteen f digits in place of eight.
         return Outcome{p.ui->ShowSettings(0xFFFFFFFFull), ""};
       },
       "ShowSettings ffffffff", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Cleared before each call, so a call that never reaches the target leaves an empty note and
    // not the one of the row before.
    target.got.clear();
    // Set before the call, because the recorder returns it from inside the call; the same value is
    // then expected at the caller.
    target.answer = row.answer;
    const Outcome outcome = row.call(p);
    EXPECT_EQ(target.got, row.received);
    EXPECT_EQ(outcome.result, row.answer);
    EXPECT_EQ(outcome.out, row.out);
  }
}

// Scan's message crosses as a handle; the scanner's call on it comes back
// to the caller's object while Scan is in flight.
TEST_P(MailLoopbackTest, ScanCarriesTheCallersMessage) {
  Recorder message("message");
  EXPECT_EQ(p.scanner->Scan(42, false, &message), zyn::sOk);
  // 42 is 2a in hex and false is 0; the last word is what the target got by calling GetDescription
  // on the proxy of the message.
  EXPECT_EQ(target.got, "Scan 2a 0 message description");
  // The request ended at the caller's own object and not at some copy on the served side.
  EXPECT_EQ(message.got, "GetDescription");
  // The message is a local and stubs may still refer to it, so proxies and link go now and not in
  // TearDown, which runs after it is destroyed. TearDown copes with the empty members.
  p = Proxies{};
  link.reset();
  EXPECT_EQ(message.refs.load(), 0u);
}

// At the end of the attachments the target leaves its out value untouched:
// the stub sends handle 0 and the caller gets null with sFalse.
TEST_P(MailLoopbackTest, NextAtTheEndComesBackNull) {
  target.atEnd = true;
  // A marker that is never dereferenced. It is not null, so the null found afterwards must have
  // been written by the call.
  IMailPart* part = reinterpret_cast<IMailPart*>(0x1);
  EXPECT_EQ(p.attachments->Next(&part), zyn::sFalse);
  EXPECT_EQ(part, nullptr);
}

// A failed transport gives the call path's code, although the result
// variable the reply would have filled is 0; out values stay untouched.
TEST_P(MailLoopbackTest, TransportFailureGivesTheCallPathsCode) {
  struct Row {
    const char* name;
    result_t sendFailure;
    result_t expected;
  } const rows[] = {
      {"facility 2 passes through", zyn::remoting::eDisconnected, zyn::remoting::eDisconnected},
      {"other codes become call failed", zyn::eOutOfMemory, zyn::remoting::eCallFailed},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The failure is set on the caller's sending side, so the request does not get as far as the
    // target.
    link->FailClientSends(row.sendFailure);
    target.got.clear();
    // A value other than 0, so that clearing the out value on failure would be noticed.
    uint64_t hash = 5;
    EXPECT_EQ(p.message->GetHash(&hash), row.expected);
    EXPECT_EQ(hash, 5u);
    // A method without out values takes the same path and must give the same code.
    EXPECT_EQ(p.ui->ShowSettings(1), row.expected);
    EXPECT_EQ(target.got, "");
  }
  // Sending has to work again before TearDown, because the proxies send their releases through the
  // same connection and the target's count is then expected to be 0.
  link->FailClientSends(zyn::sOk);
}

// ---------------------------------------------------------------------------
// The scanner's call-backs during Scan.

class ScanCallBacks : public ::testing::TestWithParam<Delivery> {
 protected:
  // Holds no link: each test makes its own in an inner block, so that it can check the counts of
  // its local objects after the link is gone.
  zyn::testing::LiveObjectBaseline live;
  zyn::testing::CountingAllocator allocator;
  zyn::testing::CapturingTracer tracer;
};

INSTANTIATE_TEST_SUITE_P(Deliveries, ScanCallBacks, ::testing::Values(Delivery::kInline, Delivery::kWorker),
                         [](const auto& info) { return info.param == Delivery::kInline ? "Inline" : "Worker"; });

TEST_P(ScanCallBacks, ScannerWorksOnTheCallersMessage) {
  plugins::mail::model::Message message;
  // The three sizes cover different ends of reading in chunks of 4096: 10000 is 4096 + 4096 +
  // 1808, 4096 fills one chunk exactly, and 1 never fills one.
  message.AddAttachment("a.txt", 10000);
  message.AddAttachment("b.exe", 4096);
  message.AddAttachment("c.doc", 1);
  plugins::mail::testing::ScriptedScanner scanner;
  scanner.script = {4096, true, true, true, 0x00000002};
  {
    // Must be gone before the counts below are read. The remote proxy is declared after it and is
    // therefore released first, while the connection still exists.
    MailLoopback link(&allocator, &tracer, GetParam());
    link.Serve(IMailScanner::uuid, &scanner);
    zyn::objptr_t<IMailScanner> remote = link.Remote<IMailScanner>();
    ASSERT_TRUE(remote);
    // The result is the last value of the script, which shows that the scanner's verdict reaches
    // the caller. The process id 0x4D2 is checked again on the scanner's side below.
    EXPECT_EQ(remote->Scan(0x4D2, true, &message), 0x00000002);
  }
  EXPECT_EQ(scanner.lastProcessId, 0x4D2u);
  EXPECT_TRUE(scanner.lastIncoming);
  EXPECT_EQ(scanner.attachmentsSeen, 3u);
  // The sum is 14097 bytes, which holds only if each attachment was read to its end before it was
  // renamed, deleted or left.
  EXPECT_EQ(scanner.bytesRead, 10000u + 4096u + 1u);
  // a.txt and c.doc end on a short read; b.exe, a whole chunk, on a read of 0.
  const std::vector<std::string> expected = {
      "GetAttachments", "Next",         "GetStream a.txt", "Read 4096",       "Read 4096",
      "Read 1808",      "SetName renamed.txt", "Next",     "GetStream b.exe", "Read 4096",
      "Read 0",         "Delete b.exe", "Next",            "GetStream c.doc", "Read 1",
      "Next",           "SetSubject"};
  // The order matters as much as the calls: a.txt is renamed and b.exe deleted after their last
  // read, and the subject changes after the Next that finds no more attachments.
  EXPECT_EQ(message.Log(), expected);
  EXPECT_EQ(message.parts[0]->name, "renamed.txt");
  EXPECT_TRUE(message.parts[1]->deleted);
  // The new subject is the old one, "hello", with a prefix, so the scanner must have read it
  // across the connection before setting it.
  EXPECT_EQ(message.subject, u"[scanned] hello");
  // Every proxy the scanner held was released back to the caller's side.
  EXPECT_EQ(message.refs.load(), 0u);
  for (const auto& part : message.parts) EXPECT_EQ(part->refs.load(), 0u);
  EXPECT_EQ(scanner.refs.load(), 0u);
}

// The requests a scan makes across the connection: one call per method the
// scanner calls and one release per proxy it held, sent when its last
// reference goes and carrying every use (no call for AddRef, Release or a
// query the proxy answers itself).
TEST_P(ScanCallBacks, AScanMakesOneRequestPerCallAndPerProxyReleased) {
  plugins::mail::model::Message message;
  message.AddAttachment("a.txt", 5000);  // a read of 4096, a short read
  message.AddAttachment("b.exe", 4096);  // a read of 4096, a read of 0
  plugins::mail::testing::ScriptedScanner scanner;
  // Only the chunk size is set; the expected list accordingly has no rename, delete or subject
  // change.
  scanner.script.chunk = 4096;
  std::vector<std::string> sent;
  {
    MailLoopback link(&allocator, &tracer, GetParam());
    link.Serve(IMailScanner::uuid, &scanner);
    zyn::objptr_t<IMailScanner> remote = link.Remote<IMailScanner>();
    ASSERT_TRUE(remote);
    (void)link.pair().link.a.TakeRequests();
    (void)link.pair().link.b.TakeRequests();
    // The two lists taken and dropped just above held what setting up the link had sent, so from
    // here on the requests belong to the scan.
    EXPECT_EQ(remote->Scan(1, true, &message), zyn::sOk);
    // Turns a request header into text: a release shows how many uses it gives back, any other
    // request its method id.
    const auto show = [](const char* from, const zyn::remoting::wire::RequestHeader& header) {
      const bool release = header.type == zyn::remoting::wire::RequestType::kRelease;
      return std::string(from) + (release ? " release " + std::to_string(header.count)
                                          : " method " + std::to_string(header.methodId));
    };
    // Taken while the remote proxy is still held, as releasing it would add a request from the
    // caller. The caller's list comes before the scanner's, so the joined list is ordered within
    // each side and not by time across both.
    for (const auto& header : link.pair().link.a.TakeRequests()) sent.push_back(show("caller", header));
    for (const auto& header : link.pair().link.b.TakeRequests()) sent.push_back(show("scanner", header));
  }
  // Scan (IMailScanner method 0); GetAttachments (IMailMessage method 10);
  // per attachment Next (method 0), GetStream (method 1), two Reads (method
  // 0) and the releases of the stream and the part; the last Next; the
  // releases of the attachments and of the message.
  const std::vector<std::string> expected = {
      "caller method 0",   "scanner method 10", "scanner method 0",  "scanner method 1",  "scanner method 0",
      "scanner method 0",  "scanner release 1", "scanner release 1", "scanner method 0",  "scanner method 1",
      "scanner method 0",  "scanner method 0",  "scanner release 1", "scanner release 1", "scanner method 0",
      "scanner release 1", "scanner release 1"};
  // Seventeen requests: one from the caller, then GetAttachments, six for each of the two
  // attachments, the last Next and two releases. An extra round trip for AddRef or for a query
  // would change the list.
  EXPECT_EQ(sent, expected);
}

// A failing call-back ends the scan with its result, which reaches the
// caller; what the scanner did before stays done.
TEST_P(ScanCallBacks, FailingCallBackEndsTheScan) {
  plugins::mail::model::Message message;
  message.AddAttachment("a.txt", 10);
  message.AddAttachment("b.txt", 10);
  // The second attachment fails when its stream is opened, so the scan has finished the first one
  // by then.
  message.parts[1]->streamFailure = zyn::eNotSupported;
  plugins::mail::testing::ScriptedScanner scanner;
  scanner.script.renameFirst = true;
  // Asked for, but the scan ends before it gets that far; the unchanged subject below depends on
  // this.
  scanner.script.changeSubject = true;
  {
    MailLoopback link(&allocator, &tracer, GetParam());
    link.Serve(IMailScanner::uuid, &scanner);
    zyn::objptr_t<IMailScanner> remote = link.Remote<IMailScanner>();
    ASSERT_TRUE(remote);
    // The code set on the second part crosses twice, first to the scanner as the result of its
    // call, then back to the caller as the result of Scan.
    EXPECT_EQ(remote->Scan(1, false, &message), zyn::eNotSupported);
  }
  EXPECT_EQ(message.parts[0]->name, "renamed.txt");
  EXPECT_EQ(message.subject, u"hello");
  // The early end must release the attachments and the message just as a full scan does.
  EXPECT_EQ(message.refs.load(), 0u);
}

// ---------------------------------------------------------------------------
// Stream blocks larger than the small-record buffer: a write reaches the
// target as a range over the caller's own block, a read lands in the
// caller's buffer; a peer gone mid-call gives the caller an error.

// A stream that fills reads with a pattern and keeps what it was written.
class BlockStream final : public IMailStream {
 public:
  uint32_t AddRef() noexcept override { return ++refs; }
  // Like the recorders, this object belongs to its fixture; the count is for checking and never
  // deletes.
  uint32_t Release() noexcept override { return --refs; }
  result_t QueryInterface(zyn::iid_t iid, void** out) noexcept override {
    // Id 0 is accepted too and gives the same pointer, as there is a single interface here.
    if (iid != 0 && iid != IMailStream::uuid) {
      *out = nullptr;
      return zyn::eNoInterface;
    }
    AddRef();
    *out = static_cast<IMailStream*>(this);
    return zyn::sOk;
  }
  result_t Read(zyn::range_t<uint8_t>* buffer, uint32_t* done) noexcept override {
    // Runs once the request has arrived and before a reply exists, which is where a test can make
    // the peer go away.
    if (during) during();
    // Noted before the range is replaced, so it is the address the stub offered and not a moved
    // one.
    readAt = buffer->begin();
    // The claimed amount is capped by the buffer and the amount written is capped by the claim.
    // With claim 200 and fill 50 in a buffer of 200, 50 bytes are written and 200 reported.
    const size_t n = std::min<size_t>(claim, buffer->size());
    const size_t filled = std::min(n, fill);
    // The same formula as in Pattern, so both must change together. It gives 1, 4, 7, ... and
    // repeats after 256 bytes.
    for (size_t i = 0; i < filled; ++i) buffer->begin()[i] = static_cast<uint8_t>(i * 3 + 1);
    *buffer = zyn::range_t<uint8_t>(buffer->begin() + shift, buffer->begin() + shift + n + grow);
    *done = static_cast<uint32_t>(n);
    return zyn::sOk;
  }
  result_t Write(zyn::range_t<const uint8_t> data, uint32_t* done) noexcept override {
    if (during) during();
    writtenAt = data.begin();
    // The bytes are copied because the range may lie over a block that lasts only for the call;
    // writtenAt is kept for comparison and must not be read through later.
    written.assign(data.begin(), data.end());
    *done = static_cast<uint32_t>(data.size());
    return zyn::sOk;
  }
  result_t Seek(uint32_t, int64_t) noexcept override { return zyn::sOk; }
  result_t GetSize(uint64_t* out) noexcept override {
    *out = 0;
    return zyn::sOk;
  }
  result_t SetSize(uint64_t) noexcept override { return zyn::sOk; }
  result_t Commit() noexcept override { return zyn::sOk; }

  std::atomic<uint32_t> refs{0};
  size_t claim = 0;               // bytes a read claims
  // The default leaves the claim as the limit, so a read normally fills all it claims.
  size_t fill = SIZE_MAX;         // of those, the bytes it writes
  std::function<void()> during;  // runs inside each call
  const uint8_t* readAt = nullptr;
  // This and `grow` break the rule that a read keeps its start and stays inside its buffer; both
  // are 0 for a well-behaved target.
  size_t shift = 0;  // a read hands back its range moved by this many bytes
  size_t grow = 0;   // or lengthened by this many
  const uint8_t* writtenAt = nullptr;
  Bytes written;
};

// The bytes a BlockStream read is expected to give for the same size; it also serves as the source
// data for writes.
Bytes Pattern(size_t size) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 3 + 1);
  return bytes;
}

// Serves one BlockStream over a link. SetUp and TearDown can be run again within a test to get a
// fresh link while the target object stays the same.
class StreamBlocks : public ::testing::TestWithParam<Delivery> {
 protected:
  void SetUp() override {
    link = std::make_unique<MailLoopback>(&allocator, &tracer, GetParam());
    link->Serve(IMailStream::uuid, &target);
    remote = link->Remote<IMailStream>();
    ASSERT_TRUE(remote);
  }
  void TearDown() override {
    // The proxy goes before the link for the same reason as in the fixture above: its release
    // needs the connection.
    remote.reset();
    link.reset();
    EXPECT_EQ(target.refs.load(), 0u);
  }

  zyn::testing::LiveObjectBaseline live;
  zyn::testing::CountingAllocator allocator;
  zyn::testing::CapturingTracer tracer;
  BlockStream target;
  std::unique_ptr<MailLoopback> link;
  zyn::objptr_t<IMailStream> remote;
};

INSTANTIATE_TEST_SUITE_P(Deliveries, StreamBlocks, ::testing::Values(Delivery::kInline, Delivery::kWorker),
                         [](const auto& info) { return info.param == Delivery::kInline ? "Inline" : "Worker"; });

TEST_P(StreamBlocks, WritesReachTheTargetAsTheCallersBytes) {
  struct Row {
    const char* name;
    size_t size;
    bool callersBlock;  // the target reads the caller's own block (the loopback delivers in place)
  };
  const Row rows[] = {
      {"64 KiB", 64u << 10, true},
      {"one byte past the small-record buffer", zyn::remoting::kSmallRecordSize + 1, true},
      {"small", 200, false},
      {"empty", 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Bytes data = Pattern(row.size);
    uint32_t done = 0;
    // For the empty row the vector's data pointer may be null, so this also covers a range of
    // length 0 that may have no address.
    EXPECT_EQ(remote->Write(zyn::range_t<const uint8_t>(data.data(), data.data() + data.size()), &done), zyn::sOk);
    EXPECT_EQ(done, row.size);
    // The contents are compared in all rows, the address only in those where the block is lent, as
    // a small record may be copied on its way.
    EXPECT_EQ(target.written, data);
    if (row.callersBlock) {
      EXPECT_EQ(target.writtenAt, data.data()) << "no copy of the caller's bytes";
    }
  }
}

// A buffer larger than the small-record buffer is lent to the target in
// this process, which fills it in place; a smaller one travels as usual,
// into a zeroed block of the called side's. Bytes a target claims but does
// not write are therefore zeros from a block of its own, and the caller's
// own bytes in a lent buffer: never another's heap contents.
TEST_P(StreamBlocks, ReadsLandInTheCallersBuffer) {
  struct Row {
    const char* name;
    size_t capacity;
    size_t claim;
    size_t fill;
    bool lent;
  };
  const Row rows[] = {
      {"64 KiB filled", 64u << 10, 64u << 10, SIZE_MAX, true},
      {"a short read of a large buffer", 64u << 10, 1000, SIZE_MAX, true},
      {"small", 100, 100, SIZE_MAX, false},
      {"nothing left", 64u << 10, 0, SIZE_MAX, true},
      {"claimed but unwritten, lent: the caller's own bytes", 4096, 4096, 1000, true},
      {"claimed but unwritten, small: zeros", 200, 200, 50, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    target.claim = row.claim;
    target.fill = row.fill;
    // 0xCC marks bytes nobody wrote; it differs from the zeros of a fresh block, so the two can be
    // told apart below.
    Bytes buffer(row.capacity, 0xCC);
    zyn::range_t<uint8_t> range(buffer.data(), buffer.data() + buffer.size());
    // Not 0, so the row that claims nothing proves that a count of 0 was really delivered.
    uint32_t done = 7;
    EXPECT_EQ(remote->Read(&range, &done), zyn::sOk);
    EXPECT_EQ(done, row.claim);
    EXPECT_EQ(range.begin(), buffer.data());
    EXPECT_EQ(range.size(), row.claim);
    // Compares in both directions: a large buffer must be the very block the target saw, and a
    // small one must not be.
    EXPECT_EQ(target.readAt == buffer.data(), row.lent) << "the target fills the caller's buffer in place";
    // The part of the claim that was really written: 1000 of 4096 in the lent row, 50 of 200 in
    // the small one.
    const size_t filled = std::min(row.claim, row.fill);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + filled), Pattern(filled));
    // Looks at the claimed but unwritten bytes. The lent row expects 3096 of the caller's 0xCC,
    // the small one 150 zeros.
    EXPECT_EQ(std::count(buffer.begin() + filled, buffer.begin() + row.claim, row.lent ? 0xCC : 0x00),
              static_cast<std::ptrdiff_t>(row.claim - filled));
    // For the short read this is 65536 - 1000 = 64536 untouched bytes.
    EXPECT_EQ(std::count(buffer.begin() + row.claim, buffer.end(), 0xCC),
              static_cast<std::ptrdiff_t>(row.capacity - row.claim))
        << "bytes past the reply stay as they were";
  }
}

// A target that moves or lengthens the range it was given fails the call,
// whether it filled a lent buffer or a block of its own; the caller's
// range and count stay as they were.
TEST_P(StreamBlocks, ATargetLeavingItsBufferFailsTheCall) {
  struct Row {
    const char* name;
    size_t capacity;
    size_t shift;
    size_t grow;
    result_t expected;
  };
  const Row rows[] = {
      {"lent, moved", 64u << 10, 1, 0, zyn::remoting::eBadCallData},
      {"lent, lengthened past its end", 64u << 10, 0, 2, zyn::remoting::eBadCallData},
      {"own block, moved", 100, 1, 0, zyn::remoting::eBadCallData},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // With capacity 65536 the claim is 65535. Moved by 1, the range covers bytes 1 to 65536 and
    // still fits, so only its start is wrong; lengthened by 2, it ends one byte past the buffer.
    target.claim = row.capacity - 1;  // so that a moved range stays inside the buffer
    target.shift = row.shift;
    target.grow = row.grow;
    Bytes buffer(row.capacity, 0xCC);
    zyn::range_t<uint8_t> range(buffer.data(), buffer.data() + buffer.size());
    uint32_t done = 7;
    // The rows share one link, so each later row also shows that a refused reply leaves the
    // connection usable.
    EXPECT_EQ(remote->Read(&range, &done), row.expected);
    EXPECT_EQ(range.begin(), buffer.data());
    EXPECT_EQ(range.size(), buffer.size());
    // The target did set its own count; the caller must not receive it along with an error.
    EXPECT_EQ(done, 7u);
  }
  target.shift = target.grow = 0;
}

// The peer is gone while the target runs. A reply lost after delivery
// gives the caller an error and leaves its buffer's range and count as they
// were; a peer that closes its end inside the call may still answer that
// call (the loopback hands back the reply the target made), and every call
// after it fails. Either way the blocks that travelled (the caller's lent
// one, the target's reply block) are released with the call
// (AddressSanitizer reports a leak otherwise).
TEST_P(StreamBlocks, PeerGoneMidCallGivesTheCallerAnError) {
  struct Row {
    const char* name;
    bool closePeer;  // else the reply is lost after delivery
  };
  const Row rows[] = {{"the reply is lost", false}, {"the peer closes", true}};
  const Bytes data = Pattern(64u << 10);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TearDown();  // a fresh link for each row
    SetUp();
    // Refers into the current link, so it is valid only until the next row replaces that link.
    zyn::remoting::LoopbackPair& pair = link->pair().link;
    if (row.closePeer) {
      // Closes the served side's end from inside the target's method, after the request was
      // delivered and before the reply is made.
      target.during = [&pair] { (void)pair.b.Close(); };
    } else {
      // The target still runs and fills the buffer, but the caller cannot learn of it, so its
      // range and count must not change.
      pair.a.loseReply = true;
    }
    target.claim = 64u << 10;
    target.fill = SIZE_MAX;
    Bytes buffer(64u << 10, 0xCC);
    zyn::range_t<uint8_t> range(buffer.data(), buffer.data() + buffer.size());
    uint32_t done = 7;
    const result_t read = remote->Read(&range, &done);
    // Both outcomes are allowed when the peer closes: either the reply already made arrives whole,
    // or the call fails and leaves the caller's variables alone.
    if (row.closePeer && ZYN_SUCCEEDED(read)) {
      EXPECT_EQ(buffer, data) << "the reply made before the close";
    } else {
      EXPECT_TRUE(ZYN_FAILED(read)) << read;
      EXPECT_EQ(range.size(), buffer.size());
      EXPECT_EQ(done, 7u);
    }
    // A successful first read may have changed the count and the range, so both are put back
    // before checking that the later calls leave them alone.
    done = 7;
    range = zyn::range_t<uint8_t>(buffer.data(), buffer.data() + buffer.size());
    // Whatever the first call gave, the connection is now unusable and the next read must report
    // that.
    EXPECT_TRUE(ZYN_FAILED(remote->Read(&range, &done)));
    EXPECT_EQ(range.size(), buffer.size());
    EXPECT_TRUE(ZYN_FAILED(remote->Write(zyn::range_t<const uint8_t>(data.data(), data.data() + data.size()), &done)));
    EXPECT_EQ(done, 7u);
    // The function holds a reference into this row's link. It has to go before the next row drops
    // that link, or a later call would use a dangling reference.
    target.during = nullptr;
  }
}

// ---------------------------------------------------------------------------
// Dispatch, on a stub fed directly by the fake connection.

class MailDispatch : public ::testing::Test {
 protected:
  // The handle under which the message's stub is registered; the tests that add further stubs use
  // 6 and 7 to stay clear of it.
  static constexpr uint64_t kHandle = 5;
  void SetUp() override {
    const zyn::remoting::ProxyCreationContext context = harness.Context();
    for (const auto& row : MailRemotingFactoryTable()) {
      // Row and context are captured by value because the registry keeps the creator after this
      // loop and SetUp have ended. Creators are needed for the whole table, since a method or
      // query may export any of these interfaces.
      harness.registry.SetStubCreator(row.iid, [row, context](zyn::IObject* object, zyn::remoting::IStub** out) {
        zyn::IObject* made = nullptr;
        const result_t r = row.createStub(&context, object, &made);
        *out = static_cast<zyn::remoting::IStub*>(made);
        return r;
      });
    }
    zyn::IObject* stub = nullptr;
    // Index 1 relies on the table's registration order; the check after it confirms that the row
    // really is IMailMessage.
    ASSERT_EQ(MailRemotingFactoryTable().begin()[1].createStub(&context, static_cast<IMailMessage*>(&message), &stub),
              zyn::sOk);
    ASSERT_EQ(MailRemotingFactoryTable().begin()[1].iid, IMailMessage::uuid);
    harness.registry.AddStub(kHandle, static_cast<zyn::remoting::IStub*>(stub));
    // Drops the reference from the creation; the registry's own keeps the stub alive for the test.
    stub->Release();
  }
  // Sends straight to the message's stub without a proxy, so a test can use method ids and
  // argument bytes that no proxy would produce. The result is the call's own, while the method's
  // result travels inside the reply.
  result_t Send(uint16_t methodId, const Bytes& data, Bytes* reply = nullptr) {
    zyn::vector_t<uint8_t> out;
    const result_t r =
        harness.connection.SendReceiveBuffer(kHandle, methodId, static_cast<uint32_t>(data.size()), data.data(), &out);
    // The reply is replaced whether or not the call succeeded, so nothing is left over from an
    // earlier one.
    if (reply != nullptr) reply->assign(out.begin(), out.end());
    return r;
  }

  zyn::testing::LiveObjectBaseline live;
  zyn::testing::CountingAllocator allocator;
  zyn::testing::CapturingTracer tracer;
  plugins::mail::model::Message message;
  Recorder stream{"stream"};
  // Declared last, so it is destroyed first: its stubs hold references on the message and the
  // stream, and it uses the allocator and the tracer.
  zyn::remoting::testing::RemotingHarness harness{&allocator, &tracer};
};

TEST_F(MailDispatch, RoutesByTheLowTwelveBits) {
  // No in-values: the empty argument record, then the null-argument mask.
  const Bytes noArguments = {0x01, 0, 0, 0, 0, 0, 0, 0, 0};
  // The same request with four more bytes at its end, for the rows that set the priority bit in
  // the method id.
  Bytes withPriority = noArguments;
  withPriority.insert(withPriority.end(), {0, 0, 0, 0});  // nothing lowered
  const Bytes queryAttachments = {0x31, 0x29, 0xFE, 0x68};
  struct Row {
    const char* name;
    uint16_t methodId;
    // A reference, so rows share the named requests; the one temporary lives as long as the array,
    // because braced aggregate initialisation extends it.
    const Bytes& request;
    result_t expected;
  } const rows[] = {
      {"index = method count", kMailMessageMethods, noArguments, zyn::eMethodNotFound},
      {"index 1001", 1001, noArguments, zyn::eMethodNotFound},
      {"index 4095", 0xFFF, noArguments, zyn::eMethodNotFound},
      {"last method", kMailMessageMethods - 1, Bytes{0x01, 0, 0, 0, 0, 0x00, 0, 0, 0, 0}, zyn::sOk},
      {"priority bit on GetDescription", 0x8000 | 0, withPriority, zyn::sOk},
      {"1000 is the remote QueryInterface", 1000, queryAttachments, zyn::sOk},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // 0x8000 has its low twelve bits clear and so routes to method 0, while the method count, one
    // past the last index, and 0xFFF (4095) find no method.
    EXPECT_EQ(Send(row.methodId, row.request), row.expected);
  }
  Bytes reply;
  // Sent again to look at the reply: the description in it shows that the priority bit did not
  // lead to another method.
  ASSERT_EQ(Send(0x8000 | 0, withPriority, &reply), zyn::sOk);
  // result 0, then the string "test message", then the mask.
  EXPECT_NE(std::string(reply.begin(), reply.end()).find("test message"), std::string::npos);
  ASSERT_EQ(Send(1000, queryAttachments, &reply), zyn::sOk);
  ASSERT_EQ(reply.size(), 12u);
  // Or-ing the bytes gives 0 only if all four are 0, so this checks the whole 32-bit value at
  // once.
  EXPECT_EQ(reply[0] | reply[1] | reply[2] | reply[3], 0);  // the facet was exported
}

// Next at the end: result sFalse and handle 0 in the reply.
TEST_F(MailDispatch, NextAtTheEndTravelsAsHandleZero) {
  const zyn::remoting::ProxyCreationContext context = harness.Context();
  zyn::IObject* stub = nullptr;
  ASSERT_EQ(MailRemotingFactoryTable().begin()[4].iid, IMailAttachments::uuid);
  // The message model is its own attachment list. Nothing was added to it, so the first Next is
  // already at the end.
  ASSERT_EQ(MailRemotingFactoryTable().begin()[4].createStub(&context, static_cast<IMailAttachments*>(&message), &stub),
            zyn::sOk);
  harness.registry.AddStub(6, static_cast<zyn::remoting::IStub*>(stub));
  stub->Release();
  const Bytes request = {0x01, 0, 0, 0, 0, 0, 0, 0, 0};
  zyn::vector_t<uint8_t> out;
  // The call succeeds with sOk although the method answers sFalse; the latter is found in the
  // reply bytes checked below.
  ASSERT_EQ(harness.connection.SendReceiveBuffer(6, 0, static_cast<uint32_t>(request.size()), request.data(), &out),
            zyn::sOk);
  EXPECT_EQ(Bytes(out.begin(), out.end()), (Bytes{0x01, 0, 0, 0, 0, 0x01, 0x00, 0, 0, 0, 0}));
}

TEST(MailFactoryTables, RowsInRegistrationOrder) {
  const zyn::iid_t mail[] = {IMailPluginUiService::uuid,
                             IMailMessage::uuid,
                             IMailPart::uuid,
                             IMailStream::uuid,
                             IMailAttachments::uuid,
                             IMailScanner::uuid,
                             IMailPluginSettingsService::uuid};
  // Stops on a wrong length, so the loop below cannot index past the table. Other tests pick rows
  // by position and depend on this order.
  ASSERT_EQ(MailRemotingFactoryTable().size(), std::size(mail));
  for (size_t i = 0; i < std::size(mail); ++i) EXPECT_EQ(MailRemotingFactoryTable().begin()[i].iid, mail[i]);
  ASSERT_EQ(GenericRemotingFactoryTable().size(), 1u);
  EXPECT_EQ(GenericRemotingFactoryTable().begin()[0].iid, ILocalization::uuid);
}

}  // namespace

namespace {

// The negative offset of Seek travels as the 64-bit two's complement: the
// u64 varint of 2^64 - 1 for -1.
TEST_F(MailDispatch, SeekSendsANegativeOffsetAsItsTwosComplement) {
  const zyn::remoting::ProxyCreationContext context = harness.Context();
  // The row supplies both the stub and the proxy, so the two ends that meet over the harness
  // connection come from the same table entry.
  const auto& row = MailRemotingFactoryTable().begin()[3];
  ASSERT_EQ(row.iid, IMailStream::uuid);
  zyn::IObject* stub = nullptr;
  ASSERT_EQ(row.createStub(&context, static_cast<IMailStream*>(&stream), &stub), zyn::sOk);
  harness.registry.AddStub(7, static_cast<zyn::remoting::IStub*>(stub));
  stub->Release();
  IMailStream* proxy = nullptr;
  // The proxy gets handle 7, the one the stub was just registered under, so its calls come back to
  // the recorder in this test.
  ASSERT_EQ(row.createProxy(&context, 7, reinterpret_cast<void**>(&proxy)), zyn::sOk);
  EXPECT_EQ(proxy->Seek(2, -1), zyn::sOk);
  // The target sees -1 again, so the stub turns the unsigned value back into a signed one.
  EXPECT_EQ(stream.got, "Seek 2 -1");
  // The varint takes ten bytes of seven bits, high bits first: 64 = 1 + 9 * 7, so the first byte
  // carries a single bit (0x81), eight bytes of 0xFF follow, and 0x7F without the continuation bit
  // ends it.
  const Bytes arguments = {0x01, 0,    0,    0,    0,    0x02, 0x81, 0xFF, 0xFF, 0xFF,
                           0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0,    0,    0,    0};
  // Guards the subtraction from the end below, which would leave the buffer if the request were
  // shorter than the expected bytes.
  ASSERT_GE(harness.connection.lastRequest.size(), arguments.size());
  // Only the tail is compared, so whatever precedes the arguments in the request does not matter
  // to this test.
  EXPECT_EQ(Bytes(harness.connection.lastRequest.end() - static_cast<ptrdiff_t>(arguments.size()),
                  harness.connection.lastRequest.end()),
            arguments);
  // Seek is the third method after QueryInterface, AddRef and Release: slot 5 minus 3 gives 2.
  EXPECT_EQ(harness.connection.lastMethodId, 2u);
  proxy->Release();
  // Releasing the proxy must not take away the stub, which was also added to the registry
  // directly; its single reference on the target remains.
  EXPECT_EQ(stream.refs.load(), 1u) << "the registry's stub still holds it";
}

}  // namespace
