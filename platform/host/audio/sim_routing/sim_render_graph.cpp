/*
 * Simulates loopback recording: streams given to play are routed to endpoints, and an activation
 * copies those that match into a View, from which a client synthesizes sine packets. The order is
 * activation, then initialize, then captureClient and start, then rounds of nextPacketSize,
 * getBuffer and releaseBuffer. The graph's mutex guards streams, script and defaults; a view is no
 * longer changed once a client has it, so captures run without that mutex. Only the query log is
 * shared between the graph and its views, under a mutex of its own.
 */
#include "platform/host/audio/sim_routing/sim_render_graph.h"

#include <QJsonObject>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numbers>

namespace zolv::platform::host {

namespace {

constexpr std::uint32_t kLoopbackRate = 48000;

} // namespace

// What one loopback view hears: a copy of the matching streams, fixed at activation.
struct SimRenderGraph::View {
    // Borrowed: captures read the clock through it on each packet query, so the services must
    // outlive the clients.
    Services *services = nullptr;
    std::vector<SimRenderStream> streams;
    SimLoopbackScript script;
    // Set for process loopback, where packets stop once the streams have ended; an endpoint view
    // goes on delivering zeros.
    bool processView = false;
    std::shared_ptr<QueryLog> queries;
};

struct SimRenderGraph::QueryLog {
    std::mutex mutex;
    std::vector<quint64> ticks;
};

namespace {

class SimLoopbackCapture final : public CaptureClient
{
public:
    // `startNs` is the client's start time: the capture client is handed out before the stream starts.
    SimLoopbackCapture(std::shared_ptr<const SimRenderGraph::View> view, std::shared_ptr<const std::atomic<qint64>> startNs)
        : m_view(std::move(view))
        , m_startNs(std::move(startNs))
        , m_packet(std::size_t(m_view->script.packetFrames) * 2)
    {
    }

    // Reports a whole packet or nothing and changes no position, so repeated calls give the same
    // packet until releaseBuffer moves on. A query that fails by script is not logged.
    HRESULT nextPacketSize(std::uint32_t &frames) override
    {
        frames = 0;
        if (const HRESULT hr = failure(); failed(hr))
            return hr;
        const Clock &clock = m_view->services->clock();
        {
            std::lock_guard lock(m_view->queries->mutex);
            m_view->queries->ticks.push_back(clock.tickCount64());
        }
        // Tests the instant of the packet's first frame. With 480-frame packets and a stream
        // ending 15 ms after the start, the packet at 10 ms is still delivered, its tail zero, and
        // the one at 20 ms is not. A view without streams never delivers. Since m_taken then
        // stands still, the end is final.
        if (m_view->processView && !playsAt(m_startNs->load() + qint64(m_taken * m_view->script.packetFrames) * kNanosecondsPerSecond / kLoopbackRate))
            return S_OK;
        const qint64 elapsedNs = qpcNanosecondsBetween(clock, 0, clock.qpc()) - m_startNs->load();
        // Frames the device has produced so far, with its clock running fast or slow by clockSkew.
        // Without skew, 25 ms give 1200 frames: with 480-frame packets and one taken, 720 remain
        // and a packet is due; with two taken, 240 remain and none is.
        const auto dueFrames = qint64(double(elapsedNs) * (1.0 + m_view->script.clockSkew) * kLoopbackRate
                                      / double(kNanosecondsPerSecond));
        if (dueFrames - qint64(m_taken) * m_view->script.packetFrames >= qint64(m_view->script.packetFrames))
            frames = m_view->script.packetFrames;
        return S_OK;
    }

