// Fuzzes what an ALPC port hands the message layer: the bytes as a received
// message (its port header, common header, block table and data) go through
// Classify (which validates) and ParseBlocks; every outcome is a result code.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "zyn/transport/alpc/message/alpc_message.h"
#include "zyn/transport/alpc/message/testing/test_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zyn::transport::alpc;
  static const bool installed = [] {
    testing::InstallTestCodec();
    return true;
  }();
  (void)installed;
  AlpcMessage message(nullptr);
  if (message.AllocateIncoming(nullptr, nullptr, false) != 0) return 0;
  std::memcpy(message.GetMessage(), data, size < 4096 ? size : 4096);
  AlpcPortRef port;  // not a listen port, no handle: nothing is sent
  zyn::objptr_t<IAlpcMessageProcessor> owner;
  if (message.Classify(port, owner) == 0 && message.GetType() != AlpcMessage::Type::PortClosed) {
    (void)message.ParseBlocks(true);
    (void)message.ParseBlocks(false);
  }
  return 0;
}
