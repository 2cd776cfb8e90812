/*
 * Serves the default sink, endpoint state, mute, volume and volume watches from the sound server.
 * An endpoint id is turned into the server's device name and the device is then queried afresh, so
 * answers do not depend on a list kept earlier. A mute set is noted in Watches before it is sent,
 * which lets the change event carry the caller's context to the listeners. Watches is shared with
 * the connection's listener and can outlive this object. When the long-lived connection is found
 * to lag behind on the default sink, a flag makes renderDefault() read it over a new connection.
 */
#include "platform/host/pulse/routing/pulse_route_endpoints.h"

#include "platform/host/pulse/connection/pulse_request.h"
#include "platform/host/timing/clock.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace zolv::platform::host {

namespace {

// Roles 0 to 2 are accepted and share the server's single default sink.
constexpr std::uint32_t kRouteRoleCount = 3;
// How long a mute set waits for the notification that shows it.
constexpr qint64 kOwnSetLifetimeNs = kNanosecondsPerSecond;
// How long a default set on PipeWire's pulse server waits for the session manager to make it the
// default, and how often it looks.
constexpr qint64 kDefaultAppliedWaitNs = kNanosecondsPerSecond;
// Looking every 5 ms makes at most about 200 passes in the one second allowed.
constexpr auto kDefaultAppliedPass = std::chrono::milliseconds(5);

struct DeviceRequest : PulseRequest {
    using PulseRequest::PulseRequest;
    bool found = false;
    PulseDevice device;
};

// The answer to a query of one sink or source by name.
template <typename Info, PulseDevice (*Describe)(const Info &)>
void onDeviceRead(pa_context *context, const Info *info, int last, void *userdata)
{
    auto &request = *static_cast<DeviceRequest *>(userdata);
    if (last) {
        // A list that ends without a device becomes PA_ERR_NOENTITY, so a request that succeeds
        // has device filled in. A negative `last` is a failed query and takes the context's error.
        request.finish(last < 0 ? pa_context_errno(context) : request.found ? 0 : PA_ERR_NOENTITY);
    } else if (info) {
        request.device = Describe(*info);
        request.found = true;
    }
}

struct ServerRequest : PulseRequest {
    using PulseRequest::PulseRequest;
    std::string defaultSink;
};

// Unlike the list callbacks this one runs once, with a null info on failure. A server that names
// no default leaves defaultSink empty, which is not an error here.
void onServerRead(pa_context *context, const pa_server_info *info, void *userdata)
{
    auto &request = *static_cast<ServerRequest *>(userdata);
    if (info && info->default_sink_name)
        request.defaultSink = info->default_sink_name;
    request.finish(info ? 0 : pa_context_errno(context));
}

// The server's device name behind an endpoint id, and whether it is a sink.
bool serverNameOf(const PulseConnection &connection, std::u16string_view id, std::string &name, bool &isSink)
{
    // Asking pulseEndpointId() for an empty name yields the bare prefix, so the form of an id is
    // defined in one place. Each prefix is built once and reused.
    static const std::u16string sinkPrefix = pulseEndpointId(true, {});
    static const std::u16string sourcePrefix = pulseEndpointId(false, {});
    for (const bool sink : {true, false}) {
        const std::u16string &prefix = sink ? sinkPrefix : sourcePrefix;
        // Something must follow the prefix. "pulse:sink:speakers" gives "speakers" and a sink,
        // while "pulse:sink:" alone falls through to the lookup below. A name taken this way is
        // not checked here; the query that follows finds out whether it exists.
        if (id.size() > prefix.size() && id.substr(0, prefix.size()) == prefix) {
            name = QString::fromStdU16String(std::u16string(id.substr(prefix.size()))).toStdString();
            isSink = sink;
            return true;
        }
    }
    // Ids of any other form are matched against the devices the connection knows.
    PulseDevice known;
    if (!connection.device(id, known))
        return false;
    name = known.serverName;
    isSink = known.isSink;
    return true;
}

} // namespace

// PA_VOLUME_NORM counts as 1.0 and the master is the loudest channel: levels of 65536 and 32768
// give channels 1.0 and 0.5 and a master of 1.0. Levels above the norm exceed 1.0, and a sink
// without channels has a master of 0.
VolumeSnapshot volumeSnapshotOf(const PulseDevice &sink)
{
    VolumeSnapshot snapshot;
    snapshot.muted = sink.endpoint.muted;
    std::uint32_t highest = 0;
    for (const std::uint32_t level : sink.channelVolumes) {
        snapshot.channels.push_back(float(level) / float(PA_VOLUME_NORM));
        highest = std::max(highest, level);
    }
    snapshot.master = float(highest) / float(PA_VOLUME_NORM);
    return snapshot;
}