    // Synthesizes the packet at position m_taken without advancing it, so a second call before the
    // release gives the same samples. The data points into m_packet and is overwritten by the next
    // call.
    HRESULT getBuffer(std::uint8_t *&data, std::uint32_t &frames, std::uint32_t &flags, std::uint64_t &devicePosition,
                      std::uint64_t &qpc100ns) override
    {
        if (const HRESULT hr = failure(); failed(hr))
            return hr;
        const std::uint32_t count = m_view->script.packetFrames;
        const std::uint64_t first = m_taken * count;
        std::fill(m_packet.begin(), m_packet.end(), 0.0f);
        for (const SimRenderStream &stream : m_view->streams) {
            // Such a stream adds no sound but still counts in playsAt, so it keeps a process view
            // delivering packets.
            if (stream.frequency <= 0.0)
                continue;
            const double step = 2.0 * std::numbers::pi * stream.frequency / kLoopbackRate;
            for (std::uint32_t i = 0; i < count; ++i) {
                // Sound starts and ends per frame, not per packet, on the same nanosecond scale
                // that start() stores. An endsAtNs of 0 means the stream has no end.
                const qint64 frameNs = m_startNs->load() + qint64((first + i) * kNanosecondsPerSecond / kLoopbackRate);
                if (frameNs < stream.soundFromNs || (stream.endsAtNs != 0 && frameNs >= stream.endsAtNs))
                    continue;
                // The phase comes from the frame's index since the start, not within the packet,
                // so the sine runs on unbroken across packets. Streams are summed without
                // clipping: two of amplitude 0.75 can reach 1.5.
                const float sample = stream.amplitude * float(std::sin(step * double(first + i)));
                m_packet[2 * i] += sample;
                m_packet[2 * i + 1] += sample;
            }
        }
        // A silent packet's data is left to chance, as the system leaves it: callers must not read it.
        if (m_view->script.silentPackets)
            std::fill(m_packet.begin(), m_packet.end(), 1.0f);
        data = reinterpret_cast<std::uint8_t *>(m_packet.data());
        frames = count;
        flags = m_view->script.silentPackets ? AUDCLNT_BUFFERFLAGS_SILENT : 0;
        devicePosition = first;
        qpc100ns = 0;
        m_held = true;
        return S_OK;
    }

    HRESULT releaseBuffer(std::uint32_t frames) override
    {
        // Only a held packet can be released, and only whole; a release of 0 frames is refused as
        // well and leaves the packet held.
        if (!m_held || frames != m_view->script.packetFrames)
            return AUDCLNT_E_OUT_OF_ORDER;
        m_held = false;
        ++m_taken;
        return S_OK;
    }

private:
    // Some stream of the view has not ended at that instant.
    bool playsAt(qint64 ns) const
    {
        return std::any_of(m_view->streams.begin(), m_view->streams.end(),
                           [ns](const SimRenderStream &stream) { return stream.endsAtNs == 0 || ns < stream.endsAtNs; });
    }

    // Counts released packets: a negative failAfterPackets never fails, 0 fails from the first
    // call, and 3 lets three packets through. releaseBuffer does not ask it, so a packet already
    // held can still be given back.
    HRESULT failure() const
    {
        const SimLoopbackScript &script = m_view->script;
        if (script.failAfterPackets >= 0 && m_taken >= std::uint64_t(script.failAfterPackets))
            return script.streamFailure;
        return S_OK;
    }

    std::shared_ptr<const SimRenderGraph::View> m_view;
    std::shared_ptr<const std::atomic<qint64>> m_startNs;
    std::vector<float> m_packet;
    std::uint64_t m_taken = 0;
    bool m_held = false;
};

// A loopback client: 48 kHz stereo float, shared mode, loopback flag required.
class SimLoopbackClient final : public AudioClient
{
public:
    explicit SimLoopbackClient(std::shared_ptr<const SimRenderGraph::View> view)
        : m_view(std::move(view))
    {
    }

