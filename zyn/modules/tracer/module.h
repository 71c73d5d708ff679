// zyn/modules/tracer/module.h
//
// The tracer module entry `zynGetObjectFactory_Tracer`: the factories of the
// tracer, the formatter, the multiplexer, the level filter and every output
// channel class (zyn::tracer_clsid).
//
//   zyn::objptr_t<zyn::ITracer> tracer;
//   r = zyn::CreateObject(&zynGetObjectFactory_Tracer, locator, zyn::tracer_clsid::kTracer, tracer);
#pragma once

#include "zyn/base/object.h"
#include "zyn/base/result.h"
#include "zyn/tracer/channel.h"

// zynGetObjectFactory_Tracer()
//
// The tracer module's factory entry (GetObjectFactoryFn; not exported): the
// factory of one class of zyn::tracer_clsid, with one reference owned by the
// caller. A class id not offered sets *out to null and gives eNotImplemented
// (eNotImplemented); a factory that cannot be allocated gives eOutOfMemory. The
// locator is handed to the factory getters. Thread-safe.
[[nodiscard]] zyn::result_t zynGetObjectFactory_Tracer(zyn::IServiceLocator* locator, zyn::clsid_t clsid,
                                                       zyn::IObjectFactory** out) noexcept;
