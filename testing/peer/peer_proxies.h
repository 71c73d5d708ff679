// testing/peer/peer_proxies.h
//
// The peer helper's commands on the legacy layer's proxies and stub records
// (dl-core, dl-object, dl-stub, dl-stubs, dl-destroy, dl-name, dl-listener,
// dl-heard, dl-die-in-call; see peer_helper.cpp), over the core stand-in
// loaded in the helper.
//
//   if (std::string reply = HandleLegacyProxies(command, in); !reply.empty()) return reply;
// One command at a time (the helper's loop).
#pragma once

#include <sstream>
#include <string>

namespace zyn::testing {

// The reply of a proxies command; empty for a command that is not one.
std::string HandleLegacyProxies(const std::string& command, std::istringstream& in);

}  // namespace zyn::testing
