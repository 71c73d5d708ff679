// Class objects, the activation table, connection points with dispatch
// sinks, aggregation, the module lock count and per-thread error info.
#include <gtest/gtest.h>

#include <thread>

#include "platform/com/connection_point.h"
#include "platform/com/factory.h"
#include "platform/com/interfaces.h"
#include "platform/com/object.h"

namespace {

using namespace com;

// ParseGuid takes the text with or without braces, and constexpr makes it run at compile time.
constexpr IID kIidSource = ParseGuid("{7F3A06D9-C85E-4B21-96DA-3E4B1F8C70E5}");
constexpr IID kIidEvents = ParseGuid("9E47B1C3-52DA-4086-A3F1-6D0C8E7B24A9");
constexpr CLSID kClsidSource = ParseGuid("47B6E2D0-3F19-4C85-A7E2-9D5C0B81F36A");
constexpr CLSID kClsidSingle = ParseGuid("8A2F4C61-1D7B-4E93-B5A0-C6E8123F0D47");

struct ISource : IUnknown {
  static constexpr const IID& kIid = kIidSource;
  virtual HRESULT Fire(DISPID dispid, std::span<const Variant> args) noexcept = 0;
};

// An event source with one connection point for kIidEvents.
class Source final : public ComObject<Source, ISource, IConnectionPointContainer> {
 public:
  // The point keeps this pointer and forwards its AddRef and Release to it, so the Source's count
  // covers both. The constructor merely stores the pointer, which makes passing a half-built
  // object acceptable.
  Source() : m_point(this, kIidEvents) {}
  // Lets go of sinks still advised while the rest of the Source exists. The point's own destructor
  // calls Clear again and then finds an empty list.
  ~Source() override { m_point.Clear(); }
  HRESULT Fire(DISPID dispid, std::span<const Variant> args) noexcept override {
    // Errors returned by sinks do not come back here; a failing result means that copying the sink
    // list or an argument failed.
    return FireDispatch(m_point, dispid, args);
  }
  HRESULT EnumConnectionPoints(void**) noexcept override { return E_NOTIMPL; }
  HRESULT FindConnectionPoint(const IID& iid, IConnectionPoint** out) noexcept override {
    // The pointer handed out is counted on the Source, so holding the point keeps the Source
    // alive.
    return FindConnectionPointIn({&m_point}, iid, out);
  }
  ConnectionPoint m_point;
};

// A listener owning a dispatch sink for kIidEvents; records what it got.
class Listener final : public ComObject<Listener, ISupportErrorInfo> {
 public:
  // The sink counts its references on this object, so a source that has advised the sink keeps the
  // whole Listener alive. The handlers capture this before the vectors below are constructed,
  // which works because they touch them only when an event arrives.
  Listener()
      : sink(static_cast<ISupportErrorInfo*>(this), kIidEvents,
             {{1,
               {VT_BSTR, VT_I4},
               [this](std::span<VARIANT> a, VARIANT* r) {
                 // Arguments arrive in declared order, not in rgvarg order. The string belongs to
                 // the caller of the handler, so it is copied, with its stored length rather than
                 // up to the first null character.
                 texts.emplace_back(a[0].bstrVal, SysStringLen(a[0].bstrVal));
                 numbers.push_back(a[1].lVal);
                 // The caller may pass no result. When there is one, Invoke has already
                 // initialised it, so setting the type and value is enough.
                 if (r) r->vt = VT_I4, r->lVal = 1;
                 return S_OK;
               }},
              {2, {VT_VARIANT}, [this](std::span<VARIANT> a, VARIANT*) {
                 // An entry declared VT_VARIANT skips conversion, so this records the type that
                 // was fired.
                 types.push_back(a[0].vt);
                 return S_OK;
               }}}) {}
  // Answers S_FALSE where Single answers S_OK; the aggregation test uses the difference to tell
  // which object took the call.
  HRESULT InterfaceSupportsErrorInfo(const IID&) noexcept override { return S_FALSE; }

