/*
 * Captures what an endpoint, an application or the whole system plays and hands it to a sink as 48
 * kHz stereo float chunks. start() launches one thread that runs Impl::run(): it checks the target
 * process, waits for a taken-over application's route to be confirmed, activates an audio client
 * and pumps packets in Impl::capture(), while a planned system capture is passed on to
 * runSystemCapture(). The owner and the thread share atomics for state, result and process
 * selection, plus events for stopping and waking. Route evidence is published under a generation
 * counter, which routesToEndpoint() checks to reject half-written data. stop() joins the thread
 * before it resets the shared fields.
 */
#include "platform/adapters/loopback_capture.h"

#include "platform/adapters/original_route_probe.h"
#include "platform/adapters/original_route_watch.h"
#include "platform/adapters/process_identity.h"
#include "platform/adapters/regression_fixture.h"
#include "platform/adapters/system_capture/system_capture.h"
#include "platform/host/audio/interfaces/audio_loopback.h"
#include "platform/host/host_system.h"
#include "platform/host/timing/audio_thread_setup.h"
#include "platform/host/timing/event.h"
#include "platform/host/timing/thread.h"
#include "platform/host/timing/wait_result.h"
#include "platform/host/vocabulary/wave_format.h"

#include <algorithm>
#include <system_error>

namespace zolv::platform {

using namespace host;

namespace {

constexpr std::uint32_t kCaptureRate = 48000;
constexpr std::uint64_t k100nsPerSecond = 10000000;

constexpr std::uint32_t kStreamFlags = AUDCLNT_STREAMFLAGS_LOOPBACK | AUDCLNT_STREAMFLAGS_EVENTCALLBACK
                                     | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY | AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM;
// 100 ms in units of 100 ns, the least buffer requested for an endpoint capture.
constexpr std::int64_t kMinimumEndpointBuffer100ns = 1000000;
constexpr std::uint32_t kProcessWaitSliceMs = 250;
constexpr std::uint32_t kIngressProbeIntervalMs = 250;
constexpr int kEmptyPollsBeforeBackOff = 3;
constexpr std::uint32_t ERROR_RETRY = 1237;

// No process, or an exit code that cannot be read, counts as still running, so endpoint captures
// can pass null here.
bool processEnded(const OpenedProcess *process)
{
    std::uint32_t code = kStillActive;
    return process && process->exitCode(code) && code != kStillActive;
}

// Failures after which opening the endpoint again may succeed; run() turns them into the restart
// flag, for endpoint captures only.
bool restartsEndpoint(HRESULT hr)
{
    return hr == AUDCLNT_E_DEVICE_INVALIDATED || hr == AUDCLNT_E_DEVICE_IN_USE
        || hr == AUDCLNT_E_ENDPOINT_CREATE_FAILED || hr == AUDCLNT_E_SERVICE_NOT_RUNNING;
}

// What the capture reports while the ingress route is not confirmed.
HRESULT unconfirmedRouteResult(std::int32_t kind)
{
    // Only a route seen to lead elsewhere reads as denied. An inconclusive probe maps to a retry
    // code, since the next one may still confirm the route.
    switch (kind) {
    case RouteProbeResult::RoutedElsewhere:
        return E_ACCESSDENIED;
    case RouteProbeResult::ProbeFailed:
        return E_FAIL;
    default:
        return hresultFromSystemError(ERROR_RETRY);
    }
}

// Probes, every 250 ms on a thread of its own, whether a taken-over application still plays to its
// ingress endpoint; the capture delivers frames only while the last verdict is kind 0.
class IngressGuard
{
public:
    // The target is copied, but the services and the failure word are held by reference and must
    // outlive the guard. The thread starts in the body, once every member it uses has been
    // constructed.
    IngressGuard(Services &services, const LoopbackCapture::Target &target, std::atomic<std::int32_t> &lastFailure)
        : m_services(services)
        , m_target(target)
        , m_lastFailure(lastFailure)
    {
        m_services.startThread(m_thread, [this] { run(); }, ThreadOptions{kAudioThreadStackBytes, "zolv-ingress"});
    }
    // Setting the event ends the 250 ms wait at once; a probe already under way finishes before
    // the join returns.
    ~IngressGuard()
    {
        m_stop.set();
        if (m_thread.joinable())
            m_thread.join();
    }
    IngressGuard(const IngressGuard &) = delete;
    IngressGuard &operator=(const IngressGuard &) = delete;

