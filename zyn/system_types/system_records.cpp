// zyn/system_types/system_records.cpp
//
// Field tables and records of the disk, drive, cache and hardware-address
// types.
#include "zyn/system_types/system_records.h"

#include "zyn/meta/accessors.h"

namespace zyn {

namespace {

namespace tc = type_code;
using field_flags::kFixedArray;

// The accessors hold no per-object state, so one constant per array length serves every record.
// They live at namespace scope because the constant tables below store their addresses. The length
// argument must equal that of the addr member it is used for.
constexpr meta::FixedArrayAccessor<uint8_t, 6> kMac48Accessor{};
constexpr meta::FixedArrayAccessor<uint8_t, 8> kMac64Accessor{};

// Each type code has to agree with the width of its member: kUInt64 for Cylinders, kUInt32 for the
// rest.
constexpr MetaInfoField kPhysicalDiskGeometryFields[] = {
    ZYN_META_FIELD(PhysicalDiskGeometry, Cylinders, tc::kUInt64, 0),
    ZYN_META_FIELD(PhysicalDiskGeometry, TracksPerCylinder, tc::kUInt32, 0),
    ZYN_META_FIELD(PhysicalDiskGeometry, SectorsPerTrack, tc::kUInt32, 0),
    ZYN_META_FIELD(PhysicalDiskGeometry, BytesPerSector, tc::kUInt32, 0),
    ZYN_META_END,
};

constexpr MetaInfoField kDiskPartitionLocationFields[] = {
    ZYN_META_FIELD(DiskPartitionLocation, FirstSector, tc::kUInt64, 0),
    ZYN_META_FIELD(DiskPartitionLocation, LastSector, tc::kUInt64, 0),
    ZYN_META_END,
};

// The two flags are bool members and use kBool, which a storage dump shows as "bool 1", not as a
// byte.
constexpr MetaInfoField kLogicalDriveInfoFields[] = {
    ZYN_META_FIELD(LogicalDriveInfo, DeviceType, tc::kUInt32, 0),
    ZYN_META_FIELD(LogicalDriveInfo, SerialNumber, tc::kUInt32, 0),
    ZYN_META_FIELD(LogicalDriveInfo, FileSystemType, tc::kUInt32, 0),
    ZYN_META_FIELD(LogicalDriveInfo, Clusters, tc::kUInt32, 0),
    ZYN_META_FIELD(LogicalDriveInfo, BytesPerCluster, tc::kUInt32, 0),
    ZYN_META_FIELD(LogicalDriveInfo, Bootable, tc::kBool, 0),
    ZYN_META_FIELD(LogicalDriveInfo, Removable, tc::kBool, 0),
    ZYN_META_END,
};

constexpr MetaInfoField kMemoryCacheSettings2Fields[] = {
    ZYN_META_FIELD(MemoryCacheSettings2, minimumCacheSize, tc::kUInt64, 0),
    ZYN_META_FIELD(MemoryCacheSettings2, maximumCacheSize, tc::kUInt64, 0),
    ZYN_META_FIELD(MemoryCacheSettings2, shrinkAgeLimit, tc::kUInt32, 0),
    ZYN_META_END,
};

// Not an extension of the settings above: maximumCacheSize is gone, and a 32-bit percentage stands
// between two 64-bit members. The two types therefore share neither table nor id, and one cannot
// be read as the other.
constexpr MetaInfoField kMemoryCacheSettings3Fields[] = {
    ZYN_META_FIELD(MemoryCacheSettings3, minimumCacheSize, tc::kUInt64, 0),
    ZYN_META_FIELD(MemoryCacheSettings3, physicalMemoryPercentageLimit, tc::kUInt32, 0),
    ZYN_META_FIELD(MemoryCacheSettings3, absoluteCacheLimit, tc::kUInt64, 0),
    ZYN_META_FIELD(MemoryCacheSettings3, shrinkAgeLimit, tc::kUInt32, 0),
    ZYN_META_END,
};

// A fixed byte array whose extension is its accessor (no extended
// descriptor is in force).
constexpr MetaInfoField kMac48ValueFields[] = {
    ZYN_META_FIELD(mac48_value_type, addr, tc::kByte, kFixedArray, &kMac48Accessor),
    ZYN_META_END,
};
// The same shape with eight bytes; the row must point at the eight-byte accessor, whose count is
// what Resize and GetItem check against.
constexpr MetaInfoField kMac64ValueFields[] = {
    ZYN_META_FIELD(mac64_value_type, addr, tc::kByte, kFixedArray, &kMac64Accessor),
    ZYN_META_END,
};

// The address is embedded as a record, so storage gets a node "address" with its own unique_id
// around the bytes, not the bytes directly.
constexpr MetaInfoField kMac48AddressFields[] = {
    ZYN_META_EMBEDDED(mac48_address_t, address, mac48_value_type),
    ZYN_META_END,
};
constexpr MetaInfoField kMac64AddressFields[] = {
    ZYN_META_EMBEDDED(mac64_address_t, address, mac64_value_type),
    ZYN_META_END,
};

}  // namespace

}  // namespace zyn

ZYN_DEFINE_RECORD(zyn::PhysicalDiskGeometry, "PhysicalDiskGeometry", zyn::kPhysicalDiskGeometryFields);
ZYN_DEFINE_RECORD(zyn::DiskPartitionLocation, "DiskPartitionLocation", zyn::kDiskPartitionLocationFields);
ZYN_DEFINE_RECORD(zyn::LogicalDriveInfo, "LogicalDriveInfo", zyn::kLogicalDriveInfoFields);
ZYN_DEFINE_RECORD(zyn::MemoryCacheSettings2, "MemoryCacheSettings2", zyn::kMemoryCacheSettings2Fields);
ZYN_DEFINE_RECORD(zyn::MemoryCacheSettings3, "MemoryCacheSettings3", zyn::kMemoryCacheSettings3Fields);
// The value types need records of their own because the address tables embed them by type.
ZYN_DEFINE_RECORD(zyn::mac48_value_type, "mac48_value_type", zyn::kMac48ValueFields);
ZYN_DEFINE_RECORD(zyn::mac64_value_type, "mac64_value_type", zyn::kMac64ValueFields);
ZYN_DEFINE_RECORD(zyn::mac48_address_t, "mac48_address_t", zyn::kMac48AddressFields);
ZYN_DEFINE_RECORD(zyn::mac64_address_t, "mac64_address_t", zyn::kMac64AddressFields);
