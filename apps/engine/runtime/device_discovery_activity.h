#pragma once

#include "apps/engine/runtime/live_work_counters.h"

#include <atomic>
#include <memory>

namespace zolv::engine {

// One background device task, shared between the main thread and the task: while it is pending the
// process-wide discoveryActivityCount counts it. finish() lowers the count exactly once, whoever calls it.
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

    void finish()
    {
        if (m_pending.exchange(false))
            discoveryActivityCount.fetch_sub(1);
    }

    bool pending() const { return m_pending.load(); }

private:
    std::atomic<bool> m_pending{false};
};

} // namespace zolv::engine
