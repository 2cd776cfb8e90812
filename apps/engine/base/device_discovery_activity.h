#pragma once

#include "apps/engine/base/live_work_counters.h"

#include <atomic>
#include <memory>

namespace zolv::engine {

// One background device task, owned jointly by its launcher and the task: while it is pending the
// process-wide discoveryActivityCount counts it. The count drops exactly once, at finish() or when
// the last owner lets go, whichever comes first (a task that never ran still drops it).
class DeviceDiscoveryActivity
{
public:
    static std::shared_ptr<DeviceDiscoveryActivity> begin()
    {
        auto activity = std::make_shared<DeviceDiscoveryActivity>();
        activity->m_pending.store(true);
        discoveryActivityCount.fetch_add(1);
        return activity;
    }

    ~DeviceDiscoveryActivity() { finish(); }

    void finish()
    {
        if (m_pending.exchange(false))
            discoveryActivityCount.fetch_sub(1);
    }

    bool pending() const { return m_pending.load(); }

private:
    std::atomic<bool> m_pending{false};
};

// Ends an activity when the task body leaves its scope, by its return or by an exception.
class DeviceDiscoveryActivityEnd
{
public:
    explicit DeviceDiscoveryActivityEnd(DeviceDiscoveryActivity &activity) : m_activity(activity) {}
    ~DeviceDiscoveryActivityEnd() { m_activity.finish(); }
    DeviceDiscoveryActivityEnd(const DeviceDiscoveryActivityEnd &) = delete;
    DeviceDiscoveryActivityEnd &operator=(const DeviceDiscoveryActivityEnd &) = delete;

private:
    DeviceDiscoveryActivity &m_activity;
};

} // namespace zolv::engine