  DispEventSink sink;
  std::vector<std::u16string> texts;
  std::vector<int32_t> numbers;
  std::vector<VARTYPE> types;
};

class Single : public ComObject<Single, ISupportErrorInfo> {
 public:
  HRESULT InterfaceSupportsErrorInfo(const IID&) noexcept override { return S_OK; }
};

// Refuses to be created while `failures` is above zero (counting down).
class Flaky : public ComObject<Flaky, ISupportErrorInfo> {
 public:
  // Shared by all Flaky objects and kept between tests, so a test sets it first and should let it
  // run down to zero.
  static inline int failures = 0;
  Flaky() {
    if (failures > 0) {
      --failures;
      // Throwing is the one way a constructor can refuse. The factory test expects the HRESULT
      // carried here to come back from CreateInstance.
      AtlThrow(E_OUTOFMEMORY);
    }
  }
  HRESULT InterfaceSupportsErrorInfo(const IID&) noexcept override { return S_OK; }
};

// The default member initialisers take the readings at construction, so a Baseline must be made
// before the objects it is meant to watch.
struct Baseline {
  long locks = ModuleLockCount();
  long objects = LiveComObjectCount();
  uint32_t bstrs = LiveBstrCount();
  void Check() const {
    // The counts are compared for equality, so a missing Release and one Release too many both
    // show up.
    EXPECT_EQ(ModuleLockCount(), locks);
    EXPECT_EQ(LiveComObjectCount(), objects);
    EXPECT_EQ(LiveBstrCount(), bstrs);
  }
};

class ComTest : public ::testing::Test {
 protected:
  // base was sampled when the fixture was constructed, before this call. The check for zero or
  // more accepts S_FALSE too, the answer when the thread is already initialised.
  void SetUp() override { ASSERT_GE(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), 0); }
  void TearDown() override {
    // Closes the apartment before comparing, which matches the state in which base was sampled.
    // Objects made by a test must be gone by now.
    CoUninitialize();
    base.Check();
  }
  Baseline base;
};

TEST(Guid, ParsesAndPrintsTheRegistryForm) {
  constexpr GUID g = ParseGuid("{0006304E-0000-0000-C000-000000000046}");
  EXPECT_EQ(g.Data1, 0x0006304Eu);
  // Data4 holds the last two groups in text order: C0 is the first byte of the fourth group and 46
  // the last byte of the fifth.
  EXPECT_EQ(g.Data4[0], 0xC0);
  EXPECT_EQ(g.Data4[7], 0x46);
  EXPECT_EQ(GuidToString(g), "{0006304E-0000-0000-C000-000000000046}");
  uint8_t stored[16];
  std::memcpy(stored, &g, 16);
  EXPECT_EQ(stored[0], 0x4E);  // Data1 little-endian, as the platform stores it
  // 0x0006304E is laid out as 4E 30 06 00, so index 3 is the high byte.
  EXPECT_EQ(stored[3], 0x00);
}

TEST(Apartment, SecondModelIsRefused) {
  // A new thread starts without an apartment, and whatever this test does to it ends with the
  // thread. The fixture is not used because it would initialise the thread running the test.
  std::thread([] {
    EXPECT_EQ(ThreadApartment(), -1);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    // S_FALSE is still a success that has to be balanced by its own CoUninitialize.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
    // The refused call does not count: two CoUninitialize calls below are enough to get back to
    // -1, and after the first one the apartment is still open.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
    CoUninitialize();
    EXPECT_EQ(ThreadApartment(), static_cast<int>(COINIT_APARTMENTTHREADED));
    CoUninitialize();
    EXPECT_EQ(ThreadApartment(), -1);
    ComPtr<IUnknown> none;
    // The class is not registered here either, so this code also shows that the apartment is
    // checked before the class is looked up.
    EXPECT_EQ(CoCreateInstance(kClsidSource, nullptr, CLSCTX_ALL, IID_IUnknown, none.VoidRef()), CO_E_NOTINITIALIZED);
  }).join();
}

