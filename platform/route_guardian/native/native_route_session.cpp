/*
 * Carries out the guardian's native steps on one endpoint and on the system's playback defaults.
 * Opening stores the endpoint id that the mute, topology and presence calls use later, and with
 * watching it also ties an observer to the endpoint's volume. Most calls pass their result through
 * one recorder, which feeds both the last-step fields and the bounded log that the diagnostics
 * return. Changes are checked first, made, then read back, and a set that does not read back as
 * asked counts as failed. The free function at the end judges a spare endpoint without a session.
 */
#include "platform/route_guardian/native/native_route_session.h"

#include "platform/adapters/endpoint_hardware_identity.h"
#include "platform/adapters/virtual_cable_identity.h"
#include "platform/route_guardian/native/guardian_event_context.h"

#include <QtGlobal>

#include <cstdio>

namespace zolv::platform::route_guardian {

using namespace platform::host;

namespace {

// Windows numbers its roles 0 console, 1 multimedia and 2 communications; this bounds the role
// arguments and the spare check.
constexpr int kRoleCount = 3;

const QString kCallFailed = QStringLiteral("Native HRESULT failed");
const QString kNoVolume = QStringLiteral("Volume interface is unavailable");
const QString kInvalidRole = QStringLiteral("Invalid playback role");

std::u16string wide(const QByteArray &id)
{
    return QString::fromUtf8(id).toStdU16String();
}

QByteArray utf8(const std::u16string &id)
{
    return QString::fromStdU16String(id).toUtf8();
}

// Used where two spellings of one endpoint id must not pass for two endpoints.
bool sameIdIgnoringCase(const std::u16string &a, const std::u16string &b)
{
    return QString::fromStdU16String(a).compare(QString::fromStdU16String(b), Qt::CaseInsensitive) == 0;
}

// A service the session was given none of answers as a class that is not there.
HRESULT present(const void *service)
{
    return service ? S_OK : E_NOINTERFACE;
}

} // namespace

NativeRouteSession::NativeRouteSession(NativeEndpoints endpoints)
    : m_endpoints(endpoints)
{
}

NativeRouteSession::~NativeRouteSession()
{
    // Zero means that no watch is held. The watch must end with the session, or the endpoints
    // would go on reporting to an observer nobody reads.
    if (m_watch != 0 && m_observer && m_endpoints.routes)
        m_endpoints.routes->unwatchVolume(m_watch);
}

void NativeRouteSession::recordStep(const QString &step, const QString &hresultText, const QString &message)
{
    bool isInteger = false;
    // The step is printed only when the variable holds the integer 1; unset, zero or non-numeric
    // values keep it quiet. The flush gets the line out even if the process ends right after.
    if (qEnvironmentVariableIntValue("ZOLV_STARTUP_TIMING", &isInteger) == 1 && isInteger) {
        const Clock &clock = m_endpoints.services ? m_endpoints.services->clock() : systemClock();
        std::fprintf(stderr, "ZolvGuardianNative tick=%llu step=%s\n",
                     static_cast<unsigned long long>(clock.tickCount64()), step.toLocal8Bit().constData());
        std::fflush(stderr);
    }
    m_lastStep = step;
    m_hresult = hresultText;
    m_nativeError = message;
    m_operations.append(QJsonObject{{QStringLiteral("step"), step},
                                    {QStringLiteral("hresult"), hresultText},
                                    {QStringLiteral("error"), message}});
    // The entry is added first and the oldest dropped after, so the 65th step pushes out the
    // first.
    if (m_operations.size() > kMaxRecordedSteps)
        m_operations.removeFirst();
}

// Success is recorded too, with an empty message, so a good call replaces the error text of an
// earlier step. Read the last-step fields before making another call.
bool NativeRouteSession::checkHresult(HRESULT hr, const QString &step)
{
    recordStep(step, hresultText(hr), failed(hr) ? kCallFailed : QString());
    return succeeded(hr);
}

bool NativeRouteSession::open(const QByteArray &endpointId, bool verifyAndWatch, bool spareWatch)
{
    // The id is kept even when the open fails further down, and the presence probe relies on that
    // id alone.
    m_endpointId = endpointId;
    RouteEndpoints *routes = m_endpoints.routes;
    if (!checkHresult(present(m_endpoints.enumerator), QStringLiteral("open.enumerator"))
        || !checkHresult(present(routes), QStringLiteral("open.policy")))
        return false;
    const std::u16string id = wide(endpointId);
    std::uint32_t state = 0;
    EndpointFlow flow = EndpointFlow::Render;
    if (!checkHresult(routes->endpointState(id, state, flow), QStringLiteral("open.device")))
        return false;
    // The flow came with the device's look-up; a capture endpoint ends the open here, the look-up's
    // result recorded and nothing else.
    checkHresult(S_OK, QStringLiteral("open.flow"));
    if (flow != EndpointFlow::Render)
        return false;
    // The plain open accepts an endpoint in any state; only the watching form insists on an active
    // one.
    if (verifyAndWatch && !isAvailableRender(endpointId))
        return false;
    // The endpoint's volume control is served by the route endpoints for any render endpoint.
    m_volumeOpen = true;
    if (!verifyAndWatch)
        return true;

    bool priorMute = false;
    if (!readMute(priorMute))
        return false;
    // A session opened again gives up its old watch before the new observer takes over, so the two
    // never report side by side.
    if (m_watch != 0) {
        routes->unwatchVolume(m_watch);
        m_watch = 0;
    }
    m_observer = std::make_shared<VolumeObserver>(spareWatch);
    VolumeSnapshot snapshot;
    const HRESULT snapshotResult = routes->volume(id, snapshot);
    // The mute state was read twice, once alone and once with the volumes. If the two differ,
    // someone changed it in between and the snapshot cannot serve as a baseline.
    if (failed(snapshotResult) || snapshot.channels.size() > kMaxComparedVolumeChannels || snapshot.muted != priorMute) {
        recordStep(QStringLiteral("open.callback-initialize"), QString(),
                   QStringLiteral("Mute/volume snapshot changed or a snapshot API failed"));
        return false;
    }
    m_observer->takeSnapshot(snapshot);
    // Ownership begins only for an endpoint that was not muted: one found muted was muted by
    // someone else. Snapshot and ownership are both set before the watch is registered, so the
    // first notification already finds them.
    m_observer->exchangeMuteOwned(!priorMute);
    std::uint64_t watch = 0;
    if (!checkHresult(routes->watchVolume(id, m_observer, watch), QStringLiteral("open.callback-register")))
        return false;
    // The number is stored only after a successful registration, so the destructor never ends a
    // watch that was not made.
    m_watch = watch;
    return true;
}

bool NativeRouteSession::readMute(bool &muted)
{
    if (!m_volumeOpen || !m_endpoints.routes) {
        recordStep(QStringLiteral("mute.read"), QString(), kNoVolume);
        return false;
    }
    bool read = false;
    if (!checkHresult(m_endpoints.routes->mute(wide(m_endpointId), read), QStringLiteral("mute.read")))
        return false;
    // The caller's value and the observed one change only on success; a failed read leaves both as
    // they were.
    m_observedMute = read;
    muted = read;
    return true;
}

bool NativeRouteSession::readDefault(int role, QByteArray &id)
{
    if (role < 0 || role >= kRoleCount) {
        recordStep(QStringLiteral("default.read.role"), QString(), kInvalidRole);
        return false;
    }
    const QString step = QStringLiteral("default.read.%1").arg(role);
    std::u16string read;
    const HRESULT hr = m_endpoints.routes ? m_endpoints.routes->renderDefault(std::uint32_t(role), read) : E_NOINTERFACE;
    if (!checkHresult(hr, step))
        return false;
    id = utf8(read);
    m_observedRole = role;
    m_observedDefault = id;
    // An empty id counts as a failure although the call succeeded. By then the caller's id has
    // been overwritten with the empty one, so it must not be used after false.
    if (id.isEmpty()) {
        recordStep(step, QString(), QStringLiteral("Empty default endpoint ID"));
        return false;
    }
    return true;
}

bool NativeRouteSession::isAvailableRender(const QByteArray &id)
{
    if (id.isEmpty()) {
        recordStep(QStringLiteral("available.id"), QString(), QStringLiteral("Empty endpoint ID"));
        return false;
    }
    std::uint32_t state = 0;
    EndpointFlow flow = EndpointFlow::Render;
    const HRESULT hr = m_endpoints.routes ? m_endpoints.routes->endpointState(wide(id), state, flow) : E_NOINTERFACE;
    if (!checkHresult(hr, QStringLiteral("available.device")))
        return false;
    // Unplugged, disabled and absent endpoints can still be looked up, so a successful call alone
    // does not prove that the endpoint can play.
    if (state != kDeviceStateActive) {
        recordStep(QStringLiteral("available.state"), QString(), QStringLiteral("Endpoint state=%1").arg(state));
        return false;
    }
    if (flow != EndpointFlow::Render) {
        recordStep(QStringLiteral("available.flow"), QString(), QStringLiteral("Endpoint is not render"));
        return false;
    }
    return true;
}

// The id must match a listed render entry exactly, and that entry's device instance must be a
// hardware one. An id that matches nothing returns false without a recorded step, so the last-step
// fields then still describe an earlier call.
bool NativeRouteSession::isVerifiedPhysicalRender(const QByteArray &id)
{
    const std::u16string wanted = wide(id);
    for (const VirtualCableIdentity &entry : platform::listVirtualCableEndpoints(m_endpoints.enumerator, kDeviceStateActive)) {
        if (!entry.capture && entry.endpointId == wanted
            && isHardwareInstanceId(QString::fromStdU16String(entry.deviceInstanceId)))
            return isAvailableRender(id);
    }
    return false;
}

bool NativeRouteSession::setDefault(int role, const QByteArray &id)
{
    if (role < 0 || role >= kRoleCount) {
        recordStep(QStringLiteral("default.set.role"), QString(), kInvalidRole);
        return false;
    }
    // This check also fails when there are no route endpoints, which is why the set below can use
    // the pointer without testing it.
    if (!isAvailableRender(id))
        return false;
    const QString step = QStringLiteral("default.set.%1").arg(role);
    if (!checkHresult(m_endpoints.routes->setRenderDefault(std::uint32_t(role), wide(id)), step))
        return false;
    QByteArray readBack;
    if (!readDefault(role, readBack))
        return false;
    // The ids are compared byte for byte, so the caller must pass the id spelled as the system
    // returns it; a difference in letter case would count as a failed set.
    if (readBack == id)
        return true;
    recordStep(step + QStringLiteral(".readback"), QString(),
               QStringLiteral("Default readback differs from requested endpoint"));
    return false;
}

bool NativeRouteSession::setMute(bool mute, bool *changedOut)
{
    if (!m_volumeOpen || !m_endpoints.routes) {
        recordStep(QStringLiteral("mute.set"), QString(), kNoVolume);
        return false;
    }
    const QString ownership = QStringLiteral("mute.set.ownership");
    // The repair form can only mute, and only on a session opened with the spare watch; the
    // refusal comes before anything is changed.
    if (changedOut && (!mute || !m_observer || !m_observer->spareWatch())) {
        recordStep(ownership, QString(), QStringLiteral("Mute repair requires a watched physical spare"));
        return false;
    }
    // Once the observer has given up ownership, someone else has decided the mute state, so the
    // plain form will not mute over it. Unmuting is not held back here.
    if (!changedOut && mute && m_observer && !m_observer->muteOwned()) {
        recordStep(ownership, QString(), QStringLiteral("Callback relinquished mute ownership before SetMute"));
        return false;
    }
    const HRESULT hr = m_endpoints.routes->setMute(wide(m_endpointId), mute, kGuardianEventContext);
    if (!checkHresult(hr, mute ? QStringLiteral("mute.set.true") : QStringLiteral("mute.set.false")))
        return false;
    // A success code other than S_OK, such as the S_FALSE Windows gives for a mute already in
    // place, means nothing changed. The flag is set before the readback, so the caller learns of a
    // change even if the method then returns false.
    if (changedOut)
        *changedOut = hr == S_OK;
    bool readBack = false;
    if (!readMute(readBack))
        return false;
    if (readBack != mute) {
        recordStep(QStringLiteral("mute.set.readback"), QString(), QStringLiteral("Mute readback differs from requested state"));
        return false;
    }
    // The plain form takes ownership after any confirmed set. The repair form takes it only if its
    // own call did the muting, so a mute already set by someone else is not claimed.
    if (m_observer)
        m_observer->exchangeMuteOwned(changedOut ? *changedOut : true);
    return true;
}

QByteArray NativeRouteSession::hardwareIdentity(const QByteArray &id)
{
    return utf8(endpointHardwareIdentityById(m_endpoints.enumerator, wide(id)));
}

int NativeRouteSession::ingressVirtualMixerTopology()
{
    EndpointEnumerator *enumerator = m_endpoints.enumerator;
    std::unique_ptr<AudioEndpoint> endpoint;
    const std::u16string id = wide(m_endpointId);
    // A negative answer means the endpoint could not be looked up, as opposed to a topology that
    // was looked up and mapped. No step is recorded either way.
    if (!enumerator || failed(enumerator->device(id, endpoint)) || !endpoint)
        return -1;
    return mapVoicemeeterTopology(refineVoicemeeterIdentity(identifyVirtualCable(enumerator, endpoint.get(), id, false)));
}

QList<VirtualCableEntry> NativeRouteSession::listVirtualCableEndpoints()
{
    QList<VirtualCableEntry> entries;
    for (const VirtualCableIdentity &identity : platform::listVirtualCableEndpoints(m_endpoints.enumerator, kDeviceStateActive))
        entries.append(VirtualCableEntry{utf8(identity.endpointId), QString::fromStdU16String(identity.deviceInstanceId),
                                         identity.capture});
    return entries;
}

// The list counts only when this returns true: one endpoint that cannot be read ends the call,
// leaving the ids gathered so far in the list.
bool NativeRouteSession::activeRenderEndpoints(QList<QByteArray> &ids)
{
    ids.clear();
    std::unique_ptr<EndpointCollection> collection;
    std::uint32_t count = 0;
    if (!m_endpoints.enumerator || failed(m_endpoints.enumerator->enumerate(EndpointFlow::Render, kDeviceStateActive, collection))
        || !collection || failed(collection->count(count)))
        return false;
    for (std::uint32_t index = 0; index < count; ++index) {
        std::unique_ptr<AudioEndpoint> endpoint;
        std::u16string id;
        if (failed(collection->item(index, endpoint)) || !endpoint || failed(endpoint->id(id)))
            return false;
        ids.append(utf8(id));
    }
    return true;
}

IngressPresence NativeRouteSession::probeIngress()
{
    IngressPresence presence;
    std::unique_ptr<AudioEndpoint> endpoint;
    const HRESULT found = m_endpoints.enumerator ? m_endpoints.enumerator->device(wide(m_endpointId), endpoint) : E_NOINTERFACE;
    if (failed(found) || !endpoint) {
        // A look-up that succeeds but yields no endpoint is reported as not found, so a missing
        // device never carries a success code.
        presence.hresult = quint32(failed(found) ? found : E_ELEMENT_NOT_FOUND);
        return presence;
    }
    presence.deviceFound = true;
    std::uint32_t state = 0;
    // A state that cannot be read leaves the default value in place, while the device still counts
    // as found.
    if (succeeded(endpoint->state(state)))
        presence.state = state;
    return presence;
}

QJsonObject NativeRouteSession::diagnostics() const
{
    return QJsonObject{
        {QStringLiteral("lastStep"), m_lastStep},
        {QStringLiteral("hresult"), m_hresult},
        {QStringLiteral("nativeError"), m_nativeError},
        {QStringLiteral("operations"), m_operations},
        {QStringLiteral("observedMute"), m_observedMute},
        {QStringLiteral("observedRole"), m_observedRole},
        {QStringLiteral("observedDefault"), QString::fromUtf8(m_observedDefault)},
        {QStringLiteral("callback"), m_observer ? m_observer->counters() : QJsonObject()},
    };
}

int classifyPhysicalSpare(const NativeEndpoints &endpoints, const QByteArray &monitorId, const QByteArray &spareId)
{
    EndpointEnumerator *enumerator = endpoints.enumerator;
    const std::u16string monitor = wide(monitorId);
    const std::u16string spare = wide(spareId);
    const std::u16string monitorHardware = endpointHardwareIdentityById(enumerator, monitor);
    // Without the monitor's hardware identity the two devices cannot be told apart, so the answer
    // is 0 before the spare is even looked up.
    if (!enumerator || !endpoints.routes || monitorHardware.empty() || spare.empty()
        || spare.find(u'\0') != std::u16string::npos || sameIdIgnoringCase(spare, monitor))
        return 0;
    std::unique_ptr<AudioEndpoint> endpoint;
    if (failed(enumerator->device(spare, endpoint)) || !endpoint)
        return 0;
    const std::u16string spareHardware = endpointHardwareIdentity(enumerator, endpoint.get(), spare, EndpointFlow::Render, false);
    // Two endpoints can belong to one device, so different ids are not enough; the hardware
    // identities must differ as well.
    if (spareHardware.empty() || spareHardware == monitorHardware || !endpointHasHardwareMute(endpoint.get()))
        return 0;
    for (std::uint32_t role = 0; role < kRoleCount; ++role) {
        std::u16string current;
        const HRESULT hr = endpoints.routes->renderDefault(role, current);
        // A role with no default at all cannot be using the spare, so it is skipped; any other
        // failure leaves the question open and rules the spare out.
        if (hr == E_ELEMENT_NOT_FOUND)
            continue;
        // The hardware comparison also catches a default set to another endpoint of the spare's
        // own device.
        if (failed(hr) || current.empty() || sameIdIgnoringCase(current, spare)
            || endpointHardwareIdentityById(enumerator, current) == spareHardware)
            return 0;
    }
    return endpointHasActiveSession(endpoint.get());
}

QString systemDefaultRoutingError(const char *message, HRESULT hr)
{
    // The message is read as Latin-1, so it must not hold UTF-8 text. Both values are filled in by
    // one call, so a percent marker inside the message is not replaced.
    return QStringLiteral("Cannot prepare Zolv system-default routing: %1 HRESULT=%2")
        .arg(QString::fromLatin1(message), hresultText(hr));
}

} // namespace zolv::platform::route_guardian
