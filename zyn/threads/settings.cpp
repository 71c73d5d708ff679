// zyn/threads/settings.cpp
//
// The field tables and records of the thread settings types.
#include "zyn/threads/settings.h"

namespace {

using zyn::MetaInfoField;
namespace tc = zyn::type_code;

// One row per member, in the order the struct declares them, closed by ZYN_META_END. The rows are
// written by hand, so a member added to the struct gets no row until one is put in here.
constexpr MetaInfoField kThreadManagerSettingsFields[] = {
    ZYN_META_FIELD(zyn::ThreadManagerSettings, maximumThreads, tc::kUInt32, 0),
    ZYN_META_FIELD(zyn::ThreadManagerSettings, idleTimeout, tc::kUInt32, 0),
    ZYN_META_END,
};

// The type code in a row has to agree with the member's declared type: the four uint32_t limits
// use kUInt32, and asyncReservation, a bool, uses kBool.
constexpr MetaInfoField kThreadPoolSettingsFields[] = {
    ZYN_META_FIELD(zyn::ThreadPoolSettings, minimumThreads, tc::kUInt32, 0),
    ZYN_META_FIELD(zyn::ThreadPoolSettings, maximumThreads, tc::kUInt32, 0),
    ZYN_META_FIELD(zyn::ThreadPoolSettings, taskQueueMaxLength, tc::kUInt32, 0),
    ZYN_META_FIELD(zyn::ThreadPoolSettings, idleTimeout, tc::kUInt32, 0),
    ZYN_META_FIELD(zyn::ThreadPoolSettings, asyncReservation, tc::kBool, 0),
    ZYN_META_END,
};

// AllowTerminating is a one-byte bool between uint32_t members: it sits at offset 12 and
// TerminateTimeout at 16, not 13, so adding up field sizes does not give the positions.
constexpr MetaInfoField kThreadPoolParamsFields[] = {
    ZYN_META_FIELD(zyn::ThreadPoolParams, MinimumThreads, tc::kUInt32, 0),
    ZYN_META_FIELD(zyn::ThreadPoolParams, MaximumThreads, tc::kUInt32, 0),
    ZYN_META_FIELD(zyn::ThreadPoolParams, DefaultThreadPriority, tc::kUInt32, 0),
    ZYN_META_FIELD(zyn::ThreadPoolParams, AllowTerminating, tc::kBool, 0),
    ZYN_META_FIELD(zyn::ThreadPoolParams, TerminateTimeout, tc::kUInt32, 0),
    ZYN_META_FIELD(zyn::ThreadPoolParams, YieldTimeout, tc::kUInt32, 0),
    ZYN_META_FIELD(zyn::ThreadPoolParams, TasksQueueMaxLen, tc::kUInt32, 0),
    ZYN_META_FIELD(zyn::ThreadPoolParams, MaxIdleTimeout, tc::kUInt32, 0),
    ZYN_META_END,
};

}  // namespace

// These definitions stand at global scope, like their ZYN_DECLARE_RECORD counterparts in the
// header, and after the tables they name.
ZYN_DEFINE_RECORD(zyn::ThreadManagerSettings, "ThreadManagerSettings", kThreadManagerSettingsFields);
ZYN_DEFINE_RECORD(zyn::ThreadPoolSettings, "ThreadPoolSettings", kThreadPoolSettingsFields);
ZYN_DEFINE_RECORD(zyn::ThreadPoolParams, "ThreadPoolParams", kThreadPoolParamsFields);
