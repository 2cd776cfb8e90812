#pragma once

#include "stand_in_endpoint_service.h"

#include "platform/host/audio/sim_platform/sim_platform_facts.h"
#include "platform/host/services/service_registry.h"

#include "fixtures/installed_host_system.h"

#include <QByteArray>
#include <QTemporaryDir>

#include <memory>

namespace zolv::testing {

// The simulated machine an endpoint transport finds in a test: the virtual driver's capture
// endpoints among the host's platform facts, the endpoint service in a simulated service registry
// (running as "LocalSystem" in this process unless told otherwise) and a private socket directory
// for its pipe. Everything is put back on destruction.
class VirtualEndpointMachine
{
public:
    explicit VirtualEndpointMachine(const QList<VirtualEndpoint> &endpoints = completeVirtualDriver());
    ~VirtualEndpointMachine();
    VirtualEndpointMachine(const VirtualEndpointMachine &) = delete;
    VirtualEndpointMachine &operator=(const VirtualEndpointMachine &) = delete;

    // Registers the service as running in the process `processId`.
    void registerService(std::uint32_t processId);

private:
    QTemporaryDir m_runtime;
    QByteArray m_previousRuntime;
    const platform::host::ServiceRegistry *m_previousRegistry;
    platform::host::SimServiceRegistry m_registry;
    std::unique_ptr<platform::host::SimPlatformFacts> m_facts;
    std::unique_ptr<InstalledHostSystem> m_installed;
};

} // namespace zolv::testing
