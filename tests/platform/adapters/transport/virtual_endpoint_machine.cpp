/*
 * Swaps three process-wide settings for simulated ones while an object lives: the runtime
 * directory variable, the host system and the service registry. The constructor saves the old
 * directory and registry before changing anything, and the destructor puts them back, so instances
 * must nest.
 */
#include "virtual_endpoint_machine.h"

#include "platform/adapters/transport/endpoint_discovery.h"

#include <QFile>

#include <unistd.h>

namespace zolv::testing {

using namespace platform::host;

VirtualEndpointMachine::VirtualEndpointMachine(const QList<VirtualEndpoint> &endpoints)
    : m_previousRuntime(qgetenv("XDG_RUNTIME_DIR"))
    , m_previousRegistry(installedServiceRegistry())
{
    if (!m_runtime.isValid())
        qFatal("virtual endpoint machine: no temporary directory");
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime.path()));
    SimPlatformDescription description;
    QString error;
    if (!SimPlatformDescription::fromJson(virtualEndpointWorld(endpoints), description, &error))
        qFatal("virtual endpoint machine: %s", qPrintable(error));
    m_facts = std::make_unique<SimPlatformFacts>(std::move(description));
    m_installed = std::make_unique<InstalledHostSystem>(HostSystem{nullptr, m_facts.get(), m_facts.get(), nullptr, nullptr});
    registerService(std::uint32_t(::getpid()));
    // Installed only once the service is in it, so a lookup through the installed registry finds
    // the entry from the start.
    installServiceRegistry(&m_registry);
}

VirtualEndpointMachine::~VirtualEndpointMachine()
{
    // The installed pointer refers to a member, so it must be replaced before that member is
    // destroyed.
    installServiceRegistry(m_previousRegistry);
    m_installed.reset();
    // A null value means the variable was unset; one set to an empty string is non-null and is
    // restored as empty.
    if (m_previousRuntime.isNull())
        qunsetenv("XDG_RUNTIME_DIR");
    else
        qputenv("XDG_RUNTIME_DIR", m_previousRuntime);
}

void VirtualEndpointMachine::registerService(std::uint32_t processId)
{
    m_registry.install({platform::kEndpointServiceName, kServiceRunning, kServiceOwnProcess,
                        QStringLiteral("LocalSystem"), processId});
}

} // namespace zolv::testing