    std::int32_t kind() const { return m_kind.load(std::memory_order_acquire); }
    bool confirmed() const { return kind() == RouteProbeResult::Follows; }
    Event &changed() { return m_changed; }

private:
    // The first probe runs immediately, so a confirmed route costs no initial 250 ms. The reason
    // is stored before the verdict's release store, so a thread that sees the new kind can also
    // see its reason. `m_changed` is set after every probe, not only when the verdict differs.
    void run()
    {
        do {
            const RouteProbeResult verdict =
                probeOriginalRoute(m_target.processId, m_target.imagePath, m_target.creationTime, m_target.endpointId);
            if (verdict.kind != RouteProbeResult::Follows)
                m_lastFailure.store(verdict.reason, std::memory_order_relaxed);
            m_kind.store(verdict.kind, std::memory_order_release);
            m_changed.set();
        } while (m_services.waitOne(m_stop, kIngressProbeIntervalMs) == kWaitTimeout);
    }

    Services &m_services;
    const LoopbackCapture::Target m_target;
    std::atomic<std::int32_t> &m_lastFailure;
    // Starting as inconclusive keeps the route unconfirmed until the first probe has spoken.
    std::atomic<std::int32_t> m_kind{RouteProbeResult::Inconclusive};
    Event m_stop{EventReset::Automatic};
    Event m_changed{EventReset::Automatic};
    Thread m_thread;
};

} // namespace

// FNV-1a hash of the id with ASCII letters lower-cased, so ids differing only in case share a key:
// 'A' (0x41) is hashed as 'a' (0x61). An id that is empty, longer than 256 units or holds anything
// outside 0x21 to 0x7E gives 0, which readers treat as no key.
std::uint64_t endpointRouteKey(std::u16string_view endpointId)
{
    if (endpointId.empty() || endpointId.size() > 256)
        return 0;
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (char16_t unit : endpointId) {
        if (unit < 0x21 || unit > 0x7E)
            return 0;
        if (unit >= u'A' && unit <= u'Z')
            unit = char16_t(unit - u'A' + u'a');
        hash ^= unit;
        hash *= 0x100000001b3ull;
    }
    return hash;
}

// The generation is odd while fields change and even once they are complete, so a reader that sees
// an odd value, or a different one afterwards, discards what it read. This works for one writer at
// a time: two overlapping calls would make it even in mid-write. Keys past `count` keep old
// values, which is harmless because readers stop at `keyCount`.
void OriginalRouteEvidence::publish(std::uint64_t fixed, std::uint64_t time, const std::uint64_t *routeKeys,
                                    std::size_t count, bool matched)
{
    count = std::min(count, kMaximumKeys);
    generation.fetch_add(1, std::memory_order_acq_rel);
    fixedKey.exchange(fixed, std::memory_order_acq_rel);
    evidenceTime.exchange(time, std::memory_order_acq_rel);
    for (std::size_t i = 0; i < count; ++i)
        keys[i].exchange(routeKeys[i], std::memory_order_acq_rel);
    keyCount.exchange(count, std::memory_order_acq_rel);
    sessionMatched.exchange(matched ? 1 : 0, std::memory_order_acq_rel);
    generation.fetch_add(1, std::memory_order_acq_rel);
}

struct LoopbackCapture::Impl {
    Impl(Services &services, OriginalRouteWatchRegistry &watches)
        : services(services)
        , watches(watches)
    {
        // An event that could not be opened is dropped here, and start() then refuses, because a
        // capture without it could not be told to stop.
        if (!stopEvent->isOpen())
            stopEvent.reset();
    }

    void run(const Target &target, Sink sink, void *user);
    // The stream part of a capture; returns the loop's failure (0 without one).
    HRESULT capture(const Target &target, Sink sink, void *user, AudioClient &client, Event &captureEvent,
                    const OpenedProcess *process, const IngressGuard *guard);
    bool activate(const Target &target, const OpenedProcess *process, std::unique_ptr<AudioClient> &client);
    // False when the capture ended while waiting (its state says how).
    bool awaitIngressConfirmation(IngressGuard &guard, const OpenedProcess *process);
    // State and result follow the guard's last verdict; true when frames may flow.
    bool followIngressVerdict(const IngressGuard &guard)
    {
        // The verdict is read once, so the result and the state written below belong to the same
        // one.
        const std::int32_t kind = guard.kind();
        if (kind == RouteProbeResult::Follows) {
            lastHresult.exchange(S_OK);
            state.exchange(Capturing);
            return true;
        }
        lastHresult.exchange(unconfirmedRouteResult(kind));
        state.exchange(Starting);
        return false;
    }
    // The result is written before the state, so whoever sees the new state finds its result. A
    // process that has ended takes precedence: the state becomes Ended even though a call failed.
    void fail(HRESULT hr, const OpenedProcess *process)
    {
        lastHresult.exchange(hr);
        state.exchange(processEnded(process) ? Ended : Failed);
    }