// The inner block ends the life of the smart pointers before TearDown compares the counts.
TEST_F(ComTest, CreatedThroughRegistryAdvisedAndFiredByDispid) {
  {
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(CreateComInstance<ClassFactory<Source>>(nullptr, IID_IClassFactory, factory.VoidRef()), S_OK);
    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(kClsidSource, factory.Get(), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie),
              S_OK);
    // One CLSID takes one registration at a time. The same cookie variable is passed, and the
    // revoke further down still has to work with it.
    EXPECT_EQ(CoRegisterClassObject(kClsidSource, factory.Get(), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie + 0),
              E_FAIL);

    ComPtr<ISource> source;
    ASSERT_EQ(CoCreateInstance(kClsidSource, nullptr, CLSCTX_ALL, ISource::kIid, source.VoidRef()), S_OK);
    ComPtr<ISource> second;
    ASSERT_EQ(CoCreateInstance(kClsidSource, nullptr, CLSCTX_ALL, ISource::kIid, second.VoidRef()), S_OK);
    EXPECT_NE(source.Get(), second.Get()) << "the standard factory makes a new object each time";

    Listener* listener = nullptr;
    // Returns a raw pointer that carries one reference, given back by the explicit Release below.
    ASSERT_EQ(CreateComObject(&listener), S_OK);
    ASSERT_EQ(listener->sink.Advise(source.Get()), S_OK);
    // A cookie is the slot index plus one, so the first sink of a fresh point gets 1.
    EXPECT_EQ(listener->sink.Cookie(), 1u);
    // Accepting a second source would overwrite the stored cookie, and the first connection could
    // no longer be ended.
    EXPECT_EQ(listener->sink.Advise(source.Get()), E_FAIL) << "an advised sink is refused";

    // Written in declared order. FireDispatch turns them into rgvarg order, 7 before the text, and
    // Invoke turns them back for the handler.
    Variant args[] = {Variant(std::u16string_view(u"0000ABCD")), Variant(int32_t{7})};
    EXPECT_EQ(source->Fire(1, args), S_OK);
    // The second parameter is declared VT_I4, so Invoke converts the text 42 to the number 42
    // before calling the handler.
    Variant converted[] = {Variant(std::u16string_view(u"id")), Variant(std::u16string_view(u"42"))};
    EXPECT_EQ(source->Fire(1, converted), S_OK);
    // One argument against two declared makes Invoke return DISP_E_BADPARAMCOUNT before the
    // handler runs, so nothing is recorded for this call.
    Variant wrongCount[] = {Variant(int32_t{1})};
    EXPECT_EQ(source->Fire(1, wrongCount), S_OK) << "sink failures are ignored by the source";
    Variant any[] = {Variant(true)};
    EXPECT_EQ(source->Fire(2, any), S_OK);
    EXPECT_EQ(source->Fire(99, {}), S_OK) << "an unmapped DISPID is ignored";

    EXPECT_EQ(listener->texts, (std::vector<std::u16string>{u"0000ABCD", u"id"}));
    // Two entries for three calls of DISPID 1: the call with the wrong count left no trace, and
    // the converted one arrived as a number.
    EXPECT_EQ(listener->numbers, (std::vector<int32_t>{7, 42}));
    EXPECT_EQ(listener->types, (std::vector<VARTYPE>{VT_BOOL}));

    ASSERT_EQ(listener->sink.Unadvise(source.Get()), S_OK);
    EXPECT_EQ(listener->sink.Cookie(), kNotAdvisedCookie);
    // The first Unadvise reset the stored cookie to kNotAdvisedCookie, a value the point does not
    // find among its connections.
    EXPECT_EQ(listener->sink.Unadvise(source.Get()), CONNECT_E_NOCONNECTION);
    EXPECT_GT(ModuleLockCount(), base.locks) << "live objects hold the module";
    // The source gave up its reference in Unadvise, so this is the last one and the Listener is
    // destroyed here.
    listener->Release();
    source = nullptr, second = nullptr;
    EXPECT_EQ(ModuleLockCount(), base.locks) << "a registered factory alone does not";
    EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
    // A cookie is good for one revoke.
    EXPECT_EQ(CoRevokeClassObject(cookie), CO_E_OBJNOTREG);
    ComPtr<ISource> gone;
    EXPECT_EQ(CoCreateInstance(kClsidSource, nullptr, CLSCTX_ALL, ISource::kIid, gone.VoidRef()), REGDB_E_CLASSNOTREG);
  }
  // TearDown checks that the lock count and the live objects are back.
}

