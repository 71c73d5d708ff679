// zyn/host/tracing/legacy_bridge.h
//
// The bridge between the older framework's tracing and the tracer: the level
// maps both ways (`zyn::host::DravelToZynTraceLevel`, `zyn::host::ZynToDravelTraceLevel`),
// the result maps between the two frameworks (`zyn::host::MapDravelResultToZyn`,
// `zyn::host::MapZynResultToDravel`), the older framework's
// global root object as far as tracing uses it (`zyn::host::LegacyRoot`, set by the
// older framework's start with `zyn::host::SetLegacyRoot`), and
// `zyn::host::LegacyTraceBridge`, the process-wide holder of the tracer that
// receives the older framework's trace output.
//
//   zyn::host::SetLegacyRoot(root);                      // the older framework is up
//   r = connection->ConnectLegacyTracing();        // its trace output now reaches the tracer
#pragma once

#include <cstddef>
#include <cstdint>

#include "zyn/base/itracer.h"
#include "zyn/base/object.h"
#include "zyn/base/result.h"
#include "zyn/base/sync.h"

namespace zyn::host {

// A result of the older framework (its own numbering).
using legacy_result_t = uint32_t;

// The legacy codes that the result map names.
inline constexpr legacy_result_t kLegacyInvalidArgument = 0x80000046u;
inline constexpr legacy_result_t kLegacyNotInitialized = 0x800000C2u;
inline constexpr legacy_result_t kLegacyNotFound = 0x800000C5u;
inline constexpr legacy_result_t kLegacyAlreadyExists = 0x800000D1u;
inline constexpr legacy_result_t kLegacyObjectNotFound = 0x8000D002u;

// zyn::host::MapDravelResultToZyn()
//
// 0x80000046 -> eInvalidArgument; 0x800000C2 -> eNotInitialized;
// 0x800000C5 and 0x8000D002 -> eNotFound; 0x800000D1 -> eAlreadyExists;
// 1 and 2 -> 0; 3 -> 1; anything else unchanged.
[[nodiscard]] result_t MapDravelResultToZyn(legacy_result_t code) noexcept;

// zyn::host::MapZynResultToDravel()
//
// The reverse road, for results the legacy layer hands to legacy callers:
// eNotFound, eFileNotFound and ePathNotFound -> 0x800000C5; eAlreadyExists
// -> 0x800000D1; eNotInitialized -> 0x800000C2; 1 -> 3; anything else
// (eInvalidArgument too) unchanged.
[[nodiscard]] legacy_result_t MapZynResultToDravel(result_t code) noexcept;

// zyn::host::DravelToZynTraceLevel()
//
// legacy 0 100 200 300 350 400 500 600 700 750 800 900, other
//     -> 100 200 300 300 500 600 700 800 800 800 900 1000, 0.
uint32_t DravelToZynTraceLevel(uint32_t level) noexcept;

// zyn::host::ZynToDravelTraceLevel()
//
// framework 0 100 200 300 400 500 600 700 800 900 1000, other
//        -> 0 0 100 300 300 350 400 500 700 800 900, 0x7FFFFFFF.
uint32_t ZynToDravelTraceLevel(uint32_t level) noexcept;

// The routine the older framework calls with each trace text (zero-terminated)
// and its legacy level.
using LegacyTraceRoutine = void (*)(const char* text, uint32_t level);

// zyn::host::LegacyRoot
//
// The older framework's global root object as every object of it begins: its
// own method table, then the core's system table (`entries`), each called by
// entry number with the object first. The trace bridge uses two system-table
// entries.
struct LegacyRoot {
  using Entry = void (*)();
  const Entry* methods;
  const Entry* entries;
};
// Entry 64: registers `routine` (null: removes the one registered) as the
// handler of message class `messageClass`.
inline constexpr size_t kLegacyRegisterHandlerEntry = 64;
using LegacyRegisterHandlerFn = legacy_result_t (*)(LegacyRoot* root, uint32_t messageClass,
                                                    LegacyTraceRoutine routine);
// Entry 32: sets property `property` to (`value`, `extra`).
inline constexpr size_t kLegacySetPropertyEntry = 32;
using LegacySetPropertyFn = legacy_result_t (*)(LegacyRoot* root, uint32_t property, uint32_t value, uint32_t extra);
// The table holds at least this many entries.
inline constexpr size_t kLegacyRootEntries = 65;
// The message class of trace output and the property of the trace level.
inline constexpr uint32_t kLegacyTraceMessageClass = 0x21F01000u;
inline constexpr uint32_t kLegacyTraceLevelProperty = 16384;

// zyn::host::SetLegacyRoot() / zyn::host::GetLegacyRoot()
//
// The older framework's global root (null while it is not running); set by
// its start and cleared by its stop. Thread-safe.
void SetLegacyRoot(LegacyRoot* root) noexcept;
LegacyRoot* GetLegacyRoot() noexcept;

// zyn::host::LegacyTraceBridge
//
// One process-wide object, made on first use (thread-safe) and destroyed at
// process exit (releasing a tracer left in it). Its spin lock is held only to
// copy or swap the tracer pointer.
class LegacyTraceBridge {
 public:
  static LegacyTraceBridge& Instance() noexcept;

  // zyn::host::LegacyTraceBridge::Connect()
  //
  // Registers Output with `root` for the trace message class, sets the older
  // framework's level to ZynToDravelTraceLevel(`level`) and keeps `tracer`
  // (replacing an earlier one). Failures through the legacy result map;
  // nothing is kept then.
  [[nodiscard]] result_t Connect(LegacyRoot* root, ITracer* tracer, uint32_t level) noexcept;

  // zyn::host::LegacyTraceBridge::Disconnect()
  //
  // Removes the routine from `root` (when there is one) and releases the
  // kept tracer.
  void Disconnect(LegacyRoot* root) noexcept;

  // Whether a tracer is kept (the older framework's tracing is connected).
  bool IsConnected() noexcept;

  // zyn::host::LegacyTraceBridge::SetLegacyLevel()
  //
  // While connected: sets the older framework's level to
  // ZynToDravelTraceLevel(`level`) through `root`; the mapped result.
  // Otherwise 0.
  [[nodiscard]] result_t SetLegacyLevel(LegacyRoot* root, uint32_t level) noexcept;

  // zyn::host::LegacyTraceBridge::Output()
  //
  // The routine handed to the older framework: with a kept tracer, traces
  // `text` at DravelToZynTraceLevel(`level`); otherwise nothing.
  static void Output(const char* text, uint32_t level);

  ~LegacyTraceBridge();
  LegacyTraceBridge(const LegacyTraceBridge&) = delete;
  LegacyTraceBridge& operator=(const LegacyTraceBridge&) = delete;

 private:
  LegacyTraceBridge() noexcept = default;

  // A reference to the kept tracer, taken under the spin lock.
  objptr_t<ITracer> TakeTracer() noexcept;

  SpinLock m_lock;
  // Guarded by m_lock; one reference.
  ITracer* m_tracer = nullptr;
};

}  // namespace zyn::host
