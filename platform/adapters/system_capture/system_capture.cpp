#include "platform/adapters/system_capture/system_capture.h"

#include "platform/adapters/active_session_selection.h"
#include "platform/adapters/application_scan.h"
#include "platform/adapters/audio_policy_reader.h"
#include "platform/adapters/original_route_probe.h"
#include "platform/adapters/original_route_watch.h"
#include "platform/adapters/process_identity.h"
#include "platform/adapters/system_capture/system_part.h"
#include "platform/host/audio/interfaces/audio_loopback.h"
#include "platform/host/timing/audio_thread_setup.h"
#include "platform/host/timing/thread.h"
#include "platform/host/timing/timer.h"
#include "platform/host/timing/wait_result.h"

#include <algorithm>
#include <array>
#include <system_error>
#include <unordered_map>

namespace zolv::platform {

using namespace host;

namespace {

constexpr std::size_t kMaximumParts = 64;
constexpr quint32 kPlanIntervalMs = 250;
constexpr qint64 kBlockNs = 5000000;
constexpr qint64 kDroppedBacklogNs = 40000001;
constexpr quint32 kPumpWaitMs = 20;
constexpr quint32 kPumpWaitWithoutTimerMs = 5;

qint64 nowNs(const Clock &clock)
{
    return qpcNanosecondsBetween(clock, 0, clock.qpc());
}

// An immutable list of parts; a new one is published for every change.
struct SystemPlan {
    std::vector<std::shared_ptr<SystemPart>> parts;
};

// The plan thread and what the pump shares with it: the current plan, the ready flag and the
// thread's failure. The plan thread owns every plan it published; the pump only borrows the
// current one, announcing which in `inUse` (a hazard pointer) so that the plan thread never lets
// go of a plan the pump still reads. Neither side takes a lock or touches a reference count.
struct SystemMixer {
    Event stop{EventReset::Automatic};
    Thread planThread;
    std::atomic<const SystemPlan *> plan{nullptr};
    std::atomic<const SystemPlan *> inUse{nullptr};
    std::atomic<std::uint8_t> ready{0};
    std::atomic<HRESULT> hresult{S_OK};

    ~SystemMixer()
    {
        stop.set();
        if (planThread.joinable())
            planThread.join();
    }

