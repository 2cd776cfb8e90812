#pragma once

#include <QString>

#include <cstdint>
#include <map>
#include <mutex>

namespace zolv::platform::host {

// Service states and types by value.
inline constexpr std::uint32_t kServiceRunning = 4;
inline constexpr std::uint32_t kServiceOwnProcess = 0x10;
inline constexpr std::uint32_t kServiceSharedProcess = 0x20;

// What the service control manager tells of one installed service.
struct ServiceRecord {
    QString name;
    std::uint32_t state = 0;
    std::uint32_t type = 0;
    QString startAccount;
    std::uint32_t processId = 0;
};

// The installed services of the machine. False when the service is not installed or cannot be
// queried.
//
// Thread use: any thread.
class ServiceRegistry
{
public:
    virtual ~ServiceRegistry() = default;
    virtual bool query(const QString &name, ServiceRecord &record) const = 0;
};

// The simulated machine's services, which a test or a stand-in service installs and removes.
class SimServiceRegistry final : public ServiceRegistry
{
public:
    bool query(const QString &name, ServiceRecord &record) const override;
    void install(const ServiceRecord &record);
    void remove(const QString &name);

private:
    mutable std::mutex m_mutex;
    std::map<QString, ServiceRecord> m_services;
};

// The registry the adapters ask; none until a program installs one (no service counts as installed).
const ServiceRegistry *installedServiceRegistry();
void installServiceRegistry(const ServiceRegistry *registry);

} // namespace zolv::platform::host
