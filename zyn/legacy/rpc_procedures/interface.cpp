// zyn/legacy/rpc_procedures/interface.cpp
#include "zyn/legacy/rpc_procedures/interface.h"

#include <cstring>

#include "zyn/legacy/packets/buffer.h"

namespace zyn::legacy {
namespace {

// The NDR transfer syntax, version 2.0, which client and server records must share to bind.
constexpr win::RPC_SYNTAX_IDENTIFIER kNdr = {
    {0x8A885D04, 0x1CEB, 0x11C9, {0x9F, 0xE8, 0x08, 0x00, 0x2B, 0x10, 0x48, 0x60}}, {2, 0}};

}  // namespace

win::UUID LegacyInterfaceUuid(const uint8_t (&identifier)[16], uint64_t instanceId) noexcept {
  uint8_t bytes[16];
  std::memcpy(bytes, identifier, sizeof bytes);
  // Only the copy is changed. 0x1122334455667788 puts 88 77 66 55 44 33 22 11 into bytes 8-15,
  // which become Data4 below.
  if (instanceId != 0) StoreLe<uint64_t>(bytes + 8, instanceId);
  // The GUID's fields in memory order (little-endian Data1..Data3).
  win::UUID uuid{};
  // Bytes 5d 0e 41 9c give Data1 0x9C410E5D.
  uuid.Data1 = LoadLe<uint32_t>(bytes);
  uuid.Data2 = LoadLe<uint16_t>(bytes + 4);
  uuid.Data3 = LoadLe<uint16_t>(bytes + 6);
  std::memcpy(uuid.Data4, bytes + 8, 8);
  return uuid;
}

win::RPC_SERVER_INTERFACE DescribeLegacyInterface(const uint8_t (&identifier)[16], uint64_t instanceId,
                                                  win::RPC_DISPATCH_TABLE* dispatch) noexcept {
  // Zeroed first, so the fields not set below, the manager table among them, stay null.
  win::RPC_SERVER_INTERFACE record{};
  record.Length = sizeof record;
  record.InterfaceId.SyntaxGUID = LegacyInterfaceUuid(identifier, instanceId);
  record.InterfaceId.SyntaxVersion = {1, 0};
  record.TransferSyntax = kNdr;
  // Only the pointer is stored: the table must outlive the record and its registration.
  record.DispatchTable = dispatch;
  return record;
}

}  // namespace zyn::legacy
