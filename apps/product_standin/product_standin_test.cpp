// The stand-in product's scanner, settings file and services, in the test's
// process and across a loopback pair of ORPC connections (the add-in's side
// holding proxies of the product's root and scanner).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "apps/product_standin/product_scanner.h"
#include "apps/product_standin/product_services.h"
#include "apps/product_standin/product_settings.h"
#include "plugins/mail_model/mail_model.h"
#include "plugins/mail_remoting/mail_loopback.h"
#include "testing/eventually.h"
#include "testing/runtime_root_fixture.h"
#include "zyn/base/null_tracer.h"

namespace product_standin {
namespace {

using plugins::mail::IMailPluginSettingsService;
using plugins::mail::IMailScanner;
using plugins::mail::model::Message;
using plugins::mail::model::Part;
using zyn::objptr_t;

// Takes the bytes by the string's length, so the data handed to a Part has no terminating zero
// added.
std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

TEST(SignatureSearch, FindsTheStringWhereverTheChunksSplitIt) {
  const std::string data = "header " + TestString() + " trailer";
  // Runs from one byte per Feed up to the whole text in a single Feed, so every possible split
  // inside the string occurs and a search that forgot its state between calls would fail.
  for (size_t chunk = 1; chunk <= data.size(); ++chunk) {
    SCOPED_TRACE(chunk);
    SignatureSearch search;
    // substr shortens the last piece when fewer than `chunk` bytes are left.
    for (size_t at = 0; at < data.size(); at += chunk) search.Feed(std::string_view(data).substr(at, chunk));
    EXPECT_TRUE(search.found());
  }
  // Near misses: each row lacks the complete, unbroken string, so a search that settles for a
  // partial match or skips over a foreign byte would report it.
  struct Row {
    const char* what;
    std::string data;
  } const clean[] = {
      {"empty", ""},
      {"all but the last byte", TestString().substr(0, TestString().size() - 1)},
      {"one byte changed", [] {
         std::string s = TestString();
         s[10] = 'x';
         return s;
       }()},
      {"split by a byte", TestString().substr(0, 20) + "-" + TestString().substr(20)},
  };
  for (const Row& row : clean) {
    SCOPED_TRACE(row.what);
    SignatureSearch search;
    // Pieces of 7 bytes make the partial matches run across several calls, where state wrongly
    // kept or lost would show.
    for (size_t at = 0; at < row.data.size(); at += 7) search.Feed(std::string_view(row.data).substr(at, 7));
    EXPECT_FALSE(search.found());
  }
}

class ScannerTest : public ::testing::Test {
 protected:
  // The read size of 16 is smaller than the test string, so finding the string always takes more
  // than one read. The fixture keeps the journal to inspect what the scanner recorded.
  ScannerTest() : m_journal(std::make_shared<ScanJournal>()), m_scanner(new ProductScanner(m_journal, 16)) {}
  void Add(Message& m, const std::string& name, const std::string& data) {
    m.parts.push_back(std::make_unique<Part>(&m, name, Bytes(data)));
  }
  // Needs at least one finished scan, as back() on an empty list is undefined.
  ScanRecord Last() { return m_journal->Records().back(); }

