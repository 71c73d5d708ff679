// zyn/transport/name_service/common_data.cpp
#include "zyn/transport/name_service/common_data.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/win/core/error.h"
#include "platform/win/module/module.h"
#include "platform/win/sync/event.h"
#include "platform/win/sync/thread.h"
#include "platform/win/sync/wait.h"
#include "zyn/base/trace.h"

namespace zyn::name_service {
namespace {

// Finds out which process owns a local RPC endpoint by making it call back. VerifyOwner enters a
// request under a drawn key and calls procedure 0 of the endpoint; the process there calls
// procedure 1 on the caller's universal endpoint, and ServePidFill stores the pid the RPC runtime
// reports for that call. VerifyOwner then takes the pid out and compares it with the claim, while
// a cancel thread breaks off calls that wait too long. The requests live in a CommonData shared
// per scheme, which Acquire must have created first; the scheme's state lock guards it, its table
// and the universal value.
constexpr uint32_t kThreadAccess = 0x120058u;  // what RpcCancelThread needs of the waiting thread
// Endpoint names one Init may try: the first drawn value and up to ten redraws. A value taken over
// from the state gets a single try.
constexpr uint32_t kUniversalAttempts = 11;
// Every round without a match sleeps, the last one too, so one endpoint can take 10 * 200 ms = 2
// s, and eleven universal names about 22 s.
constexpr uint32_t kBindingRounds = 10;
constexpr uint32_t kBindingRetryMs = 200;

// Taken from the steady clock, so a change of the system time neither shortens nor stretches a
// request's deadline.
int64_t NowNs() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

uint32_t OwnPid() noexcept { return static_cast<uint32_t>(::getpid()); }

// Little-endian at any alignment: 01 02 03 04 gives 0x04030201. Each byte is widened to uint32_t
// before the shift, since a top byte of 0x80 or more shifted by 24 would not fit a signed int.
uint32_t ReadU32(const uint8_t* p) noexcept {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
uint64_t ReadU64(const uint8_t* p) noexcept { return ReadU32(p) | static_cast<uint64_t>(ReadU32(p + 4)) << 32; }
void WriteU32(uint8_t* p, uint32_t v) noexcept {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void WriteU64(uint8_t* p, uint64_t v) noexcept {
  WriteU32(p, static_cast<uint32_t>(v));
  WriteU32(p + 4, static_cast<uint32_t>(v >> 32));
}

// One endpoint of this process and a copy of its binding: the endpoint is
// opened (1740, already open, counts as done), then the process's bindings
// are searched for `match`; up to ten rounds 200 ms apart while the runtime
// has no (matching) binding yet.
win::RPC_STATUS RegisterEndpoint(ITracer* tracer, const std::string& name, const std::string& match,
                                 win::RPC_BINDING_HANDLE* out) {
  // Running out of rounds returns RPC_S_NO_BINDINGS; a failure to open the endpoint or to list the
  // bindings returns at once with its own status.
  win::RPC_STATUS last = win::RPC_S_NO_BINDINGS;
  for (uint32_t round = 0; round < kBindingRounds; ++round) {
    win::RPC_STATUS s = win::RpcServerUseProtseqEpA("ncalrpc", kRecordMaxCalls, name.c_str(), nullptr);
    // From the second round on the endpoint is already open from the first, so the retry works
    // only if a duplicate is accepted.
    if (s != win::RPC_S_OK && s != win::RPC_S_DUPLICATE_ENDPOINT) {
      TraceNameError(tracer, "cannot register endpoint", s);
      return s;
    }
    win::RPC_BINDING_VECTOR* bindings = nullptr;
    s = win::RpcServerInqBindings(&bindings);
    if (s == win::RPC_S_NO_BINDINGS) {
      TraceNameError(tracer, "there are no bindings, wait and try again", s);
      last = s;
      win::Sleep(kBindingRetryMs);
      continue;
    }
    if (s != win::RPC_S_OK) {
      TraceNameError(tracer, "cannot get endpoint list", s);
      return s;
    }
    bool copied = false;
    for (uint32_t i = 0; i < bindings->Count && !copied; ++i) {
      const std::string text = BindingText(bindings->BindingH[i]);
      if (text.empty()) {
        TraceNameError(tracer, "cannot convert binding to string - skip", win::RPC_S_INVALID_BINDING);
        continue;
      }
      TraceName(tracer, ITracer::tlIMP, "binding " + text);
      // The vector lists the bindings of all endpoints of the process, including those opened by
      // other code, hence the search for the text.
      if (text.find(match) == std::string::npos) continue;
      // RpcBindingVectorFree below also frees the handles in the vector, so the caller needs a
      // copy of its own.
      const win::RPC_STATUS c = win::RpcBindingCopy(bindings->BindingH[i], out);
      if (c != win::RPC_S_OK) {
        TraceNameError(tracer, "cannot copy binding", c);
        // Leaves only the inner loop: the vector is still freed, and the round counts as one
        // without a match and is repeated.
        break;
      }
      copied = true;
    }
    win::RpcBindingVectorFree(&bindings);
    if (copied) return win::RPC_S_OK;
    last = win::RPC_S_NO_BINDINGS;
    TraceNameError(tracer, "there are no matching bindings, wait and try again", last);
    win::Sleep(kBindingRetryMs);
  }
  return last;
}

// The text a binding of the endpoint `name` contains: the endpoint as a
// string binding writes it (backslash before ':' and the like).
std::string EscapedEndpoint(const std::string& name) {
  char* text = nullptr;
  // If the text cannot be composed, the plain name is searched for instead.
  if (win::RpcStringBindingComposeA(nullptr, "ncalrpc", nullptr, name.c_str(), nullptr, &text) != win::RPC_S_OK ||
      text == nullptr) {
    return name;
  }
  std::string s(text);
  win::RpcStringFreeA(&text);
  // The endpoint stands between the first '[' and the last ']': ncalrpc:[ABC] gives ABC. Searching
  // from the end keeps a bracket inside the name from cutting it short.
  const size_t open = s.find('[');
  const size_t close = s.rfind(']');
  return open == std::string::npos || close == std::string::npos ? name : s.substr(open + 1, close - open - 1);
}

uint32_t FrameworkCallerData1(uint32_t messageProduct) noexcept { return messageProduct; }
// The dispatch table passes a procedure nothing but the message, so each scheme needs its own pair
// of functions that name it. Their place in the table is the procedure number: 0 asks for the
// callback, 1 is the callback.
void FrameworkProc0(win::RPC_MESSAGE* m) { ServePidRequest(FrameworkPidScheme(), m); }
void FrameworkProc1(win::RPC_MESSAGE* m) { ServePidFill(FrameworkPidScheme(), m); }

// The tracer of the scheme's common data, if there is one.
objptr_t<ITracer> SchemeTracer(const PidRequestScheme& scheme) {
  // The reference is taken while the lock is held, because the singleton that owns the tracer may
  // be released as soon as the lock is free.
  std::lock_guard<std::mutex> lock(scheme.state->lock);
  return scheme.state->singleton != nullptr ? objptr_t<ITracer>(scheme.state->singleton->tracer())
                                            : objptr_t<ITracer>();
}

// Answers with four zero bytes. I_RpcGetBuffer puts the reply buffer in place of the request's, so
// everything needed from the request must have been read before this call.
void Reply(win::RPC_MESSAGE* message) {
  message->BufferLength = 4;
  const win::RPC_STATUS s = win::I_RpcGetBuffer(message);
  if (s != win::RPC_S_OK) win::RpcRaiseException(s);
  std::memset(message->Buffer, 0, 4);
}

}  // namespace

// The function-local statics are built once, on first use, and live to the end of the program, so
// references to the scheme and its state stay valid. This scheme has no first endpoint and no
// callback for a newly published CommonData.
const PidRequestScheme& FrameworkPidScheme() noexcept {
  static win::RPC_DISPATCH_FUNCTION functions[2] = {&FrameworkProc0, &FrameworkProc1};
  static win::RPC_DISPATCH_TABLE table{2, functions, 0};
  static SchemeState state;
  static const PidRequestScheme scheme{"ZYNRUniversal#",
                                       kProcessIfaceFixedName,
                                       kPidRequestMessageSize,
                                       eAlreadyExists,
                                       "rmt\tName resolution common data is initialized",
                                       {},
                                       {},
                                       &FrameworkCallerData1,
                                       &table,
                                       &state,
                                       nullptr};
  return scheme;
}

// Only the low 32 bits are written: 0x100000005 gives "5". Ten digits at most fit the buffer.
std::string FormatPid(uint64_t pid) {
  char text[16];
  std::snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(static_cast<uint32_t>(pid)));
  return text;
}

// The value is written as sixteen hex digits with leading zeros, then the decimal pid: 0x1A and 77
// give the prefix followed by 000000000000001A:77. The process that registers the endpoint and the
// one that calls back both build the name here, so a change of format must reach both.
std::string UniversalEndpointName(std::string_view prefix, uint64_t universal, uint32_t pid) {
  char tail[48];
  std::snprintf(tail, sizeof tail, "%.016llX:%u", static_cast<unsigned long long>(universal), pid);
  return std::string(prefix) + tail;
}

win::RPC_STATUS ParsePidRequestMessage(const void* bytes, size_t size, uint32_t messageSize,
                                       PidRequestMessage* out) noexcept {
  // A missing message or one without a whole marker is told apart from one with a zero marker or
  // too few bytes. Longer messages are accepted and the surplus is ignored; on failure *out is not
  // touched.
  if (bytes == nullptr || size < 4) return kRaiseNoMessage;
  const auto* p = static_cast<const uint8_t*>(bytes);
  const uint32_t marker = ReadU32(p);
  if (marker == 0 || size < messageSize) return kRaiseBadMessage;
  out->marker = marker;
  out->major = static_cast<uint16_t>(p[4] | p[5] << 8);
  out->minor = static_cast<uint16_t>(p[6] | p[7] << 8);
  out->universal = ReadU64(p + 8);
  out->key = ReadU64(p + 16);
  // A scheme with a shorter message has no product id, which then reads as 0. Its messageSize must
  // still be at least 24, because the key at offset 16 is read without a further check.
  out->productShortId = messageSize >= kPidRequestMessageSize ? ReadU32(p + 24) : 0;
  return win::RPC_S_OK;
}

// The counterpart of ParsePidRequestMessage with the same offsets; `out` must have room for
// messageSize bytes.
void WritePidRequestMessage(const PidRequestMessage& message, uint32_t messageSize, uint8_t* out) noexcept {
  WriteU32(out, message.marker);
  out[4] = static_cast<uint8_t>(message.major);
  out[5] = static_cast<uint8_t>(message.major >> 8);
  out[6] = static_cast<uint8_t>(message.minor);
  out[7] = static_cast<uint8_t>(message.minor >> 8);
  WriteU64(out + 8, message.universal);
  WriteU64(out + 16, message.key);
  if (messageSize >= kPidRequestMessageSize) WriteU32(out + 24, message.productShortId);
}

// ---------------------------------------------------------------------------

CommonData::CommonData(const PidRequestScheme& scheme, ITracer* tracer, uint64_t instanceId) noexcept
    : m_scheme(scheme), m_tracer(tracer), m_instanceId(instanceId) {}

// Returns the scheme's singleton with one reference for the caller, or null on failure. The
// tracer, draw function and instance id count only for the call that creates it; later callers get
// the existing object whatever they pass.
CommonData* CommonData::Acquire(const PidRequestScheme& scheme, ITracer* tracer, DrawFn drawUniversal,
                                uint64_t instanceId) noexcept {
  SchemeState& state = *scheme.state;
  {
    std::lock_guard<std::mutex> lock(state.lock);
    if (state.singleton != nullptr) {
      ++state.singleton->m_refs;
      return state.singleton;
    }
  }
  // Init registers endpoints and starts a thread: it runs without the
  // name-service lock (which the pid-request procedures and the cancel
  // thread take), one at a time, and the result is published after a
  // second look under the lock.
  std::lock_guard<std::mutex> init(state.initLock);
  {
    std::lock_guard<std::mutex> lock(state.lock);
    if (state.singleton != nullptr) {
      ++state.singleton->m_refs;
      return state.singleton;
    }
  }
  CommonData* data = new (std::nothrow) CommonData(scheme, tracer, instanceId);
  if (data == nullptr) return nullptr;
  if (!data->Init(drawUniversal)) {
    // The destructor copes with an object whose Init stopped half way, and also ends a cancel
    // thread that was already started.
    delete data;
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(state.lock);
    // The count is set before the pointer can be seen by others, so an Acquire that finds the
    // singleton adds to a count of at least 1.
    data->m_refs = 1;
    state.singleton = data;
  }
  // Called without the state lock, so the callback may use functions that take it; initLock is
  // still held.
  if (scheme.published != nullptr) scheme.published(*data);
  return data;
}

void CommonData::AddRef() noexcept {
  std::lock_guard<std::mutex> lock(m_scheme.state->lock);
  ++m_refs;
}

// The count reaches 0 and the singleton is withdrawn under one hold of the lock, so no Acquire can
// pick up an object about to be deleted.
void CommonData::Release() noexcept {
  {
    std::lock_guard<std::mutex> lock(m_scheme.state->lock);
    if (--m_refs != 0) return;
    if (m_scheme.state->singleton == this) m_scheme.state->singleton = nullptr;
  }
  // Must stay outside the lock: the destructor waits for the cancel thread, which takes the same
  // lock in its scan.
  delete this;
}

// Creates the event before the thread that waits on it, then the endpoints. On failure nothing is
// undone here, as the destructor releases whatever was made; exceptions from strings and traces
// turn into false.
bool CommonData::Init(DrawFn drawUniversal) noexcept {
  try {
    ITracer* tracer = m_tracer.get();
    // The address of a function in this module identifies it. The reference count is left
    // unchanged, so the handle needs no release.
    win::HMODULE module = nullptr;
    if (!win::GetModuleHandleExW(
            win::GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | win::GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<const void*>(&FormatPid), &module)) {
      TraceNameError(tracer, "cannot get handle of this module", win::GetLastError());
      return false;
    }
    m_module = reinterpret_cast<uint64_t>(module);
    // Auto-reset and initially unset: a signal given while the thread is busy stays until its next
    // wait and is then used up.
    m_event = win::CreateEventW(nullptr, false, false, nullptr);
    if (m_event == nullptr) {
      TraceNameError(tracer, "cannot create cancel thread event", win::GetLastError());
      return false;
    }
    uint32_t tid = 0;
    m_thread = win::CreateThread(nullptr, 0, &CommonData::CancelThreadMain, this, 0, &tid);
    if (m_thread == nullptr) {
      TraceNameError(tracer, "cannot create cancel thread", win::GetLastError());
      return false;
    }
    ZYN_TRACE(tracer, ITracer::tlIMP) << "rmt\tName resolution: cancel thread started, tid " << tid;
    // No security descriptor can be prepared for the endpoints on this
    // platform: they are registered without one (access to a local endpoint
    // is its folder's).
    ZYN_TRACE(tracer, ITracer::tlWRN)
        << "rmt\tName resolution: no security descriptor for the endpoint, registering it without one";

    const uint32_t pid = OwnPid();
    if (!m_scheme.firstEndpointPrefix.empty()) {
      const std::string name = std::string(m_scheme.firstEndpointPrefix) + std::to_string(pid);
      TraceName(tracer, ITracer::tlIMP, "registering endpoint " + name);
      win::RPC_BINDING_HANDLE binding = nullptr;
      const win::RPC_STATUS s =
          RegisterEndpoint(tracer, name, std::string(m_scheme.firstEndpointMatch) + std::to_string(pid), &binding);
      // A scheme that has a first endpoint cannot do without it: Init fails here and tries no
      // other name.
      if (s != win::RPC_S_OK) {
        TraceNameError(tracer, "simultaneous endpoint registration timeout exhausted", s);
        return false;
      }
      m_all.handles[m_all.count++] = binding;
    }

    SchemeState& state = *m_scheme.state;
    uint64_t universal = 0;
    bool fresh = false;
    {
      std::lock_guard<std::mutex> lock(state.lock);
      // The value outlives any one CommonData, so a later one in this process registers the same
      // name again; if that endpoint is still open, RegisterEndpoint counts it as done.
      universal = state.universal;
    }
    // `fresh` marks a value drawn in this call. Only such a value may be exchanged for another
    // after a failed registration.
    auto draw = [&]() -> bool {
      uint64_t v = 0;
      if (drawUniversal == nullptr || ZYN_FAILED(drawUniversal(&v))) return false;
      universal = v;
      fresh = true;
      return true;
    };
    if (universal == 0 && !draw()) {
      TraceNameError(tracer, "cannot draw universal value", eUnexpected);
      return Initialized();
    }
    const std::string_view failure = m_scheme.firstEndpointPrefix.empty()
                                         ? "simultaneous RPC endpoint registration timeout exhausted"
                                         : "simultaneous endpoint registration timeout exhausted";
    for (uint32_t attempt = 1;; ++attempt) {
      const std::string name = UniversalEndpointName(m_scheme.universalPrefix, universal, pid);
      TraceName(tracer, ITracer::tlIMP,
                (m_scheme.firstEndpointPrefix.empty() ? "registering RPC endpoint " : "registering endpoint ") + name);
      win::RPC_BINDING_HANDLE binding = nullptr;
      char hex[20];
      // The search text is the prefix and the sixteen digits without ":pid", so the escaped colon
      // plays no part in the match.
      std::snprintf(hex, sizeof hex, "%.016llX", static_cast<unsigned long long>(universal));
      const win::RPC_STATUS s =
          RegisterEndpoint(tracer, name, EscapedEndpoint(std::string(m_scheme.universalPrefix) + hex), &binding);
      if (s == win::RPC_S_OK) {
        {
          std::lock_guard<std::mutex> lock(state.lock);
          // Stored only after the endpoint is registered, so that the value RequestRemotePid sends
          // names an endpoint that can be called back.
          state.universal = universal;
        }
        m_universalName = name;
        m_universal.handles[0] = binding;
        m_universal.count = 1;
        win::RPC_BINDING_HANDLE second = nullptr;
        // The destructor frees the handles of both lists, so m_all needs a copy; sharing the
        // handle would free it twice. If the copy fails, only m_all goes without it.
        if (win::RpcBindingCopy(binding, &second) == win::RPC_S_OK) m_all.handles[m_all.count++] = second;
        break;
      }
      if (!fresh || attempt >= kUniversalAttempts) {
        TraceNameError(tracer, failure, s);
        break;
      }
      if (!draw()) break;
    }
    if (Initialized()) ZYN_TRACE(tracer, ITracer::tlIMP) << m_scheme.initializedText;
    return Initialized();
  } catch (...) {
    return false;
  }
}

CommonData::~CommonData() {
  if (m_thread != nullptr) {
    // The flag is set before the event, because the thread reads it as soon as it wakes. Once the
    // thread has ended, the event and the requests can be released without the lock.
    m_stop.store(true);
    win::SetEvent(m_event);
    win::WaitForSingleObject(m_thread, win::INFINITE);
    win::CloseHandle(m_thread);
  }
  if (m_event != nullptr) win::CloseHandle(m_event);
  for (PidRequest& r : m_requests) {
    // Requests still open have threads waiting in their calls, which are cancelled here. A null
    // handle means the cancel thread has already dealt with that one.
    if (r.thread != nullptr) {
      win::RpcCancelThread(r.thread);
      win::CloseHandle(r.thread);
    }
  }
  for (uint32_t i = 0; i < m_all.count; ++i) win::RpcBindingFree(&m_all.handles[i]);
  for (uint32_t i = 0; i < m_universal.count; ++i) win::RpcBindingFree(&m_universal.handles[i]);
}

uint64_t CommonData::ModuleValue() noexcept {
  if (!Initialized()) {
    TraceNameError(m_tracer.get(), "trying to use uninitialized common data", eUnexpected);
    return 0;
  }
  return m_module;
}

const win::RPC_BINDING_VECTOR* CommonData::UniversalBindings() noexcept {
  if (m_universal.count == 0) {
    TraceNameError(m_tracer.get(), "trying to use uninitialized common data", eUnexpected);
    return nullptr;
  }
  // The own struct is handed out as an RPC_BINDING_VECTOR, which works only while the handles
  // start at the same offset. The pointer leads into this object: a caller must hold a reference
  // while using it and must not free it.
  static_assert(offsetof(Vector, handles) == offsetof(win::RPC_BINDING_VECTOR, BindingH));
  return reinterpret_cast<const win::RPC_BINDING_VECTOR*>(&m_universal);
}

// Holds the first endpoint's binding, where the scheme has one, followed by the copy of the
// universal binding.
const win::RPC_BINDING_VECTOR* CommonData::AllBindings() noexcept {
  if (m_all.count == 0) {
    TraceNameError(m_tracer.get(), "trying to use uninitialized common data", eUnexpected);
    return nullptr;
  }
  return reinterpret_cast<const win::RPC_BINDING_VECTOR*>(&m_all);
}

std::string CommonData::UniversalName() const { return m_universalName; }

uint32_t CommonData::CancelThreadMain(void* self) noexcept { return static_cast<CommonData*>(self)->CancelThread(); }

uint32_t CommonData::CancelThread() noexcept {
  ITracer* tracer = m_tracer.get();  // lives as long as this object, which outlives the thread
  std::mutex& lock = m_scheme.state->lock;
  while (true) {
    // Without requests the thread sleeps until signalled; otherwise it looks at least once a
    // second. A request registered at 0 ms is not yet due at the look it causes and is cancelled
    // at the first look after 1000 ms, so by about 2 s. A change of m_pending just after this read
    // is not missed, since each change is followed by SetEvent.
    const uint32_t waited =
        win::WaitForSingleObject(m_event, m_pending.load(std::memory_order_acquire) == 0 ? win::INFINITE : 1000);
    if (waited != win::WAIT_OBJECT_0 && waited != win::WAIT_TIMEOUT) {
      ZYN_TRACE(tracer, ITracer::tlERR) << "rmt\tName resolution: cancel thread cannot wait, " << waited << "("
                                        << win::GetLastError() << ")";
      return 1;
    }
    if (m_stop.load()) return 0;
    std::unique_lock<std::mutex> held(lock);
    // Goes by index because the table may change while the lock is released below. If an erased
    // entry shifts the others and one is passed over, the signal sent by the erasing call brings
    // another scan.
    for (size_t i = 0; i < m_requests.size(); ++i) {
      if (m_stop.load()) break;
      PidRequest& r = m_requests[i];
      if (r.thread == nullptr || r.deadline > NowNs()) continue;
      win::HANDLE thread = r.thread;
      // Taking the handle out under the lock makes this thread its owner: GetPidRequest then finds
      // null and closes nothing, and no later scan cancels the request again. The key and thread
      // id are copied because `r` may dangle once the lock is released.
      r.thread = nullptr;
      const uint64_t key = r.key;
      const uint32_t tid = r.threadId;
      held.unlock();
      const win::RPC_STATUS s = win::RpcCancelThread(thread);
      ZYN_TRACE(tracer, ITracer::tlIMP) << "rmt\tName resolution: cancel pid request " << key << " in thread " << tid
                                        << ", " << s;
      held.lock();
      win::CloseHandle(thread);
    }
    held.unlock();
    if (m_stop.load()) return 0;
  }
}

// Must run on the thread that makes the remote call afterwards, since it is the current thread
// that the cancel thread will interrupt.
result_t CommonData::RegisterPidRequest(const PidRequestScheme& scheme, uint64_t key) noexcept {
  objptr_t<ITracer> tracer = SchemeTracer(scheme);
  ZYN_TRACE(tracer, ITracer::tlIMP) << "rmt\tName resolution: register pid request " << key;
  win::HANDLE thread = nullptr;
  // GetCurrentThread gives a pseudo handle that means whichever thread uses it, so the cancel
  // thread needs a real one. The table owns it after the insert; each failure before that closes
  // it.
  if (!win::DuplicateHandle(win::GetCurrentProcess(), win::GetCurrentThread(), win::GetCurrentProcess(), &thread,
                            kThreadAccess, false, 0)) {
    TraceNameError(tracer.get(), "cannot duplicate thread handle", win::GetLastError());
    return Win32ErrorToResult(win::GetLastError());
  }
  std::unique_lock<std::mutex> lock(scheme.state->lock);
  CommonData* data = scheme.state->singleton;
  if (data == nullptr) {
    lock.unlock();
    win::CloseHandle(thread);
    return eNotInitialized;
  }
  // The table is sorted by key. Inserting at the lower bound keeps it so, which the searches in
  // FillPidRequest and GetPidRequest depend on.
  auto at = std::lower_bound(data->m_requests.begin(), data->m_requests.end(), key,
                             [](const PidRequest& r, uint64_t k) { return r.key < k; });
  if (at != data->m_requests.end() && at->key == key) {
    lock.unlock();
    win::CloseHandle(thread);
    ZYN_TRACE(tracer, ITracer::tlERR) << "rmt\tName resolution: pid request " << key << " already present";
    return scheme.duplicateKey;
  }
  try {
    if (data->m_requests.size() == data->m_requests.capacity()) {
      // Grows the capacity from 0 to 4, then 8, 16 and so on. This moves the elements and
      // invalidates `at`, so the place is searched again.
      data->m_requests.reserve(std::max<size_t>(2 * data->m_requests.size(), 4));
      at = std::lower_bound(data->m_requests.begin(), data->m_requests.end(), key,
                            [](const PidRequest& r, uint64_t k) { return r.key < k; });
    }
    // Pid 0 means not filled yet; the deadline is one second from now.
    data->m_requests.insert(at, PidRequest{key, 0, win::GetCurrentThreadId(), thread, NowNs() + 1'000'000'000});
  } catch (...) {
    lock.unlock();
    win::CloseHandle(thread);
    return eUnexpected;
  }
  // Stored before the signal, so the woken thread sees that a request is waiting and changes from
  // an endless wait to a timed one.
  data->m_pending.store(data->m_requests.size(), std::memory_order_release);
  win::SetEvent(data->m_event);
  return sOk;
}

// Called on the thread that serves the callback while the requesting thread still waits. It sets
// only the pid; the entry stays until GetPidRequest takes it out.
result_t CommonData::FillPidRequest(const PidRequestScheme& scheme, uint64_t key, uint32_t pid) noexcept {
  objptr_t<ITracer> tracer = SchemeTracer(scheme);
  ZYN_TRACE(tracer, ITracer::tlIMP) << "rmt\tName resolution: fill pid request " << key << " - " << pid;
  std::unique_lock<std::mutex> lock(scheme.state->lock);
  CommonData* data = scheme.state->singleton;
  if (data == nullptr) return eNotInitialized;
  auto at = std::lower_bound(data->m_requests.begin(), data->m_requests.end(), key,
                             [](const PidRequest& r, uint64_t k) { return r.key < k; });
  if (at == data->m_requests.end() || at->key != key) {
    lock.unlock();
    TraceNameError(tracer.get(), "pid request wasn't found on fill", eNotFound);
    return eNotFound;
  }
  at->pid = pid;
  return sOk;
}

// Reads and removes the request in one step, so it must follow every successful
// RegisterPidRequest, even after a failed call; otherwise the entry and its thread handle stay in
// the table. 0 means the request is missing or was never filled.
uint32_t CommonData::GetPidRequest(const PidRequestScheme& scheme, uint64_t key) noexcept {
  objptr_t<ITracer> tracer = SchemeTracer(scheme);
  ZYN_TRACE(tracer, ITracer::tlIMP) << "rmt\tName resolution: get pid request " << key;
  std::unique_lock<std::mutex> lock(scheme.state->lock);
  CommonData* data = scheme.state->singleton;
  if (data == nullptr) return 0;
  auto at = std::lower_bound(data->m_requests.begin(), data->m_requests.end(), key,
                             [](const PidRequest& r, uint64_t k) { return r.key < k; });
  if (at == data->m_requests.end() || at->key != key) {
    lock.unlock();
    TraceNameError(tracer.get(), "pid request wasn't found on get", eNotFound);
    return 0;
  }
  const uint32_t pid = at->pid;
  win::HANDLE thread = at->thread;
  data->m_requests.erase(at);
  data->m_pending.store(data->m_requests.size(), std::memory_order_release);
  win::SetEvent(data->m_event);
  lock.unlock();
  // Null if the cancel thread took the handle, which it then closes itself.
  if (thread != nullptr) win::CloseHandle(thread);
  return pid;
}

// ---------------------------------------------------------------------------

win::RPC_STATUS RequestRemotePid(const PidRequestScheme& scheme, win::RPC_BINDING_HANDLE binding,
                                 const win::RPC_SYNTAX_IDENTIFIER& ifId, uint64_t key, uint32_t productShortId,
                                 uint32_t procedure, ITracer* tracer) noexcept {
  (void)win::RpcMgmtSetCancelTimeout(0);
  // Lets the called process identify the caller but not act in its name. This is set before the
  // first call, when the owner of the endpoint is still unproven.
  const win::RPC_SECURITY_QOS qos{1, 0, win::RPC_C_QOS_IDENTITY_STATIC, win::RPC_C_IMP_LEVEL_IDENTIFY};
  win::RPC_STATUS s = win::RpcBindingSetAuthInfoExW(binding, nullptr, win::RPC_C_AUTHN_LEVEL_NONE,
                                                    win::RPC_C_AUTHN_NONE, nullptr, 0, &qos);
  if (s != win::RPC_S_OK) {
    TraceNameError(tracer, "cannot forbid impersonation", s);
    return s;
  }
  const win::RPC_CLIENT_INTERFACE iface = MakeServerInterface(ifId, nullptr);
  win::RPC_MESSAGE m{};
  m.Handle = binding;
  m.RpcInterfaceInformation = &iface;
  m.ProcNum = procedure;
  // I_RpcGetBuffer allocates this many bytes, so the length must be set before it.
  m.BufferLength = scheme.messageSize;
  m.DataRepresentation = win::NDR_LOCAL_DATA_REPRESENTATION;
  s = win::I_RpcGetBuffer(&m);
  if (s != win::RPC_S_OK) {
    TraceNameError(tracer, "cannot init pid request message", s);
    return s;
  }
  PidRequestMessage message;
  // The high half is the major version and the low half the minor: 0x00020001 gives 2 and 1. The
  // other side puts them into the interface id of its callback, so they must fit the interface
  // served here.
  const uint32_t version = scheme.state->pidVersion.load();
  message.major = static_cast<uint16_t>(version >> 16);
  message.minor = static_cast<uint16_t>(version);
  {
    std::lock_guard<std::mutex> lock(scheme.state->lock);
    message.universal = scheme.state->universal;
  }
  message.key = key;
  message.productShortId = productShortId;
  WritePidRequestMessage(message, scheme.messageSize, static_cast<uint8_t*>(m.Buffer));
  // In the calls VerifyOwner makes, this is where the registered thread waits and where
  // RpcCancelThread interrupts it. The reply carries no pid; that arrives in the table through the
  // callback.
  s = win::I_RpcSendReceive(&m);
  if (s != win::RPC_S_OK) {
    TraceNameError(tracer, "cannot make RPC call", s);
    return s;
  }
  win::I_RpcFreeBuffer(&m);
  return s;
}

void ServePidRequest(const PidRequestScheme& scheme, win::RPC_MESSAGE* message) {
  PidRequestMessage m;
  win::RPC_STATUS s = message == nullptr
                          ? kRaiseNoMessage
                          : ParsePidRequestMessage(message->Buffer, message->BufferLength, scheme.messageSize, &m);
  if (s != win::RPC_S_OK) win::RpcRaiseException(s);
  uint32_t caller = 0;
  // The pid comes from the runtime and not from the message, so the callback goes to an endpoint
  // named after the process that really made this call.
  if (win::I_RpcBindingInqLocalClientPID(message->Handle, &caller) != win::RPC_S_OK) {
    win::RpcRaiseException(kRaiseInternal);
  }
  const objptr_t<ITracer> tracer = SchemeTracer(scheme);
  win::RPC_BINDING_HANDLE binding = nullptr;
  {
    const std::string endpoint = UniversalEndpointName(scheme.universalPrefix, m.universal, caller);
    char* text = nullptr;
    s = win::RpcStringBindingComposeA(nullptr, "ncalrpc", nullptr, endpoint.c_str(), nullptr, &text);
    if (s == win::RPC_S_OK) {
      s = win::RpcBindingFromStringBindingA(text, &binding);
      win::RpcStringFreeA(&text);
    }
    if (s == win::RPC_S_OK) {
      win::RPC_SYNTAX_IDENTIFIER id{};
      // The id must equal the one the calling process serves: fixed name, its pid as text and the
      // number derived from the product id. The version is added from the message afterwards.
      if (ZYN_FAILED(MakeInterfaceId(scheme.processFixedName, FormatPid(caller), scheme.callerData1(m.productShortId),
                                     0, &id, tracer.get()))) {
        s = kRaiseInternal;
      } else {
        id.SyntaxVersion = {m.major, m.minor};
        // Calls back with the same key while the caller is still waiting, so the calling process
        // has to serve this on another thread.
        s = RequestRemotePid(scheme, binding, id, m.key, m.productShortId, 1, tracer.get());
      }
    }
    // Raising an exception does not return here, so the binding and the endpoint string are
    // released before a failure is raised.
    if (binding != nullptr) win::RpcBindingFree(&binding);
  }
  if (s != win::RPC_S_OK) win::RpcRaiseException(s);
  // The reply goes out only after the callback has finished, so the caller finds its request
  // filled when its own call returns.
  Reply(message);
}

void ServePidFill(const PidRequestScheme& scheme, win::RPC_MESSAGE* message) {
  PidRequestMessage m;
  const win::RPC_STATUS s =
      message == nullptr ? kRaiseNoMessage
                         : ParsePidRequestMessage(message->Buffer, message->BufferLength, scheme.messageSize, &m);
  if (s != win::RPC_S_OK) win::RpcRaiseException(s);
  uint32_t caller = 0;
  const win::RPC_STATUS p = win::I_RpcBindingInqLocalClientPID(message->Handle, &caller);
  if (p != win::RPC_S_OK) win::RpcRaiseException(p);
  (void)CommonData::FillPidRequest(scheme, m.key, caller);
  // The result of the fill is not passed on: a key that is no longer in the table, such as one
  // taken out after a cancelled call, gets the same reply.
  Reply(message);
}

result_t VerifyOwner(CommonData& data, win::RPC_BINDING_HANDLE binding, const win::RPC_SYNTAX_IDENTIFIER& ifId,
                     uint64_t claimedPid, DrawFn drawKey, uint32_t productShortId, std::string_view what) noexcept {
  // `data` gives only the scheme and the tracer. The request goes into the table of the scheme's
  // singleton, so `data` should be that object.
  const PidRequestScheme& scheme = data.scheme();
  ITracer* tracer = data.tracer();
  if (drawKey == nullptr) return eInvalidArgument;
  uint64_t key = 0;
  result_t r = sOk;
  // A key already in use leads to a new draw; any other failure, of the draw or of the
  // registration, ends the check.
  do {
    if (const result_t d = drawKey(&key); ZYN_FAILED(d)) return d;
    r = CommonData::RegisterPidRequest(scheme, key);
  } while (r == scheme.duplicateKey);
  if (ZYN_FAILED(r)) {
    ZYN_TRACE(tracer, ITracer::tlERR) << "rmt\tFailed ZYN_SUCCEEDED(RegisterPidRequest(key)), " << CodeText(r)
                                      << ": cannot register pid request";
    return r;
  }
  const win::RPC_STATUS s = RequestRemotePid(scheme, binding, ifId, key, productShortId, 0, tracer);
  // Called even when the remote call failed, because it also removes the request. The pid decides,
  // not the call's status, which is only traced when no pid arrived.
  const uint32_t pid = CommonData::GetPidRequest(scheme, key);
  if (pid == 0) {
    TraceNameError(tracer, "cannot verify endpoint pid", s);
    return eUnexpected;
  }
  // The claim has 64 bits and the pid 32, so the upper half must be 0: a claim of 0x100000005 does
  // not match process 5, although the lower halves agree.
  if (pid != static_cast<uint32_t>(claimedPid) || (claimedPid >> 32) != 0) {
    ZYN_TRACE(tracer, ITracer::tlWRN) << "rmt\t - " << what << " is fake and belongs to process " << pid
                                      << " instead of " << claimedPid;
    return eNotMatched;
  }
  return sOk;
}

}  // namespace zyn::name_service