// The watches of one set of endpoints and the mute sets waiting for their notification. The
// connection's device listener holds it, so a change event that runs while the endpoints go still
// finds it.
struct PulseRouteEndpoints::Watches {
    // The server's name for the sink, which is what change events are compared with; it stays
    // usable across connections.
    struct Watch {
        std::string sink;
        std::shared_ptr<VolumeListener> listener;
    };
    // One mute set on its way. The serial identifies it even when two sets have the same sink,
    // state and context.
    struct OwnSet {
        std::uint64_t serial = 0;
        std::string sink;
        bool muted = false;
        QUuid context;
        // Past this time the set no longer claims an event, so one whose notification never came
        // cannot pass its context to a later outside change.
        qint64 expiresNs = 0;
    };

    std::mutex mutex; // the watches and the connection they hear; held while a listener runs
    std::map<std::uint64_t, Watch> watches;
    // Handles start at 1, so 0 is never given out.
    std::uint64_t nextWatch = 1;
    // Weak because the connection's listener holds these watches; a shared pointer back would keep
    // both alive in a cycle.
    std::weak_ptr<PulseConnection> connection;
    // Valid only together with connection, which issued it.
    std::uint64_t listenerId = 0;

    // Separate from mutex, so a mute set need not wait for running listeners. changed() takes
    // mutex first and then this one through claim(); code needing both must keep that order.
    std::mutex ownMutex;
    std::vector<OwnSet> ownSets;
    std::uint64_t nextSerial = 1;

    std::uint64_t remember(const std::string &sink, bool muted, const QUuid &context)
    {
        const std::lock_guard lock(ownMutex);
        const std::uint64_t serial = nextSerial++;
        ownSets.push_back(OwnSet{serial, sink, muted, context, monotonicNanoseconds() + kOwnSetLifetimeNs});
        return serial;
    }

    // Does nothing if the event has already claimed the set.
    void forget(std::uint64_t serial)
    {
        const std::lock_guard lock(ownMutex);
        std::erase_if(ownSets, [serial](const OwnSet &set) { return set.serial == serial; });
    }

    // The context of the oldest unexpired set that the sink's new mute state confirms; null when
    // none does (an outside change).
    QUuid claim(const std::string &sink, bool muted)
    {
        const std::lock_guard lock(ownMutex);
        const qint64 now = monotonicNanoseconds();
        // Expired sets go first, so the search below sees only live ones.
        std::erase_if(ownSets, [now](const OwnSet &set) { return set.expiresNs < now; });
        // Sets are appended, so the first match is the oldest. With a mute and then an unmute
        // pending, an event showing the sink muted gets the first one's context and a later
        // unmuted event gets the second's.
        const auto found = std::find_if(ownSets.begin(), ownSets.end(), [&](const OwnSet &set) {
            return set.sink == sink && set.muted == muted;
        });
        if (found == ownSets.end())
            return {};
        const QUuid context = found->context;
        // Each set confirms one event only; a repeated change to the same state then counts as an
        // outside one.
        ownSets.erase(found);
        return context;
    }

    // Library thread: a device change of the connection.
    void changed(const PulseConnection::Change &change)
    {
        const auto sinkIn = [](const std::vector<PulseDevice> &devices, const std::string &name) -> const PulseDevice * {
            const auto found = std::find_if(devices.begin(), devices.end(), [&](const PulseDevice &device) {
                return device.isSink && device.serverName == name;
            });
            return found == devices.end() ? nullptr : &*found;
        };
        const std::lock_guard lock(mutex);
        // One notification per sink, shared by all its watches. claim() uses up the remembered
        // set, so asking again for a second watch would give that listener a null context.
        std::map<std::string, VolumeNotification> notifications;
        for (const auto &[handle, watch] : watches) {
            auto notification = notifications.find(watch.sink);
            if (notification == notifications.end()) {
                const PulseDevice *before = sinkIn(change.before, watch.sink);
                const PulseDevice *after = sinkIn(change.after, watch.sink);
                // A sink that has just appeared or vanished is not reported, nor is a change that
                // leaves both mute and channel volumes as they were.
                if (!before || !after
                    || (before->endpoint.muted == after->endpoint.muted && before->channelVolumes == after->channelVolumes))
                    continue;
                notification = notifications
                                   .emplace(watch.sink, VolumeNotification{claim(watch.sink, after->endpoint.muted),
                                                                           volumeSnapshotOf(*after)})
                                   .first;
            }
            // Called with mutex held, so a listener must not call watchVolume() or
            // unwatchVolume(): they lock the same mutex and would block forever.
            watch.listener->volumeChanged(notification->second);
        }
    }
};

PulseRouteEndpoints::PulseRouteEndpoints(PulseEndpointDevices &devices, int timeoutMs)
    : m_devices(devices)
    , m_timeoutMs(timeoutMs)
    , m_watches(std::make_shared<Watches>())
{
}

