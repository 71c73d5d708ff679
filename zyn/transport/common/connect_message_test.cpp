// Tests of the connect message and the transport service message.
#include "zyn/transport/common/connect_message.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/allocators.h"
#include "testing/locators.h"
#include "testing/tracers.h"
#include "zyn/serialization/binary_serializer.h"
#include "zyn/serialization/testing/test_records.h"
#include "zyn/transport/common/call_header.h"

namespace zyn::transport {
namespace {

using serialization_test::Hex;
using serialization_test::ToHex;

// Checks the service message against fixed bytes, reads it back, and runs the reader over good,
// missing, short and unsupported bodies. The fixture creates a real binary serializer over fake
// services, and the tests share one sample message whose values they look for after reading. Ropes
// are built by hand to show which node the reader picks. Where the reader must leave the service
// result alone, the tests preset it to eUnexpected and expect to find that value again.
constexpr const char* kGolden =
    "00 01 01 00 01 00 00 00 8D 85 D3 90 0A A4 34 91 91 8C E8 C5 AB 99 EF 08 81 A1 D1 A8 F4 C0 80 80 80 05 DA 8B F0 "
    "9F FE F2 E8 AF 40 00 02 41 43";

class ServiceMessageTest : public ::testing::Test {
 protected:
  // The allocator and tracer are registered before Create, which is handed the locator. The check
  // is an EXPECT because gtest's ASSERT macros return from the function and cannot be used in a
  // constructor.
  ServiceMessageTest() {
    locator.Register(IAllocator::uuid, &allocator);
    locator.Register(ITracer::uuid, &tracer);
    EXPECT_EQ(
        BinarySerializer::Create(&locator, &provider, 0, false, nullptr, IBinarySerializer::uuid, serializer.VoidRef()),
        sOk);
  }
  // The fields set here all differ, so two fields swapped in the record would show up; features
  // keeps its default of 0.
  static ConnectMessage Sample() {
    ConnectMessage m;
    m.pid = 0x1234;
    m.instanceId = 0x1122334455667788ull;
    m.sessionId = 0xA1A2A3A400000005ull;
    m.salt = 0x5A17C0FFEE5A17C0ull;
    m.appContainerPath = wstring_t(u"AC");
    return m;
  }

