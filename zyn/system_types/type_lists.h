// zyn/system_types/type_lists.h
//
// The three registration lists of the framework's system types, each an
// array of {serialization id, record}: `zyn::SystemTypeList` (26 entries:
// the network address types, the MAC addresses, the schedules, the
// scheduler, thread and cache settings), `zyn::ScheduleTypeList` (14: the
// schedules, the scheduler settings and the disk and drive records) and
// `zyn::ThreadSettingsTypeList` (3). A module that offers these types to a
// meta-information registry hands out the entries of a list.
//
//   for (const zyn::MetaInfoModuleEntry& e : zyn::SystemTypeList) provider.Add(e.serid, e.info);
//
// Constant data, ready before any code runs; readable from any thread.
#pragma once

#include "zyn/meta/meta_info.h"

namespace zyn {

extern const MetaInfoModuleEntry SystemTypeList[26];
extern const MetaInfoModuleEntry ScheduleTypeList[14];
extern const MetaInfoModuleEntry ThreadSettingsTypeList[3];

}  // namespace zyn