// Taking the mutex waits for an event that is calling listeners. One that gets the mutex
// afterwards finds no watches, so no listener is called once the destructor is done.
PulseRouteEndpoints::~PulseRouteEndpoints()
{
    const std::lock_guard lock(m_watches->mutex);
    if (const auto connection = m_watches->connection.lock())
        connection->removeDeviceListener(m_watches->listenerId);
    m_watches->watches.clear();
}

HRESULT PulseRouteEndpoints::readDevice(std::u16string_view id, PulseDevice &device,
                                        std::shared_ptr<PulseConnection> &connection)
{
    connection = m_devices.liveConnection();
    if (!connection)
        return AUDCLNT_E_SERVICE_NOT_RUNNING;
    std::string name;
    bool isSink = true;
    if (!serverNameOf(*connection, id, name, isSink))
        return E_ELEMENT_NOT_FOUND;
    DeviceRequest request(*connection);
    const PulseConnection::Lock lock(*connection);
    // Sinks and sources have separate queries and info types, so the callback is instantiated with
    // the matching describe function.
    pa_operation *operation = isSink
        ? pa_context_get_sink_info_by_name(connection->context(), name.c_str(), onDeviceRead<pa_sink_info, describeSink>, &request)
        : pa_context_get_source_info_by_name(connection->context(), name.c_str(), onDeviceRead<pa_source_info, describeSource>,
                                                &request);
    if (const HRESULT hr = awaitPulseRequest(*connection, operation, request, m_timeoutMs); failed(hr))
        return hr;
    device = std::move(request.device);
    return S_OK;
}

// A source that exists is answered with E_INVALIDARG, an unknown name with the error of the query.
HRESULT PulseRouteEndpoints::readSink(std::u16string_view id, PulseDevice &sink, std::shared_ptr<PulseConnection> &connection)
{
    if (const HRESULT hr = readDevice(id, sink, connection); failed(hr))
        return hr;
    return sink.isSink ? S_OK : E_INVALIDARG;
}

HRESULT PulseRouteEndpoints::renderDefault(std::uint32_t role, std::u16string &id)
{
    if (role >= kRouteRoleCount)
        return E_INVALIDARG;
    const auto connection = m_devices.liveConnection();
    if (!connection)
        return AUDCLNT_E_SERVICE_NOT_RUNNING;
    ServerRequest request(*connection);
    {
        // Released at the end of this block, so the connection is not locked while
        // freshDefaultSinkName() connects anew.
        const PulseConnection::Lock lock(*connection);
        if (const HRESULT hr = awaitPulseRequest(
                *connection, pa_context_get_server_info(connection->context(), onServerRead, &request), request, m_timeoutMs);
            failed(hr))
            return hr;
    }
    std::string defaultSink = request.defaultSink;
    // With the flag set, this connection's answer is replaced by a fresh one. An empty fresh name
    // may mean a failed connect, so it is reported as the service not running and not as a missing
    // default.
    if (m_staleDefaultView.load(std::memory_order_acquire)) {
        defaultSink = freshDefaultSinkName();
        if (defaultSink.empty())
            return AUDCLNT_E_SERVICE_NOT_RUNNING;
    }
    if (defaultSink.empty())
        return E_ELEMENT_NOT_FOUND;
    id = pulseEndpointId(true, defaultSink);
    return S_OK;
}

// Opens a connection for this one read, so it can take as long as the connect timeout. An empty
// result stands for a failed connect as well as for no default sink.
std::string PulseRouteEndpoints::freshDefaultSinkName() const
{
    const std::shared_ptr<PulseConnection> fresh =
        PulseConnection::open(m_devices.options().server, m_devices.options().connectTimeoutMs, nullptr);
    return fresh ? fresh->defaultSinkName() : std::string();
}

HRESULT PulseRouteEndpoints::setRenderDefault(std::uint32_t role, std::u16string_view id)
{
    if (role >= kRouteRoleCount)
        return E_INVALIDARG;
    // The server takes any name as its configured default, a sink that does not exist included.
    PulseDevice sink;
    std::shared_ptr<PulseConnection> connection;
    if (const HRESULT hr = readSink(id, sink, connection); failed(hr))
        return hr;
    PulseRequest request(*connection);
    HRESULT hr = S_OK;
    {
        const PulseConnection::Lock lock(*connection);
        hr = awaitPulseRequest(*connection,
                               pa_context_set_default_sink(connection->context(), sink.serverName.c_str(),
                                                           finishPulseRequest, &request),
                               request, m_timeoutMs);
    }
    // PipeWire's pulse server answers once it has stored the wish; its session manager (WirePlumber's
    // default-nodes policy) makes the sink the default a moment later. The set is done when the server
    // says so, or once the wait is over (a policy that chose otherwise shows in the readback).
    if (succeeded(hr) && connection->onPipeWire()) {
        // Polls without the connection's lock, so the library thread can keep updating the default
        // name read here. A lost connection ends the wait early.
        const qint64 until = monotonicNanoseconds() + kDefaultAppliedWaitNs;
        while (connection->alive() && connection->defaultSinkName() != sink.serverName && monotonicNanoseconds() < until)
            std::this_thread::sleep_for(kDefaultAppliedPass);
        // If a new connection shows the wanted sink while this one still does not, the set worked
        // and this connection's view is stale. If both show another sink, the flag stays as it is.
        // The costly connect comes last, and the result stays a success either way.
        if (connection->alive() && connection->defaultSinkName() != sink.serverName
            && !m_staleDefaultView.load(std::memory_order_acquire) && freshDefaultSinkName() == sink.serverName)
            m_staleDefaultView.store(true, std::memory_order_release);
    }
    return hr;
}

