/*
 * Keeps, for the registered watches, a record of the endpoints that each one's process tree is not
 * playing on. A thread started by the first registration reads processes and sessions at a set
 * pace and has evaluate derive the keys and publish them into the watch's shared evidence. Other
 * callers of snapshot share the time of the last evaluation with that thread, so each puts off the
 * other. m_mutex guards this time, the watch list, the stop flag and the count of evaluations in
 * flight, and is not held while processes and sessions are read.
 */
#include "platform/adapters/original_route_watch.h"

#include "platform/adapters/loopback_capture.h"
#include "platform/host/timing/wait_result.h"

#include <algorithm>

namespace zolv::platform {

namespace {

bool sameSortedTrees(std::vector<ProcessRecord> first, std::vector<ProcessRecord> second)
{
    const auto byPid = [](const ProcessRecord &a, const ProcessRecord &b) { return a.pid < b.pid; };
    std::sort(first.begin(), first.end(), byPid);
    std::sort(second.begin(), second.end(), byPid);
    return first == second;
}

// The free keys of one watch, and whether a session of its tree matched the recorded identity;
// empty when anything about the tree cannot be trusted.
std::vector<std::uint64_t> freeKeys(const OriginalRouteWatch &watch, const ProcessSnapshot &processes,
                                    const ProcessSnapshot &again, const std::vector<AudioSessionEntry> &sessions,
                                    const std::vector<std::u16string> &attributedEndpoints, bool &matched)
{
    matched = false;
    std::vector<ProcessRecord> tree;
    std::vector<ProcessRecord> treeAgain;
    if (!buildApplicationProcessTree(watch.pid, processes, tree) || !buildApplicationProcessTree(watch.pid, again, treeAgain))
        return {};
    const auto byPid = [](const ProcessRecord &a, const ProcessRecord &b) { return a.pid < b.pid; };
    std::sort(tree.begin(), tree.end(), byPid);
    if (!sameSortedTrees(tree, treeAgain))
        return {};
    // lower_bound yields the first pid not below the wanted one, so the pid is checked again:
    // among 8 and 20, a search for 12 lands on 20.
    const auto root = std::lower_bound(tree.begin(), tree.end(), ProcessRecord{watch.pid}, byPid);
    if (root == tree.end() || root->pid != watch.pid || root->imagePath != watch.imagePath
        || root->creationTime != watch.creationTime)
        return {};
    std::vector<std::uint64_t> treeKeys;
    bool anyMatched = false;
    for (const AudioSessionEntry &session : sessions) {
        if (!session.active)
            continue;
        const auto member = std::lower_bound(tree.begin(), tree.end(), ProcessRecord{session.pid}, byPid);
        if (member == tree.end() || member->pid != session.pid)
            continue;
        const std::uint64_t key = endpointRouteKey(session.endpointId);
        // A playing endpoint without a key could not be left out of the free ones, so the whole
        // result is dropped.
        if (key == 0)
            return {};
        // The endpoint counts as used before the identity is compared: a session that does not
        // match still blocks its endpoint, while one matching session is enough for `anyMatched`.
        treeKeys.push_back(key);
        if (session.imagePath == member->imagePath && session.creationTime == member->creationTime
            && !session.sessionInstanceId.empty())
            anyMatched = true;
    }
    std::vector<std::uint64_t> keys;
    for (const std::u16string &endpoint : attributedEndpoints) {
        const std::uint64_t key = endpointRouteKey(endpoint);
        // With endpoints A, B and C attributed and the tree active on B, the keys of A and C
        // remain. An attributed endpoint without a key is merely skipped, which claims less, not
        // more.
        if (key != 0 && std::find(treeKeys.begin(), treeKeys.end(), key) == treeKeys.end())
            keys.push_back(key);
    }
    matched = anyMatched;
    return keys;
}

} // namespace

OriginalRouteWatchRegistry::OriginalRouteWatchRegistry(host::Services &services)
    : m_services(services)
{
}

OriginalRouteWatchRegistry::~OriginalRouteWatchRegistry()
{
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.set();
    if (m_thread.joinable())
        m_thread.join();
}

OriginalRouteWatchRegistry &OriginalRouteWatchRegistry::process()
{
    static OriginalRouteWatchRegistry registry(host::realServices());
    return registry;
}

bool OriginalRouteWatchRegistry::add(std::shared_ptr<OriginalRouteWatch> watch)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_watches.size() >= kMaximumWatches)
            return false;
        // Started under the lock, so two first registrations cannot both start it.
        if (!m_thread.joinable())
            m_services.startThread(m_thread, [this] { run(); }, host::ThreadOptions{host::kAudioThreadStackBytes, "route-watch"});
        m_watches.push_back(std::move(watch));
    }
    m_wake.set();
    return true;
}

