/*
 * Keeps a lockable table of simulated services and a process-wide pointer to the registry that
 * callers ask.
 */
#include "platform/host/services/service_registry.h"

#include <atomic>

namespace zolv::platform::host {

namespace {

// Not owned: whoever installs a registry keeps it alive while others may still use it.
std::atomic<const ServiceRegistry *> installed{nullptr};

} // namespace

bool SimServiceRegistry::query(const QString &name, ServiceRecord &record) const
{
    const std::lock_guard lock(m_mutex);
    // Service names are matched ignoring case, as the service control manager does.
    for (const auto &[key, value] : m_services) {
        // The map orders its keys case-sensitively, so a lookup by key would miss other spellings;
        // hence the scan. The record is copied out under the lock and left untouched when nothing
        // matches.
        if (key.compare(name, Qt::CaseInsensitive) == 0) {
            record = value;
            return true;
        }
    }
    return false;
}

void SimServiceRegistry::install(const ServiceRecord &record)
{
    const std::lock_guard lock(m_mutex);
    m_services[record.name] = record;
}

void SimServiceRegistry::remove(const QString &name)
{
    const std::lock_guard lock(m_mutex);
    m_services.erase(name);
}

const ServiceRegistry *installedServiceRegistry()
{
    return installed.load(std::memory_order_acquire);
}

void installServiceRegistry(const ServiceRegistry *registry)
{
    installed.store(registry, std::memory_order_release);
}

} // namespace zolv::platform::host