    Services &services;
    OriginalRouteWatchRegistry &watches;
    Thread thread;
    // Automatic reset means one successful wait uses up the stop request. Whichever code takes it
    // must therefore leave the capture, since no later wait would see it again.
    std::unique_ptr<Event> stopEvent = std::make_unique<Event>(EventReset::Automatic);
    std::shared_ptr<OriginalRouteEvidence> evidence = std::make_shared<OriginalRouteEvidence>();
    // Written by the owner and read by the audio engine's thread: atomic words, not plain ones.
    std::atomic<std::uint64_t> routeKey{0};
    std::atomic<std::int32_t> state{Stopped};
    std::atomic<std::int32_t> lastHresult{0};
    std::atomic<std::uint64_t> ingressRejected{0};
    std::atomic<std::int32_t> lastIngressFailure{0};
    std::atomic<std::uint8_t> restartNeeded{0};
    std::atomic<bool> playbackAbsent{false};
    // An immutable list swapped as a whole: readers keep the snapshot they loaded while a new one
    // is stored. It starts as an empty list, so loading it does not give null.
    std::atomic<std::shared_ptr<const std::vector<std::uint32_t>>> selection{
        std::make_shared<const std::vector<std::uint32_t>>()};
    // Requested 1 against applied 0 means the first selection is still to be applied.
    std::atomic<std::uint64_t> requestedRevision{1};
    std::atomic<std::uint64_t> appliedRevision{0};
    std::atomic<std::uint8_t> selectionFlag{0};
    // Set by every new selection: a system capture's pump waits on it.
    Event selectionChanged{EventReset::Automatic};
    // Set when the capture starts capturing and when its thread ends; the owner's, set before start.
    Event *stateSignal = nullptr;
    // One chunk of stereo zeros, sent in place of packets flagged silent; it must hold at least
    // kChunkFrames frames.
    std::vector<float> silence = std::vector<float>(std::size_t(kChunkFrames) * 2, 0.0f);
};

// Without a registry of its own the capture joins the process-wide one.
LoopbackCapture::LoopbackCapture(Services &services, OriginalRouteWatchRegistry *watches)
    : m_impl(std::make_unique<Impl>(services, watches ? *watches : OriginalRouteWatchRegistry::process()))
{
}

// The thread works on the Impl by reference, so it has to be joined before the Impl goes away.
LoopbackCapture::~LoopbackCapture()
{
    stop();
}

// Ends a running capture first, so nothing below races with an old thread. The target is copied
// into the new thread, but `sink` and `user` must stay valid until stop() returns. A missing sink
// or stop event gives false; a thread that cannot be started throws std::system_error.
bool LoopbackCapture::start(const Target &target, Sink sink, void *user)
{
    refuseNativeAccessUnderFixture("LoopbackCapture::start");
    stop();
    Impl &impl = *m_impl;
    if (!sink || !impl.stopEvent)
        return false;
    // If the previous thread ended by itself, the request set by stop() was not used up and would
    // end the new capture at its first wait.
    impl.stopEvent->reset();
    impl.ingressRejected.store(0);
    impl.lastIngressFailure.store(0);
    impl.selectionFlag.store(target.processCapture && target.excludeProcessTree && target.systemPlan ? 1 : 0);
    // An endpoint capture knows its endpoint from the start, so the evidence is complete now and
    // carries the fixed marker instead of a time that expires.
    if (!target.processCapture) {
        const std::uint64_t key = endpointRouteKey(target.endpointId);
        impl.evidence->publish(key, OriginalRouteEvidence::kFixedEvidence, nullptr, 0, false);
    }
    impl.requestedRevision.store(1);
    impl.appliedRevision.store(0);
    impl.lastHresult.exchange(0);
    impl.restartNeeded.exchange(0);
    impl.playbackAbsent.store(false);
    // Written before the thread exists, so it cannot overwrite a state the thread reports.
    impl.state.exchange(Starting);
    if (!impl.services.startThread(impl.thread,
                                   [&impl, target, sink, user] {
                                       impl.run(target, sink, user);
                                       if (impl.stateSignal)
                                           impl.stateSignal->set();
                                   },
                                   ThreadOptions{kAudioThreadStackBytes, "zolv-loopback"}))
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return true;
}

// The order matters: request, join, then reset, so the thread cannot write its own state over
// Stopped. This also replaces Ended or Failed, while the last result stays readable. The route key
// is cleared too, and start() calls this, so setRouteEndpoint() has to come after start().
void LoopbackCapture::stop()
{
    Impl &impl = *m_impl;
    if (impl.thread.joinable()) {
        impl.stopEvent->set();
        impl.thread.join();
    }
    impl.state.exchange(Stopped);
    impl.playbackAbsent.store(false);
    impl.routeKey.store(0);
    impl.evidence->publish(0, 0, nullptr, 0, false);
}

std::int32_t LoopbackCapture::state() const
{
    return m_impl->state.load();
}

std::int32_t LoopbackCapture::lastHresult() const
{
    return m_impl->lastHresult.load();
}

std::uint64_t LoopbackCapture::ingressRejectedFrames() const
{
    return m_impl->ingressRejected.load();
}

const char *LoopbackCapture::lastIngressFailure() const
{
    static constexpr const char *kWords[] = {"",
                                             "no-active-sessions",
                                             "invalid-request",
                                             "unsupported",
                                             "identity-changed",
                                             "incomplete-inventory",
                                             "policy-unavailable",
                                             "external-preference",
                                             "external-session",
                                             "incomplete-audio-sessions"};
    // The reason is an index into the words above; 0 and codes out of range read as an empty
    // string. A later confirmed route does not clear it, only the next start() does.
    const std::int32_t code = m_impl->lastIngressFailure.load(std::memory_order_relaxed);
    return code > 0 && code < std::int32_t(std::size(kWords)) ? kWords[code] : "";
}

bool LoopbackCapture::needsRestart() const
{
    return m_impl && m_impl->restartNeeded.load() != 0;
}

bool LoopbackCapture::targetPlaybackAbsent() const
{
    return m_impl && m_impl->playbackAbsent.load();
}

void LoopbackCapture::setRouteEndpoint(std::u16string_view endpointId)
{
    m_impl->routeKey.store(endpointRouteKey(endpointId), std::memory_order_relaxed);
}

// True only while capturing and on a consistent reading of the evidence. For an endpoint capture
// it holds for any valid id other than the captured endpoint. Otherwise the evidence must be
// recent and list the id's key, and either that key was named by setRouteEndpoint() or a session
// matched.
bool LoopbackCapture::routesToEndpoint(std::u16string_view endpointId) const
{
    const Impl &impl = *m_impl;
    if (impl.state.load(std::memory_order_acquire) != Capturing)
        return false;
    const OriginalRouteEvidence &evidence = *impl.evidence;
    const std::uint64_t generation = evidence.generation.load(std::memory_order_acquire);
    // Odd means a publish is under way; the answer is no, without waiting for it to finish.
    if (generation & 1)
        return false;
    const std::uint64_t key = endpointRouteKey(endpointId);
    const std::uint64_t time = evidence.evidenceTime.load(std::memory_order_acquire);
    if (time == OriginalRouteEvidence::kFixedEvidence) {
        const std::uint64_t fixed = evidence.fixedKey.load(std::memory_order_acquire);
        if (key == 0 || fixed == 0 || key == fixed)
            return false;
        // An unchanged generation proves that the time and the key read above came from the same
        // publish.
        return evidence.generation.load(std::memory_order_acquire) == generation;
    }
    const std::uint64_t now = impl.services.clock().tickCount64();
    // Testing `time > now` first keeps the unsigned subtraction from wrapping to a huge age.
    if (time == 0 || time > now || now - time >= kEvidenceLifetimeMs || key == 0)
        return false;
    if (key != impl.routeKey.load(std::memory_order_relaxed) && !evidence.sessionMatched.load(std::memory_order_acquire))
        return false;
    // The clamp keeps the loop inside the key array whatever count was loaded.
    const std::uint64_t count = std::min<std::uint64_t>(evidence.keyCount.load(std::memory_order_acquire),
                                                        OriginalRouteEvidence::kMaximumKeys);
    bool listed = false;
    for (std::uint64_t i = 0; i < count && !listed; ++i)
        listed = evidence.keys[i].load(std::memory_order_acquire) == key;
    return listed && evidence.generation.load(std::memory_order_acquire) == generation;
}

// Sorting and removing duplicates makes equal selections compare equal: {40, 2, 12, 40} becomes
// {12, 40}, and passing {12, 40} next changes nothing and wakes no one.
void LoopbackCapture::setProcessSelection(std::vector<std::uint32_t> processIds)
{
    std::erase_if(processIds, [](std::uint32_t pid) { return pid < 4; });
    std::sort(processIds.begin(), processIds.end());
    processIds.erase(std::unique(processIds.begin(), processIds.end()), processIds.end());
    Impl &impl = *m_impl;
    if (*impl.selection.load() == processIds)
        return;
    // List first, then revision, then signal: a pump woken by the event, or one that sees the new
    // revision, finds the new list already in place.
    impl.selection.store(std::make_shared<const std::vector<std::uint32_t>>(std::move(processIds)));
    impl.requestedRevision.fetch_add(1);
    impl.selectionChanged.set();
}

std::shared_ptr<const std::vector<std::uint32_t>> LoopbackCapture::processSelection() const
{
    return m_impl->selection.load();
}

std::uint64_t LoopbackCapture::systemSelectionRevision() const
{
    return m_impl->selectionFlag.load() ? m_impl->requestedRevision.load() : 0;
}

// Captures without a system plan have nothing to apply and are ready at once. With one, this turns
// true when the applied revision catches up with the requested one, and false again on each new
// selection.
bool LoopbackCapture::systemSelectionReady() const
{
    return !m_impl->selectionFlag.load() || m_impl->appliedRevision.load() == m_impl->requestedRevision.load();
}

void LoopbackCapture::setStateSignal(host::Event *event)
{
    m_impl->stateSignal = event;
}

std::shared_ptr<OriginalRouteEvidence> LoopbackCapture::evidence() const
{
    return m_impl->evidence;
}

// Returns true with the state still Starting, since no stream is open yet. The wait ends early
// whenever the guard delivers a verdict, which the loop then reads again; the 250 ms slice only
// bounds how late the process's end is noticed.
bool LoopbackCapture::Impl::awaitIngressConfirmation(IngressGuard &guard, const OpenedProcess *process)
{
    // The process has no wait handle here: each wait is a slice, and the process is looked at between.
    WaitHandle *handles[] = {stopEvent.get(), &guard.changed()};
    for (std::int32_t kind = guard.kind(); kind != RouteProbeResult::Follows; kind = guard.kind()) {
        lastHresult.exchange(unconfirmedRouteResult(kind));
        state.exchange(Starting);
        const quint32 woke = services.waitAny(handles, kProcessWaitSliceMs);
        if (woke == kWaitObject0) {
            state.exchange(Stopped);
            return false;
        }
        if (woke != kWaitTimeout && woke != kWaitObject0 + 1) {
            fail(hresultFromSystemError(host::lastError()), process);
            return false;
        }
        if (processEnded(process)) {
            state.exchange(Ended);
            return false;
        }
    }
    lastHresult.exchange(S_OK);
    return true;
}

// On true `client` is set; on false the state already says why, so the caller only cleans up.
// Endpoint loopback is activated in a single call, process loopback completes through an event
// that is awaited here.
bool LoopbackCapture::Impl::activate(const Target &target, const OpenedProcess *process,
                                     std::unique_ptr<AudioClient> &client)
{
    AudioLoopback *loopback = installedHostSystem().loopback;
    if (!target.processCapture) {
        const HRESULT hr = loopback ? loopback->activateEndpointLoopback(target.endpointId, client) : E_NOINTERFACE;
        if (failed(hr)) {
            lastHresult.exchange(hr);
            state.exchange(Failed);
            return false;
        }
        return true;
    }
    auto activation = std::make_shared<LoopbackActivation>();
    // An application's playback is followed on every endpoint; everything but a tree, on the
    // endpoint the target names.
    const std::u16string_view recorded = target.excludeProcessTree ? std::u16string_view(target.endpointId)
                                                                   : std::u16string_view();
    const HRESULT called = loopback ? loopback->activateProcessLoopback(
                                          target.processId,
                                          target.excludeProcessTree ? LoopbackMode::ExcludeTree : LoopbackMode::IncludeTree,
                                          recorded, activation)
                                    : E_NOINTERFACE;
    if (failed(called)) {
        fail(called, process);
        return false;
    }
    // The process has no wait handle here: the wait runs in slices and looks at the process between.
    const quint64 deadline = services.clock().tickCount64() + kActivationTimeoutMs;
    WaitHandle *handles[] = {stopEvent.get(), &activation->completed};
    for (;;) {
        const quint64 now = services.clock().tickCount64();
        // Checked before the subtraction below, which would otherwise wrap. With 100 ms left the
        // wait is 100 ms, not the full 250 ms slice.
        if (now >= deadline) {
            fail(E_OPERATION_TIMEOUT, process);
            return false;
        }
        const quint32 woke = services.waitAny(handles, quint32(std::min<quint64>(deadline - now, kProcessWaitSliceMs)));
        if (woke == kWaitObject0) {
            state.exchange(Stopped);
            return false;
        }
        if (woke == kWaitObject0 + 1) {
            // The client is taken only after this acquire load shows success.
            const HRESULT result = activation->result.load(std::memory_order_acquire);
            if (failed(result)) {
                fail(result, process);
                return false;
            }
            client = std::move(activation->client);
            return true;
        }
        if (woke != kWaitTimeout) {
            fail(hresultFromSystemError(host::lastError()), process);
            return false;
        }
        if (processEnded(process)) {
            state.exchange(Ended);
            return false;
        }
    }
}

// Every return after the apartment is initialised releases it again, and guard and client are gone
// by then. A planned system capture leaves before that point and reports its state through the
// references in `owner`.
void LoopbackCapture::Impl::run(const Target &target, Sink sink, void *user)
{
    if (target.processCapture && target.excludeProcessTree && target.systemPlan) {
        SystemCaptureOwner owner{services, watches, *stopEvent, selectionChanged, state, lastHresult, requestedRevision,
                                 appliedRevision, selection};
        runSystemCapture(target, sink, user, owner);
        return;
    }
    const HRESULT apartment = initThreadApartment();
    if (failed(apartment)) {
        lastHresult.exchange(apartment);
        state.exchange(Failed);
        return;
    }
    std::unique_ptr<OpenedProcess> process;
    if (target.processCapture) {
        const ProcessSystem *processes = installedHostSystem().processes;
        process = processes ? processes->open(target.processId) : nullptr;
        if (!process) {
            // Here an unopenable pid is one that does not exist.
            lastHresult.exchange(hresultFromSystemError(ERROR_INVALID_PARAMETER));
            state.exchange(Ended);
            releaseThreadApartment();
            return;
        }
        const ProcessIdentity identity = processImageIdentity(process.get());
        // A pid can be reused, so the path and creation time must still match those of the chosen
        // application. An empty path or a zero time skips its half of the check, and a capture
        // that excludes a tree skips both.
        const bool replaced = !target.excludeProcessTree
                           && ((!target.imagePath.empty() && target.imagePath != identity.imagePath)
                               || (target.creationTime != 0 && target.creationTime != identity.creationTime));
        if (processEnded(process.get()) || replaced) {
            state.exchange(Ended);
            releaseThreadApartment();
            return;
        }
    }
    // Frames of a taken-over application may flow only while its route is confirmed; until the
    // first confirmation no stream is opened.
    std::unique_ptr<IngressGuard> guard;
    if (target.processCapture && !target.excludeProcessTree && !target.endpointId.empty()) {
        guard = std::make_unique<IngressGuard>(services, target, lastIngressFailure);
        if (!awaitIngressConfirmation(*guard, process.get())) {
            guard.reset();
            releaseThreadApartment();
            return;
        }
    }
    // The client's streams signal this event from the sound library's thread until the client is
    // gone: it outlives the client.
    Event captureEvent(EventReset::Automatic);
    std::unique_ptr<AudioClient> client;
    if (activate(target, process.get(), client)) {
        const HRESULT loopFailure = capture(target, sink, user, *client, captureEvent, process.get(), guard.get());
        // The end of the process outranks a stream error, which is often just its consequence.
        if (processEnded(process.get())) {
            state.exchange(Ended);
        } else if (failed(loopFailure)) {
            lastHresult.exchange(loopFailure);
            state.exchange(Failed);
            if (!target.processCapture && restartsEndpoint(loopFailure))
                restartNeeded.exchange(1);
        } else {
            // capture() returns S_OK for setup failures and a refusing sink because it has set the
            // state itself; those states are kept, and anything else means a requested stop.
            const std::int32_t current = state.load();
            if (current != SinkRefused && current != Ended && current != Failed)
                state.exchange(Stopped);
        }
    }
    // The client goes first, while its event and the apartment still exist.
    client.reset();
    guard.reset();
    releaseThreadApartment();
}

HRESULT LoopbackCapture::Impl::capture(const Target &target, Sink sink, void *user, AudioClient &client,
                                       Event &captureEvent, const OpenedProcess *process, const IngressGuard *guard)
{
    // Two 32-bit float channels, so a frame is two floats; the chunk arithmetic and the silence
    // buffer rely on this.
    const WaveFormatPtr format = makeWaveFormat(kCaptureRate, 2, true, 32, 32, false);
    // By when `frames` frames from a packet's first were captured, in the services' counter; the
    // packet's time (in 100 ns units) is its first frame's, 0 where the device tells none.
    const qint64 frequency = services.clock().qpcFrequency();
    const auto capturedBy = [frequency](std::uint64_t packet100ns, std::uint64_t frames) -> std::int64_t {
        if (packet100ns == 0 || frequency <= 0)
            return 0;
        // Example: a packet at 20,000,000 (2 s) and 480 frames give 20,100,000; at 3,000,000 ticks
        // per second that is 6,000,000 + 30,000 = 6,030,000. Converting whole seconds and the
        // remainder separately keeps the products far from 64-bit overflow.
        const std::uint64_t at100ns = packet100ns + frames * k100nsPerSecond / kCaptureRate;
        return std::int64_t(at100ns / k100nsPerSecond) * frequency
            + std::int64_t(at100ns % k100nsPerSecond) * frequency / std::int64_t(k100nsPerSecond);
    };
    if (!format) {
        fail(E_OUTOFMEMORY, process);
        return S_OK;
    }
    std::int64_t buffer100ns = 0;
    if (!target.processCapture) {
        std::int64_t period = 0;
        std::int64_t minimum = 0;
        // Four device periods, but at least 100 ms: a 10 ms period gives 40 ms and is raised to
        // 100, a 30 ms period gives 120. Process captures leave the duration at 0.
        buffer100ns = succeeded(client.devicePeriod(period, minimum)) ? std::max(4 * period, kMinimumEndpointBuffer100ns)
                                                                       : kMinimumEndpointBuffer100ns;
    }
    std::unique_ptr<CaptureClient> captureClient;
    // Each step needs the one before it, and the stream must have its event before it starts. The
    // first failure skips the rest and is reported once below.
    HRESULT hr = client.initialize(ShareMode::Shared, kStreamFlags, buffer100ns, 0, format.get());
    if (succeeded(hr))
        hr = captureEvent.isOpen() ? client.captureClient(captureClient) : hresultFromSystemError(host::lastError());
    if (succeeded(hr))
        hr = client.setEventHandle(captureEvent);
    if (succeeded(hr))
        hr = client.start();
    if (failed(hr)) {
        fail(hr, process);
        return S_OK;
    }

    // A copy-only application capture: the watch keeps the endpoints free of its own playback. A
    // full registry leaves the evidence empty, so no endpoint reads as free.
    const bool watched = target.processCapture && !target.excludeProcessTree && target.systemPlan
                      && target.endpointId.empty() && target.processId >= kFirstApplicationPid
                      && !target.imagePath.empty() && target.creationTime != 0
                      && watches.add(std::make_shared<OriginalRouteWatch>(
                          OriginalRouteWatch{evidence, target.processId, target.imagePath, target.creationTime}));
    ProAudioRegistration scheduling = services.joinProAudio();
    // A guarded capture stays in Starting until the loop has read a confirming verdict.
    state.exchange(guard ? Starting : Capturing);
    if (stateSignal)
        stateSignal->set();
    quint32 timeoutMs = target.processCapture ? kFastPollMs : kEndpointWaitMs;
    int emptyPolls = 0;
    HRESULT failure = S_OK;
    // The stop event comes first, so its index is kWaitObject0 and the capture event's is one
    // higher.
    WaitHandle *handles[] = {stopEvent.get(), &captureEvent};
    bool running = true;
    while (running) {
        // Refreshed on each wake, so the state follows the route even while no packets arrive.
        if (guard)
            followIngressVerdict(*guard);
        const quint32 woke = services.waitAny(handles, timeoutMs);
        if (woke == kWaitObject0)
            break;
        playbackAbsent.store(client.playbackAbsent());
        if (processEnded(process)) {
            state.exchange(Ended);
            break;
        }
        if (woke != kWaitTimeout && woke != kWaitObject0 + 1) {
            failure = hresultFromSystemError(host::lastError());
            break;
        }
        std::uint32_t packet = 0;
        if (failed(failure = captureClient->nextPacketSize(packet)))
            break;
        if (target.processCapture) {
            // Sound brings back the fast poll. The first three empty timeouts keep the pace; from
            // the fourth on each doubles the wait up to kSlowestPollMs. Wakes by the event do not
            // count as empty polls.
            if (packet != 0) {
                timeoutMs = kFastPollMs;
                emptyPolls = 0;
            } else if (woke == kWaitTimeout && timeoutMs < kSlowestPollMs && ++emptyPolls > kEmptyPollsBeforeBackOff) {
                timeoutMs = std::min(timeoutMs * 2, kSlowestPollMs);
            } else if (woke == kWaitTimeout && timeoutMs == kSlowestPollMs && target.excludeProcessTree) {
                // Everything but the own tree: no process of it ends, and every stream that plays
                // signals the event, so a quiet system is waited on without a poll.
                timeoutMs = kInfiniteWait;
            }
        }
        // Takes every queued packet before waiting again, so one signal may stand for several
        // packets.
        while (packet != 0) {
            // This uses up the stop request, so the outer loop must end as well; going back to its
            // wait would miss it.
            if (stopEvent->tryAcquire()) {
                running = false;
                break;
            }
            std::uint8_t *data = nullptr;
            std::uint32_t frames = 0;
            std::uint32_t flags = 0;
            std::uint64_t position = 0;
            std::uint64_t qpc = 0;
            if (failed(failure = captureClient->getBuffer(data, frames, flags, position, qpc))) {
                running = false;
                break;
            }
            // The buffer's content is not read when the packet is flagged silent; null selects the
            // prepared zeros below.
            const float *samples = (flags & AUDCLNT_BUFFERFLAGS_SILENT) ? nullptr : reinterpret_cast<const float *>(data);
            bool refused = false;
            bool stopped = false;
            // The sink gets at most kChunkFrames at a time: a packet of two and a half chunks
            // arrives as two full ones and a half one.
            for (std::uint32_t offset = 0; offset < frames && !refused; offset += kChunkFrames) {
                if (stopEvent->tryAcquire()) {
                    stopped = true;
                    break;
                }
                const std::uint32_t chunk = std::min(kChunkFrames, frames - offset);
                const float *chunkData = samples ? samples + std::size_t(offset) * 2 : silence.data();
                // Frames without a confirmed route are counted and dropped, not held back, so
                // confirmation resumes with current sound. The verdict is read again per chunk and
                // can change within a packet.
                if (guard && !guard->confirmed()) {
                    ingressRejected.fetch_add(chunk);
                    state.exchange(Starting);
                    continue;
                }
                state.exchange(Capturing);
                // The time passed is that of the chunk's end, hence `offset + chunk`; it is 0 if
                // the packet carries no time.
                if (!sink(user, chunkData, chunk, capturedBy(qpc, offset + chunk))) {
                    state.exchange(SinkRefused);
                    refused = true;
                }
            }
            // Each successful getBuffer() is matched by one release of the whole packet, also
            // after a refusal or a stop in the middle of it.
            const HRESULT released = captureClient->releaseBuffer(frames);
            if (refused || stopped || failed(released)) {
                if (failed(released))
                    failure = released;
                running = false;
                break;
            }
            if (failed(failure = captureClient->nextPacketSize(packet))) {
                running = false;
                break;
            }
        }
        if (failed(failure))
            break;
    }
    // Reached however the loop ended, so the scheduling and the watch set up before it are undone
    // on stop, refusal and failure alike. The watch is removed only if it was added.
    client.stop();
    playbackAbsent.store(false);
    scheduling.revert();
    if (watched)
        watches.remove(evidence);
    return failure;
}

} // namespace zolv::platform
