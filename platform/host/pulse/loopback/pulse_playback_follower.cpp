#include "platform/host/pulse/loopback/pulse_playback_follower.h"

#include "platform/host/timing/wait_result.h"

#include <algorithm>
#include <utility>

namespace zolv::platform::host {

namespace {

constexpr std::size_t kFollowerStackBytes = std::size_t(256) << 10;

// Failures of a monitor whose playback stream went while it was connected, or that the server
// would not make for it: not the capture's, tried again while the stream stays.
bool streamWentMeanwhile(HRESULT hr)
{
    return hr == AUDCLNT_E_DEVICE_INVALIDATED || hr == AUDCLNT_E_ENDPOINT_CREATE_FAILED;
}

} // namespace

PulsePlaybackFollower::PulsePlaybackFollower(std::shared_ptr<PulseConnection> connection, const ProcessSystem &processes,
                                             Target target, const Clock &clock, std::shared_ptr<PulseMonitorSlots> monitorSlots)
    : m_connection(std::move(connection)), m_tree(processes, target.rootPid), m_target(target), m_clock(clock),
      m_slots(std::move(monitorSlots)), m_wake(std::make_shared<Event>(EventReset::Automatic))
{
    m_lastHeardNs.store(nowNs(), std::memory_order_release);
}

PulsePlaybackFollower::~PulsePlaybackFollower()
{
    if (m_listener)
        m_connection->removeClientStreamListener(m_listener);
    if (m_defaultListener)
        m_connection->removeDeviceListener(m_defaultListener);
    if (m_thread.joinable()) {
        m_stopping.store(true, std::memory_order_release);
        m_wake->set();
        m_thread.join();
    }
    const std::lock_guard lock(m_mutex);
    // A released stream may still be answered once: it signals nobody's event from then on.
    m_slots->forEachPlaced([](PulseStream &stream) { stream.setEvent(nullptr); });
    for (Attachment &attachment : m_attachments)
        releaseMonitor(attachment);
    m_slots->collect();
}

qint64 PulsePlaybackFollower::nowNs() const
{
    return qpcNanosecondsBetween(m_clock, 0, m_clock.qpc());
}

bool PulsePlaybackFollower::loadTree()
{
    return m_tree.load();
}

HRESULT PulsePlaybackFollower::begin(const WAVEFORMATEX &format, std::uint32_t periodFrames, std::uint32_t bufferFrames)
{
    m_format = makeWaveFormat(format.nSamplesPerSec, format.nChannels, true, 32, 32, false);
    if (!m_format)
        return E_OUTOFMEMORY;
    m_periodFrames = periodFrames;
    m_bufferFrames = bufferFrames;
    // Listening first: a stream that opens during the first pass wakes the next one.
    m_listener = m_connection->addClientStreamListener([wake = m_wake] { wake->set(); });
    if (m_target.renderEndpointId == kDefaultRenderEndpoint)
        m_defaultListener = m_connection->addDeviceListener([wake = m_wake](const PulseConnection::Change &change) {
            if (change.defaultSinkBefore != change.defaultSinkAfter)
                wake->set();
        });
    if (const HRESULT hr = pass(); failed(hr))
        return hr;
    ThreadOptions options;
    options.stackBytes = kFollowerStackBytes;
    options.name = "zolv-follow";
    if (!m_thread.start([this] { follow(); }, options))
        return E_OUTOFMEMORY;
    return S_OK;
}

void PulsePlaybackFollower::follow()
{
    while (!m_stopping.load(std::memory_order_acquire)) {
        // With no stream of the target listed there is nothing to retry, drain or hear: the thread
        // sleeps until the server's playback streams change.
        waitOne(*m_wake, m_timedPasses ? kPassIntervalMs : kInfiniteWait);
        if (m_stopping.load(std::memory_order_acquire))
            break;
        pass();
    }
}

std::optional<std::uint32_t> PulsePlaybackFollower::recordedSink() const
{
    if (m_target.renderEndpointId.empty())
        return std::nullopt;
    const bool followsDefault = m_target.renderEndpointId == kDefaultRenderEndpoint;
    const std::string defaultSink = followsDefault ? m_connection->defaultSinkName() : std::string();
    for (const PulseDevice &device : m_connection->devices()) {
        if (!device.isSink)
            continue;
        if (followsDefault ? !defaultSink.empty() && device.serverName == defaultSink
                           : pulseEndpointId(true, device.serverName) == m_target.renderEndpointId)
            return device.index;
    }
    return PA_INVALID_INDEX;
}

HRESULT PulsePlaybackFollower::pass()
{
    const qint64 now = nowNs();
    const std::vector<PulseClientStream> streams = m_connection->clientStreams();
    const std::optional<std::uint32_t> recorded = recordedSink();
    HRESULT failure = S_OK;
    for (Attachment &attachment : m_attachments)
        attachment.listed = false;
    for (const PulseClientStream &stream : streams) {
        if (!stream.isPlayback)
            continue;
        // The server reuses indexes: a stream is its index and the process it names.
        auto known = std::find_if(m_attachments.begin(), m_attachments.end(), [&](const Attachment &attachment) {
            return attachment.sinkInput == stream.index && attachment.pid == stream.pid;
        });
        if (known == m_attachments.end()) {
            Attachment added;
            added.sinkInput = stream.index;
            added.pid = stream.pid;
            added.sink = stream.deviceIndex;
            // A stream that names no process is nobody's: never part of a tree, always of the rest.
            added.wanted = m_tree.contains(stream.pid) != m_target.excludeTree;
            m_attachments.push_back(std::move(added));
            known = m_attachments.end() - 1;
        }
        Attachment &attachment = *known;
        attachment.listed = true;
        attachment.corked = stream.corked;
        attachment.goneAtNs = 0;
        attachment.onRecordedSink = !recorded || stream.deviceIndex == *recorded;
        if (!attachment.wanted)
            continue;
        if (!attachment.onRecordedSink) {
            // Played elsewhere: not heard, and heard at once when it or the recorded sink moves.
            if (attachment.slot >= 0) {
                const std::lock_guard lock(m_mutex);
                releaseMonitor(attachment);
            }
            attachment.sink = stream.deviceIndex;
            attachment.retryAtNs = 0;
            continue;
        }
        const bool moved = attachment.sink != stream.deviceIndex;
        // A stream moved to another sink keeps its index; the server ends its monitor on the sink
        // it left, and it is heard again through the new sink's monitor.
        if (attachment.slot >= 0 && (moved || failed(attachment.monitor->health()))) {
            const std::lock_guard lock(m_mutex);
            releaseMonitor(attachment);
            attachment.retryAtNs = moved ? 0 : now + kRetryAfterNs;
        }
        if (attachment.slot < 0 && (moved || now >= attachment.retryAtNs)) {
            const HRESULT hr = attach(attachment, stream);
            if (failed(hr)) {
                attachment.retryAtNs = now + kRetryAfterNs;
                if (!streamWentMeanwhile(hr) && succeeded(failure))
                    failure = hr;
            }
        }
    }
    // Streams that went: their monitors are drained of the frames left, then released.
    std::erase_if(m_attachments, [&](Attachment &attachment) {
        if (attachment.listed)
            return false;
        if (attachment.slot < 0)
            return true;
        if (attachment.goneAtNs == 0)
            attachment.goneAtNs = now;
        if (attachment.monitor->capturedFrames() >= m_periodFrames && now - attachment.goneAtNs < kDrainNs)
            return false;
        const std::lock_guard lock(m_mutex);
        releaseMonitor(attachment);
        return true;
    });
    std::uint32_t heard = 0;
    for (const Attachment &attachment : m_attachments)
        heard += attachment.listed && attachment.slot >= 0 && !attachment.corked && succeeded(attachment.monitor->health());
    // Heard until now when heard at the pass before: the stream went since.
    if (heard > 0 || m_heard.load(std::memory_order_relaxed) > 0)
        m_lastHeardNs.store(now, std::memory_order_release);
    m_heard.store(heard, std::memory_order_release);
    m_timedPasses = std::any_of(m_attachments.begin(), m_attachments.end(), [](const Attachment &attachment) {
        return attachment.wanted && (attachment.onRecordedSink || attachment.slot >= 0);
    });
    const std::lock_guard lock(m_mutex);
    m_slots->collect();
    return failure;
}

HRESULT PulsePlaybackFollower::attach(Attachment &attachment, const PulseClientStream &stream)
{
    attachment.sink = stream.deviceIndex;
    std::string monitorName;
    for (const PulseDevice &device : m_connection->devices())
        if (device.isSink && device.index == stream.deviceIndex)
            monitorName = device.monitorName;
    PulseDevice monitor;
    // A sink the connection has not listed yet: the stream is tried again once it has.
    if (monitorName.empty() || !m_connection->device(pulseEndpointId(false, monitorName), monitor))
        return AUDCLNT_E_DEVICE_INVALIDATED;
    monitor.channelPositions.clear(); // the stream's own layout
    auto recorder = std::make_shared<PulseStream>(m_connection, std::move(monitor), m_clock);
    recorder->recordOnlyPlaybackStream(stream.index);
    if (const HRESULT hr = recorder->connect(*m_format, m_periodFrames, m_bufferFrames); failed(hr))
        return hr;
    const std::lock_guard lock(m_mutex);
    recorder->setEvent(m_event);
    if (m_running)
        recorder->start();
    const int slot = m_slots->place(recorder);
    if (slot < 0)
        return AUDCLNT_E_ENDPOINT_CREATE_FAILED; // every slot taken: heard once one is free
    attachment.slot = slot;
    attachment.monitor = std::move(recorder);
    return S_OK;
}

void PulsePlaybackFollower::releaseMonitor(Attachment &attachment)
{
    if (attachment.slot < 0)
        return;
    m_slots->release(attachment.slot);
    attachment.slot = -1;
    attachment.monitor.reset();
}

void PulsePlaybackFollower::setEvent(Event *event)
{
    const std::lock_guard lock(m_mutex);
    m_event = event;
    m_slots->forEachPlaced([event](PulseStream &stream) { stream.setEvent(event); });
}

void PulsePlaybackFollower::setRunning(bool running)
{
    const std::lock_guard lock(m_mutex);
    m_running = running;
    // A monitor whose stream ended stays silent.
    m_slots->forEachPlaced([running](PulseStream &stream) { running ? stream.start() : stream.stop(); });
}

void PulsePlaybackFollower::resetStreams()
{
    const std::lock_guard lock(m_mutex);
    m_slots->forEachPlaced([](PulseStream &stream) { stream.reset(); });
}

std::uint32_t PulsePlaybackFollower::maximumCaptured() const
{
    const std::lock_guard lock(m_mutex);
    std::uint32_t frames = 0;
    m_slots->forEachPlaced([&frames](PulseStream &stream) { frames = std::max(frames, stream.capturedFrames()); });
    return frames;
}

bool PulsePlaybackFollower::playbackAbsent() const
{
    return m_heard.load(std::memory_order_acquire) == 0
        && nowNs() - m_lastHeardNs.load(std::memory_order_acquire) >= kAbsentAfterNs;
}

} // namespace zolv::platform::host
