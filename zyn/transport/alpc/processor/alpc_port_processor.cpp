/*
 * Runs a small pool of workers over one I/O completion port and turns wake-ups into received ALPC
 * messages. A port is associated under its slot index as the completion key; a woken worker looks
 * that index up again, receives from the port and passes the message to the processor registered
 * with it. Two counts steer the pool: m_waiting limits how many workers block on the completion
 * port, and m_running lets the destructor wait until no worker can touch the object. The last
 * Release starts that shutdown, and on a worker it would wait for itself.
 */
#include "zyn/transport/alpc/processor/alpc_port_processor.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/win/alpc/alpc.h"
#include "zyn/base/trace.h"
#include "zyn/remoting/core/interfaces.h"
#include "zyn/transport/alpc/api/alpc_api.h"
#include "zyn/transport/alpc/message/alpc_message.h"
#include "zyn/transport/alpc/ports/alpc_ports.h"

namespace zyn::transport::alpc {

namespace {

std::mutex g_processorLock;  // the references and the singleton pointer
AlpcPortProcessor* g_processor = nullptr;

// Receive failures that mean the connection is gone: the port's processor
// hears of them as a port-closed message.
bool IsLostConnection(NTSTATUS status) noexcept {
  switch (static_cast<uint32_t>(status)) {
    case 0xC000020Cu:
    case 0xC0000236u:
    case 0xC0000237u:
    case 0xC000023Au:
    case 0xC0000241u:
    case 0xC0000246u:
    case 0x80000025u:
    case 0xC0000041u:
    case 0xC00000D0u:
    case 0xC0000259u:
      return true;
    default:
      return false;
  }
}

}  // namespace

class AlpcPortProcessor::Worker final : public ObjectImpl<IRunnable> {
 public:
  explicit Worker(AlpcPortProcessor& parent) noexcept : ObjectImpl<IRunnable>(1), m_parent(parent) {}
  result_t Run(uint64_t) noexcept override {
    const result_t r = m_parent.WorkerLoop(m_message, m_attributes);
    // Must be the last use of m_parent: once the count reaches zero the destructor may finish,
    // which is why the loop's result is kept in a local.
    m_parent.WorkerLeft();
    return r;
  }