void OriginalRouteWatchRegistry::remove(const std::shared_ptr<OriginalRouteEvidence> &evidence)
{
    {
        // The wait below has to give up the mutex, which the watch thread needs to publish and to
        // lower the count. Called from inside an evaluation on that thread, this would wait for
        // itself.
        std::unique_lock lock(m_mutex);
        std::erase_if(m_watches, [&](const auto &watch) { return watch->evidence == evidence; });
        // The watch thread's evaluation in flight reads the processes and sessions of the host
        // system the watch was made on: once this returns, nothing of this registry reads them for
        // the removed watch, so that whoever installed them may take them away.
        m_evaluated.wait(lock, [&] { return m_evaluations == 0; });
    }
    m_wake.set();
}

std::size_t OriginalRouteWatchRegistry::size() const
{
    std::lock_guard lock(m_mutex);
    return m_watches.size();
}

std::vector<std::shared_ptr<OriginalRouteWatch>> OriginalRouteWatchRegistry::snapshot(quint64 tick, Pace pace)
{
    std::lock_guard lock(m_mutex);
    return snapshotLocked(tick, pace);
}

std::vector<std::shared_ptr<OriginalRouteWatch>> OriginalRouteWatchRegistry::snapshotLocked(quint64 tick, Pace pace)
{
    const quint64 paceMs = pace == Pace::WatchThread ? kWatchPaceMs : kPlanPaceMs;
    // A tick older than the last evaluation gets nothing, and 0 means that none has been granted
    // yet. After one at 5000, the next is granted from 5000 + paceMs on.
    if (m_watches.empty() || tick < m_lastEvaluation || (m_lastEvaluation != 0 && tick - m_lastEvaluation < paceMs))
        return {};
    // Claimed before the work is done, so a second caller within the pace gets an empty list. The
    // returned copy keeps the watches alive even if they are removed meanwhile.
    m_lastEvaluation = tick;
    return m_watches;
}

void OriginalRouteWatchRegistry::evaluate(const std::vector<std::shared_ptr<OriginalRouteWatch>> &watches, quint64 tick,
                                          bool snapshotComplete, const ProcessSnapshot &processes,
                                          const std::vector<AudioSessionEntry> &sessions,
                                          const std::vector<std::u16string> &attributedEndpoints)
{
    // A second snapshot shows whether a tree changed while it was being read.
    ProcessSnapshot again;
    bool examine = false;
    if (snapshotComplete && !attributedEndpoints.empty()) {
        bool complete = false;
        processSnapshot(again, &complete);
        examine = complete;
    }
    for (const std::shared_ptr<OriginalRouteWatch> &watch : watches) {
        bool matched = false;
        const std::vector<std::uint64_t> keys =
            examine ? freeKeys(*watch, processes, again, sessions, attributedEndpoints, matched) : std::vector<std::uint64_t>{};
        std::lock_guard lock(m_mutex);
        // A watch removed since the snapshot must not be written to again.
        const bool registered = std::find(m_watches.begin(), m_watches.end(), watch) != m_watches.end();
        // Published under the lock, so that writers here take turns. An older tick does not
        // replace a newer record, and kFixedEvidence, the largest value, is never below a tick.
        // Without an examination an empty key list is published in place of the earlier keys.
        if (registered && watch->evidence->evidenceTime.load() < tick)
            watch->evidence->publish(0, tick, keys.data(), keys.size(), matched);
    }
}

void OriginalRouteWatchRegistry::run()
{
    for (;;) {
        bool idle = false;
        {
            std::lock_guard lock(m_mutex);
            if (m_stop)
                return;
            idle = m_watches.empty();
        }
        if (idle) {
            m_services.waitOne(m_wake, host::kInfiniteWait);
            continue;
        }
        // Read before the processes and sessions, so the evidence is not dated later than what it
        // rests on.
        const quint64 tick = m_services.clock().tickCount64();
        std::vector<std::shared_ptr<OriginalRouteWatch>> watches;
        {
            std::lock_guard lock(m_mutex);
            watches = snapshotLocked(tick, Pace::WatchThread);
            // Raised under the same lock as the snapshot: remove either takes its watch out first
            // or sees the count and waits.
            m_evaluations += watches.empty() ? 0 : 1;
        }
        if (!watches.empty()) {
            ProcessSnapshot processes;
            bool complete = false;
            processSnapshot(processes, &complete);
            std::vector<std::u16string> attributed;
            const std::vector<AudioSessionEntry> sessions = listApplicationAudioSessions(true, {}, &attributed);
            evaluate(watches, tick, complete, processes, sessions, attributed);
            {
                std::lock_guard lock(m_mutex);
                --m_evaluations;
            }
            m_evaluated.notify_all();
        }
        // Registration and removal wake this wait early; it only re-checks then.
        const quint64 deadline = m_services.clock().tickCount64() + kWatchWaitMs;
        for (;;) {
            const quint64 now = m_services.clock().tickCount64();
            {
                std::lock_guard lock(m_mutex);
                if (m_stop || m_watches.empty() || now >= deadline)
                    break;
            }
            // The check above leaves `now` below the deadline, so the difference cannot wrap: a
            // deadline of 10500 at 10200 waits 300 ms. A wake and a time-out are treated alike.
            m_services.waitOne(m_wake, quint32(deadline - now));
        }
    }
}

} // namespace zolv::platform
