// testing/interfaces.h
//
// `zyn::testing::ExpectInterfaceTable`: checks an object's interface map the
// way callers rely on it. Every answered id gives an interface whose id 0
// (the primary interface) is the object itself, with one reference more;
// every refused id answers eNoInterface and sets the out pointer to null.
//
//   ExpectInterfaceTable(channel.get(), {ITraceChannelLevel::uuid, ITraceChannel::uuid}, {0x0BADF00Du});
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "zyn/base/object.h"
#include "zyn/base/result.h"

namespace zyn::testing {

inline void ExpectInterfaceTable(IObject* object, const std::vector<iid_t>& answered,
                                 const std::vector<iid_t>& refused) {
  ASSERT_NE(object, nullptr);
  objptr_t<IObject> identity;
  ASSERT_EQ(object->QueryInterface(0, identity.VoidRef()), sOk);
  for (iid_t iid : answered) {
    SCOPED_TRACE(::testing::Message() << "answered id 0x" << std::hex << iid);
    objptr_t<IObject> part;
    ASSERT_EQ(object->QueryInterface(iid, part.VoidRef()), sOk);
    ASSERT_TRUE(part);
    objptr_t<IObject> same;
    ASSERT_EQ(part->QueryInterface(0, same.VoidRef()), sOk);
    EXPECT_EQ(same.get(), identity.get());
  }
  for (iid_t iid : refused) {
    SCOPED_TRACE(::testing::Message() << "refused id 0x" << std::hex << iid);
    void* out = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(object->QueryInterface(iid, &out), eNoInterface);
    EXPECT_EQ(out, nullptr);
  }
}

}  // namespace zyn::testing