TEST_F(ComTest, AtlAdviseFindsThePointOfTheSource) {
  Source* source = nullptr;
  ASSERT_EQ(CreateComObject(&source), S_OK);
  Listener* listener = nullptr;
  ASSERT_EQ(CreateComObject(&listener), S_OK);
  DWORD cookie = 0;
  // The point asks the sink for kIidEvents. Listener itself exposes just ISupportErrorInfo; its
  // sink member is a separate COM identity that shares the reference count.
  EXPECT_EQ(AtlAdvise(static_cast<ISource*>(source), static_cast<ISupportErrorInfo*>(listener), kIidEvents, &cookie),
            CONNECT_E_CANNOTCONNECT)
      << "the sink does not answer the outgoing interface";
  // The lookup in the source fails first, so the sink is not asked for anything.
  EXPECT_EQ(AtlAdvise(static_cast<ISource*>(source), &listener->sink, kIidSource, &cookie), CONNECT_E_NOCONNECTION)
      << "no point for that interface";
  ASSERT_EQ(AtlAdvise(static_cast<ISource*>(source), &listener->sink, kIidEvents, &cookie), S_OK);
  EXPECT_EQ(source->m_point.Count(), 1u);
  // With one slot in use the cookie is 1, and 2 lies past the end of the list. The existing
  // connection must survive the failed call.
  EXPECT_EQ(AtlUnadvise(static_cast<ISource*>(source), kIidEvents, cookie + 1), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(AtlUnadvise(static_cast<ISource*>(source), kIidEvents, cookie), S_OK);
  // The emptied slot stays in the list, but Count skips it.
  EXPECT_EQ(source->m_point.Count(), 0u);
  listener->Release();
  source->Release();
}

TEST_F(ComTest, DispatchSinkChecksArguments) {
  Listener* listener = nullptr;
  ASSERT_EQ(CreateComObject(&listener), S_OK);
  // Calls Invoke directly, because FireDispatch drops the result and passes no argErr.
  IDispatch* disp = &listener->sink;
  struct Row {
    const char* name;
    std::vector<Variant> rgvarg;  // last argument first
    HRESULT expected;
    uint32_t argErr;
  };
  std::vector<Row> rows;
  // Here 99 means that argErr is not checked: a wrong count is reported without naming an
  // argument.
  rows.push_back({"no arguments", {}, DISP_E_BADPARAMCOUNT, 99});
  // Index 1 holds the first argument, an interface pointer where VT_BSTR is declared. Invoke
  // checks arguments in declared order, so it stops there and reports 1, the index in rgvarg.
  rows.push_back({"interface where text is declared",
                  {Variant(int32_t{1}), Variant(static_cast<IUnknown*>(nullptr))},
                  DISP_E_TYPEMISMATCH,
                  1});
  {
    // The text a at index 1 fits the first parameter. The text x at index 0 is the second
    // argument, cannot become a VT_I4, and is reported as index 0.
    Row r{"text not a number", {}, DISP_E_TYPEMISMATCH, 0};
    r.rgvarg.emplace_back(std::u16string_view(u"x"));
    r.rgvarg.emplace_back(std::u16string_view(u"a"));
    rows.push_back(std::move(r));
  }
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    DISPPARAMS params{row.rgvarg.empty() ? nullptr : row.rgvarg.data(), nullptr,
                      static_cast<uint32_t>(row.rgvarg.size()), 0};
    uint32_t argErr = 99;
    EXPECT_EQ(disp->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, &argErr), row.expected);
    if (row.argErr != 99) {
      EXPECT_EQ(argErr, row.argErr);
    }
  }
  // All arguments are checked before the handler is called, so no row left a partial record.
  EXPECT_TRUE(listener->texts.empty());
  // A by-reference variant is read through.
  Variant inner(std::u16string_view(u"ref"));
  VARIANT byref;
  VariantInit(&byref);
  byref.vt = VT_BYREF | VT_VARIANT;
  // Borrows the address of inner, which keeps ownership of the string and must outlive the call.
  byref.pvarVal = &inner;
  Variant number(int32_t{5});
  // Plain VARIANT copies, last argument first. They share their contents with number and byref and
  // must not be cleared, or the owner would free the same data again.
  VARIANT args[] = {number, byref};
  DISPPARAMS params{args, nullptr, 2, 0};
  Variant result;
  EXPECT_EQ(disp->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr), S_OK);
  EXPECT_EQ(result.vt, VT_I4);
  EXPECT_EQ(listener->texts, std::vector<std::u16string>{u"ref"});
  listener->Release();
}

