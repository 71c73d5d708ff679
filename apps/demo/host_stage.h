// apps/demo/host_stage.h
//
// The demo's host stage: the add-in's loader brings the whole host up (trace
// configuration, dump configuration, host and service locator, tracer, the
// basic services, crash dump service) for a product described by the demo
// itself, registers the mail records' meta-information module, asks for the
// product's mail scanner (no product runs here, so that fails and is
// traced), and tears everything down again; then the host's trace file is
// shown and checked.
//
//   bool ok = zyn::demo::RunHostStage(folder, std::cout);
#pragma once

#include <ostream>
#include <string>

namespace zyn::demo {

// Runs the stage with the trace files under `folder` + "/host"; true when
// every check passed.
bool RunHostStage(const std::string& folder, std::ostream& out);

}  // namespace zyn::demo
