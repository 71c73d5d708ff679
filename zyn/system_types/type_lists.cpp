// zyn/system_types/type_lists.cpp
#include "zyn/system_types/type_lists.h"

#include "zyn/meta/record.h"
#include "zyn/net/ip_address.h"
#include "zyn/system_types/schedules.h"
#include "zyn/system_types/system_records.h"
#include "zyn/threads/settings.h"

namespace zyn {

using meta::ModuleEntry;

// constinit makes the compiler reject an entry that would need code at start-up, so static
// initializers elsewhere can read the list in any order. The bound is repeated in the header and
// must change with the entries: a bound larger than the initializers still compiles and leaves
// empty entries at the end. The MAC value types are not listed; they are reached through the
// nested field of the address types.
constinit const MetaInfoModuleEntry SystemTypeList[26] = {
    ModuleEntry<ipv4_t>(),
    ModuleEntry<ipv6_t>(),
    ModuleEntry<ip_t>(),
    ModuleEntry<ipv4_endpoint_t>(),
    ModuleEntry<ipv6_endpoint_t>(),
    ModuleEntry<ip_endpoint_t>(),
    ModuleEntry<ipv4_network_t>(),
    ModuleEntry<ipv6_network_t>(),
    ModuleEntry<ip_network_t>(),
    ModuleEntry<mac48_address_t>(),
    ModuleEntry<mac64_address_t>(),
    ModuleEntry<ScheduleConditions>(),
    ModuleEntry<ScheduleBase>(),
    ModuleEntry<DailySchedule>(),
    ModuleEntry<ExactTimeSchedule>(),
    ModuleEntry<MonthlySchedule>(),
    ModuleEntry<OnStartSchedule>(),
    ModuleEntry<SecondsSchedule>(),
    ModuleEntry<WeeklySchedule>(),
    ModuleEntry<ScheduleDescriptor>(),
    ModuleEntry<ScheduleEntry>(),
    ModuleEntry<SchedulerSettings>(),
    ModuleEntry<ThreadManagerSettings>(),
    ModuleEntry<ThreadPoolSettings>(),
    ModuleEntry<MemoryCacheSettings2>(),
    ModuleEntry<MemoryCacheSettings3>(),
};

// Types shared with SystemTypeList refer to the same records, so a new schedule type belongs in
// both lists.
constinit const MetaInfoModuleEntry ScheduleTypeList[14] = {
    ModuleEntry<ScheduleConditions>(),    ModuleEntry<ScheduleBase>(),      ModuleEntry<DailySchedule>(),
    ModuleEntry<ExactTimeSchedule>(),     ModuleEntry<MonthlySchedule>(),   ModuleEntry<OnStartSchedule>(),
    ModuleEntry<SecondsSchedule>(),       ModuleEntry<WeeklySchedule>(),    ModuleEntry<ScheduleDescriptor>(),
    ModuleEntry<ScheduleEntry>(),         ModuleEntry<SchedulerSettings>(), ModuleEntry<PhysicalDiskGeometry>(),
    ModuleEntry<DiskPartitionLocation>(), ModuleEntry<LogicalDriveInfo>(),
};

// The tests fix the order of the entries, so append or move them there too.
constinit const MetaInfoModuleEntry ThreadSettingsTypeList[3] = {
    ModuleEntry<ThreadPoolSettings>(),
    ModuleEntry<ThreadManagerSettings>(),
    ModuleEntry<ThreadPoolParams>(),
};

}  // namespace zyn
