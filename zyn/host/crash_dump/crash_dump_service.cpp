// zyn/host/crash_dump/crash_dump_service.cpp
#include "zyn/host/crash_dump/crash_dump_service.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include "zyn/base/exception.h"
#include "zyn/base/trace.h"

namespace zyn::host {
namespace {

// Builds the crash dump service, from the class entry through the factory to the service and the
// agent client behind it. Configure turns a configuration into a command-line template, makes a
// fresh client for it and swaps that in; WriteDump takes its own reference to the current client
// and calls it without holding the service's lock. The client runs the agent for one caller at a
// time. Configure has to come first, as WriteDump has no client before it.
void AppendText(wstring_t& out, std::u16string_view text) { out.append(text.data(), text.size()); }

void AppendQuoted(wstring_t& out, std::u16string_view text) {
  out.push_back(u'"');
  AppendText(out, text);
  out.push_back(u'"');
}

void AppendNumber(wstring_t& out, uint64_t value) {
  const std::string digits = std::to_string(value);
  out.push_back(u' ');
  for (char c : digits) out.push_back(static_cast<char16_t>(c));
}

uint32_t CurrentThreadId() noexcept { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

// The factory of the module's class entry.
class CrashDumpServiceFactory : public ObjectImpl<IObjectFactory> {
 public:
  // The tracer is looked up here, for each creation, so the factory itself can be had from a
  // locator without a tracer.
  result_t CreateInstance(IServiceLocator* locator, iid_t iid, void** out) noexcept override {
    if (out == nullptr) return eInvalidArgument;
    *out = nullptr;
    try {
      objptr_t<ITracer> tracer;
      ZYN_CHECK_RESULT(GetInterface(locator, tracer));
      return CreateInstanceWithAllocator<CrashDumpService>(locator, nullptr, iid, out, tracer.get());
    } catch (...) {
      return ManageException(locator, "Object2Factory");
    }
  }
};

}  // namespace

wstring_t BuildAgentTemplate(const zyn::host::DumpConfig& config) {
  wstring_t text;
  AppendQuoted(text, config.agentPath.view());
  text.push_back(u' ');
  AppendQuoted(text, config.folder.view());
  text.push_back(u' ');
  AppendQuoted(text, config.fileNamePattern.view());
  // The placeholders stay in the text because their values are known only when a dump is written.
  // Folder and pattern pass through the same expansion: "%p.OMPL1.%" is no known name and
  // survives, while "%pid%" in a pattern would be replaced.
  AppendText(text, u" \"\" %ph% %ci%");
  AppendNumber(text, 7);
  AppendNumber(text, config.encrypt);
  AppendNumber(text, config.agentValue1);
  AppendNumber(text, config.agentValue2);
  return text;
}

CrashDumpAgentClient::CrashDumpAgentClient(ITracer* tracer, wstring_t template_text) noexcept
    : ObjectImpl(1), m_tracer(tracer), m_template(std::move(template_text)) {}

result_t CrashDumpAgentClient::InitializeObject() noexcept { return m_commandLine.Reserve(m_template.view()); }

CrashDumpAgentClient::~CrashDumpAgentClient() {
  ZYN_TRACE(m_tracer, ITracer::tlALW) << "Shutting down dump writer agent...";
}

result_t CrashDumpAgentClient::WriteDump(uint32_t /*kind*/, win::EXCEPTION_POINTERS* pointers) noexcept {
  const uint32_t self = CurrentThreadId();
  // A fault while this thread writes its own dump would wait for itself.
  if (m_callOwner.load(std::memory_order_acquire) == self) return eLocked;
  // Other threads queue here. The owner test above needs no lock, since a thread finds its own id
  // there only if it stored it itself.
  std::lock_guard lock(m_callLock);
  m_callOwner.store(self, std::memory_order_release);
  const uint32_t code =
      pointers != nullptr && pointers->ExceptionRecord != nullptr ? pointers->ExceptionRecord->ExceptionCode : 0;
  ITracer* tracer = MayTraceFor(code) ? m_tracer.get() : nullptr;
  // The number is used up by untraced and failed launches too: the first call gets 0, the next 1.
  const result_t result = CallAgent(tracer, m_template.view(), pointers, m_requestCount++, m_commandLine);
  // Cleared before the guard unlocks; done later, it could wipe the id of the next owner.
  m_callOwner.store(0, std::memory_order_release);
  return result;
}

CrashDumpService::CrashDumpService(ITracer* tracer) noexcept : ObjectImpl(1), m_tracer(tracer) {}

result_t CrashDumpService::WriteDump(uint32_t kind, win::EXCEPTION_POINTERS* pointers) noexcept {
  objptr_t<ICrashDumpService> client;
  {
    // Held just for the copy. If it were held during the dump, a nested fault on this thread would
    // block on this mutex before reaching the client's eLocked test.
    std::lock_guard lock(m_clientLock);
    client = m_client;
  }
  if (!client) return eNotInitialized;
  return client->WriteDump(kind, pointers);
}

result_t CrashDumpService::Configure(const zyn::host::DumpConfig& config) noexcept {
  try {
    zyn::host::DumpConfig copy = config;
    if (!copy.folder.empty() && (copy.folder.view().back() == u'\\' || copy.folder.view().back() == u'/')) {
      copy.folder.resize(copy.folder.size() - 1);
    }
    // Everything that can fail happens before the swap, so a failure leaves the previous client in
    // use.
    wstring_t template_text = BuildAgentTemplate(copy);
    objptr_t<ICrashDumpService> client;
    const result_t r = CreateInstanceWithAllocator<CrashDumpAgentClient>(
        nullptr, nullptr, ICrashDumpService::uuid, client.VoidRef(), m_tracer.get(), std::move(template_text));
    if (ZYN_FAILED(r)) return r;
    {
      std::lock_guard lock(m_clientLock);
      m_client.swap(client);
    }
    return sOk;  // the previous client is released here, outside the lock
  } catch (...) {
    return ManageException(m_tracer.get());
  }
}

result_t GetObjectFactory_CrashDump(IServiceLocator* locator, clsid_t clsid, IObjectFactory** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  *out = nullptr;
  if (clsid != kCrashDumpServiceClassId) return eNotImplemented;
  return CreateInstanceWithAllocator<CrashDumpServiceFactory>(locator, nullptr, IObjectFactory::uuid,
                                                              reinterpret_cast<void**>(out));
}

}  // namespace zyn::host