  std::shared_ptr<ScanJournal> m_journal;
  objptr_t<ProductScanner> m_scanner;
};

TEST_F(ScannerTest, DeletesInfectedAttachmentsAndMarksTheSubjectOnce) {
  Message m;
  m.subject = u"Your parcel";
  Add(m, "note.txt", "hello");
  Add(m, "eicar.com", TestString());
  // The string starts at offset 100, which is 4 bytes into the seventh read of 16 (bytes 96 to
  // 111), so it begins in the middle of one read and ends in a later one.
  Add(m, "late.bin", std::string(100, 'a') + TestString());  // across several reads
  ASSERT_EQ(m_scanner->Scan(42, true, &m), zyn::sOk);
  EXPECT_FALSE(m.parts[0]->deleted);
  EXPECT_TRUE(m.parts[1]->deleted);
  EXPECT_TRUE(m.parts[2]->deleted);
  // Two attachments were deleted, yet the mark appears once: it belongs to the message and not to
  // each find.
  EXPECT_EQ(m.subject, u"[infected attachment removed] Your parcel");
  const ScanRecord r = Last();
  EXPECT_EQ(r.processId, 42u);
  EXPECT_TRUE(r.incoming);
  EXPECT_EQ(r.clean, std::vector<std::string>{"note.txt"});
  EXPECT_EQ(r.deleted, (std::vector<std::string>{"eicar.com", "late.bin"}));
  // The count covers all the attachments read, including the deleted ones: 5 bytes for "hello",
  // the string alone, and 100 bytes plus the string.
  EXPECT_EQ(r.bytes, 5 + TestString().size() + 100 + TestString().size());
  EXPECT_EQ(r.subjectAfter, "[infected attachment removed] Your parcel");

  // A second scan of the marked subject does not mark it again.
  Message again;
  again.subject = u"[infected attachment removed] Your parcel";
  Add(again, "eicar.com", TestString());
  ASSERT_EQ(m_scanner->Scan(42, true, &again), zyn::sOk);
  EXPECT_EQ(again.subject, u"[infected attachment removed] Your parcel");
}

// An infected body differs from an infected attachment in two ways: nothing is deleted, and the
// subject gets the shorter mark "[infected]".
TEST_F(ScannerTest, ReadsTheBodiesAndMarksAnInfectedOneWithoutDeletingAnything) {
  struct Row {
    const char* what;
    std::string plain, html;
    std::vector<std::string> infected;
  } const rows[] = {
      {"clean bodies", "hello", "<p>hello</p>", {}},
      {"plain body", "see " + TestString(), "<p>hello</p>", {"plain"}},
      {"HTML body", "hello", "<p>" + TestString() + "</p>", {"html"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A new message for each row, so that a mark left by one scan cannot reach the next.
    Message m;
    m.subject = u"Hi";
    m.plainBody = std::make_unique<Part>(&m, "body", Bytes(row.plain));
    m.htmlBody = std::make_unique<Part>(&m, "body.html", Bytes(row.html));
    Add(m, "note.txt", "clean");
    ASSERT_EQ(m_scanner->Scan(1, false, &m), zyn::sOk);
    const ScanRecord r = Last();
    // `bodies` lists each body that was read, infected or not; only `infectedBodies` depends on
    // the row.
    EXPECT_EQ(r.bodies, (std::vector<std::string>{"plain", "html"}));
    EXPECT_EQ(r.infectedBodies, row.infected);
    EXPECT_FALSE(r.incoming);
    EXPECT_FALSE(m.parts[0]->deleted);
    EXPECT_FALSE(m.plainBody->deleted);
    EXPECT_EQ(m.subject, row.infected.empty() ? u"Hi" : u"[infected] Hi");
  }
}

TEST_F(ScannerTest, FailuresAreTheScansAndChangeNothingFurther) {
  EXPECT_EQ(m_scanner->Scan(1, true, nullptr), zyn::eInvalidArgument);
  // A refused scan is journalled too, with its error as the result.
  EXPECT_EQ(Last().result, zyn::eInvalidArgument);

  // An attachment whose data cannot be opened is noted, not a failure.
  Message m;
  m.subject = u"S";
  // The locked attachment carries the test string on purpose: if its data were read after all, it
  // would be deleted and the check below would fail.
  Add(m, "locked.doc", TestString());
  m.parts[0]->streamFailure = zyn::eAccessDenied;
  // Placed after the locked one, so its deletion proves that the scan went on past the part it
  // could not open.
  Add(m, "eicar.com", TestString());
  ASSERT_EQ(m_scanner->Scan(1, true, &m), zyn::sOk);
  EXPECT_EQ(Last().unreadable, std::vector<std::string>{"locked.doc"});
  EXPECT_FALSE(m.parts[0]->deleted);
  EXPECT_TRUE(m.parts[1]->deleted);
}

// The hold is observed from outside through the journal's file: the scan runs in a thread of its
// own, and the line it writes on reaching the hold tells this thread when to look.
TEST(ScannerHold, AHeldScanWaitsUntilReleased) {
  zyn::testing::TempDir dir;
  const std::string file = dir.path() + "/scans.log";
  auto journal = std::make_shared<ScanJournal>(file);
  // The third argument is the subject to hold, and it equals the message's subject below.
  objptr_t<ProductScanner> scanner(new ProductScanner(journal, 4096, "Hold me"));
  Message m;
  m.subject = u"Hold me";
  std::atomic<bool> done{false};
  std::thread scan([&] {
    EXPECT_EQ(scanner->Scan(1, true, &m), zyn::sOk);
    done = true;
  });
  const auto text = [&] {
    std::ifstream in(file);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  // Polls, because nothing else tells when the other thread has reached the hold.
  EXPECT_TRUE(zyn::testing::Eventually([&] { return text().find("holding Hold me") != std::string::npos; }));
  // The whole file is compared: a line for the scan itself would mean that it had finished without
  // waiting.
  EXPECT_EQ(text(), "holding Hold me\n");
  EXPECT_FALSE(done.load());
  // Must come before the join, which would otherwise wait forever for the held scan.
  scanner->ReleaseHeld();
  scan.join();
  EXPECT_TRUE(done.load());
  // The "holding" line is a note and not a scan, so only one record exists.
  EXPECT_EQ(journal->Records().size(), 1u);
}

TEST(ScanJournal, WritesOneLinePerScanToItsFile) {
  zyn::testing::TempDir dir;
  const std::string file = dir.path() + "/scans.log";
  ScanJournal journal(file);
  ScanRecord r;
  r.processId = 7;
  r.incoming = true;
  // Tabs separate the fields of a journal line, so a tab inside the subject has to come out as a
  // space, or the line would have a field too many.
  r.subjectBefore = "a\tb";
  r.subjectAfter = "[infected attachment removed] a\tb";
  r.deleted = {"x.com", "y.com"};
  journal.Add(r);
  journal.Note("settings window shown for process 7");
  std::ifstream in(file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A scan line has twelve fields. An empty list is written as "-" and the items of a list are
  // joined with ", ", as in the eleventh field, the deleted attachments.
  EXPECT_EQ(text,
            "scan\t7\tin\t0x00000000\t0\ta b\t[infected attachment removed] a b\t-\t-\t-\tx.com, y.com\t-\n"
            "settings window shown for process 7\n");
}

// Line and ParseLine must be inverses, and ParseLine must leave its output alone when it refuses a
// line.
TEST(ScanJournal, ReadsItsLinesBackAndRefusesOthers) {
  ScanRecord r;
  r.processId = 12;
  r.incoming = false;
  r.result = zyn::eAccessDenied;
  r.bytes = 300;
  r.subjectBefore = "Report";
  r.subjectAfter = "Report";
  r.bodies = {"plain", "rtf"};
  r.clean = {"a.txt", "b.pdf"};
  r.unreadable = {"attachment 2"};
  ScanRecord back;
  ASSERT_TRUE(ScanJournal::ParseLine(ScanJournal::Line(r), &back));
  // Comparing the two lines checks all the written fields at once; the checks after it look at
  // single fields in case both directions shared a mistake.
  EXPECT_EQ(ScanJournal::Line(back), ScanJournal::Line(r));
  EXPECT_EQ(back.result, zyn::eAccessDenied);
  EXPECT_EQ(back.clean, (std::vector<std::string>{"a.txt", "b.pdf"}));
  EXPECT_TRUE(back.deleted.empty());
  // A list whose first item is empty keeps its separator.
  r.deleted = {"", "d"};
  // The list is written as ", d". Dropping the leading empty item on the way back would give one
  // item instead of two.
  ASSERT_TRUE(ScanJournal::ParseLine(ScanJournal::Line(r), &back));
  EXPECT_EQ(back.deleted, (std::vector<std::string>{"", "d"}));
  // Emptied again so that `good` is an ordinary line for the broken variants to start from.
  r.deleted.clear();
  const std::string good = ScanJournal::Line(r);
  // Beyond the empty line and the note, each entry breaks one thing in a good line: a field too
  // many, an unknown direction, a negative process id, and a result with seven and then ten hex
  // digits instead of eight.
  for (const std::string& bad : {std::string(""), std::string("settings window shown for process 7"),
                                 good.substr(0, good.size() - 3) + "\t-",  // thirteen fields
                                 "scan\t12\tsideways" + good.substr(good.find("\t0x")),
                                 "scan\t-12" + good.substr(good.find("\tout")),
                                 "scan\t12\tout\t0x8000004\t300" + good.substr(good.find("\tReport")),
                                 "scan\t12\tout\t0x1234567890\t300" + good.substr(good.find("\tReport"))}) {
    SCOPED_TRACE(bad);
    ScanRecord untouched;
    // A marker value: had ParseLine stored 12, or a reset record, before refusing, the 99 would be
    // gone.
    untouched.processId = 99;
    EXPECT_FALSE(ScanJournal::ParseLine(bad, &untouched));
    EXPECT_EQ(untouched.processId, 99u);
  }
}

TEST(ProductSettings, ParsesTheFileAndRefusesWhatItCannotRead) {
  MailPluginSettings s{};
  // An empty text is valid and means that nothing differs from the defaults.
  ASSERT_EQ(ParseSettings("", &s), zyn::sOk);
  EXPECT_EQ(FormatSettings(s), FormatSettings(DefaultSettings()));
  // Mixes "\r\n" and "\n", has an empty line that consists of "\r" alone, and ends without a line
  // break, so the last line is taken as it stands.
  ASSERT_EQ(ParseSettings("# comment\r\nprotection=0\r\n\r\nscan_on_send=0\nincoming_only=1", &s), zyn::sOk);
  EXPECT_FALSE(s.isPluginEnabled);
  EXPECT_TRUE(s.forceCheckIncomingOnly);
  // Not named in the text, so it keeps its default, as does checkOnDelivery.
  EXPECT_TRUE(s.areSettingsMutable);
  EXPECT_TRUE(s.userSettings.checkOnDelivery);
  EXPECT_FALSE(s.userSettings.checkOnSend);
  MailPluginSettings round{};
  // Writing and parsing again must give the same settings. `s` differs from the defaults in three
  // fields, so a parser that returned plain defaults would fail here.
  ASSERT_EQ(ParseSettings(FormatSettings(s), &round), zyn::sOk);
  EXPECT_EQ(FormatSettings(round), FormatSettings(s));

  struct Row {
    const char* text;
    size_t line;
  } const bad[] = {
      {"protection", 1},                        // no "="
      {"protection=2", 1},                      // not 0 or 1
      {"protection=", 1},                       // no value
      {"\nspeed=1", 2},                         // unknown name
      {"scan_on_read=1\nscan_on_read=0", 2},    // given twice
      {" protection=1", 1},                     // names are exact
  };
  for (const Row& row : bad) {
    SCOPED_TRACE(row.text);
    MailPluginSettings untouched = DefaultSettings();
    // Set to the opposite of the default, so even a write of nothing but defaults into the output
    // would be noticed.
    untouched.isPluginEnabled = false;
    size_t line = 0;
    EXPECT_EQ(ParseSettings(row.text, &untouched, &line), kBadSettings);
    EXPECT_EQ(line, row.line);
    EXPECT_FALSE(untouched.isPluginEnabled);
  }
  // The line is a comment, but its 300 bytes exceed the limit of 256, which applies to comments as
  // well.
  EXPECT_EQ(ParseSettings(std::string(300, '#'), &s), kBadSettings);
}

TEST(ProductSettings, TheServiceAnswersFromTheFileAndWritesTheUsersSwitchesBack) {
  zyn::testing::TempDir dir;
  const std::string file = dir.path() + "/mail.conf";
  objptr_t<SettingsService> service(new SettingsService(file));
  MailPluginSettings s{};
  ASSERT_EQ(service->GetSettings(&s), zyn::sOk);  // no file yet: the defaults
  EXPECT_EQ(FormatSettings(s), FormatSettings(DefaultSettings()));

  // In the order delivery, read, send. The mixed values would expose switches that were swapped on
  // the way to the file or back.
  const MailSettings user{false, true, false};
  ASSERT_EQ(service->SetUserSettings(&user), zyn::sOk);
  ASSERT_EQ(service->GetSettings(&s), zyn::sOk);
  EXPECT_FALSE(s.userSettings.checkOnDelivery);
  EXPECT_TRUE(s.userSettings.checkOnRead);
  // The mail protection switch is not one of the user's three, so it has to survive the rewrite.
  EXPECT_TRUE(s.isPluginEnabled);
  EXPECT_EQ(service->SetUserSettings(nullptr), zyn::eInvalidArgument);

  {
    // Changes the file behind the service's back. The service reads it anew on each call, so the
    // same object must follow the change.
    std::ofstream out(file, std::ios::trunc);
    out << "user_may_change=0\nscan_on_read=0\n";
  }
  EXPECT_EQ(service->SetUserSettings(&user), kPolicyForbids);
  ASSERT_EQ(service->GetSettings(&s), zyn::sOk);
  // `user` asks for scanning on read, so a write that slipped past the policy would have made this
  // true.
  EXPECT_FALSE(s.userSettings.checkOnRead);  // the file is unchanged
  {
    std::ofstream out(file, std::ios::trunc);
    out << "scan_on_read=maybe\n";
  }
  EXPECT_EQ(service->GetSettings(&s), kBadSettings);
  // The write starts by reading the current file, so an unreadable one stops it and is not
  // replaced.
  EXPECT_EQ(service->SetUserSettings(&user), kBadSettings);
}

TEST(ProductRootTest, ServesEveryServiceByIdAndItselfAsTheLocator) {
  zyn::testing::TempDir dir;
  // Created first, because an output stream makes the file but not its folders.
  std::filesystem::create_directories(dir.path() + "/res/mail");
  // The temporary stream is closed at the end of the statement, so the file is complete before
  // anything reads it.
  std::ofstream(dir.path() + "/res/mail/main1.ico") << "ICON";
  ProductOptions options = ProductOptions::InFolder(dir.path());
  options.resourceFolder = dir.path() + "/res";
  Product product(options);
  for (const zyn::iid_t iid : {IMailScanner::uuid, IMailPluginSettingsService::uuid,
                               plugins::mail::IMailPluginUiService::uuid, plugins::mail::ILocalization::uuid,
                               plugins::mail::IProductRoot::uuid, zyn::IServiceLocator::uuid}) {
    SCOPED_TRACE(iid);
    objptr_t<zyn::IObject> service;
    ASSERT_EQ(product.root->GetService(iid, 0, service.VoidRef()), zyn::sOk);
    objptr_t<zyn::IObject> again;
    // The pointer handed out must itself answer for the id it was asked by.
    EXPECT_EQ(service->QueryInterface(iid, again.VoidRef()), zyn::sOk);
    objptr_t<zyn::IObject> viaLocator;
    // The cast selects the IServiceLocator side of the root, so the lookup goes through that
    // interface's own slot and must give the same services as GetService.
    EXPECT_EQ(static_cast<zyn::IServiceLocator*>(product.root.get())->GetInterface(iid, 0, viaLocator.VoidRef()),
              zyn::sOk);
  }
  objptr_t<zyn::IObject> none;
  EXPECT_EQ(product.root->GetService(0x12345678u, 0, none.VoidRef()), zyn::eNotFound);
  // A failed lookup also has to leave the out pointer null, so a caller cannot take up a stale
  // one.
  EXPECT_FALSE(none);
  EXPECT_EQ(product.root->GetService(IMailScanner::uuid, 0, nullptr), zyn::eInvalidArgument);

  objptr_t<plugins::mail::ILocalization> texts;
  ASSERT_EQ(product.root->GetService(plugins::mail::ILocalization::uuid, 0, texts.VoidRef()), zyn::sOk);
  zyn::wstring_t text;
  ASSERT_EQ(texts->GetString(1, u"AntiVirusSettingsWhenRead", &text), zyn::sOk);
  EXPECT_EQ(text.view(), u"Scan when read");
  EXPECT_EQ(texts->GetString(1, u"NoSuchKey", &text), zyn::eNotFound);
  EXPECT_EQ(texts->GetString(1, nullptr, &text), zyn::eNotFound);
  zyn::vector_t<uint8_t> icon;
  // The "\" in the name has to lead to the file that was created with "/" above.
  ASSERT_EQ(texts->GetResourceData(1, u"mail\\main1.ico", &icon), zyn::sOk);
  EXPECT_EQ(std::string(icon.begin(), icon.end()), "ICON");
  EXPECT_EQ(texts->GetResourceData(1, u"mail\\none.ico", &icon), zyn::eNotFound);
  // Each is refused for a different reason: climbing out with "\", an absolute path, climbing out
  // after first entering a folder, and an empty name.
  for (const char16_t* outside : {u"..\\mail.conf", u"/etc/passwd", u"mail/../../mail.conf", u""}) {
    EXPECT_EQ(texts->GetResourcePath(1, outside, &text), zyn::eInvalidArgument);
  }
  // This file was never created: the path call checks only the name, whereas GetResourceData
  // answers eNotFound for a missing file.
  ASSERT_EQ(texts->GetResourcePath(1, u"mail\\disabled_main1.ico", &text), zyn::sOk);
  EXPECT_EQ(std::u16string(text.view()).ends_with(u"/res/mail/disabled_main1.ico"), true);
}

TEST(ProductLocatorTest, GivesTheRootForTheRootsKeyAndForwardsTheRest) {
  zyn::testing::TempDir dir;
  Product product(ProductOptions::InFolder(dir.path()));
  // Having no host of its own, it ends the chain: what the outer locator forwards comes back as
  // eNotFound.
  objptr_t<ProductLocator> host(new ProductLocator(product.root, nullptr));  // any locator will do as the host
  objptr_t<ProductLocator> locator(new ProductLocator(product.root, objptr_t<zyn::IServiceLocator>(host.get())));
  objptr_t<zyn::IServiceLocator> root;
  ASSERT_EQ(locator->GetInterface(zyn::IServiceLocator::uuid, plugins::mail::IProductRoot::uuid, root.VoidRef()),
            zyn::sOk);
  // The root has two interface bases at different addresses, so it is cast to IServiceLocator
  // before the addresses are compared.
  EXPECT_EQ(static_cast<void*>(root.get()), static_cast<void*>(static_cast<zyn::IServiceLocator*>(product.root.get())));
  objptr_t<zyn::IObject> other;
  // The root does serve the scanner, so eNotFound shows that the locator forwarded the request and
  // did not look in the root.
  EXPECT_EQ(locator->GetInterface(IMailScanner::uuid, 0, other.VoidRef()), zyn::eNotFound);  // not a root lookup
  // The right interface id with the wrong instance is not enough; both have to match.
  EXPECT_EQ(locator->GetInterface(zyn::IServiceLocator::uuid, 0, other.VoidRef()), zyn::eNotFound);
  EXPECT_EQ(locator->GetInterface(IMailScanner::uuid, 0, nullptr), zyn::eInvalidArgument);
}

// The add-in's side holds a proxy of the product's root as a service
// locator (as the product connection hands it out) and reaches the scanner
// and the settings through it; the scan's call-backs cross back.
TEST(ProductAcrossAConnection, TheRootsServicesAnswerThroughProxies) {
  objptr_t<zyn::IAllocator> allocator;
  ASSERT_EQ(zyn::MallocAllocator::Create(allocator), zyn::sOk);
  zyn::NullTracer tracer;
  zyn::testing::TempDir dir;
  // The product and the message are declared outside the block of the connection, so their state
  // can still be checked once the connection is gone.
  Product product(ProductOptions::InFolder(dir.path()));
  Message m;
  m.subject = u"Your parcel";
  m.parts.push_back(std::make_unique<Part>(&m, "eicar.com", Bytes(TestString())));
  m.parts.push_back(std::make_unique<Part>(&m, "note.txt", Bytes("hello")));
  {
    plugins::mail::MailLoopback link(allocator.get(), &tracer);
    // Only this locator is published; the root, the scanner and the settings are each reached from
    // it, one lookup after another.
    objptr_t<ProductLocator> published(new ProductLocator(product.root, nullptr));
    link.Serve(zyn::IServiceLocator::uuid, static_cast<zyn::IServiceLocator*>(published.get()));
    objptr_t<zyn::IServiceLocator> peer = link.Remote<zyn::IServiceLocator>();
    ASSERT_TRUE(peer);
    // As the add-in's loader asks for the product's root.
    objptr_t<zyn::IServiceLocator> root;
    ASSERT_EQ(peer->GetInterface(zyn::IServiceLocator::uuid, plugins::mail::IProductRoot::uuid, root.VoidRef()),
              zyn::sOk);
    ASSERT_TRUE(root);
    objptr_t<IMailScanner> scanner;
    // The peer holds the root as an IServiceLocator only, so it asks through GetInterface and not
    // GetService.
    ASSERT_EQ(root->GetInterface(IMailScanner::uuid, 0, scanner.VoidRef()), zyn::sOk);
    ASSERT_TRUE(scanner);
    // The message stays on the caller's side: the scanner reads the parts, deletes one and changes
    // the subject through calls that travel back over the connection.
    EXPECT_EQ(scanner->Scan(9, true, &m), zyn::sOk);
    objptr_t<IMailPluginSettingsService> settings;
    ASSERT_EQ(root->GetInterface(IMailPluginSettingsService::uuid, 0, settings.VoidRef()), zyn::sOk);
    MailPluginSettings s{};
    ASSERT_EQ(settings->GetSettings(&s), zyn::sOk);
    EXPECT_TRUE(s.isPluginEnabled);
    objptr_t<zyn::IObject> none;
    // Asks only for a failure, without fixing which code arrives on this side of the connection.
    EXPECT_NE(root->GetInterface(0x12345678u, 0, none.VoidRef()), zyn::sOk);
  }
  EXPECT_TRUE(m.parts[0]->deleted);
  EXPECT_FALSE(m.parts[1]->deleted);
  EXPECT_EQ(m.subject, u"[infected attachment removed] Your parcel");
  // The product runs in the test's own process, so its journal can be read directly; exactly one
  // record shows that the remote call led to one scan.
  ASSERT_EQ(product.journal->Records().size(), 1u);
  EXPECT_EQ(product.journal->Records()[0].processId, 9u);
}

}  // namespace
}  // namespace product_standin
