/*
 * Sets up guardian clients for two journalled routes, rolls back the journals found on disk, and
 * reports the takeover as a status object. createGuardians comes before status is of use, because
 * its recovery results seed the error texts and the state that status shows. Each status call
 * gathers fresh readings from the guardians, both system sources and the session, and builds a new
 * object only when a reading differs. Source queries prefer the binding's direct callbacks and
 * otherwise read the source's status object. The remaining code gives up the takeover's source and
 * decides whether a capture counts as isolated.
 */
#include "apps/engine/system_route/system_route_takeover_flow.h"

#include "apps/engine/control/control_reply.h"
#include "apps/engine/external_sources/system_source_choice.h"
#include "apps/engine/system_route/system_route_takeover_support.h"
#include "core/audio/engine/external/external_music.h"
#include "core/audio/engine/external/route_match.h"
#include "core/audio/engine/reports/json_members.h"

#include <QDir>

#include <algorithm>
#include <utility>

namespace zolv::engine {

namespace {

// The leading slash is the separator, because these names are appended to a cleaned path that
// normally has no trailing slash: "/data/" becomes "/data/windows-system-route-v1".
const QString kSystemRouteFolder = QStringLiteral("/windows-system-route-v1");
const QString kLocalTakeoverFolder = QStringLiteral("/windows-local-takeover-v1");
const QString kMonitorMuteFolder = QStringLiteral("/windows-monitor-mute-v1");

constexpr double kSilentDb = -120.0;

// The threshold itself counts as silent: -120.0 is not audible, -119.9 is. A missing "muted" reads
// as false and a missing "gainDb" as 0 dB, so an entry with neither is audible.
bool audible(const QJsonObject &entry)
{
    return !entry.value(QStringLiteral("muted")).toBool() && entry.value(QStringLiteral("gainDb")).toDouble(0.0) > kSilentDb;
}

} // namespace

SystemRouteTakeoverFlow::SystemRouteTakeoverFlow(SystemRouteTakeoverBinding binding)
    : m_binding(std::move(binding))
{
}

SystemRouteTakeoverFlow::~SystemRouteTakeoverFlow() = default;

QString SystemRouteTakeoverFlow::systemRouteJournalDirectory() const
{
    return QDir::cleanPath(m_binding.dataLocation) + kSystemRouteFolder;
}

QString SystemRouteTakeoverFlow::localTakeoverJournalDirectory() const
{
    return QDir::cleanPath(m_binding.dataLocation) + kLocalTakeoverFolder;
}

void SystemRouteTakeoverFlow::createGuardians()
{
    // The old clients are destroyed before new ones are made for the same journal folders. Plain
    // assignment would create the new client while the old one still existed.
    m_guardian.reset();
    m_localGuardian.reset();
    m_guardian = m_binding.guardians->createClient(systemRouteJournalDirectory());
    m_localGuardian = m_binding.guardians->createClient(localTakeoverJournalDirectory());
    if (m_binding.regressionFixtureInstalled())
        return;
    // A failed local rollback sets its own error text and leaves the state alone, while a failed
    // system route rollback below also moves the state to error. Neither stops the steps after it.
    // If several fail, the last error is the text of the latest.
    QString error;
    if (!m_binding.guardians->recoverSystemRouteAtStart(localTakeoverJournalDirectory(), error)) {
        m_localError = error;
        m_binding.setLastError(error);
    }
    error.clear();
    if (!m_binding.guardians->recoverSystemRouteAtStart(systemRouteJournalDirectory(), error)) {
        m_error = error;
        m_state = kStateError;
        m_binding.setLastError(error);
    }
    recoverMonitorMuteJournals();
}

// A guardian that died holding a mute left its journal in the endpoint's folder: every such folder
// is put back now, not only when its endpoint is muted again.
void SystemRouteTakeoverFlow::recoverMonitorMuteJournals()
{
    const QDir folder(QDir::cleanPath(m_binding.dataLocation) + kMonitorMuteFolder);
    // A missing folder lists nothing, so the loop is then skipped. One folder that fails does not
    // keep the others from being rolled back.
    for (const QString &name : folder.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        QString error;
        if (!m_binding.guardians->recoverSystemRouteAtStart(folder.filePath(name), error))
            m_binding.setLastError(error);
    }
}

// ---- Status ------------------------------------------------------------------------------------

bool SystemRouteTakeoverFlow::holdsRoute() const
{
    // A snapshot alone still counts: after the lease has gone, the graph and captures it describes
    // may yet have to be restored.
    return leaseHeldOrAcquiring() || m_snapshot.has_value();
}

bool SystemRouteTakeoverFlow::takeoverSourceSelected() const
{
    return m_source && m_source->selected();
}

bool SystemRouteTakeoverFlow::releaseTakeoverSource(QString &error)
{
    error.clear();
    if (!takeoverSourceSelected())
        return true;
    // The isolation goes first, so it stays cleared even when the detach below fails. In that case
    // the source is neither reset nor muted.
    clearIsolation();
    if (!m_binding.setExternalCapture(kSystemSlot, nullptr, error))
        return false;
    // This resets the source object, not the shared pointer, so m_source stays non-null. It must
    // follow the successful detach, since until then the engine may still be rendering from the
    // source.
    m_source->reset();
    return m_binding.engageEmergencyMute(error);
}

QString SystemRouteTakeoverFlow::routeEndpointId() const
{
    const QString ingress =
        m_binding.inventory().value(QStringLiteral("systemIngress")).toObject().value(QStringLiteral("nativeId")).toString();
    // An inventory that names no system ingress: the endpoint the takeover's lease holds is it.
    return ingress.isEmpty() ? ingressNativeId() : ingress;
}

QString SystemRouteTakeoverFlow::ingressNativeId() const
{
    const QString deviceId = m_descriptor.value(kDeviceIdKey).toString();
    return deviceId.isEmpty() ? QString() : QString::fromStdU16String(decodeDeviceIdLenient(deviceId));
}

QJsonObject SystemRouteTakeoverFlow::systemSourceSends(const QJsonObject &session)
{
    bool monitor = false;
    bool live = false;
    const QJsonArray mixes = session.value(QStringLiteral("mixes")).toArray();
    for (const QJsonValue &channelValue : session.value(QStringLiteral("channels")).toArray()) {
        const QJsonObject channel = channelValue.toObject();
        // The channel must have the system source as its sole source; one that lists it beside
        // another source is passed over.
        if (channel.value(QStringLiteral("sourceIds")).toArray() != QJsonArray{kSystemSourceName} || !audible(channel))
            continue;
        const QString channelId = channel.value(QStringLiteral("id")).toString();
        for (const QJsonValue &sendValue : session.value(QStringLiteral("sends")).toArray()) {
            const QJsonObject send = sendValue.toObject();
            if (send.value(QStringLiteral("channelId")).toString() != channelId
                || !send.value(QStringLiteral("enabled")).toBool() || !audible(send))
                continue;
            const QString mixId = send.value(QStringLiteral("mixId")).toString();
            if (!audible(objectWithId(mixes, mixId)))
                continue;
            // Results accumulate over channels and sends, so one audible path is enough. With the
            // channel at -6 dB, an enabled send to the monitor mix at 0 dB and one to the live mix
            // at -120 dB, and both mixes audible, the result is monitor true, live false.
            monitor = monitor || mixId == kMonitorMixName;
            live = live || mixId == kLiveMixName;
        }
    }
    return QJsonObject{{QStringLiteral("monitor"), monitor}, {QStringLiteral("live"), live}};
}

bool SystemRouteTakeoverFlow::sourceActive(const ExternalMusic &source) const
{
    if (m_binding.sourceActive)
        return m_binding.sourceActive(source);
    return m_binding.sourceStatus(source).value(QStringLiteral("active")).toBool();
}

// On the status path the returned captureState is a view into `word`, so the caller must keep
// `word` alive and unchanged while it uses the facts. When the binding supplies the facts, `word`
// is left untouched.
ExternalCaptureFacts SystemRouteTakeoverFlow::captureFacts(const ExternalMusic &source, QByteArray &word) const
{
    if (m_binding.sourceCaptureFacts)
        return m_binding.sourceCaptureFacts(source);
    const QJsonObject status = m_binding.sourceStatus(source);
    word = captureState(status).toLatin1();
    ExternalCaptureFacts facts;
    facts.captureState = QLatin1StringView(word);
    facts.needsRestart = status.value(QStringLiteral("captureNeedsRestart")).toBool();
    // JSON numbers are doubles, and converting a negative one to an unsigned integer is undefined,
    // hence the clamp to zero. A missing count also reads as 0.
    facts.receivedFrames = std::uint64_t(std::max(0.0, status.value(QStringLiteral("receivedFrames")).toDouble()));
    facts.nonZeroFrames = std::uint64_t(std::max(0.0, status.value(QStringLiteral("nonZeroFrames")).toDouble()));
    facts.inputPeak = float(status.value(QStringLiteral("inputPeak")).toDouble());
    return facts;
}

QJsonObject SystemRouteTakeoverFlow::externalSourceStatus() const
{
    if (m_source && sourceActive(*m_source))
        return m_binding.sourceStatus(*m_source);
    return m_binding.sourceStatus(*m_binding.systemSource());
}

QJsonObject SystemRouteTakeoverFlow::status() const
{
    const QString guarded = m_binding.guardedOutputId();
    // Either a healthy system route guardian or a guarded spare counts as held; a lease still
    // being acquired makes the status pending, not managed.
    const bool held = (m_guardian && m_guardian->isHealthy()) || !guarded.isEmpty();
    const bool acquiring = (m_guardian && m_guardian->isAcquiring()) || (m_localGuardian && m_localGuardian->isAcquiring());
    const bool inlineActive = sourceActive(*m_binding.systemSource());
    const bool takeoverActive = m_source && sourceActive(*m_source);
    bool active = false;
    bool managed = false;
    bool copyOnly = false;
    // The inline source takes precedence: active without a held route it is copy-only, with one it
    // is managed. For example, inline active, guardian not healthy and no guarded output gives
    // active true, managed false, copyOnly true.
    if (inlineActive) {
        active = true;
        managed = held;
        copyOnly = !held;
    } else if (held || acquiring || takeoverActive) {
        active = true;
        managed = held;
        copyOnly = takeoverActive && !held;
    } else {
        // With no source running and no lease, the state word alone decides, which keeps a start
        // in progress shown as active.
        active = m_state == kStateStarting || m_state == kStateActive || m_state == kStateCapturingMuted;
    }
    // Once the callback is set its answer replaces m_localError even when empty, so a start-up
    // error can disappear from the status.
    const QString localError = m_binding.localTakeoverError ? m_binding.localTakeoverError() : m_localError;
    StatusReadings readings;
    readings.applicationsMode = m_applicationsMode;
    readings.active = active;
    readings.managed = managed;
    readings.copyOnly = copyOnly;
    readings.pending = acquiring || m_state == kStateStarting;
    readings.state = m_state;
    readings.mutedSpareOutputId =
        guarded.isEmpty() || !m_binding.mutedSpareOutputId ? QString() : m_binding.mutedSpareOutputId();
    readings.error = localError.isEmpty() ? m_error : localError;
    readings.ingress = ingressNativeId();
    readings.lastSpareAcquisitionError =
        m_binding.lastSpareAcquisitionError ? m_binding.lastSpareAcquisitionError() : QString();
    readings.hint = m_hint;
    readings.sends = m_sends.of(m_binding.session());
    // A default QJsonValue is null, not undefined, so undefined is set explicitly; statusOf then
    // leaves the key out instead of writing null.
    if (m_descriptor.contains(kDeviceIdKey))
        readings.deviceId = m_descriptor.value(kDeviceIdKey);
    else
        readings.deviceId = QJsonValue(QJsonValue::Undefined);
    // The object must be built before the readings are moved into the cache. A field newly shown
    // in the status has to be part of StatusReadings too, or a change in it would not trigger a
    // rebuild.
    if (!m_statusReadings || !(*m_statusReadings == readings)) {
        m_statusObject = statusOf(readings);
        m_statusReadings = std::move(readings);
        ++m_statusBuilds;
    }
    return m_statusObject;
}

QJsonObject SystemRouteTakeoverFlow::statusOf(const StatusReadings &readings)
{
    JsonMembers status;
    status.insert(QStringLiteral("supported"), true);
    status.insert(QStringLiteral("automatic"), true);
    status.insert(QStringLiteral("mode"), readings.applicationsMode ? QStringLiteral("applications") : QStringLiteral("system"));
    status.insert(QStringLiteral("active"), readings.active);
    status.insert(QStringLiteral("managedOriginal"), readings.managed);
    status.insert(QStringLiteral("copyOnly"), readings.copyOnly);
    status.insert(QStringLiteral("pending"), readings.pending);
    status.insert(QStringLiteral("status"), readings.state);
    status.insert(QStringLiteral("mutedSpareOutputId"), readings.mutedSpareOutputId);
    status.insert(QStringLiteral("error"), readings.error);
    status.insert(QStringLiteral("ingress"), readings.ingress);
    status.insert(QStringLiteral("lastSpareAcquisitionError"), readings.lastSpareAcquisitionError);
    status.insert(QStringLiteral("hint"), readings.hint);
    status.insert(QStringLiteral("needsOutputSelection"), false);
    status.insert(QStringLiteral("needsIndependentOutput"), false);
    status.insert(QStringLiteral("sends"), readings.sends);
    status.insert(QStringLiteral("rollbackPending"), readings.state == kStateRollback);
    if (!readings.deviceId.isUndefined())
        status.insert(kDeviceIdKey, readings.deviceId);
    return status.object();
}

// ---- Route match -------------------------------------------------------------------------------

bool noteRouteMatch(ExternalMusic &source, const std::u16string &ingress, bool leaseActive, bool leaseHealthy)
{
    const platform::LoopbackCapture::Target &target = source.target();
    const std::u16string &endpoint = target.endpointId;
    // A whole-endpoint capture: a device loopback, or the system plan that takes everything the
    // endpoint plays except the engine's own process tree. Anything narrower must hold the route.
    const bool endpointCapture = !target.processCapture || target.excludeProcessTree || target.routeHeld;
    // Lease health and capture health are joined into one argument, so losing either has the same
    // effect. A process capture that neither excludes a process tree nor holds the route arrives
    // here with endpointCapture false.
    const bool matched = captureRouteMatches(leaseHealthy && source.captureHealthy(), endpoint, ingress, leaseActive,
                                             endpointCapture);
    // The result is stored whether true or false, so a match that is lost clears the flag on the
    // next call.
    source.originalPlaybackIsolated.store(matched);
    return matched;
}

} // namespace zolv::engine