HRESULT PulseRouteEndpoints::endpointState(std::u16string_view id, std::uint32_t &state, EndpointFlow &flow)
{
    PulseDevice device;
    std::shared_ptr<PulseConnection> connection;
    // Uses readDevice() and not readSink(), so sources are answered too.
    if (const HRESULT hr = readDevice(id, device, connection); failed(hr))
        return hr;
    state = device.endpoint.state;
    flow = device.endpoint.flow;
    return S_OK;
}

HRESULT PulseRouteEndpoints::mute(std::u16string_view id, bool &muted)
{
    PulseDevice sink;
    std::shared_ptr<PulseConnection> connection;
    if (const HRESULT hr = readSink(id, sink, connection); failed(hr))
        return hr;
    muted = sink.endpoint.muted;
    return S_OK;
}

HRESULT PulseRouteEndpoints::setMute(std::u16string_view id, bool muted, const QUuid &context)
{
    PulseDevice sink;
    std::shared_ptr<PulseConnection> connection;
    if (const HRESULT hr = readSink(id, sink, connection); failed(hr))
        return hr;
    // No change means no event. A set remembered here would linger and could lend its context to
    // someone else's change.
    if (sink.endpoint.muted == muted)
        return S_FALSE;
    // Remembered before the set, whose change event may come before the set's own answer.
    const std::uint64_t serial = m_watches->remember(sink.serverName, muted, context);
    PulseRequest request(*connection);
    HRESULT hr = S_OK;
    {
        const PulseConnection::Lock lock(*connection);
        hr = awaitPulseRequest(*connection,
                               pa_context_set_sink_mute_by_name(connection->context(), sink.serverName.c_str(), muted,
                                                                finishPulseRequest, &request),
                               request, m_timeoutMs);
    }
    // A failed or unanswered set must not claim a later event.
    if (failed(hr))
        m_watches->forget(serial);
    // Other success codes become S_OK, because S_FALSE tells the caller that the state was already
    // as asked.
    return failed(hr) ? hr : S_OK;
}

HRESULT PulseRouteEndpoints::volume(std::u16string_view id, VolumeSnapshot &snapshot)
{
    PulseDevice sink;
    std::shared_ptr<PulseConnection> connection;
    if (const HRESULT hr = readSink(id, sink, connection); failed(hr))
        return hr;
    snapshot = volumeSnapshotOf(sink);
    return S_OK;
}

HRESULT PulseRouteEndpoints::watchVolume(std::u16string_view id, std::shared_ptr<VolumeListener> listener,
                                         std::uint64_t &handle)
{
    if (!listener)
        return E_POINTER;
    PulseDevice sink;
    std::shared_ptr<PulseConnection> connection;
    // Reading the sink first rejects unknown ids and sources before a watch exists, and supplies
    // the server name the watch is kept under.
    if (const HRESULT hr = readSink(id, sink, connection); failed(hr))
        return hr;
    Watches &watches = *m_watches;
    const std::lock_guard lock(watches.mutex);
    // True for the first watch and after the live connection was replaced. The listener then moves
    // to the new connection, and the watches already held go on there, since they are kept by sink
    // name.
    if (watches.connection.lock() != connection) {
        if (const auto previous = watches.connection.lock())
            previous->removeDeviceListener(watches.listenerId);
        watches.connection = connection;
        watches.listenerId = connection->addDeviceListener(
            [held = m_watches](const PulseConnection::Change &change) { held->changed(change); });
    }
    handle = watches.nextWatch++;
    watches.watches.emplace(handle, Watches::Watch{sink.serverName, std::move(listener)});
    return S_OK;
}

// Waits for a running event to finish calling listeners, so the listener is not called after this
// returns. An unknown handle is ignored.
void PulseRouteEndpoints::unwatchVolume(std::uint64_t handle)
{
    const std::lock_guard lock(m_watches->mutex);
    m_watches->watches.erase(handle);
}

} // namespace zolv::platform::host