TEST_F(ComTest, SingletonFactoryRefusesAggregationAndSharesOneObject) {
  ComPtr<IClassFactory> factory;
  ASSERT_EQ(CreateComInstance<SingletonClassFactory<Single>>(nullptr, IID_IClassFactory, factory.VoidRef()), S_OK);
  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(kClsidSingle, factory.Get(), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie),
            S_OK);
  ComPtr<ISupportErrorInfo> a, b;
  ASSERT_EQ(CoCreateInstance(kClsidSingle, nullptr, CLSCTX_ALL, ISupportErrorInfo::kIid, a.VoidRef()), S_OK);
  ASSERT_EQ(CoCreateInstance(kClsidSingle, nullptr, CLSCTX_ALL, ISupportErrorInfo::kIid, b.VoidRef()), S_OK);
  // Unlike ClassFactory, this factory answers every request with the object it keeps.
  EXPECT_EQ(a.Get(), b.Get());

  ComPtr<IUnknown> outer;
  // Any live object will do as the outer one, since the request is to be refused.
  ASSERT_EQ(a.As(outer), S_OK);
  ComPtr<IUnknown> refused;
  EXPECT_EQ(factory->CreateInstance(outer.Get(), IID_IUnknown, refused.VoidRef()), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, nullptr), E_POINTER);
  ComPtr<IDispatch> none;
  // The kept object exists but does not expose IDispatch, so the failure comes from the query and
  // not from creation.
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, none.VoidRef()), E_NOINTERFACE);

  // References to the shared object count as locks as well, so LockServer is measured against the
  // current value.
  const long before = ModuleLockCount();
  EXPECT_EQ(factory->LockServer(TRUE), S_OK);
  EXPECT_EQ(ModuleLockCount(), before + 1);
  EXPECT_EQ(factory->LockServer(FALSE), S_OK);
  a = nullptr, b = nullptr, outer = nullptr;
  EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
  factory = nullptr;  // the kept object goes with the factory
}

TEST_F(ComTest, SingletonHoldsTheModuleOnlyWhileReferencedFromOutside) {
  const long locks = ModuleLockCount();
  const long live = LiveComObjectCount();
  ComPtr<IClassFactory> factory;
  ASSERT_EQ(CreateComInstance<SingletonClassFactory<Single>>(nullptr, IID_IClassFactory, factory.VoidRef()), S_OK);
  EXPECT_EQ(ModuleLockCount(), locks);  // a class object holds nothing
  ComPtr<ISupportErrorInfo> a, b;
  ASSERT_EQ(factory->CreateInstance(nullptr, ISupportErrorInfo::kIid, a.VoidRef()), S_OK);
  EXPECT_EQ(ModuleLockCount(), locks + 1);
  ASSERT_EQ(factory->CreateInstance(nullptr, ISupportErrorInfo::kIid, b.VoidRef()), S_OK);
  ComPtr<IUnknown> asUnknown;
  ASSERT_EQ(a.As(asUnknown), S_OK);
  EXPECT_EQ(ModuleLockCount(), locks + 3);  // every reference handed out
  a = nullptr, b = nullptr, asUnknown = nullptr;
  // Kept by the factory alone: alive, and the module may unload.
  EXPECT_EQ(ModuleLockCount(), locks);
  // The two extra objects are the factory and the Single it keeps; neither holds a module lock at
  // this point.
  EXPECT_EQ(LiveComObjectCount(), live + 2);
  ASSERT_EQ(factory->CreateInstance(nullptr, ISupportErrorInfo::kIid, a.VoidRef()), S_OK);
  EXPECT_EQ(ModuleLockCount(), locks + 1);  // held again
  a = nullptr;
  // Dropping the factory also destroys the kept object, which brings the live count back to its
  // start.
  factory = nullptr;
  EXPECT_EQ(ModuleLockCount(), locks);
  EXPECT_EQ(LiveComObjectCount(), live);
}

TEST_F(ComTest, SingletonFactoryRetriesAFailedCreation) {
  ComPtr<IClassFactory> factory;
  ASSERT_EQ(CreateComInstance<SingletonClassFactory<Flaky>>(nullptr, IID_IClassFactory, factory.VoidRef()), S_OK);
  // Two creations throw and count this down from 2 to 0; the third one finds 0 and succeeds.
  Flaky::failures = 2;
  ComPtr<ISupportErrorInfo> a, b;
  EXPECT_EQ(factory->CreateInstance(nullptr, ISupportErrorInfo::kIid, a.VoidRef()), E_OUTOFMEMORY);
  EXPECT_EQ(a.Get(), nullptr);
  EXPECT_EQ(factory->CreateInstance(nullptr, ISupportErrorInfo::kIid, a.VoidRef()), E_OUTOFMEMORY);
  // The failures were not kept: the third request creates the one object.
  ASSERT_EQ(factory->CreateInstance(nullptr, ISupportErrorInfo::kIid, a.VoidRef()), S_OK);
  ASSERT_EQ(factory->CreateInstance(nullptr, ISupportErrorInfo::kIid, b.VoidRef()), S_OK);
  // The fourth request is served with the object made by the third.
  EXPECT_EQ(a.Get(), b.Get());
  EXPECT_EQ(Flaky::failures, 0);
}