 private:
  AlpcPortProcessor& m_parent;
  alignas(16) uint8_t m_message[kAlpcMessageBufferSize];
  alignas(16) uint8_t m_attributes[256];
};

AlpcPortProcessor::AlpcPortProcessor(ITracer* tracer, IThreadProvider* threads) noexcept
    : m_tracer(tracer), m_threadProvider(threads) {}

AlpcPortProcessor* AlpcPortProcessor::Get(ITracer* tracer, IThreadProvider* threads) noexcept {
  std::lock_guard<std::mutex> lock(g_processorLock);
  // The lock is held through Init, so two first callers cannot build two processors. Once one
  // exists, later calls ignore both arguments, and a null thread provider is accepted.
  if (g_processor == nullptr) {
    if (threads == nullptr) return nullptr;
    auto* p = new (std::nothrow) AlpcPortProcessor(tracer, threads);
    if (p == nullptr) return nullptr;
    if (ZYN_FAILED(p->Init())) {
      delete p;
      return nullptr;
    }
    g_processor = p;
  }
  ++g_processor->m_references;
  return g_processor;
}

void AlpcPortProcessor::AddRef() noexcept {
  std::lock_guard<std::mutex> lock(g_processorLock);
  ++m_references;
}

void AlpcPortProcessor::Release() noexcept {
  {
    std::lock_guard<std::mutex> lock(g_processorLock);
    if (--m_references != 0) return;
    // Cleared under the same lock as the count, so Get cannot hand out a processor that is about
    // to be deleted.
    if (g_processor == this) g_processor = nullptr;
  }
  // Deleted outside the lock because the destructor blocks until the workers have left, and a
  // handler still running on one of them may need g_processorLock.
  delete this;
}

result_t AlpcPortProcessor::Init() noexcept {
  if (result_t r = EnsureAlpcApi(m_tracer.get()); ZYN_FAILED(r)) return r;
  m_completionPort = win::CreateIoCompletionPort(win::INVALID_HANDLE_VALUE, nullptr, 0, 0xFFFFFFFF);
  if (m_completionPort == nullptr) {
    ZYN_TRACE(m_tracer.get(), ITracer::tlERR)
        << "rmt\tFailed (m_completionPort = CreateIoCompletionPort(((HANDLE)(LONG_PTR)-1), nullptr, 0, 0xFFFFFFFF)) "
           "!= nullptr";
    return Win32ErrorToResult(win::GetLastError());
  }
  return StartWorker();
}

AlpcPortProcessor::~AlpcPortProcessor() {
  // Set before the wake-ups are posted; otherwise a woken worker could find the flag clear and go
  // back to waiting.
  m_stopping.store(true);
  if (m_completionPort != nullptr) {
    bool posted = true;
    // At most two workers block on the port at once, so three packets are enough to wake them.
    for (int i = 0; i < 3 && posted; ++i) posted = win::PostQueuedCompletionStatus(m_completionPort, 0, 0, nullptr);
    std::unique_lock<std::mutex> lock(m_runMutex);
    if (!posted) {
      ZYN_TRACE(m_tracer.get(), ITracer::tlWRN) << "rmt\nCannot post wakeup message: " << win::GetLastError();
    } else {
      m_shutdownWait.wait(lock, [this] { return m_running == 0; });
    }
    lock.unlock();
    // Workers still waiting fail their wait and leave.
    win::CloseHandle(std::exchange(m_completionPort, nullptr));
    lock.lock();
    m_shutdownWait.wait(lock, [this] { return m_running == 0; });
  }
}

void AlpcPortProcessor::WorkerLeft() noexcept {
  std::lock_guard<std::mutex> lock(m_runMutex);
  // Notified with the lock held, so the destructor cannot get past its wait and destroy the
  // condition variable first.
  if (--m_running == 0) m_shutdownWait.notify_all();
}

uint32_t AlpcPortProcessor::RunningWorkers() const noexcept {
  std::lock_guard<std::mutex> lock(m_runMutex);
  return m_running;
}

result_t AlpcPortProcessor::StartWorker(uint32_t target) noexcept {
  if (m_stopping.load()) return 0;
  const uint32_t waiting = m_waiting.load();
  // Only workers already waiting are counted: with one waiting and target 2 one is started, with
  // two none. A worker started but not yet waiting is missed, so overlapping calls may start too
  // many; the surplus leaves at the top of WorkerLoop.
  for (uint32_t i = waiting; i < std::min<uint32_t>(target, 2); ++i) {
    {
      std::lock_guard<std::mutex> lock(m_runMutex);
      // Checked again under m_runMutex: either the count is raised before the destructor looks at
      // it, or the flag is seen here and no worker is added.
      if (m_stopping.load()) return 0;
      ++m_running;
    }
    auto* worker = new (std::nothrow) Worker(*this);
    if (worker == nullptr) {
      WorkerLeft();
      ZYN_TRACE(m_tracer.get(), ITracer::tlERR) << "rmt\tFailed !!newThread";
      return eOutOfMemory;
    }
    const result_t r = m_threadProvider->AcquireThread(worker);
    worker->Release();
    if (ZYN_FAILED(r)) {
      WorkerLeft();
      ZYN_TRACE(m_tracer.get(), ITracer::tlERR)
          << "rmt\tError " << ResultCode(r) << " at m_threadProvider->AcquireThread(newThread)";
      return r;
    }
  }
  return 0;
}

result_t AlpcPortProcessor::AddAlpcPort(uint64_t portIndex) noexcept {
  AlpcPortRef port;
  if (ZYN_FAILED(AlpcPorts::GetGlobalAlpcPorts().FindPort(portIndex, port, nullptr))) {
    ZYN_TRACE(m_tracer.get(), ITracer::tlERR)
        << "rmt\tError " << ResultCode(eNotFound)
        << " at AlpcPorts::GetGlobalAlpcPorts().FindPort(portIndex, port, nullptr)";
    return eNotFound;
  }
  if (!port.IsLive()) {
    ZYN_TRACE(m_tracer.get(), ITracer::tlWRN)
        << "rmt\tUnable to add port to the competion port because port is already closed";
    return remoting::eDisconnected;
  }
  // The key is the index rather than a pointer, so a packet that arrives after the port was
  // removed ends in a failed lookup or a port that is not live, not in a stale pointer.
  win::ALPC_PORT_ASSOCIATE_COMPLETION_PORT info{reinterpret_cast<void*>(static_cast<uintptr_t>(portIndex)),
                                                m_completionPort};
  const NTSTATUS s = alpcApi.NtAlpcSetInformation(port.handle, PortInformationClass::AssociateCompletionPortInformation,
                                                  &info, sizeof info);
  if (s != 0) {
    ZYN_TRACE(m_tracer.get(), ITracer::tlERR)
        << "rmt\tNT error 0x" << fmt::hex << static_cast<uint32_t>(s) << fmt::dec
        << " at alpcApi.NtAlpcSetInformation(port, alpc::PortInformationClass::AssociateCompletionPortInformation, "
           "&completionPortInfo, sizeof(completionPortInfo))";
    return NtStatusToResult(s);
  }
  return 0;
}

result_t AlpcPortProcessor::WorkerLoop(void* messageFallback, void* attributesFallback) noexcept {
  while (true) {
    // Takes the place first and gives it back if that was one too many: with two waiting, a third
    // worker gets 3, undoes it and ends.
    if (m_waiting.fetch_add(1) + 1 > 2) {
      m_waiting.fetch_sub(1);
      return 0;  // two others wait already
    }
    uint32_t bytes = 0;
    uintptr_t key = 0;
    win::OVERLAPPED* overlapped = nullptr;
    bool ok = false;
    if (!m_stopping.load()) {
      ok = win::GetQueuedCompletionStatus(m_completionPort, &bytes, &key, &overlapped, win::INFINITE_WAIT);
    }
    const uint32_t error = ok ? 0 : win::GetLastError();
    m_waiting.fetch_sub(1);
    // Tested before ok, since the destructor's wake-up packets are successful waits whose key 0
    // must not be looked up as a port.
    if (m_stopping.load()) return 0;
    if (!ok) {
      ZYN_TRACE(m_tracer.get(), ITracer::tlERR) << "rmt\tFailed res";
      const result_t r = Win32ErrorToResult(error);
      if (ZYN_FAILED(r)) {
        ZYN_TRACE(m_tracer.get(), ITracer::tlERR)
            << "rmt\tError " << ResultCode(r) << " at res = m_parent.WaitForEvents(portIndex)";
        return r;
      }
      continue;
    }
    const uint64_t portIndex = key;
    AlpcMessage message(m_tracer.get());
    AlpcPortRef port;
    IAlpcMessageProcessor* found = nullptr;
    if (ZYN_FAILED(AlpcPorts::GetGlobalAlpcPorts().FindPort(portIndex, port, &found))) continue;
    objptr_t<IAlpcMessageProcessor> owner;
    owner.attach(found);
    if (!port.IsLive()) continue;
    if (result_t r = message.AllocateIncoming(messageFallback, attributesFallback, false); ZYN_FAILED(r)) return r;
    win::ALPC_MESSAGE_ATTRIBUTES* attributes = message.GetAttributes();
    // Reset for each receive: the allocated mask tells the kernel which attributes the buffer has
    // room for, and nothing left in the header may look valid.
    std::memset(attributes, 0, win::AlpcGetHeaderSize(MessageAttributes::Allocated));
    attributes->AllocatedAttributes = MessageAttributes::Allocated;
    size_t length = kAlpcMessageBufferSize;
    const NTSTATUS s = alpcApi.NtAlpcSendWaitReceivePort(port.handle, kWorkerReceiveFlags, nullptr, nullptr,
                                                         message.GetMessage(), &length, attributes, nullptr);
    if (s == win::STATUS_TIMEOUT) continue;  // the message this wake-up was for is taken already
    if (s == 0) {
      if (message.Classify(port, owner) != 0) continue;  // dropped, or refused: disposed of below
    } else {
      // A failure is passed on only if the port is not a listening one, has a processor and the
      // status means a lost connection; the message is then made up here instead of received.
      if (port.type == static_cast<uint32_t>(AlpcPorts::Type::Listen) || !owner || !IsLostConnection(s)) continue;
      message.MarkPortClosed(portIndex);
    }
    port.Release();
    if (owner) {
      // When this was the last waiting worker, one more waits however long
      // this takes (and this one waits again when it is done); while another
      // still waits, none is handed a thread for every message.
      if (m_waiting.load() == 0) (void)StartWorker(1);
      (void)owner->ProcessMessage(message);
    } else {
      ZYN_TRACE(m_tracer.get(), ITracer::tlDBG) << "rmt\tReceived message has no processor";
    }
    // The message is disposed of here: what it still owes is settled.
  }
}

}  // namespace zyn::transport::alpc
