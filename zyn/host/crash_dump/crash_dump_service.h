// zyn/host/crash_dump/crash_dump_service.h
//
// The crash dump service: `zyn::host::CrashDumpService` (ICrashDumpService
// and its configuration interface), the agent client it owns
// (`zyn::host::CrashDumpAgentClient`), the template builder and the module's
// class entry (class 0x8F37172D). The host creates the service through the
// entry and configures it once from the dump configuration.
//
//   objptr_t<IObjectFactory> factory;
//   GetObjectFactory_CrashDump(locator, kCrashDumpServiceClassId, factory.Ref());
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "zyn/base/itracer.h"
#include "zyn/base/object.h"
#include "zyn/base/string.h"
#include "zyn/host/crash_dump/agent_launch.h"
#include "zyn/host/crash_dump/interfaces.h"

namespace zyn::host {

// zyn::host::BuildAgentTemplate()
//
// The agent's command-line template for `config` (whose folder has already
// lost its trailing separator):
//   "<agentPath>" "<folder>" "<fileNamePattern>" "" %ph% %ci% 7 <encrypt> <agentValue1> <agentValue2>
// with every number in decimal. Throws std::bad_alloc.
wstring_t BuildAgentTemplate(const zyn::host::DumpConfig& config);

// zyn::host::CrashDumpAgentClient
//
// Holds the agent's template and the command-line buffer reserved for it;
// WriteDump (slot 3, the same slot as ICrashDumpService's) launches the agent
// under the call lock. From the process heap, count 1, counted as a live
// object. Its last release traces "Shutting down dump writer agent..." at
// level 100.
class CrashDumpAgentClient : public ObjectImpl<ICrashDumpService> {
 public:
  // Reserves the buffer for `template_text`; `Ready()` tells whether it could.
  CrashDumpAgentClient(ITracer* tracer, wstring_t template_text) noexcept;

  // Reserves the command-line buffer; eOutOfMemory when it cannot.
  result_t InitializeObject() noexcept;

  // Takes the call lock (recording its owner); a fault on the thread that
  // already holds it fails at once with eLocked. The tracer is not used for
  // a stack overflow or heap corruption. Null pointers count as code 0.
  result_t WriteDump(uint32_t kind, win::EXCEPTION_POINTERS* pointers) noexcept override;

  std::u16string_view Template() const noexcept { return m_template.view(); }

 protected:
  ~CrashDumpAgentClient() override;

 private:
  // Constant after construction.
  objptr_t<ITracer> m_tracer;
  const wstring_t m_template;

  std::mutex m_callLock;
  std::atomic<uint32_t> m_callOwner{0};
  // Guarded by m_callLock.
  uint32_t m_requestCount = 0;
  AgentCommandLine m_commandLine;
};

// zyn::host::CrashDumpService
//
// From the process heap, count 1, counted as a live object. Holds the tracer
// from the locator and, once configured, the agent client (which shares the
// tracer). WriteDump forwards to the current client.
class CrashDumpService : public ObjectImpl<ICrashDumpService, ICrashDumpServiceConfig> {
 public:
  explicit CrashDumpService(ITracer* tracer) noexcept;

  result_t WriteDump(uint32_t kind, win::EXCEPTION_POINTERS* pointers) noexcept override;
  // A second Configure gives the new client the same tracer reference.
  result_t Configure(const zyn::host::DumpConfig& config) noexcept override;

 protected:
  ~CrashDumpService() override = default;

 private:
  // Constant after construction.
  objptr_t<ITracer> m_tracer;
  // Guarded by m_clientLock; copied out under it for each call, so a
  // Configure never frees a client that a dump is using.
  std::mutex m_clientLock;
  objptr_t<ICrashDumpService> m_client;
};

// zyn::host::GetObjectFactory_CrashDump()
//
// The module's class entry: class 0x8F37172D gives the service's factory
// (answering 0 and IObjectFactory); any other id eNotImplemented with null.
// The factory's CreateInstance takes the tracer from the locator, makes the
// service and answers `iid` from it; an exception becomes a result through
// zyn::ManageException with the prefix "Object2Factory".
[[nodiscard]] result_t GetObjectFactory_CrashDump(IServiceLocator* locator, clsid_t clsid,
                                                  IObjectFactory** out) noexcept;

}  // namespace zyn::host
