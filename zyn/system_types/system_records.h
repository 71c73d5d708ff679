// zyn/system_types/system_records.h
//
// The described disk, drive, memory-cache and hardware-address records:
// `zyn::PhysicalDiskGeometry`, `zyn::DiskPartitionLocation`,
// `zyn::LogicalDriveInfo`, `zyn::MemoryCacheSettings2` and `3`, and the MAC
// addresses (`zyn::mac48_address_t`, `zyn::mac64_address_t` around their
// byte values `zyn::mac48_value_type`, `zyn::mac64_value_type`). Described
// so that any serializer can write and read them; no code of this system
// reads them.
//
//   zyn::mac48_address_t mac;            // all zero
//   mac.address.addr[5] = 0x42;
//
// Every member starts at zero. Records are plain data, copied as bytes.
#pragma once

#include <cstdint>

#include "zyn/meta/meta_info.h"
#include "zyn/meta/record.h"

namespace zyn {

struct PhysicalDiskGeometry {
  uint64_t Cylinders = 0;
  uint32_t TracksPerCylinder = 0;
  uint32_t SectorsPerTrack = 0;
  uint32_t BytesPerSector = 0;
};

struct DiskPartitionLocation {
  uint64_t FirstSector = 0;
  uint64_t LastSector = 0;
};

struct LogicalDriveInfo {
  uint32_t DeviceType = 0;
  uint32_t SerialNumber = 0;
  uint32_t FileSystemType = 0;
  uint32_t Clusters = 0;
  uint32_t BytesPerCluster = 0;
  bool Bootable = false;
  bool Removable = false;
};

struct MemoryCacheSettings2 {
  uint64_t minimumCacheSize = 0;
  uint64_t maximumCacheSize = 0;
  uint32_t shrinkAgeLimit = 0;
};

struct MemoryCacheSettings3 {
  uint64_t minimumCacheSize = 0;
  uint32_t physicalMemoryPercentageLimit = 0;
  uint64_t absoluteCacheLimit = 0;
  uint32_t shrinkAgeLimit = 0;
};

// The bytes of a 48-bit and a 64-bit hardware address, first byte first.
// The `addr` field of each is a fixed byte array whose extension is its
// element accessor over the N = 6 or 8 bytes: count N; Resize accepts only N
// (eUnexpected, 0x80000040, for any other count); GetItem refuses an index of
// N or more (eInvalidArgument); item size 1; no item record (eNotFound).
struct mac48_value_type {
  uint8_t addr[6] = {};
};
struct mac64_value_type {
  uint8_t addr[8] = {};
};

struct mac48_address_t {
  mac48_value_type address;
};
struct mac64_address_t {
  mac64_value_type address;
};

}  // namespace zyn

ZYN_DECLARE_RECORD(zyn::PhysicalDiskGeometry, 0xA263242Du);
ZYN_DECLARE_RECORD(zyn::DiskPartitionLocation, 0xB2A50D78u);
ZYN_DECLARE_RECORD(zyn::LogicalDriveInfo, 0xE29CD1EBu);
ZYN_DECLARE_RECORD(zyn::MemoryCacheSettings2, 0x554BA3B3u);
ZYN_DECLARE_RECORD(zyn::MemoryCacheSettings3, 0x224C9325u);
ZYN_DECLARE_RECORD(zyn::mac48_value_type, 0x6E547F42u);
ZYN_DECLARE_RECORD(zyn::mac64_value_type, 0x0B028788u);
ZYN_DECLARE_RECORD(zyn::mac48_address_t, 0xB5A0CBE9u);
ZYN_DECLARE_RECORD(zyn::mac64_address_t, 0x5381C7B1u);
