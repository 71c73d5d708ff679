// zyn/host/crash_dump/agent_launch.h
//
// Starting the dump writer agent: the crash-information block
// (`zyn::host::CrashInfoBlock`, 40 bytes), the expansion of the agent's
// command-line template (`ExpandAgentCommandLine`), a command-line buffer
// reserved ahead of any crash (`AgentCommandLine`) and `CallAgent`, the
// launching steps shared by the crash dump service, the crash handler and the
// error-reporting callback. Launching allocates nothing and uses only
// async-signal-safe calls, so it may run inside a fault handler.
//
//   zyn::host::AgentCommandLine line;
//   ZYN_CHECK_RESULT(line.Reserve(template_text));          // normal context
//   result_t r = zyn::host::CallAgent(tracer, template_text, pointers, 0, line);  // at the fault
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win/seh/seh.h"
#include "zyn/base/itracer.h"
#include "zyn/base/result.h"

namespace zyn::host {

// Exception codes for which the tracer is not used: the tracer itself may be
// what broke (no stack left, a corrupt heap).
inline constexpr uint32_t kStackOverflowCode = 0xC00000FD;
inline constexpr uint32_t kHeapCorruptionCode = 0xC0000374;
inline bool MayTraceFor(uint32_t code) noexcept { return code != kStackOverflowCode && code != kHeapCorruptionCode; }

// zyn::host::CrashInfoBlock
//
// The 40 bytes the agent reads out of the crashed process (little-endian,
// zero-filled): process id (0), thread id (4), the inheritable handle of the
// calling thread (8, 8 bytes), the request number (16), 0 (20), the address
// of the EXCEPTION_POINTERS record in this process (24, 8 bytes, 0 when
// none), the exception code (32, 0 when none), 0 (36).
struct CrashInfoBlock {
  static constexpr size_t kSize = 40;
  alignas(8) uint8_t bytes[kSize] = {};

  void Fill(uint32_t process_id, uint32_t thread_id, uint64_t thread_handle, uint32_t request,
            const win::EXCEPTION_POINTERS* pointers) noexcept;
};

// The values that replace the template's placeholders.
struct AgentValues {
  uint64_t process_handle;  // "%ph%": "0x" and lower-case hexadecimal
  uint32_t process_id;      // "%pid%": decimal
  uint64_t block_address;   // "%ci%": "0x" and lower-case hexadecimal
  bool keep_block = false;  // leave "%ci%" as it is (there is no block)
};

// zyn::host::ExpandedCapacity()
//
// The UTF-16 units (terminating NUL included) that expanding `template_text`
// can take at most: every placeholder counted at its longest value.
size_t ExpandedCapacity(std::u16string_view template_text) noexcept;

// zyn::host::ExpandAgentCommandLine()
//
// Copies `template_text` into `out` (room for `capacity` units), replacing
// each "%ph%", "%pid%" and "%ci%" with its value; any other text, other names
// between two "%" and lone "%" included, is copied unchanged. Writes a
// terminating NUL and stores the length (without it) in `*length`. Gives
// eOutOfMemory, writing nothing past `capacity`, when the
// result does not fit. Allocates nothing.
[[nodiscard]] result_t ExpandAgentCommandLine(std::u16string_view template_text, const AgentValues& values,
                                              char16_t* out, size_t capacity, size_t* length) noexcept;

// zyn::host::AgentCommandLine
//
// What an agent launch needs, prepared in normal context for one template
// and reused by every launch: the template split into arguments by the
// platform's command-line rules (win::SplitCommandLine; placeholders expand
// inside their arguments, as no value holds a blank or a quote), and buffers
// for the expanded text, the expanded UTF-8 arguments and their vector. Not
// thread-safe: callers serialise their launches.
class AgentCommandLine {
 public:
  AgentCommandLine() = default;
  AgentCommandLine(const AgentCommandLine&) = delete;
  AgentCommandLine& operator=(const AgentCommandLine&) = delete;

