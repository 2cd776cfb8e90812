#pragma once

#include "platform/adapters/application_scan.h"
#include "platform/adapters/process_identity.h"
#include "platform/host/timing/event.h"
#include "platform/host/timing/services.h"
#include "platform/host/timing/thread.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zolv::platform {

struct OriginalRouteEvidence;

// A copy-only application capture whose evidence the watch keeps: the application's root process
// as recorded when its capture started.
struct OriginalRouteWatch {
    std::shared_ptr<OriginalRouteEvidence> evidence;
    std::uint32_t pid = 0;
    std::u16string imagePath;
    std::uint64_t creationTime = 0;
};

// Keeps, for every registered copy-only capture, the route keys of the render endpoints known to be
// free of the application's own playback: fully attributed endpoints without a session of the
// application's tree. One watch thread refreshes them; the system capture's plan thread may
// evaluate too, and both share one pace so that evaluations stay at least 650 ms (watch thread) or
// 350 ms (plan thread) apart.
//
// Thread use: any thread; evaluate's heavy work runs outside the lock.
class OriginalRouteWatchRegistry
{
public:
    static constexpr std::size_t kMaximumWatches = 64;
    static constexpr quint64 kWatchPaceMs = 650;
    static constexpr quint64 kPlanPaceMs = 350;
    static constexpr quint32 kWatchWaitMs = 250;

    enum class Pace { WatchThread, PlanThread };

    explicit OriginalRouteWatchRegistry(host::Services &services);
    ~OriginalRouteWatchRegistry();
    OriginalRouteWatchRegistry(const OriginalRouteWatchRegistry &) = delete;
    OriginalRouteWatchRegistry &operator=(const OriginalRouteWatchRegistry &) = delete;

    // The one of this process, on the real services; made on first use, stopped at exit.
    static OriginalRouteWatchRegistry &process();

    // False when 64 watches are registered already.
    bool add(std::shared_ptr<OriginalRouteWatch> watch);
    // Returns once the watch thread no longer reads anything for the removed watch.
    void remove(const std::shared_ptr<OriginalRouteEvidence> &evidence);
    // Copies of the watches when an evaluation is due at `tick`, else nothing.
    std::vector<std::shared_ptr<OriginalRouteWatch>> snapshot(quint64 tick, Pace pace);
    void evaluate(const std::vector<std::shared_ptr<OriginalRouteWatch>> &watches, quint64 tick, bool snapshotComplete,
                  const ProcessSnapshot &processes, const std::vector<AudioSessionEntry> &sessions,
                  const std::vector<std::u16string> &attributedEndpoints);

    std::size_t size() const;

private:
    void run();
    std::vector<std::shared_ptr<OriginalRouteWatch>> snapshotLocked(quint64 tick, Pace pace);

    host::Services &m_services;
    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<OriginalRouteWatch>> m_watches;
    host::Thread m_thread;
    host::Event m_wake{host::EventReset::Automatic};
    bool m_stop = false;
    quint64 m_lastEvaluation = 0;
    int m_evaluations = 0; // of the watch thread, between its snapshot and its evaluation's end
    std::condition_variable m_evaluated;
};

} // namespace zolv::platform