    HRESULT mixFormat(WaveFormatPtr &format) override
    {
        format = makeWaveFormat(kLoopbackRate, 2, true, 32, 32, false);
        return format ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT devicePeriod(std::int64_t &default100ns, std::int64_t &minimum100ns) override
    {
        // In units of 100 ns: 10 ms and 3 ms.
        default100ns = 100000;
        minimum100ns = 30000;
        return S_OK;
    }
    HRESULT isFormatSupportedExclusive(const WAVEFORMATEX *) override { return AUDCLNT_E_UNSUPPORTED_FORMAT; }
    HRESULT initialize(ShareMode mode, std::uint32_t streamFlags, std::int64_t, std::int64_t,
                       const WAVEFORMATEX *format) override
    {
        // Only a successful call sets m_initialized, so after a refused format the caller may try
        // again with another.
        if (m_initialized)
            return AUDCLNT_E_ALREADY_INITIALIZED;
        if (mode != ShareMode::Shared || !(streamFlags & AUDCLNT_STREAMFLAGS_LOOPBACK) || !format)
            return E_INVALIDARG;
        // Block align 8 is two channels of 4 bytes. The tag must be plain IEEE float; an
        // extensible format is refused even if it describes the same samples.
        if (format->wFormatTag != WAVE_FORMAT_IEEE_FLOAT || format->nChannels != 2
            || format->nSamplesPerSec != kLoopbackRate || format->wBitsPerSample != 32 || format->nBlockAlign != 8)
            return AUDCLNT_E_UNSUPPORTED_FORMAT;
        m_initialized = true;
        return S_OK;
    }
    HRESULT queryClient3() override { return E_NOINTERFACE; }
    HRESULT sharedEnginePeriod(const WAVEFORMATEX *, std::uint32_t &, std::uint32_t &, std::uint32_t &,
                               std::uint32_t &) override
    {
        return E_NOINTERFACE;
    }
    HRESULT initializeSharedStream(std::uint32_t, std::uint32_t, const WAVEFORMATEX *) override { return E_NOINTERFACE; }
    HRESULT currentSharedEnginePeriod(WaveFormatPtr &, std::uint32_t &) override { return E_NOINTERFACE; }
    // The event is not kept and nothing here signals it; packets are found by polling
    // nextPacketSize.
    HRESULT setEventHandle(Event &) override { return m_initialized ? S_OK : AUDCLNT_E_NOT_INITIALIZED; }
    HRESULT bufferSize(std::uint32_t &frames) override
    {
        // A tenth of a second, 4800 frames; written even when the call fails.
        frames = kLoopbackRate / 10;
        return m_initialized ? S_OK : AUDCLNT_E_NOT_INITIALIZED;
    }
    HRESULT streamLatency(std::int64_t &latency100ns) override
    {
        latency100ns = 0;
        return S_OK;
    }
    HRESULT currentPadding(std::uint32_t &frames) override
    {
        frames = 0;
        return S_OK;
    }
    HRESULT start() override
    {
        if (!m_initialized)
            return AUDCLNT_E_NOT_INITIALIZED;
        const Clock &clock = m_view->services->clock();
        // The same conversion from counter zero as in nextPacketSize, so their difference is the
        // elapsed time. Capture clients share this atomic and see the value even if they were
        // created earlier.
        m_startNs->store(qpcNanosecondsBetween(clock, 0, clock.qpc()));
        return S_OK;
    }
    HRESULT stop() override { return S_OK; }
    HRESULT reset() override { return S_OK; }
    HRESULT renderClient(std::unique_ptr<RenderClient> &) override { return E_NOINTERFACE; }
    HRESULT captureClient(std::unique_ptr<CaptureClient> &client) override
    {
        if (!m_initialized)
            return AUDCLNT_E_NOT_INITIALIZED;
        client = std::make_unique<SimLoopbackCapture>(m_view, m_startNs);
        return S_OK;
    }
    HRESULT clock(std::unique_ptr<AudioClock> &) override { return E_NOINTERFACE; }

private:
    std::shared_ptr<const SimRenderGraph::View> m_view;
    bool m_initialized = false;
    std::shared_ptr<std::atomic<qint64>> m_startNs = std::make_shared<std::atomic<qint64>>(0);
};

// Publishes in a fixed order: client, then result with release, then the event. A waiter that sees
// the result with acquire also sees the client; storing the result earlier could expose an unset
// client. On failure the client stays untouched.
void complete(LoopbackActivation &activation, std::shared_ptr<const SimRenderGraph::View> view, HRESULT result)
{
    if (succeeded(result))
        activation.client = std::make_unique<SimLoopbackClient>(std::move(view));
    activation.result.store(result, std::memory_order_release);
    activation.completed.set();
}

} // namespace

SimRenderGraph::SimRenderGraph(Services &services, const ProcessSystem &processes)
    : m_services(services)
    , m_processes(processes)
    , m_queries(std::make_shared<QueryLog>())
{
}

SimRenderGraph::~SimRenderGraph()
{
    // Set before joining, so that a completer still in its delay can leave without completing its
    // activation. The joins are needed because the completers use this object.
    m_closing.set();
    for (Thread &thread : m_completers)
        thread.join();
}

void SimRenderGraph::play(const SimRenderStream &stream)
{
    std::lock_guard lock(m_mutex);
    m_streams.push_back(stream);
}

void SimRenderGraph::setEndpoints(std::vector<std::u16string> renderEndpointIds)
{
    std::lock_guard lock(m_mutex);
    m_endpoints = std::move(renderEndpointIds);
}

void SimRenderGraph::setScript(const SimLoopbackScript &script)
{
    std::lock_guard lock(m_mutex);
    m_script = script;
}

void SimRenderGraph::setRoleDefault(std::uint32_t role, std::u16string endpointId)
{
    std::lock_guard lock(m_mutex);
    // A role beyond the table is ignored here and reads back as empty in roleDefault.
    if (role < m_roleDefaults.size())
        m_roleDefaults[role] = std::move(endpointId);
}

std::u16string SimRenderGraph::roleDefault(std::uint32_t role) const
{
    std::lock_guard lock(m_mutex);
    return role < m_roleDefaults.size() ? m_roleDefaults[role] : std::u16string();
}

void SimRenderGraph::setApplicationDefaults(const SimApplicationDefaults *defaults)
{
    std::lock_guard lock(m_mutex);
    // Borrowed, and read at each routing, so it must stay alive while set; null leaves only the
    // role defaults.
    m_applicationDefaults = defaults;
}

std::u16string SimRenderGraph::endpointOf(const SimRenderStream &stream) const
{
    std::lock_guard lock(m_mutex);
    return endpointOfLocked(stream);
}

// The caller holds m_mutex. A stream's own endpoint comes first, then its process's default, then
// the role's. The store takes its own mutex inside this one, which cannot deadlock as it never
// calls the graph.
std::u16string SimRenderGraph::endpointOfLocked(const SimRenderStream &stream) const
{
    if (!stream.endpointId.empty())
        return stream.endpointId;
    if (stream.role >= m_roleDefaults.size())
        return {};
    // A process's own default wins when it names an endpoint that exists, by id or interface path.
    if (m_applicationDefaults) {
        const std::u16string preferred = m_applicationDefaults->preference(stream.ownerPid, stream.role);
        // Returns the plain id even when the preference was an interface path, so callers can
        // compare ids. A preference that matches no endpoint falls through to the role default.
        for (const std::u16string &endpoint : m_endpoints) {
            if (!preferred.empty() && (preferred == endpoint || preferred == renderEndpointInterfacePath(endpoint)))
                return endpoint;
        }
    }
    return m_roleDefaults[stream.role];
}

std::vector<quint64> SimRenderGraph::packetQueryTicks() const
{
    std::lock_guard lock(m_queries->mutex);
    return m_queries->ticks;
}

std::vector<std::uint32_t> SimRenderGraph::treeOf(std::uint32_t pid) const
{
    std::vector<ProcessEntry> snapshot;
    m_processes.snapshot(snapshot);
    return processTreeOf(snapshot, pid);
}

HRESULT SimRenderGraph::activateProcessLoopback(std::uint32_t pid, LoopbackMode mode,
                                                std::u16string_view renderEndpointId,
                                                std::shared_ptr<LoopbackActivation> activation)
{
    if (!activation)
        return E_POINTER;
    // Taken before the lock, so the process system is not called with m_mutex held. The tree is
    // fixed here: a child process started later does not join the view.
    const std::vector<std::uint32_t> tree = treeOf(pid);
    auto view = std::make_shared<View>();
    view->services = &m_services;
    view->processView = true;
    std::lock_guard lock(m_mutex);
    // A failed call returns at once and leaves the activation uncompleted; it also does not use up
    // activationResultCount.
    if (failed(m_script.callResult))
        return m_script.callResult;
    view->script = m_script;
    view->queries = m_queries;
    // The default endpoint is the multimedia role's; a world that sets none records every endpoint.
    const std::u16string recorded = renderEndpointId == kDefaultRenderEndpoint ? m_roleDefaults[1]
                                                                              : std::u16string(renderEndpointId);
    for (const SimRenderStream &stream : m_streams) {
        const bool inTree = std::find(tree.begin(), tree.end(), stream.ownerPid) != tree.end();
        const bool onRecorded = recorded.empty() || endpointOfLocked(stream) == recorded;
        // One comparison serves both modes. With tree 10 and 11 and streams of 10 and 20,
        // including takes the stream of 10 and excluding takes that of 20.
        if (inTree == (mode == LoopbackMode::IncludeTree) && onRecorded)
            view->streams.push_back(stream);
    }
    // A count of 2 gives the scripted result to two activations and success to later ones; a
    // negative count gives it to all.
    HRESULT result = m_script.activationResult;
    if (m_script.activationResultCount == 0)
        result = S_OK;
    else if (m_script.activationResultCount > 0)
        --m_script.activationResultCount;
    switch (m_script.completion) {
    case SimLoopbackScript::Completion::AtOnce:
        complete(*activation, std::move(view), result);
        break;
    case SimLoopbackScript::Completion::Late: {
        Thread &thread = m_completers.emplace_back();
        const std::uint32_t lateMs = m_script.lateMs;
        // The captured activation stays alive until the thread is done, even if the caller drops
        // it. The lambda is mutable so that it can move the view.
        m_services.startThread(thread, [this, activation, view, lateMs, result]() mutable {
            if (m_services.waitOne(m_closing, lateMs) == kWaitTimeout)
                complete(*activation, std::move(view), result);
        });
        break;
    }
    case SimLoopbackScript::Completion::Never:
        break;
    }
    return S_OK;
}

HRESULT SimRenderGraph::activateEndpointLoopback(std::u16string_view endpointId, std::unique_ptr<AudioClient> &client)
{
    auto view = std::make_shared<View>();
    view->services = &m_services;
    std::lock_guard lock(m_mutex);
    // An unknown endpoint is reported ahead of a scripted call failure. The activation result and
    // completion settings play no part, as the client is returned directly.
    if (std::find(m_endpoints.begin(), m_endpoints.end(), endpointId) == m_endpoints.end())
        return E_ELEMENT_NOT_FOUND;
    if (failed(m_script.callResult))
        return m_script.callResult;
    view->script = m_script;
    view->queries = m_queries;
    for (const SimRenderStream &stream : m_streams) {
        if (endpointOfLocked(stream) == endpointId)
            view->streams.push_back(stream);
    }
    client = std::make_unique<SimLoopbackClient>(std::move(view));
    return S_OK;
}

// On failure, streams keeps the entries read before the bad one. Start and end times are not read
// from JSON and stay at their defaults.
bool SimRenderStream::listFromJson(const QJsonArray &entries, std::vector<SimRenderStream> &streams, QString *error)
{
    streams.clear();
    for (const QJsonValue value : entries) {
        const QJsonObject entry = value.toObject();
        // The default of -1 makes a missing or non-numeric pid fail the range check, as does an
        // entry that is no object. A missing role becomes 1.
        const double pid = entry.value(QStringLiteral("ownerPid")).toDouble(-1.0);
        const double role = entry.value(QStringLiteral("role")).toDouble(1.0);
        if (!value.isObject() || pid < 0.0 || pid > 4294967295.0 || (role != 0.0 && role != 1.0 && role != 2.0)) {
            if (error)
                *error = QStringLiteral("a render stream needs an \"ownerPid\" and a role of 0, 1 or 2");
            return false;
        }
        SimRenderStream stream;
        stream.ownerPid = std::uint32_t(pid);
        // Left empty when missing, so the stream is routed by its role; a missing frequency makes
        // it soundless.
        stream.endpointId = entry.value(QStringLiteral("endpointId")).toString().toStdU16String();
        stream.frequency = entry.value(QStringLiteral("frequency")).toDouble(0.0);
        stream.amplitude = float(entry.value(QStringLiteral("amplitude")).toDouble(0.5));
        stream.role = std::uint32_t(role);
        streams.push_back(stream);
    }
    return true;
}

} // namespace zolv::platform::host