    // Pump side: one block of every part of the current plan, summed into the zeroed block.
    void mixInto(float *block)
    {
        const SystemPlan *current = plan.load(std::memory_order_acquire);
        for (;;) {
            inUse.store(current, std::memory_order_seq_cst);
            const SystemPlan *again = plan.load(std::memory_order_seq_cst);
            if (again == current)
                break;
            current = again;
        }
        if (current) {
            for (const std::shared_ptr<SystemPart> &part : current->parts)
                part->mixInto(block);
        }
        inUse.store(nullptr, std::memory_order_release);
    }
};

// Creation times of one pass, read once per pid.
class CreationTimes
{
public:
    std::uint64_t operator()(std::uint32_t pid)
    {
        const auto [found, inserted] = m_times.try_emplace(pid, 0);
        if (inserted)
            found->second = processCreationTime(pid);
        return found->second;
    }

private:
    std::unordered_map<std::uint32_t, std::uint64_t> m_times;
};

bool contains(const std::vector<std::uint32_t> &pids, std::uint32_t pid)
{
    return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

bool sameTree(std::vector<ProcessRecord> first, std::vector<ProcessRecord> second)
{
    const auto byPid = [](const ProcessRecord &a, const ProcessRecord &b) { return a.pid < b.pid; };
    std::sort(first.begin(), first.end(), byPid);
    std::sort(second.begin(), second.end(), byPid);
    return first == second;
}

// Capture threads never throw: a capture whose thread cannot be made counts as one that did not start.
bool startWithoutThrowing(LoopbackCapture &capture, const LoopbackCapture::Target &target, LoopbackCapture::Sink sink,
                          void *user)
{
    try {
        return capture.start(target, sink, user);
    } catch (const std::system_error &) {
        return false;
    }
}

// Builds, publishes and retires the parts of a system capture; one pass every 250 ms.
class PlanThread
{
public:
    PlanThread(SystemMixer &mixer, Services &services, OriginalRouteWatchRegistry &watches, std::uint32_t enginePid,
               std::vector<std::uint32_t> exclusions, std::u16string endpointId)
        : m_mixer(mixer)
        , m_services(services)
        , m_watches(watches)
        , m_enginePid(enginePid)
        , m_exclusions(std::move(exclusions))
        , m_endpointId(std::move(endpointId))
    {
    }

    void run()
    {
        const HRESULT apartment = initThreadApartment();
        if (failed(apartment)) {
            m_mixer.hresult.store(apartment);
            return;
        }
        bool tooMany = false;
        do {
            if (!pass()) {
                tooMany = true;
                break;
            }
        } while (m_services.waitOne(m_mixer.stop, kPlanIntervalMs) == kWaitTimeout);
        m_mixer.plan.store(nullptr, std::memory_order_seq_cst);
        // The pump may still hold a plan of its own: parts must not die there, so the plans are
        // let go only once the pump has stopped this mixer.
        if (tooMany)
            m_services.waitOne(m_mixer.stop, kInfiniteWait);
        m_parts.clear();
        m_published.clear();
        releaseThreadApartment();
    }

private:
    // One pass; false when more trees play than the plan may hold.
    bool pass()
    {
        const quint64 tick = m_services.clock().tickCount64();
        const std::vector<std::shared_ptr<OriginalRouteWatch>> watched =
            m_watches.snapshot(tick, OriginalRouteWatchRegistry::Pace::PlanThread);
        ProcessSnapshot snapshot;
        bool snapshotComplete = false;
        processSnapshot(snapshot, &snapshotComplete);
        std::vector<std::u16string> attributed;
        bool sessionsComplete = false;
        const bool filtered = !m_endpointId.empty();
        // The attributed list is always asked for: it pins the active sessions, so that each part
        // can tell the streams it started with from later ones.
        const std::vector<AudioSessionEntry> sessions = listApplicationAudioSessions(
            filtered, filtered ? std::u16string_view(m_endpointId) : std::u16string_view(), &attributed,
            &sessionsComplete);
        if (!watched.empty())
            m_watches.evaluate(watched, tick, snapshotComplete, snapshot, sessions, attributed);

        if (!snapshotComplete) {
            // With a route filter nothing is known to reach the endpoint: silence for this pass.
            if (filtered) {
                for (const auto &part : m_parts)
                    part->setActive(false);
                m_parts.clear();
            }
            publish();
            return true;
        }

        std::vector<std::uint32_t> related = m_exclusions;
        if (!sessionsComplete) {
            for (const auto &part : m_parts)
                related.push_back(part->pid());
        }
        CreationTimes creationTimes;
        const CreationTimeSource times = [&creationTimes](std::uint32_t pid) { return creationTimes(pid); };
        const std::vector<std::uint32_t> candidates = selectActiveSessionTrees(snapshot, sessions, related, times, m_enginePid);
        const ProcessLineage lineage(snapshot, times);

        std::erase_if(m_parts, [&](const std::shared_ptr<SystemPart> &part) {
            if (sessionsComplete && !contains(candidates, part->pid()))
                return true;
            const std::uint64_t created = creationTimes(part->pid());
            if (created != 0 && created != part->creationTime())
                return true;
            const std::int32_t state = part->capture().state();
            if (state == LoopbackCapture::Failed || state == LoopbackCapture::Ended)
                return true;
            // Replaced by a fresh capture of the same tree in this pass.
            return sessionsComplete && playsOnWithoutItsStreams(*part, treeStreams(part->pid(), sessions, lineage));
        });
        if (candidates.size() > kMaximumParts) {
            m_mixer.hresult.store(E_OUTOFMEMORY);
            return false;
        }

        std::vector<std::uint32_t> final = filtered ? routedToEndpoint(candidates, snapshot, sessions, sessionsComplete)
                                                    : candidates;
        if (filtered) {
            for (const auto &part : m_parts)
                part->setActive(contains(final, part->pid()));
            std::erase_if(m_parts, [](const std::shared_ptr<SystemPart> &part) { return !part->active(); });
        }
        for (const std::uint32_t pid : final) {
            if (std::any_of(m_parts.begin(), m_parts.end(), [pid](const auto &part) { return part->pid() == pid; }))
                continue;
            if (m_parts.size() >= kMaximumParts && !sessionsComplete)
                break;
            startPart(pid, creationTimes(pid), treeStreams(pid, sessions, lineage));
        }
        publish();
        return true;
    }

    // The candidates whose playback reaches the held endpoint, and whose trees held still while
    // they were probed.
    std::vector<std::uint32_t> routedToEndpoint(const std::vector<std::uint32_t> &candidates,
                                                const ProcessSnapshot &snapshot,
                                                const std::vector<AudioSessionEntry> &sessions, bool sessionsComplete)
    {
        if (candidates.empty() || !sessionsComplete)
            return {};
        AudioPolicyReader reader;
        if (!reader.factory())
            return {};
        std::vector<std::uint32_t> kept;
        std::unordered_map<std::uint32_t, std::vector<ProcessRecord>> baselines;
        for (const std::uint32_t pid : candidates) {
            const ProcessIdentity identity = processImageIdentityForPid(pid);
            std::vector<ProcessRecord> &baseline = baselines[pid];
            const RouteProbeResult verdict = probeOriginalRoute(pid, identity.imagePath, identity.creationTime, m_endpointId,
                                                                {&reader, &snapshot, &sessions, &baseline});
            if (verdict.kind == RouteProbeResult::Follows)
                kept.push_back(pid);
        }
        ProcessSnapshot fresh;
        bool complete = false;
        processSnapshot(fresh, &complete);
        if (!complete)
            return {};
        std::erase_if(kept, [&](std::uint32_t pid) {
            std::vector<ProcessRecord> tree;
            return !buildApplicationProcessTree(pid, fresh, tree) || !sameTree(tree, baselines[pid]);
        });
        return kept;
    }

    // The active streams (session instance ids) of the tree rooted at `pid`.
    static std::vector<std::u16string> treeStreams(std::uint32_t pid, const std::vector<AudioSessionEntry> &sessions,
                                                   const ProcessLineage &lineage)
    {
        std::vector<std::u16string> streams;
        for (const AudioSessionEntry &session : sessions)
            if (session.active && !session.sessionInstanceId.empty() && lineage.descendsFrom(session.pid, pid))
                streams.push_back(session.sessionInstanceId);
        return streams;
    }

    // The tree plays on, but through none of the streams the part's capture started with: a capture
    // bound to the streams it found (as the sound server's is) hears nothing of it any more.
    static bool playsOnWithoutItsStreams(const SystemPart &part, const std::vector<std::u16string> &streams)
    {
        const std::vector<std::u16string> &startedWith = part.startedWith();
        if (streams.empty() || startedWith.empty())
            return false;
        return std::none_of(startedWith.begin(), startedWith.end(), [&streams](const std::u16string &stream) {
            return std::find(streams.begin(), streams.end(), stream) != streams.end();
        });
    }

    void startPart(std::uint32_t pid, std::uint64_t creationTime, std::vector<std::u16string> streams)
    {
        if (creationTime == 0)
            return;
        auto part = std::make_shared<SystemPart>(pid, creationTime, m_services, &m_watches);
        part->setStartedWith(std::move(streams));
        const ProcessIdentity identity = processImageIdentityForPid(pid);
        if (identity.imagePath.empty())
            return;
        LoopbackCapture::Target target;
        target.processCapture = true;
        target.processId = pid;
        target.imagePath = identity.imagePath;
        target.creationTime = creationTime;
        if (startWithoutThrowing(part->capture(), target, &SystemPart::sink, part.get()))
            m_parts.push_back(std::move(part));
    }

    // Publishes the current parts and lets go of every earlier plan the pump is not reading, so that
    // parts die here and never on the pump.
    void publish()
    {
        m_published.push_back(std::make_unique<const SystemPlan>(SystemPlan{m_parts}));
        const SystemPlan *current = m_published.back().get();
        m_mixer.plan.store(current, std::memory_order_seq_cst);
        m_mixer.ready.store(1, std::memory_order_release);
        const SystemPlan *borrowed = m_mixer.inUse.load(std::memory_order_seq_cst);
        std::erase_if(m_published, [&](const std::unique_ptr<const SystemPlan> &published) {
            return published.get() != current && published.get() != borrowed;
        });
    }

    SystemMixer &m_mixer;
    Services &m_services;
    OriginalRouteWatchRegistry &m_watches;
    const std::uint32_t m_enginePid;
    const std::vector<std::uint32_t> m_exclusions;
    const std::u16string m_endpointId;
    std::vector<std::shared_ptr<SystemPart>> m_parts;
    std::vector<std::unique_ptr<const SystemPlan>> m_published;
};

// The inner capture's sink: frames reach the owner only while the selection it serves is current.
struct Forwarding {
    LoopbackCapture::Sink sink = nullptr;
    void *user = nullptr;
    const std::atomic<std::uint64_t> *requestedRevision = nullptr;
    std::uint64_t revision = 0;

    static bool forward(void *self, const float *frames, std::uint64_t frameCount, std::int64_t capturedTicks)
    {
        const auto &forwarding = *static_cast<const Forwarding *>(self);
        if (forwarding.requestedRevision->load(std::memory_order_acquire) != forwarding.revision)
            return true;
        return forwarding.sink(forwarding.user, frames, frameCount, capturedTicks);
    }
};

// The pump's mode: an inner capture or a mixer, rebuilt for every new selection.
class Pump
{
public:
    Pump(const LoopbackCapture::Target &target, LoopbackCapture::Sink sink, void *user, SystemCaptureOwner &owner)
        : m_target(target)
        , m_sink(sink)
        , m_user(user)
        , m_owner(owner)
    {
    }

    void run()
    {
        std::unique_ptr<Timer> timer = m_owner.services.createTimer();
        qint64 timerDue = 0;
        bool timerArmed = false;
        WaitHandle *handles[] = {&m_owner.stopEvent, timer ? &timer->handle() : nullptr};
        const std::size_t handleCount = timer ? 2 : 1;
        for (;;) {
            if (m_owner.stopEvent.tryAcquire()) {
                m_owner.state.exchange(LoopbackCapture::Stopped);
                break;
            }
            if (m_owner.requestedRevision.load(std::memory_order_acquire) != m_revision && !rebuild())
                break;
            if (!reportAndPump())
                break;
            if (m_inner) {
                // The inner capture delivers on its own thread: the pump only mirrors its state and
                // waits for a new selection, without a clock.
                timerArmed = false;
                if (!awaitInnerChange())
                    break;
                continue;
            }
            if (timer && !timerArmed) {
                timerDue = nowNs(m_owner.services.clock()) + kBlockNs;
                timer->armRelative(kBlockNs / 100);
                timerArmed = true;
            }
            const quint32 woke = m_owner.services.waitAny(std::span(handles, handleCount),
                                                          timer ? kPumpWaitMs : kPumpWaitWithoutTimerMs);
            if (woke == kWaitObject0) {
                m_owner.state.exchange(LoopbackCapture::Stopped);
                break;
            }
            if (woke != kWaitTimeout && woke != kWaitObject0 + 1) {
                m_owner.lastHresult.exchange(hresultFromSystemError(host::lastError()));
                m_owner.state.exchange(LoopbackCapture::Failed);
                break;
            }
            if (timer && woke == kWaitObject0 + 1) {
                // A periodic timer: periods missed while the pump was late coalesce into one.
                const qint64 now = nowNs(m_owner.services.clock());
                while (timerDue <= now)
                    timerDue += kBlockNs;
                timer->armRelative((timerDue - now + 99) / 100);
            }
        }
        dropMode();
    }

private:
    // False when the capture ended (stopped or failed) while waiting.
    bool awaitInnerChange()
    {
        WaitHandle *handles[] = {&m_owner.stopEvent, &m_innerChanged, &m_owner.selectionChanged};
        const quint32 woke = m_owner.services.waitAny(handles, kInfiniteWait);
        if (woke == kWaitObject0) {
            m_owner.state.exchange(LoopbackCapture::Stopped);
            return false;
        }
        if (woke != kWaitObject0 + 1 && woke != kWaitObject0 + 2) {
            m_owner.lastHresult.exchange(hresultFromSystemError(host::lastError()));
            m_owner.state.exchange(LoopbackCapture::Failed);
            return false;
        }
        return true;
    }

    void dropMode()
    {
        m_inner.reset();
        m_mixer.reset();
    }

    // False when the capture ended.
    bool rebuild()
    {
        dropMode();
        const std::shared_ptr<const std::vector<std::uint32_t>> selection = m_owner.selection.load();
        m_exclusions = selection ? *selection : std::vector<std::uint32_t>{};
        m_revision = m_owner.requestedRevision.load(std::memory_order_acquire);
        m_owner.state.exchange(LoopbackCapture::Starting);
        m_deadline = nowNs(m_owner.services.clock());

        LoopbackCapture::Target inner = m_target;
        inner.systemPlan = false;
        if (m_target.routeHeld && !m_target.endpointId.empty() && m_exclusions.empty()) {
            inner.processCapture = false; // the held endpoint's own loopback
            inner.excludeProcessTree = false;
        } else if (!m_exclusions.empty() || !m_target.endpointId.empty()) {
            m_mixer = std::make_unique<SystemMixer>();
            auto plan = std::make_shared<PlanThread>(*m_mixer, m_owner.services, m_owner.watches, m_target.processId,
                                                     m_exclusions, m_target.endpointId);
            if (!m_owner.services.startThread(m_mixer->planThread, [plan] { plan->run(); },
                                              ThreadOptions{kAudioThreadStackBytes, "zolv-plan"})) {
                m_owner.lastHresult.exchange(E_FAIL);
                m_owner.state.exchange(LoopbackCapture::Failed);
                return false;
            }
            return true;
        } else {
            // Everything but the engine's tree that plays on the default endpoint, as the default
            // changes: what the system source records.
            inner.endpointId = std::u16string(kDefaultRenderEndpoint);
        }
        m_forwarding = Forwarding{m_sink, m_user, &m_owner.requestedRevision, m_revision};
        m_inner = std::make_unique<LoopbackCapture>(m_owner.services, &m_owner.watches);
        m_inner->setStateSignal(&m_innerChanged);
        if (!startWithoutThrowing(*m_inner, inner, &Forwarding::forward, &m_forwarding)) {
            m_owner.lastHresult.exchange(E_FAIL);
            m_owner.state.exchange(LoopbackCapture::Failed);
            return false;
        }
        return true;
    }

    // False when the capture ended.
    bool reportAndPump()
    {
        if (m_inner) {
            const std::int32_t state = m_inner->state();
            if (state == LoopbackCapture::Capturing) {
                m_owner.appliedRevision.store(m_revision, std::memory_order_release);
                m_owner.state.exchange(LoopbackCapture::Capturing);
            } else if (state == LoopbackCapture::SinkRefused || state == LoopbackCapture::Failed
                       || state == LoopbackCapture::Ended) {
                m_owner.lastHresult.exchange(m_inner->lastHresult());
                m_owner.state.exchange(state);
                return false;
            }
            return true;
        }
        const HRESULT planFailure = m_mixer->hresult.load(std::memory_order_acquire);
        if (failed(planFailure)) {
            m_owner.lastHresult.exchange(planFailure);
            m_owner.state.exchange(LoopbackCapture::Failed);
            return false;
        }
        if (m_mixer->ready.load(std::memory_order_acquire)) {
            m_owner.appliedRevision.store(m_revision, std::memory_order_release);
            m_owner.state.exchange(LoopbackCapture::Capturing);
        }
        if (m_owner.requestedRevision.load(std::memory_order_acquire) != m_revision)
            return true;
        const qint64 now = nowNs(m_owner.services.clock());
        // Blocks missed by a stalled pump are dropped, not delivered late.
        if (now - m_deadline >= kDroppedBacklogNs)
            m_deadline = now;
        while (now >= m_deadline) {
            m_block.fill(0.0f);
            m_mixer->mixInto(m_block.data());
            // A block mixed from several parts has no one capture time.
            if (!m_sink(m_user, m_block.data(), SystemPart::kBlockFrames, 0)) {
                m_owner.state.exchange(LoopbackCapture::SinkRefused);
                return false;
            }
            m_deadline += kBlockNs;
        }
        return true;
    }

    const LoopbackCapture::Target &m_target;
    LoopbackCapture::Sink m_sink;
    void *m_user;
    SystemCaptureOwner &m_owner;
    std::uint64_t m_revision = 0;
    std::vector<std::uint32_t> m_exclusions;
    // Outlives every inner capture (declared before it): their threads set it.
    Event m_innerChanged{EventReset::Automatic};
    std::unique_ptr<LoopbackCapture> m_inner;
    Forwarding m_forwarding;
    std::unique_ptr<SystemMixer> m_mixer;
    qint64 m_deadline = 0;
    std::array<float, SystemPart::kBlockFrames * 2> m_block{};
};

} // namespace

void runSystemCapture(const LoopbackCapture::Target &target, LoopbackCapture::Sink sink, void *user,
                      SystemCaptureOwner &owner)
{
    const HRESULT apartment = initThreadApartment();
    if (failed(apartment)) {
        owner.lastHresult.exchange(apartment);
        owner.state.exchange(LoopbackCapture::Failed);
        return;
    }
    Pump(target, sink, user, owner).run();
    releaseThreadApartment();
}

} // namespace zolv::platform
