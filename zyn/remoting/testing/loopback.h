// zyn/remoting/testing/loopback.h
//
// The remoting tests' names of the in-process transport-connection pair
// (zyn/remoting/loopback/loopback.h), which tests of connections and of the
// transports built on them use with its faults.
//
//   zyn::remoting::testing::LoopbackPair pair(zyn::remoting::testing::Delivery::kWorker);
//   pair.a.failSend = zyn::remoting::eCallFailed;
//
// Thread rule: that of the pair.
#pragma once

#include "zyn/remoting/loopback/loopback.h"

namespace zyn::remoting::testing {

using remoting::Delivery;
using remoting::LoopbackEnd;
using remoting::LoopbackPair;

}  // namespace zyn::remoting::testing
