// zyn/services/service_object.cpp
//
// The fields service objects take from their locator.
#include "zyn/services/service_object.h"

#include "zyn/base/objclient.h"

namespace zyn::services {

ServiceObjectBase::ServiceObjectBase(const ServiceCreation& creation)
    : m_allocator(creation.allocator), m_tracer(GetInterface<ITracer>(creation.locator)), m_locator(creation.locator) {}

}  // namespace zyn::services
