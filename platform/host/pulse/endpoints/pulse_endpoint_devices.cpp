#include "platform/host/pulse/endpoints/pulse_endpoint_devices.h"

#include "platform/host/pulse/streams/pulse_audio_client.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <array>

namespace zolv::platform::host {

namespace {

constexpr qint64 kReconnectIntervalNs = kNanosecondsPerSecond;
constexpr std::array<std::uint32_t, 3> kRoles = {0, 1, 2};

qint64 nowOn(const Clock &clock)
{
    return qpcNanosecondsBetween(clock, 0, clock.qpc());
}

const PulseDevice *findIn(const std::vector<PulseDevice> &devices, std::u16string_view id)
{
    const auto found = std::find_if(devices.begin(), devices.end(),
                                    [id](const PulseDevice &device) { return device.endpoint.id == id; });
    return found == devices.end() ? nullptr : &*found;
}

// The default capture endpoint: the server's default source unless that is a monitor, which is
// never a microphone.
std::u16string defaultIdOf(const std::vector<PulseDevice> &devices, const std::string &name, bool isSink)
{
    if (name.empty())
        return {};
    const std::u16string id = pulseEndpointId(isSink, name);
    const PulseDevice *device = findIn(devices, id);
    return device && !device->endpoint.loopbackOnly ? id : std::u16string();
}

} // namespace

PulseEndpointDevices::PulseEndpointDevices()
    : PulseEndpointDevices(Options{})
{
}

PulseEndpointDevices::PulseEndpointDevices(Options options)
    : m_options(std::move(options))
{
    if (!m_options.clock)
        m_options.clock = &systemClock();
}

PulseEndpointDevices::~PulseEndpointDevices()
{
    std::shared_ptr<PulseConnection> connection;
    std::uint64_t streamListener = 0;
    {
        const std::lock_guard lock(m_mutex);
        connection = std::move(m_connection);
        streamListener = std::exchange(m_streamListener, 0);
    }
    if (connection) {
        connection->setListener({});
        connection->setStreamArrivalListener({});
        connection->removeClientStreamListener(streamListener);
        // A listener already running on the library's thread still uses this object.
        connection->waitForListenerCalls();
    }
}

bool PulseEndpointDevices::connect(QString *error, bool *serverStalled)
{
    if (serverStalled)
        *serverStalled = false;
    // One attempt at a time; the server wait happens outside m_mutex, so that connected() and the
    // device queries of other threads never wait for a server that does not answer.
    const std::lock_guard attempt(m_connectMutex);
    {
        const std::lock_guard lock(m_mutex);
        if (m_connection && m_connection->alive())
            return true;
        m_attempted = true;
        m_lastAttemptNs = nowOn(*m_options.clock);
    }
    std::shared_ptr<PulseConnection> connection = PulseConnection::open(m_options.server, m_options.connectTimeoutMs, error,
                                                                            serverStalled);
    if (!connection)
        return false;
    connection->setListener([this](const PulseConnection::Change &change) { notify(change); });
    const std::weak_ptr<PulseConnection> weak = connection;
    connection->setStreamArrivalListener([this, weak](const PulseClientStream &stream) {
        if (const auto source = weak.lock(); source && stream.isPlayback)
            notifySessionCreated(*source, stream);
    });
    const std::uint64_t streamListener = connection->addClientStreamListener([this, weak] {
        if (const auto source = weak.lock())
            notifyModuleStreams(source->clientStreams());
    });
    {
        const std::lock_guard lock(m_mutex);
        m_connection = connection;
        m_streamListener = streamListener;
    }
    // Everything the new server has arrives, as on a device plug-in.
    PulseConnection::Change arrival;
    arrival.after = connection->devices();
    arrival.defaultSinkAfter = connection->defaultSinkName();
    arrival.defaultSourceAfter = connection->defaultSourceName();
    notify(arrival);
    return true;
}

void PulseEndpointDevices::setReconnectOnUse(bool reconnect)
{
    const std::lock_guard lock(m_mutex);
    m_reconnectOnUse = reconnect;
}

bool PulseEndpointDevices::connected() const
{
    const std::lock_guard lock(m_mutex);
    return m_connection && m_connection->alive();
}

bool PulseEndpointDevices::answering() const
{
    const std::lock_guard lock(m_mutex);
    return m_connection && m_connection->alive() && !m_connection->stalled();
}

std::shared_ptr<PulseConnection> PulseEndpointDevices::liveConnection()
{
    {
        const std::lock_guard lock(m_mutex);
        if (m_connection && m_connection->alive())
            return m_connection;
        if (!m_reconnectOnUse || (m_attempted && nowOn(*m_options.clock) - m_lastAttemptNs < kReconnectIntervalNs))
            return nullptr;
    }
    // Another thread's attempt under way: its answer is not waited for here.
    if (!m_connectMutex.try_lock())
        return nullptr;
    m_connectMutex.unlock();
    if (!connect())
        return nullptr;
    const std::lock_guard lock(m_mutex);
    return m_connection;
}

HRESULT PulseEndpointDevices::findDevice(std::u16string_view endpointId, std::shared_ptr<PulseConnection> &connection,
                                         PulseDevice &device)
{
    connection = liveConnection();
    if (!connection)
        return AUDCLNT_E_SERVICE_NOT_RUNNING;
    return connection->device(endpointId, device) ? S_OK : E_ELEMENT_NOT_FOUND;
}

HRESULT PulseEndpointDevices::getDevice(std::u16string_view endpointId)
{
    std::shared_ptr<PulseConnection> connection;
    PulseDevice device;
    return findDevice(endpointId, connection, device);
}

HRESULT PulseEndpointDevices::activate(std::u16string_view endpointId, std::unique_ptr<AudioClient> &client)
{
    std::shared_ptr<PulseConnection> connection;
    PulseDevice device;
    if (const HRESULT hr = findDevice(endpointId, connection, device); failed(hr))
        return hr;
    if (device.endpoint.state != 1)
        return AUDCLNT_E_DEVICE_INVALIDATED;
    client = makeClient(std::move(connection), std::move(device));
    return S_OK;
}

std::unique_ptr<AudioClient> PulseEndpointDevices::makeClient(std::shared_ptr<PulseConnection> connection,
                                                             PulseDevice device) const
{
    return std::make_unique<PulseAudioClient>(std::move(connection), std::move(device), m_options.period100ns,
                                              *m_options.clock);
}

QString PulseEndpointDevices::hardwareIdentity(std::u16string_view endpointId)
{
    std::shared_ptr<PulseConnection> connection;
    PulseDevice device;
    return succeeded(findDevice(endpointId, connection, device)) ? device.endpoint.hardwareIdentity : QString();
}

std::vector<EndpointDescription> PulseEndpointDevices::endpoints()
{
    std::vector<EndpointDescription> result;
    if (const auto connection = liveConnection())
        for (const PulseDevice &device : connection->devices())
            result.push_back(device.endpoint);
    return result;
}

HRESULT PulseEndpointDevices::defaultEndpoint(EndpointFlow flow, std::uint32_t role, std::u16string &id)
{
    id.clear();
    if (role > 2)
        return E_INVALIDARG;
    const auto connection = liveConnection();
    if (!connection)
        return AUDCLNT_E_SERVICE_NOT_RUNNING;
    const bool isSink = flow == EndpointFlow::Render;
    id = defaultIdOf(connection->devices(), isSink ? connection->defaultSinkName() : connection->defaultSourceName(),
                     isSink);
    return id.empty() ? E_ELEMENT_NOT_FOUND : S_OK;
}

HRESULT PulseEndpointDevices::setVolume(std::u16string_view id, float volume)
{
    if (!(volume >= 0.0f && volume <= 1.0f))
        return E_INVALIDARG;
    std::shared_ptr<PulseConnection> connection;
    PulseDevice device;
    if (const HRESULT hr = findDevice(id, connection, device); failed(hr))
        return hr;
    pa_cvolume levels;
    pa_cvolume_set(&levels, std::max<unsigned>(1, device.endpoint.channels),
                   pa_volume_t(double(volume) * PA_VOLUME_NORM + 0.5));
    const PulseConnection::Lock lock(*connection);
    pa_operation *operation = device.isSink
        ? pa_context_set_sink_volume_by_name(connection->context(), device.serverName.c_str(), &levels, nullptr, nullptr)
        : pa_context_set_source_volume_by_name(connection->context(), device.serverName.c_str(), &levels, nullptr,
                                               nullptr);
    if (!operation)
        return AUDCLNT_E_DEVICE_INVALIDATED;
    pa_operation_unref(operation);
    return S_OK;
}

HRESULT PulseEndpointDevices::setMute(std::u16string_view id, bool muted)
{
    std::shared_ptr<PulseConnection> connection;
    PulseDevice device;
    if (const HRESULT hr = findDevice(id, connection, device); failed(hr))
        return hr;
    const PulseConnection::Lock lock(*connection);
    pa_operation *operation = device.isSink
        ? pa_context_set_sink_mute_by_name(connection->context(), device.serverName.c_str(), muted, nullptr, nullptr)
        : pa_context_set_source_mute_by_name(connection->context(), device.serverName.c_str(), muted, nullptr, nullptr);
    if (!operation)
        return AUDCLNT_E_DEVICE_INVALIDATED;
    pa_operation_unref(operation);
    return S_OK;
}

void PulseEndpointDevices::addObserver(EndpointObserver *observer)
{
    const std::lock_guard lock(m_observerMutex);
    if (observer && std::find(m_observers.begin(), m_observers.end(), observer) == m_observers.end())
        m_observers.push_back(observer);
}

void PulseEndpointDevices::removeObserver(EndpointObserver *observer)
{
    const std::lock_guard lock(m_observerMutex);
    std::erase(m_observers, observer);
}

void PulseEndpointDevices::notifySessionCreated(const PulseConnection &connection, const PulseClientStream &stream)
{
    const std::lock_guard lock(m_observerMutex);
    if (m_observers.empty())
        return;
    for (const PulseDevice &device : connection.devices())
        if (device.isSink && device.index == stream.deviceIndex) {
            for (EndpointObserver *observer : m_observers)
                observer->sessionCreated(device.endpoint.id, stream.pid);
            return;
        }
}

void PulseEndpointDevices::notifyModuleStreams(const std::vector<PulseClientStream> &streams)
{
    std::vector<std::tuple<std::uint32_t, bool, std::uint32_t>> made;
    for (const PulseClientStream &stream : streams)
        if (stream.ownerModule != PA_INVALID_INDEX)
            made.emplace_back(stream.ownerModule, stream.isPlayback, stream.deviceIndex);
    std::sort(made.begin(), made.end());
    const std::lock_guard lock(m_observerMutex);
    if (made == m_moduleStreams)
        return;
    m_moduleStreams = std::move(made);
    for (EndpointObserver *observer : m_observers)
        observer->endpointGraphChanged();
}

void PulseEndpointDevices::notify(const PulseConnection::Change &change)
{
    const std::lock_guard lock(m_observerMutex);
    if (m_observers.empty())
        return;
    const auto each = [this](const auto &call) {
        for (EndpointObserver *observer : m_observers)
            call(*observer);
    };
    bool graphChanged = false;
    for (const PulseDevice &device : change.before)
        if (!findIn(change.after, device.endpoint.id))
            each([&](EndpointObserver &observer) { observer.endpointRemoved(device.endpoint.id); });
    for (const PulseDevice &device : change.after) {
        const EndpointDescription &now = device.endpoint;
        const PulseDevice *before = findIn(change.before, now.id);
        if (!before) {
            each([&](EndpointObserver &observer) { observer.endpointAdded(now); });
            continue;
        }
        if (before->endpoint.state != now.state)
            each([&](EndpointObserver &observer) { observer.endpointStateChanged(now.id, now.state); });
        if (before->endpoint.volume != now.volume || before->endpoint.muted != now.muted)
            each([&](EndpointObserver &observer) { observer.endpointVolumeChanged(now.id, now.volume, now.muted); });
        graphChanged = graphChanged || before->facts.masterDevice != device.facts.masterDevice;
    }
    if (graphChanged)
        each([](EndpointObserver &observer) { observer.endpointGraphChanged(); });
    for (const bool isSink : {true, false}) {
        const std::u16string before = defaultIdOf(change.before, isSink ? change.defaultSinkBefore : change.defaultSourceBefore, isSink);
        const std::u16string after = defaultIdOf(change.after, isSink ? change.defaultSinkAfter : change.defaultSourceAfter, isSink);
        if (before == after)
            continue;
        const EndpointFlow flow = isSink ? EndpointFlow::Render : EndpointFlow::Capture;
        for (const std::uint32_t role : kRoles)
            each([&](EndpointObserver &observer) { observer.defaultEndpointChanged(flow, role, after); });
    }
}

HRESULT PulseEndpointDevices::endpointVolume(std::u16string_view endpointId, float &volume, bool &muted)
{
    for (const EndpointDescription &endpoint : endpoints()) {
        if (endpoint.id != endpointId)
            continue;
        if (endpoint.flow != EndpointFlow::Render || endpoint.state != 1)
            return E_INVALIDARG;
        volume = endpoint.volume;
        muted = endpoint.muted;
        return S_OK;
    }
    return E_ELEMENT_NOT_FOUND;
}

} // namespace zolv::platform::host