  testing::CountingAllocator allocator;
  testing::CapturingTracer tracer;
  serialization_test::FakeProvider provider;
  testing::FakeServiceLocator locator;
  // Declared last and so destroyed first: the serializer reference is released while the
  // allocator, tracer, provider and locator still exist.
  objptr_t<IBinarySerializer> serializer;
};

TEST_F(ServiceMessageTest, GoldenBytesAndRoundTrip) {
  vector_t<uint8_t> body;
  ASSERT_EQ(SerializeServiceMessage(serializer.get(), &tracer, Sample(), &body), sOk);
  const std::string text = ToHex(body.data(), body.size());
  // The service header {0x0100, Connect}, then the record in the binary
  // format (numbers as variable-length integers, the UTF-16 path last).
  EXPECT_EQ(text.substr(0, 11), "00 01 01 00");
  // Pins the whole encoding: a change to the field order, a field type or the header fails here
  // even if writing and reading still agree with each other.
  EXPECT_EQ(text, kGolden) << text;

  ConnectMessage back;
  // The 4 header bytes are cut off because DeserializeServiceMessage expects the record alone.
  ASSERT_EQ(DeserializeServiceMessage(serializer.get(), &tracer, make_range(body.data() + 4, body.size() - 4), &back),
            sOk);
  EXPECT_EQ(back.pid, 0x1234u);
  EXPECT_EQ(back.instanceId, 0x1122334455667788ull);
  EXPECT_EQ(back.sessionId, 0xA1A2A3A400000005ull);
  EXPECT_EQ(back.salt, 0x5A17C0FFEE5A17C0ull);
  EXPECT_EQ(back.features, 0u);
  EXPECT_EQ(back.appContainerPath.view(), std::u16string_view(u"AC"));
}

TEST_F(ServiceMessageTest, ReadServiceMessageTable) {
  vector_t<uint8_t> good;
  ASSERT_EQ(SerializeServiceMessage(serializer.get(), &tracer, Sample(), &good), sOk);
  const std::vector<uint8_t> goodBytes(good.data(), good.data() + good.size());
  // One row: present tells whether a service node is added at all, service is the expected
  // *serviceResult with eUnexpected meaning not written, and a null trace means no trace is
  // checked.
  struct Case {
    const char* name;
    std::vector<uint8_t> body;
    bool present;
    result_t expected;
    result_t service;
    const char* trace;
  } cases[] = {
      {"good", goodBytes, true, sOk, eUnexpected, nullptr},
      {"no body", {}, false, eInvalidType, eUnexpected, nullptr},
      {"3 bytes", {0x00, 0x01, 0x01}, true, eInvalidSize, eUnexpected, ", internal message is too short"},
      {"message type 2", {0x00, 0x01, 0x02, 0x00}, true, sOk, eNotSupported, "rmt\tInternal: unknown message type 2"},
      {"header only",
       {0x00, 0x01, 0x01, 0x00},
       true,
       eInvalidSize,
       eUnexpected,
       " at DeserializeServiceMessage(SerializedMessage, &inMessage)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tracer.Clear();
    rope_v1::Rope rope;
    // A node of another stream comes first in each rope, so the reader has to select by stream id;
    // in the "no body" row it is the only node.
    ASSERT_EQ(rope.AddNodeWithData(make_range(static_cast<const uint8_t*>(goodBytes.data()), 3),
                                   remoting::stream_ids::RequestData),
              sOk);
    if (c.present) {
      ASSERT_EQ(
          rope.AddNodeWithData(make_range(c.body.data(), c.body.size()), remoting::stream_ids::TransportServiceMessage),
          sOk);
    }
    ConnectMessage in;
    result_t service = eUnexpected;
    const result_t r = ReadServiceMessage(rope.View(), serializer.get(), &tracer, &in, &service);
    // Matches just the "header only" row, since the other 4-byte body expects sOk. Its
    // eInvalidSize is a placeholder: any failure code passes.
    if (c.expected == eInvalidSize && c.body.size() == 4) {
      EXPECT_TRUE(ZYN_FAILED(r));  // the deserializer's own code for no data
    } else {
      EXPECT_EQ(r, c.expected);
    }
    EXPECT_EQ(service, c.service);
    if (c.trace != nullptr) {
      EXPECT_TRUE(tracer.Contains(c.trace));
    }
    // Only the "good" row meets both conditions, the one case in which the message is filled in.
    if (c.expected == sOk && c.service == eUnexpected) {
      EXPECT_EQ(in.sessionId, 0xA1A2A3A400000005ull);
    }
  }
}

TEST_F(ServiceMessageTest, SkipNodesAndLaterNodesOfTheStream) {
  vector_t<uint8_t> good;
  ASSERT_EQ(SerializeServiceMessage(serializer.get(), &tracer, Sample(), &good), sOk);
  // Two filler bytes precede the message and the skip node of length 2 must remove them; otherwise
  // the header would be read from the filler.
  std::vector<uint8_t> padded = {0xEE, 0xEE};
  padded.insert(padded.end(), good.data(), good.data() + good.size());
  rope_v1::Rope rope;
  ASSERT_EQ(rope.AddNodesBack(1), sOk);
  rope[0] = rope_v1::MakeSkipNode(remoting::stream_ids::TransportServiceMessage, 2);
  ASSERT_EQ(
      rope.AddNodeWithData(make_range(padded.data(), padded.size()), remoting::stream_ids::TransportServiceMessage),
      sOk);
  // A complete header with message type 2: if the reader took this later node, service would
  // become eNotSupported and the check below would fail.
  const uint8_t junk[] = {0, 1, 2, 0};
  ASSERT_EQ(rope.AddNodeWithData(make_range(junk, 4), remoting::stream_ids::TransportServiceMessage), sOk);
  ConnectMessage in;
  result_t service = eUnexpected;
  ASSERT_EQ(ReadServiceMessage(rope.View(), serializer.get(), &tracer, &in, &service), sOk);
  EXPECT_EQ(service, eUnexpected);
  EXPECT_EQ(in.pid, 0x1234u);
}

TEST_F(ServiceMessageTest, TracesNeverShowTheSalt) {
  const ConnectMessage m = Sample();
  ZYN_TRACE(&tracer, ITracer::tlINF) << "rmt\tin service connect: " << TracedConnectMessage{m};
  ASSERT_EQ(tracer.lines().size(), 1u);
  const std::string line = tracer.lines()[0];
  // 0x1234 is 4660 in decimal. Finding it proves the message was really printed, so the missing
  // salt is not just an empty line.
  EXPECT_NE(line.find("4660:"), std::string::npos) << line;
  // The salt is searched for in decimal and in both hex cases, as the trace stream can write
  // numbers either way.
  for (const std::string& salt :
       {std::to_string(m.salt), std::string("5a17c0ffee5a17c0"), std::string("5A17C0FFEE5A17C0")}) {
    EXPECT_EQ(line.find(salt), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace zyn::transport