  // AgentCommandLine::Reserve()
  //
  // Splits `template_text`, turns its first argument (the program, a
  // Windows-style path such as "D:\Product\crash_scribe_host.exe") into
  // the native path (win::ToNativePath) and sizes the buffers for it
  // expanded (ExpandedCapacity). eOutOfMemory when memory runs out
  // (everything is then empty).
  [[nodiscard]] result_t Reserve(std::u16string_view template_text) noexcept;

  // The template this line was reserved for.
  std::u16string_view Template() const noexcept { return m_template; }

  // The expanded text of the last launch (empty before the first).
  std::u16string_view Text() const noexcept { return {m_units.get(), m_length}; }

 private:
  friend result_t CallAgent(ITracer*, std::u16string_view, const win::EXCEPTION_POINTERS*, uint32_t,
                            AgentCommandLine&) noexcept;
  friend result_t StartAgentForProcess(std::u16string_view, int, uint32_t, AgentCommandLine&) noexcept;

  // Expands Text() from the template with `values`, then the template's
  // arguments, and starts them with the descriptors of `inherit` left open in
  // the agent; waits for it. Traces through `tracer` when it is not null.
  result_t Start(ITracer* tracer, const AgentValues& values, const int* inherit, size_t inherit_count) noexcept;
  // The template's arguments, expanded, into m_arguments and m_argv.
  bool BuildArguments(const AgentValues& values) noexcept;

  std::u16string m_template;
  std::vector<std::u16string> m_templateArguments;
  // Expansion room for the longest argument.
  std::unique_ptr<char16_t[]> m_scratch;
  size_t m_scratchCapacity = 0;
  // Expanded UTF-16 text.
  std::unique_ptr<char16_t[]> m_units;
  size_t m_capacity = 0;
  size_t m_length = 0;
  // UTF-8 arguments, each NUL-terminated, and the vector naming them.
  std::unique_ptr<char[]> m_arguments;
  size_t m_argumentsCapacity = 0;
  std::unique_ptr<char*[]> m_argv;
  size_t m_argvCapacity = 0;
};

// zyn::host::CallAgent()
//
// The launching steps: inheritable handles of this process and of the
// calling thread (process descriptors), the crash-information block for
// `pointers` (may be null: both exception fields 0) and `request`, the
// template expanded into `line`, then the agent started as an ordinary
// process (traced at level 700 as
//   Going to create dump writer agent, cmd="<command line>"
// when `tracer` is given) with both handles inherited, and waited for
// without a time limit (its exit code is not examined). Results: 0 once the
// agent has exited; the Windows error of a failed handle duplication or
// process creation as a result (a failed creation is traced at level 300 as
// "CreateProcess failed, error " and the result); eOutOfMemory when the
// expansion does not fit `line`. Every handle opened is closed. Allocates
// nothing; async-signal-safe apart from the tracing.
[[nodiscard]] result_t CallAgent(ITracer* tracer, std::u16string_view template_text,
                                 const win::EXCEPTION_POINTERS* pointers, uint32_t request,
                                 AgentCommandLine& line) noexcept;

// zyn::host::StartAgentForProcess()
//
// Starts the agent for another, crashed process: `command_line` with "%ph%"
// replaced by `process_handle` (a process descriptor of that process, made
// inheritable for the agent) and "%pid%" by `process_id`; "%ci%" stays, as
// there is no crash-information block. No tracing. Waits for the agent. 0
// once it exited; eOutOfMemory when `line` (reserved for `command_line`) is
// too small; else the Windows error of the creation as a result.
[[nodiscard]] result_t StartAgentForProcess(std::u16string_view command_line, int process_handle, uint32_t process_id,
                                            AgentCommandLine& line) noexcept;

// zyn::host::ProcessIdOfHandle()
//
// The id of the process that the process descriptor `handle` names; -1 when
// it names none.
int ProcessIdOfHandle(uint64_t handle) noexcept;

}  // namespace zyn::host