TEST_F(ComTest, StandardFactoryAggregatesUnderAnOuterObject) {
  Single* outerObject = nullptr;
  ASSERT_EQ(CreateComObject(&outerObject), S_OK);
  // The identity check below compares raw pointers, so this must be the same pointer the outer
  // object returns for IID_IUnknown.
  IUnknown* outer = static_cast<ISupportErrorInfo*>(outerObject);
  ComPtr<IClassFactory> factory;
  ASSERT_EQ(CreateComInstance<ClassFactory<Listener>>(nullptr, IID_IClassFactory, factory.VoidRef()), S_OK);
  ComPtr<ISupportErrorInfo> wrongIid;
  // With an outer object, the first interface requested has to be IUnknown: the outer needs the
  // inner's own unknown to control its lifetime.
  EXPECT_EQ(factory->CreateInstance(outer, ISupportErrorInfo::kIid, wrongIid.VoidRef()), CLASS_E_NOAGGREGATION);

  ComPtr<IUnknown> inner;
  // This is the inner object's own unknown, which does not forward to the outer one; queries
  // through it reach the Listener's interfaces.
  ASSERT_EQ(factory->CreateInstance(outer, IID_IUnknown, inner.VoidRef()), S_OK);
  ComPtr<ISupportErrorInfo> part;
  ASSERT_EQ(inner->QueryInterface(ISupportErrorInfo::kIid, part.VoidRef()), S_OK);
  // The inner part's identity is the outer object.
  ComPtr<IUnknown> identity;
  ASSERT_EQ(part->QueryInterface(IID_IUnknown, identity.VoidRef()), S_OK);
  EXPECT_EQ(identity.Get(), outer);
  // S_FALSE is the Listener's answer, so the call reached the inner object although the identity
  // is the outer one.
  EXPECT_EQ(part->InterfaceSupportsErrorInfo(IID_NULL), S_FALSE);
  // Gives up everything that leads to the inner object while the outer one still exists, since
  // calls on part are forwarded to the outer.
  identity = nullptr, part = nullptr, inner = nullptr;
  outerObject->Release();
}

TEST_F(ComTest, ErrorInfoIsPerThread) {
  ComPtr<ICreateErrorInfo> create;
  ASSERT_EQ(CreateErrorInfo(create.Ref()), S_OK);
  ASSERT_EQ(create->SetDescription(u"store is offline"), S_OK);
  ASSERT_EQ(create->SetSource(u"MAPI"), S_OK);
  ComPtr<IErrorInfo> info;
  ASSERT_EQ(create.As(info), S_OK);
  ASSERT_EQ(SetErrorInfo(0, info.Get()), S_OK);
  // The first parameter is reserved and must be zero. The refused call leaves the stored object in
  // place, as the read below shows.
  EXPECT_EQ(SetErrorInfo(1, info.Get()), E_INVALIDARG);

  std::thread([] {
    // Starts from a non-null value to prove that GetErrorInfo writes null when the thread has no
    // error info. The pointer is not dereferenced.
    IErrorInfo* other = reinterpret_cast<IErrorInfo*>(1);
    EXPECT_EQ(GetErrorInfo(0, &other), S_FALSE);
    EXPECT_EQ(other, nullptr);
  }).join();

  ComPtr<IErrorInfo> got;
  ASSERT_EQ(GetErrorInfo(0, got.Ref()), S_OK);
  EXPECT_EQ(got.Get(), info.Get());
  BSTR text = nullptr;
  ASSERT_EQ(got->GetDescription(&text), S_OK);
  EXPECT_EQ(std::u16string(text), u"store is offline");
  // GetDescription returns a string the caller owns; without this the BSTR count in TearDown would
  // be off.
  SysFreeString(text);
  ComPtr<IErrorInfo> again;
  EXPECT_EQ(GetErrorInfo(0, again.Ref()), S_FALSE) << "GetErrorInfo hands the object over once";
}

TEST(AtlException, IsNoStandardException) {
  static_assert(!std::is_base_of_v<std::exception, AtlException>);
  bool caughtAsStd = false;
  HRESULT caught = 0;
  try {
    try {
      // The inner handler must be passed over and the outer one reached. Code that has to stop
      // both kinds of exception needs a separate clause or a catch-all, as DispEventSink::Invoke
      // has.
      AtlThrow(E_FAIL);
    } catch (const std::exception&) {
      caughtAsStd = true;
    }
  } catch (const AtlException& e) {
    caught = e.hr;
  }
  EXPECT_FALSE(caughtAsStd);
  EXPECT_EQ(caught, E_FAIL);
}

}  // namespace
