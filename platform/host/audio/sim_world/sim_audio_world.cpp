/*
 * Keeps a set of described audio endpoints and acts as their hardware: a pacer thread runs the
 * open, running streams period by period and delivers postponed events. activate makes a
 * SimStream, lists it under its endpoint and returns a client that shares it; the pacer picks it
 * up once the client starts it. Other methods script trouble, such as faults, delays and
 * unplugging, or read back what an endpoint's newest stream did. m_mutex guards endpoints,
 * streams, faults and counters, while mute observers have their own lock and are told after
 * m_mutex is released. Clients hold the world by reference and must be gone before it is.
 */
#include "platform/host/audio/sim_world/sim_audio_world.h"

#include "platform/host/audio/sim_world/sim_audio_client.h"
#include "platform/host/timing/wait_result.h"

#include <QJsonArray>

#include <algorithm>
#include <array>
#include <cmath>
#include <pthread.h>
#include <sched.h>
#include <string_view>

namespace zolv::platform::host {

namespace {

// The description's names of the calls, in SimCall's order.
constexpr std::array<std::string_view, std::size_t(SimCall::Count)> kCallNames{
    "GetDevice", "Activate", "MixFormat", "DevicePeriod", "IsFormatSupported", "Initialize", "QueryClient3",
    "SharedEnginePeriod", "InitializeSharedStream", "CurrentSharedEnginePeriod", "SetEventHandle", "BufferSize",
    "StreamLatency", "CurrentPadding", "Start", "Stop", "Reset", "RenderService", "CaptureService", "ClockService",
    "ClockFrequency", "ClockPosition", "GetBuffer", "ReleaseBuffer", "NextPacketSize", "EnumerateEndpoints",
    "EndpointCount", "EndpointItem", "EndpointId", "EndpointState", "EndpointFlow", "EndpointProperty", "Topology",
    "JackDescription", "HardwareSupport", "SessionManager", "SessionCount", "SessionItem", "SessionState",
    "SessionProcessId", "SessionInstanceId", "DeviceLookup", "EndpointVolume", "SetEndpointMute", "EndpointLevels",
    "RenderDefault", "SetRenderDefault", "RouteEndpointState"};

// One planned failure as read, held back until the whole description has been checked.
struct DescribedFault {
    SimCall call = SimCall::Count;
    HRESULT hr = S_OK;
    int count = 1;
    std::u16string endpointId;
};

// Checks one fault of the description. On false the fault may be partly filled and is to be thrown
// away. A missing count means 1.
bool readFault(const QJsonObject &object, DescribedFault &fault, QString *error)
{
    const QByteArray name = object.value(QStringLiteral("call")).toString().toUtf8();
    const auto named = std::find(kCallNames.begin(), kCallNames.end(), std::string_view(name.constData(), name.size()));
    const QJsonValue hr = object.value(QStringLiteral("hresult"));
    // Read as 64 bits because a failing HRESULT written as a positive number, such as 2290679812
    // (0x88890004), does not fit a signed 32-bit int. A missing or fractional value becomes -1 and
    // is refused below.
    const qint64 bits = hr.toInteger(-1);
    fault.count = object.value(QStringLiteral("count")).toInt(1);
    if (named == kCallNames.end() || !hr.isDouble() || bits < 0 || bits > qint64(0xFFFFFFFFu) || fault.count < 1) {
        if (error)
            *error = QStringLiteral("a fault needs a known call, a 32-bit hresult and a positive count");
        return false;
    }
    // The index in kCallNames is used as the enum value, so both must keep the same order:
    // Initialize is found at index 5 and becomes SimCall(5).
    fault.call = SimCall(named - kCallNames.begin());
    fault.hr = hresultValue(std::uint32_t(bits));
    fault.endpointId = object.value(QStringLiteral("endpointId")).toString().toStdU16String();
    return true;
}

} // namespace

// The pacer runs from here until the destructor. Without it no stream would ever advance, so a
// refused thread ends the program.
SimAudioWorld::SimAudioWorld(Services &services)
    : m_services(services)
{
    if (!m_services.startThread(m_pacer, [this] { pacerLoop(); }))
        qFatal("Simulated audio world: pacer thread refused");
}

// The flag is set under the lock the pacer reads it under. The pacer then has to be woken, since
// it may be waiting without a time limit, and joined before the members its loop uses are
// destroyed.
SimAudioWorld::~SimAudioWorld()
{
    {
        const std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.set();
    m_pacer.join();
}

// Nanoseconds counted from the clock's zero. Due times and stalls are measured on this one scale,
// so they can be compared directly.
qint64 SimAudioWorld::nowNs() const
{
    const Clock &clock = m_services.clock();
    return qpcNanosecondsBetween(clock, 0, clock.qpc());
}

void SimAudioWorld::wakePacer()
{
    m_wake.set();
}

// For a known id only the description is replaced; its list of streams and its activation count
// stay.
void SimAudioWorld::addEndpoint(const SimEndpoint &endpoint)
{
    const std::lock_guard lock(m_mutex);
    if (Entry *entry = findLocked(endpoint.id)) {
        entry->endpoint = endpoint;
        return;
    }
    m_entries.push_back(Entry{endpoint, {}, 0});
}

// Reads the whole description before changing anything, so one bad endpoint or fault leaves the
// world as it was. A missing list counts as an empty one.
bool SimAudioWorld::loadDescription(const QJsonObject &description, QString *error)
{
    std::vector<SimEndpoint> endpoints;
    for (const QJsonValue value : description.value(QStringLiteral("endpoints")).toArray()) {
        SimEndpoint endpoint;
        if (!SimEndpoint::fromJson(value.toObject(), endpoint, error))
            return false;
        endpoints.push_back(std::move(endpoint));
    }
    std::vector<DescribedFault> faults;
    for (const QJsonValue value : description.value(QStringLiteral("faults")).toArray()) {
        DescribedFault fault;
        if (!readFault(value.toObject(), fault, error))
            return false;
        faults.push_back(std::move(fault));
    }
    // addEndpoint and failNext take the lock themselves, so it is not held here.
    for (const SimEndpoint &endpoint : endpoints)
        addEndpoint(endpoint);
    for (const DescribedFault &fault : faults)
        failNext(fault.call, fault.hr, fault.count, fault.endpointId);
    return true;
}

// The entry returned may be used only while the caller holds the lock.
SimAudioWorld::Entry *SimAudioWorld::findLocked(std::u16string_view id)
{
    const auto found = std::find_if(m_entries.begin(), m_entries.end(),
                                    [id](const Entry &entry) { return entry.endpoint.id == id; });
    return found == m_entries.end() ? nullptr : &*found;
}

const SimAudioWorld::Entry *SimAudioWorld::findLocked(std::u16string_view id) const
{
    // The search itself changes nothing; the cast only lets both overloads share one body.
    return const_cast<SimAudioWorld *>(this)->findLocked(id);
}

std::vector<SimEndpoint> SimAudioWorld::endpoints() const
{
    const std::lock_guard lock(m_mutex);
    std::vector<SimEndpoint> descriptions;
    descriptions.reserve(m_entries.size());
    for (const Entry &entry : m_entries)
        descriptions.push_back(entry.endpoint);
    return descriptions;
}

bool SimAudioWorld::hasEndpoint(std::u16string_view id) const
{
    const std::lock_guard lock(m_mutex);
    // Also true for an unplugged endpoint, since unplug keeps the entry and changes only its
    // state.
    return findLocked(id) != nullptr;
}

// Counts the call before looking for a fault, so calls() includes those made to fail. Lock held.
HRESULT SimAudioWorld::takeFaultLocked(SimCall call, const std::u16string &endpointId)
{
    ++m_calls[std::size_t(call)];
    return m_faults.take(std::size_t(call), endpointId);
}

void SimAudioWorld::failNext(SimCall call, HRESULT hr, int count, std::u16string_view endpointId)
{
    const std::lock_guard lock(m_mutex);
    m_faults.add(std::size_t(call), hr, count, endpointId);
}

HRESULT SimAudioWorld::getDevice(std::u16string_view endpointId)
{
    const std::lock_guard lock(m_mutex);
    if (const HRESULT hr = takeFaultLocked(SimCall::GetDevice, std::u16string(endpointId)); failed(hr))
        return hr;
    return findLocked(endpointId) ? S_OK : E_ELEMENT_NOT_FOUND;
}

HRESULT SimAudioWorld::activate(std::u16string_view endpointId, std::unique_ptr<AudioClient> &client)
{
    int delayMs = 0;
    {
        const std::lock_guard lock(m_mutex);
        delayMs = m_activationDelayMs;
    }
    // A slow device (or a busy audio service): the activating thread waits outside the lock.
    if (delayMs > 0)
        m_services.clock().sleepFor(std::chrono::milliseconds(delayMs));
    std::shared_ptr<SimStream> stream;
    {
        // The lookup and the state test come after the wait, so an endpoint unplugged in the
        // meantime is refused.
        const std::lock_guard lock(m_mutex);
        if (const HRESULT hr = takeFaultLocked(SimCall::Activate, std::u16string(endpointId)); failed(hr))
            return hr;
        Entry *entry = findLocked(endpointId);
        if (!entry)
            return E_ELEMENT_NOT_FOUND;
        if (entry->endpoint.state != kEndpointActive)
            return AUDCLNT_E_DEVICE_INVALIDATED;
        // The world keeps its own share, so the statistics survive the client. Adding at the back
        // is what makes this stream the newest one for newestLocked.
        stream = std::make_shared<SimStream>(entry->endpoint, ++m_serial);
        entry->streams.push_back(stream);
        ++entry->activations;
    }
    client = std::make_unique<SimAudioClient>(*this, std::move(stream));
    return S_OK;
}

QString SimAudioWorld::hardwareIdentity(std::u16string_view endpointId)
{
    const std::lock_guard lock(m_mutex);
    const Entry *entry = findLocked(endpointId);
    return entry ? entry->endpoint.hardwareIdentity : QString();
}

// On failure volume and muted keep the values they came with.
HRESULT SimAudioWorld::endpointVolume(std::u16string_view endpointId, float &volume, bool &muted)
{
    int delayMs = 0;
    {
        const std::lock_guard lock(m_mutex);
        delayMs = m_volumeQueryDelayMs;
    }
    // The slow system query: the caller's thread waits, on the world's clock, outside the lock.
    if (delayMs > 0)
        m_services.clock().sleepFor(std::chrono::milliseconds(delayMs));
    VolumeSnapshot levels;
    const HRESULT hr = readVolumeControl(endpointId, SimCall::EndpointVolume, levels);
    if (succeeded(hr)) {
        volume = levels.master;
        muted = levels.muted;
    }
    return hr;
}

HRESULT SimAudioWorld::endpointLevels(std::u16string_view endpointId, VolumeSnapshot &levels)
{
    return readVolumeControl(endpointId, SimCall::EndpointLevels, levels);
}

// The shared entry of volume and mute calls: counts the call, may fail it, then requires a known,
// active render endpoint. Lock held, and entry is good only as long as it stays held.
HRESULT SimAudioWorld::activeRenderLocked(SimCall call, std::u16string_view endpointId, Entry *&entry)
{
    if (const HRESULT hr = takeFaultLocked(call, std::u16string(endpointId)); failed(hr))
        return hr;
    entry = findLocked(endpointId);
    if (!entry)
        return E_ELEMENT_NOT_FOUND;
    if (entry->endpoint.state != kEndpointActive || entry->endpoint.flow != SimFlow::Render)
        return E_INVALIDARG;
    return S_OK;
}

// Copies the levels first and flips the mute afterwards, so the reader gets the old state. An
// unmuted endpoint marked by flipMuteAfterNextRead reads as unmuted, turns muted, and the
// observers hear of it before this returns. The reader's answer is thus already out of date when
// it arrives.
HRESULT SimAudioWorld::readVolumeControl(std::u16string_view endpointId, SimCall call, VolumeSnapshot &levels)
{
    SimMuteChange flipped;
    {
        const std::lock_guard lock(m_mutex);
        Entry *entry = nullptr;
        if (const HRESULT hr = activeRenderLocked(call, endpointId, entry); failed(hr))
            return hr;
        levels = levelsOf(entry->endpoint);
        if (!flipAfterReadLocked(*entry, flipped))
            return S_OK;
    }
    announceMute(flipped);
    return S_OK;
}

// Announces even when nothing differs, unlike setEndpointVolume, and passes the context on so that
// observers can tell whose change it was. An unknown id is ignored.
void SimAudioWorld::setEndpointLevels(std::u16string_view endpointId, const VolumeSnapshot &levels, const QUuid &context)
{
    SimMuteChange change;
    {
        const std::lock_guard lock(m_mutex);
        Entry *entry = findLocked(endpointId);
        if (!entry)
            return;
        entry->endpoint.muted = levels.muted;
        entry->endpoint.masterVolume = levels.master;
        entry->endpoint.channelVolumes = levels.channels;
        change = changeOf(*entry, context);
    }
    announceMute(change);
}

void SimAudioWorld::flipMuteAfterNextRead(std::u16string_view endpointId)
{
    const std::lock_guard lock(m_mutex);
    if (Entry *entry = findLocked(endpointId))
        entry->flipMuteAfterRead = true;
}

bool SimAudioWorld::flipAfterReadLocked(Entry &entry, SimMuteChange &change)
{
    // Reading the mark also clears it, so one request flips the mute after one read.
    if (!std::exchange(entry.flipMuteAfterRead, false))
        return false;
    entry.endpoint.muted = !entry.endpoint.muted;
    change = changeOf(entry, QUuid());
    return true;
}

VolumeSnapshot SimAudioWorld::levelsOf(const SimEndpoint &endpoint)
{
    VolumeSnapshot levels;
    levels.muted = endpoint.muted;
    levels.master = endpoint.masterVolume;
    levels.channels = endpoint.channelVolumes;
    // Without volumes per channel, each channel counts as being at the master volume: stereo at
    // 0.5 gives {0.5, 0.5}.
    if (levels.channels.empty())
        levels.channels.assign(endpoint.mixFormat.channels, endpoint.masterVolume);
    return levels;
}

// Copies what observers need, so that it can be announced once the lock is released. To be called
// after the endpoint's fields have been changed.
SimMuteChange SimAudioWorld::changeOf(const Entry &entry, const QUuid &context)
{
    const VolumeSnapshot levels = levelsOf(entry.endpoint);
    return SimMuteChange{entry.endpoint.id, levels.muted, context, levels.master, levels.channels};
}

void SimAudioWorld::setEndpointVolume(std::u16string_view endpointId, float volume, bool muted)
{
    bool changed = false;
    SimMuteChange change;
    {
        const std::lock_guard lock(m_mutex);
        if (Entry *entry = findLocked(endpointId)) {
            entry->endpoint.masterVolume = volume;
            // Volumes per channel set earlier no longer fit the new master volume; once cleared,
            // levelsOf derives them from it.
            entry->endpoint.channelVolumes.clear();
            // Compared before the new value is written. Only a mute change is announced: going
            // from 0.3 to 0.8 with the same mute state tells observers nothing.
            changed = entry->endpoint.muted != muted;
            entry->endpoint.muted = muted;
            change = changeOf(*entry, QUuid());
        }
    }
    if (changed)
        announceMute(change);
}

// Goes through endpointVolume, so it counts as an EndpointVolume call and shares that call's delay
// and faults.
HRESULT SimAudioWorld::endpointMute(std::u16string_view endpointId, bool &muted)
{
    float ignoredVolume = 0.0f;
    return endpointVolume(endpointId, ignoredVolume, muted);
}

HRESULT SimAudioWorld::setEndpointMute(std::u16string_view endpointId, bool muted, const QUuid &context)
{
    SimMuteChange change;
    {
        const std::lock_guard lock(m_mutex);
        Entry *entry = nullptr;
        if (const HRESULT hr = activeRenderLocked(SimCall::SetEndpointMute, endpointId, entry); failed(hr))
            return hr;
        // Success without an announcement, as the endpoint is already in the wanted state.
        if (entry->endpoint.muted == muted)
            return S_FALSE;
        entry->endpoint.muted = muted;
        change = changeOf(*entry, context);
    }
    announceMute(change);
    return S_OK;
}

int SimAudioWorld::addMuteObserver(SimMuteObserver observer)
{
    const std::lock_guard lock(m_muteObserverMutex);
    // Handles count upwards and are not given out again, so removing one twice does nothing the
    // second time.
    const int handle = m_nextMuteObserver++;
    m_muteObservers.emplace_back(handle, std::move(observer));
    return handle;
}

void SimAudioWorld::removeMuteObserver(int handle)
{
    const std::lock_guard lock(m_muteObserverMutex);
    std::erase_if(m_muteObservers, [handle](const auto &entry) { return entry.first == handle; });
}

// Runs the observers on the thread that made the change, with m_mutex free so that they can query
// the world. The observers' lock stays held throughout: once removeMuteObserver has returned, that
// observer is no longer running on another thread and is not called again. An observer must not
// add or remove observers from inside its call.
void SimAudioWorld::announceMute(const SimMuteChange &change)
{
    const std::lock_guard lock(m_muteObserverMutex);
    for (const auto &[handle, observer] : m_muteObservers)
        observer(change);
}

void SimAudioWorld::delayVolumeQueries(int ms)
{
    const std::lock_guard lock(m_mutex);
    m_volumeQueryDelayMs = ms;
}

void SimAudioWorld::delayActivations(int ms)
{
    const std::lock_guard lock(m_mutex);
    m_activationDelayMs = ms;
}

// Applies a change to the endpoint's open streams, started or not, and wakes the pacer so that it
// works out its next deadline anew. The change is stored in the streams, so one activated later is
// not affected. An unknown id does nothing.
template <typename Change>
void SimAudioWorld::changeStreams(std::u16string_view id, Change change)
{
    {
        const std::lock_guard lock(m_mutex);
        Entry *entry = findLocked(id);
        if (!entry)
            return;
        for (const auto &stream : entry->streams) {
            if (!stream->closed)
                change(*stream);
        }
    }
    m_wake.set();
}

void SimAudioWorld::unplug(std::u16string_view endpointId)
{
    {
        // The state changes first: from then on activate refuses, so no new stream can slip in
        // between the two locked steps and escape being invalidated.
        const std::lock_guard lock(m_mutex);
        if (Entry *entry = findLocked(endpointId))
            entry->endpoint.state = kEndpointUnplugged;
    }
    changeStreams(endpointId, [](SimStream &stream) { stream.invalidated = true; });
}

void SimAudioWorld::stall(std::u16string_view endpointId, int ms)
{
    // The end is worked out once, so the endpoint's streams stall until the same moment.
    const qint64 until = nowNs() + qint64(ms) * kNanosecondsPerMillisecond;
    changeStreams(endpointId, [until](SimStream &stream) { stream.stallUntilNs = until; });
}

void SimAudioWorld::slowReleases(std::u16string_view endpointId, int microseconds)
{
    changeStreams(endpointId, [microseconds](SimStream &stream) { stream.releaseDelayUs = microseconds; });
}

void SimAudioWorld::missEvents(std::u16string_view endpointId, int count)
{
    // Added to what is outstanding: calls with 2 and 3 add 5 in all. emptyEvents adds up likewise,
    // whereas delayNextEvent, bunchNextPeriods and injectCaptureFlags replace the earlier setting.
    changeStreams(endpointId, [count](SimStream &stream) { stream.missedEvents += count; });
}

void SimAudioWorld::delayNextEvent(std::u16string_view endpointId, int ms)
{
    changeStreams(endpointId, [ms](SimStream &stream) { stream.lateByNs = qint64(ms) * kNanosecondsPerMillisecond; });
}

void SimAudioWorld::bunchNextPeriods(std::u16string_view endpointId, int periods)
{
    changeStreams(endpointId, [periods](SimStream &stream) { stream.burstPeriods = periods; });
}

void SimAudioWorld::emptyEvents(std::u16string_view endpointId, int count)
{
    changeStreams(endpointId, [count](SimStream &stream) { stream.emptyEvents += count; });
}

void SimAudioWorld::injectCaptureFlags(std::u16string_view endpointId, std::uint32_t flags, int count)
{
    changeStreams(endpointId, [flags, count](SimStream &stream) {
        stream.injectedFlags = flags;
        stream.injectedFlagPackets = count;
    });
}

SimCaptureStats SimAudioWorld::captureStats(std::u16string_view endpointId) const
{
    const std::lock_guard lock(m_mutex);
    const SimStream *stream = newestLocked(endpointId);
    return stream ? stream->captureStats : SimCaptureStats{};
}

// Null for an unknown endpoint or one never activated. A new activation takes over at once, so the
// statistics then read as those of the fresh stream. The pointer is good only under the lock, as
// the pacer may drop a stream that is no longer the newest.
const SimStream *SimAudioWorld::newestLocked(std::u16string_view id) const
{
    const Entry *entry = findLocked(id);
    return entry && !entry->streams.empty() ? entry->streams.back().get() : nullptr;
}

SimRenderStats SimAudioWorld::renderStats(std::u16string_view endpointId) const
{
    const std::lock_guard lock(m_mutex);
    const SimStream *stream = newestLocked(endpointId);
    return stream ? stream->stats : SimRenderStats{};
}

std::vector<float> SimAudioWorld::renderedSamples(std::u16string_view endpointId, SimRenderStats *stats) const
{
    const std::lock_guard lock(m_mutex);
    const SimStream *stream = newestLocked(endpointId);
    // Statistics and samples are taken under one lock, so they describe the same moment.
    if (stats)
        *stats = stream ? stream->stats : SimRenderStats{};
    return stream ? stream->keptSamples() : std::vector<float>{};
}

std::uint32_t SimAudioWorld::streamChannels(std::u16string_view endpointId) const
{
    const std::lock_guard lock(m_mutex);
    const SimStream *stream = newestLocked(endpointId);
    return stream ? stream->format.channels : 0;
}

int SimAudioWorld::calls(SimCall call) const
{
    const std::lock_guard lock(m_mutex);
    // Count marks the end of the enum and is no call, so it is answered with 0 and not used as an
    // index.
    return call == SimCall::Count ? 0 : m_calls[std::size_t(call)];
}

int SimAudioWorld::activations(std::u16string_view endpointId) const
{
    const std::lock_guard lock(m_mutex);
    const Entry *entry = findLocked(endpointId);
    return entry ? entry->activations : 0;
}

// Passes what a render stream has just played to the running loopback streams of the same
// endpoint. Lock held.
void SimAudioWorld::feedLoopbacks(Entry &entry, const SimStream &render, qint64 nowNs)
{
    for (const auto &stream : entry.streams) {
        if (stream->loopback && !stream->closed && stream->running)
            stream->hearPlayed(render, nowNs);
    }
}

// Each pass runs what is due under the lock, finds the earliest next deadline and arms the timer
// for it, then sleeps outside the lock until the timer or m_wake fires.
void SimAudioWorld::pacerLoop()
{
    // The pacer is the devices' clock: a real-time priority just above the audio threads', so that it
    // plays and signals on time while they run, as a device does on a busy machine, and a client that
    // waits on the world's lock never waits for a pacer held below it. Best effort and silent: the
    // thread is the simulation's, not one of the program's audio threads. On a virtual clock the audio
    // threads take no real-time class, and neither does the pacer.
    constexpr int kPacerPriority = 21;
    sched_param pacerPriority{};
    pacerPriority.sched_priority = kPacerPriority;
    if (m_services.usesRealtimeClass())
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &pacerPriority);
    std::unique_ptr<Timer> timer = m_services.createTimer();
    if (!timer)
        qFatal("Simulated audio world: pacer timer refused");
    constexpr qint64 kNever = INT64_MAX;
    for (;;) {
        qint64 next = kNever;
        {
            const std::lock_guard lock(m_mutex);
            if (m_stopping)
                return;
            const qint64 now = nowNs();
            for (Entry &entry : m_entries) {
                for (const auto &stream : entry.streams) {
                    if (stream->closed || !stream->running)
                        continue;
                    // A postponed event has a deadline of its own, with -1 meaning none. It is
                    // cleared as it is signalled, so it goes out once.
                    if (stream->lateEventNs >= 0 && stream->lateEventNs <= now) {
                        stream->lateEventNs = -1;
                        stream->signalEvent();
                    }
                    // A pacer that woke late catches up here, one period after another, until
                    // runPeriod has moved nextDueNs past now or the stream has stopped.
                    while (stream->running && stream->nextDueNs <= now) {
                        stream->runPeriod(now);
                        // Done after each period and not once per pass, so that loopback streams
                        // also hear the periods being caught up.
                        if (stream->playedFrames > 0)
                            feedLoopbacks(entry, *stream, now);
                    }
                    // Read after the periods have run, since they move the due time and may
                    // postpone an event.
                    next = std::min(next, stream->nextDueNs);
                    if (stream->lateEventNs >= 0)
                        next = std::min(next, stream->lateEventNs);
                }
            }
            // Drop the streams of released clients that nobody reads any more: only the newest of
            // each endpoint stays readable.
            for (Entry &entry : m_entries) {
                auto &streams = entry.streams;
                // The range stops before the last element, so the newest stream stays even when
                // closed: closed, open, closed becomes open, closed. A dropped stream lives on in
                // a service that still shares it.
                if (streams.size() > 1)
                    streams.erase(std::remove_if(streams.begin(), streams.end() - 1,
                                                 [](const auto &stream) { return stream->closed; }),
                                  streams.end() - 1);
            }
            // Rounded up to units of 100 ns: 150 ns gives 2 units, where cutting off would give 1
            // and wake the pacer before anything is due. With no running stream the timer is not
            // armed, and m_wake has to end the wait.
            if (next != kNever)
                timer->armRelative((next - now + 99) / 100);
        }
        WaitHandle *handles[] = {&m_wake, &timer->handle()};
        // The lock is free during the wait, so clients can work on their streams between two
        // passes.
        m_services.waitAny(handles, kInfiniteWait);
    }
}

} // namespace zolv::platform::host
