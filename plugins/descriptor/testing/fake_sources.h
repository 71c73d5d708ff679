// plugins/descriptor/testing/fake_sources.h
//
// Test fakes of the descriptor module's settings sources and of the product
// descriptor itself: `plugins::testing::FakeTraceSource` (every call gives one
// result code with the answers of its `Answers` record, the trace-file
// interface optional), `plugins::testing::FakeDumpSource` and
// `plugins::testing::FakeProductDescriptor` over adapters of such sources.
//
//   plugins::testing::FakeProductDescriptor d(plugins::testing::FakeTraceSource::Make(0, true, answers));
#pragma once

#include <memory>
#include <string>

#include "plugins/descriptor/suite_descriptor.h"
#include "zyn/base/object.h"

namespace plugins::testing {

// What a FakeTraceSource answers.
struct FakeTraceAnswers {
  // Several defaults differ from what TraceSettingsAdapter answers on failure, so a test can tell
  // a real answer from a fallback: encryption 0 against true, trace 1 against false, level 900
  // against 700.
  uint8_t encryption = 0;
  uint8_t trace = 1;
  uint32_t level = 900;
  uint8_t secondSwitch = 1;
  uint32_t secondLevel = 400;
  // With the default suffix, the key "x" gives the name "x!".
  std::u16string channelSuffix = u"!";  // the channel name is the key and this
  std::u16string dumpPrefix = u"prefix";
  uint8_t fileTrace = 1;
  std::u16string folder = u"/f/";
};

// The answers are written whatever the result code is. A test with a failing code can therefore
// check that the adapter discards a value that was in fact delivered.
class FakeTraceSource : public zyn::ObjectImpl<ITraceSettingsSource, ITraceFileSettingsSource> {
 public:
  using Answers = FakeTraceAnswers;

  // A source whose calls all give `code`; `file` says whether it answers the
  // trace-file interface.
  static zyn::objptr_t<ITraceSettingsSource> Make(zyn::result_t code, bool file, Answers answers = {}) {
    return zyn::objptr_t<ITraceSettingsSource>(new FakeTraceSource(code, file, std::move(answers)));
  }

  zyn::result_t QueryInterface(zyn::iid_t iid, void** out) noexcept override {
    // TraceSettingsAdapter asks for this interface in its constructor. With `file` false its
    // IsFileTraceEnabled and GetTraceFolder answer false whatever the code is; requests for other
    // interfaces go to ObjectImpl.
    if (iid == ITraceFileSettingsSource::uuid && !m_file) {
      *out = nullptr;
      return zyn::eNoInterface;
    }
    return ObjectImpl::QueryInterface(iid, out);
  }
  // The comma operator stores the answer first and then returns the code. With the default 0 and
  // code 1, the adapter answers true, because it treats any non-zero result here as a failure.
  zyn::result_t IsEncryptionEnabled(uint8_t* v) noexcept override { return *v = a_.encryption, m_code; }
  zyn::result_t IsTraceEnabled(uint8_t* v) noexcept override { return *v = a_.trace, m_code; }
  zyn::result_t GetTraceLevel(uint32_t* v) noexcept override { return *v = a_.level, m_code; }
  zyn::result_t GetSecondarySwitch(uint8_t* v) noexcept override { return *v = a_.secondSwitch, m_code; }
  zyn::result_t GetSecondaryLevel(uint32_t* v) noexcept override { return *v = a_.secondLevel, m_code; }
  zyn::result_t GetChannelName(const char16_t* key, zyn::wstring_t* out) noexcept override {
    // `key` must be a null-terminated text and not null, as this constructor reads up to the
    // terminator. The method is noexcept, so running out of memory here ends the test program.
    std::u16string name(key);
    name += a_.channelSuffix;
    out->assign(name.data(), name.size());
    return m_code;
  }
  zyn::result_t GetDumpFilePrefix(zyn::wstring_t* out) noexcept override {
    out->assign(a_.dumpPrefix.data(), a_.dumpPrefix.size());
    return m_code;
  }
  // With code 1 the adapter still accepts this answer, though it rejects those of the calls above;
  // only a negative code makes it answer false.
  zyn::result_t IsFileTraceEnabled(uint8_t* v) noexcept override { return *v = a_.fileTrace, m_code; }
  // With code 0 or 1 and the interface present, the adapter hands over "/f/"; a negative code
  // leaves the caller's folder unchanged.
  zyn::result_t GetTraceFolder(zyn::wstring_t* out) noexcept override {
    out->assign(a_.folder.data(), a_.folder.size());
    return m_code;
  }

