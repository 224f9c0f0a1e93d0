/*
 * Keeps the registered service table behind a mutex and hands out copies, so callers run the
 * services without holding the lock.
 */
#include "gateway/gateway_services.h"

#include "core/os.h"

namespace {

OsMutex m_servicesMutex = PTHREAD_MUTEX_INITIALIZER;
GatewayServices m_services{};

}  // namespace

void RegisterGatewayServices(const GatewayServices& services)
{
    OsMutexGuard guard(m_servicesMutex);
    m_services = services;
}

GatewayServices GetGatewayServices()
{
    OsMutexGuard guard(m_servicesMutex);
    return m_services;
}
