// zyn/threads/settings.h
//
// The described records that configure the thread services:
// `zyn::ThreadManagerSettings` (given to IThreadManagerConstruct::Construct),
// `zyn::ThreadPoolSettings` (given to CreateThreadPool and
// IThreadPoolSettings) and `zyn::ThreadPoolParams`, each with its
// meta-information record so that any serializer can write and read it.
//
//   zyn::ThreadPoolSettings settings{0, 10, 0xFFFFFFFF, 0, true};
//   const zyn::MetaInfo& info = zyn::meta::Described<zyn::ThreadPoolSettings>::info;
#pragma once

#include <cstdint>

#include "zyn/meta/record.h"

namespace zyn {

// zyn::ThreadManagerSettings
//
// The thread manager's limits: at most `maximumThreads` threads (at most
// 0x1000000), and an idle thread ends after `idleTimeout` milliseconds
// without work (0: at once; 0xFFFFFFFF: never).
// Every member starts zeroed, so a record that a tolerant restore fills only
// in part never holds uninitialised values.
struct ThreadManagerSettings {
  uint32_t maximumThreads{};
  uint32_t idleTimeout{};  // milliseconds
};

// zyn::ThreadPoolSettings
//
// A pool's limits. `minimumThreads` workers start with the pool and stay
// without idle time-out; at most `maximumThreads` (1 to 0x1000000) exist;
// `taskQueueMaxLength` tasks may wait beyond the running ones (0xFFFFFFFF:
// 0x1000000); a worker above the minimum ends after `idleTimeout`
// milliseconds without work; with `asyncReservation` creation does not wait
// for the minimum workers to start.
struct ThreadPoolSettings {
  uint32_t minimumThreads{};
  uint32_t maximumThreads{};
  uint32_t taskQueueMaxLength{};
  uint32_t idleTimeout{};  // milliseconds
  bool asyncReservation{};
};

// zyn::ThreadPoolParams
//
// The parameter record of the older thread pool interface. Described so
// that serializers know it; no code of this system reads it.
struct ThreadPoolParams {
  uint32_t MinimumThreads{};
  uint32_t MaximumThreads{};
  uint32_t DefaultThreadPriority{};
  bool AllowTerminating{};
  uint32_t TerminateTimeout{};
  uint32_t YieldTimeout{};
  uint32_t TasksQueueMaxLen{};
  uint32_t MaxIdleTimeout{};
};

}  // namespace zyn

ZYN_DECLARE_RECORD(zyn::ThreadManagerSettings, 0xB169848Cu);
ZYN_DECLARE_RECORD(zyn::ThreadPoolSettings, 0x8447E76Fu);
ZYN_DECLARE_RECORD(zyn::ThreadPoolParams, 0x31752E60u);