 private:
  FakeTraceSource(zyn::result_t code, bool file, Answers answers)
      : m_code(code), m_file(file), a_(std::move(answers)) {}

  zyn::result_t m_code;
  bool m_file;
  Answers a_;
};

// Two of the texts come with an error code and the third with success, so a test can see that
// DumpSettingsAdapter returns the text in both cases.
class FakeDumpSource : public zyn::ObjectImpl<IDumpSettingsSource> {
 public:
  static zyn::objptr_t<IDumpSettingsSource> Make(std::u16string name) {
    return zyn::objptr_t<IDumpSettingsSource>(new FakeDumpSource(std::move(name)));
  }
  zyn::result_t GetFirstText(zyn::wstring_t* out) noexcept override {
    out->assign(u"a", 1);
    // The adapter still returns "a", since it accepts any result for its texts.
    return zyn::eUnexpected;
  }
  zyn::result_t GetDumpFileName(zyn::wstring_t* out) noexcept override {
    out->assign(m_name.data(), m_name.size());
    return zyn::eUnexpected;  // the adapter does not examine it
  }
  zyn::result_t GetThirdText(zyn::wstring_t* out) noexcept override {
    out->assign(u"c", 1);
    return zyn::sOk;
  }
  // Makes the adapter's GetFlag true, which differs from the false it gives without a source.
  zyn::result_t GetFlag(uint8_t* v) noexcept override { return *v = 1, zyn::sOk; }

 private:
  explicit FakeDumpSource(std::u16string name) : m_name(std::move(name)) {}
  std::u16string m_name;
};

// A product descriptor with fixed folders over the given sources.
class FakeProductDescriptor final : public IProductDescriptor {
 public:
  // Either source may be empty, in which case its adapter answers the fixed defaults. The trace
  // adapter asks for the trace-file interface during this construction, so the source must be
  // ready by then.
  FakeProductDescriptor(zyn::objptr_t<ITraceSettingsSource> trace, zyn::objptr_t<IDumpSettingsSource> dump,
                        std::u16string modulePath = u"D:\\Product", std::u16string dataFolder = u"D:\\Data")
      : m_trace(std::move(trace)),
        m_dump(std::move(dump)),
        modulePath_(std::move(modulePath)),
        dataFolder_(std::move(dataFolder)) {}

  zyn::wstring_t GetModulePath() const override { return zyn::wstring_t(modulePath_.data(), modulePath_.size()); }
  zyn::wstring_t GetRegistryRoot() const override { return zyn::wstring_t(u"SOFTWARE\\Vendor\\Product"); }
  zyn::wstring_t GetDataFolder() const override { return zyn::wstring_t(dataFolder_.data(), dataFolder_.size()); }
  // Empty is what IProductDescriptor gives for an absent base folder, so code under test takes its
  // no-base-folder path.
  zyn::wstring_t GetBaseFolder() const override { return {}; }
  ProductAddress GetProductAddress() const override { return {}; }
  // Refers to a member, so the reference is valid only as long as this fake.
  const TraceSettingsAdapter& GetTraceSettings() const override { return m_trace; }
  const DumpSettingsAdapter& GetDumpSettings() const override { return m_dump; }
  // Goes through GetRegistryRoot, so the two operations cannot drift apart when the fixed root is
  // changed.
  zyn::wstring_t GetRegistryRootText() const override { return GetRegistryRoot(); }

 private:
  // The adapters are held by value and cannot be copied, so the fake cannot be copied or moved
  // either; pass it by reference.
  TraceSettingsAdapter m_trace;
  DumpSettingsAdapter m_dump;
  std::u16string modulePath_;
  std::u16string dataFolder_;
};

}  // namespace plugins::testing
