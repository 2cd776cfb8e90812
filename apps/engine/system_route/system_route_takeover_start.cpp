/*
 * Checks a request for a system sound takeover and sets it going. start() first only reads state,
 * then patches the session, detaches the running captures, mutes the outputs and asks the guardian
 * for the lease. It does not wait for the answer: the reply says pending, and later polls complete
 * the work. What is needed to go back is gathered in a snapshot, which becomes m_snapshot once the
 * patch has been applied; failures before that are plain refusals, while later ones restore the
 * graph or latch a fault.
 */
#include "apps/engine/system_route/system_route_takeover_flow.h"

#include "apps/engine/control/control_reply.h"
#include "apps/engine/device_work/audio_session_lease.h"
#include "apps/engine/external_sources/system_source_choice.h"
#include "apps/engine/system_route/system_route_takeover_support.h"
#include "core/audio/engine/external/external_music.h"
#include "core/audio/engine/external/source_descriptor.h"
#include "core/audio/engine/ownership/ownership_word.h"
#include "core/audio/engine/reports/json_members.h"
#include "platform/host/system_wording.h"

#include <algorithm>
#include <utility>

using zolv::platform::host::systemWording;

namespace zolv::engine {

namespace {

const QString kArgumentsRefused = QStringLiteral("请明确选择独立的系统声音输入设备");
const QString kEnvironmentRefused = systemWording(QStringLiteral("当前环境不允许接管 Windows 系统声音"), QStringLiteral("当前环境不允许接管系统声音"));
const QString kAlreadyRunning = QStringLiteral("系统声音正在准备或已接管，请先停止当前接管");
const QString kAudioNotSettled = QStringLiteral("等待已确认的音频设备；静音选择保持不变");
const QString kInvalidDeviceId = QStringLiteral("系统声音输入设备标识无效");
const QString kNoVerifiedEndpoint = QStringLiteral("Zolv 系统声音接管需要已验证的立体声虚拟端点；请检查 VB-CABLE 驱动");
const QString kSharedOutputs = QStringLiteral("等待独立音频设备；系统输入不能与耳机或直播共用输出");
const QString kRetentionFull = QStringLiteral("系统采集的安全保留容量不足，请停止音频后重试");

constexpr int kStereoChannels = 2;

// A verified virtual endpoint: a virtual cable, or a sound server's stereo null sink, with the
// endpoint it is recorded from.
bool isVirtualEndpoint(const QJsonObject &output)
{
    return output.value(QStringLiteral("virtual")).toBool()
        && !output.value(QStringLiteral("recordingEndpointNativeId")).toString().isEmpty();
}

// Strict Base64 of a non-empty id without NUL bytes whose bytes are UTF-8 as they stand.
bool decodeIngress(const QString &deviceId, QString &nativeId)
{
    QByteArray bytes;
    if (!decodeDeviceIdStrict(deviceId, bytes))
        return false;
    nativeId = QString::fromUtf8(bytes);
    // Qt replaces invalid bytes while decoding, so the way back gives different bytes: a lone FF
    // comes back as EF BF BD and is refused. nativeId is written even then, so callers must look
    // at the result.
    return nativeId.toUtf8() == bytes;
}

} // namespace

// ---- Start -------------------------------------------------------------------------------------

bool SystemRouteTakeoverFlow::leaseHeldOrAcquiring() const
{
    return m_guardian && (m_guardian->isLeaseActive() || m_guardian->isAcquiring());
}

std::uint8_t SystemRouteTakeoverFlow::ownershipFlags() const
{
    return ownership::flagsOf(m_binding.ownershipWord());
}

// Needs running audio with an engine and a session, no ownership flag and no emergency latch.
// start() relies on this when it uses the session without a null check.
bool SystemRouteTakeoverFlow::audioSettled() const
{
    return m_binding.audioStarted() && m_binding.engine() && m_binding.runningSession() && ownershipFlags() == 0
        && !m_binding.emergencyLatched();
}

// The text is always stored, but the state changes only when no lease is held or being acquired
// and no rollback waits. Otherwise a refused second start would hide a running takeover, or lose
// the state that stop() needs for its retry.
QJsonObject SystemRouteTakeoverFlow::refuse(const QString &text)
{
    m_error = text;
    if (!leaseHeldOrAcquiring() && m_state != kStateRollback)
        m_state = kStateError;
    return refusal(text);
}

// For failures after the snapshot exists but before the lease is requested. The restore adds its
// own problems to the text, so the reply carries both.
QJsonObject SystemRouteTakeoverFlow::abandonStart(const QString &text)
{
    QString error = text;
    restoreOriginalGraph(error, true);
    return refuse(error);
}

// Returns an empty text when the endpoint passes.
QString SystemRouteTakeoverFlow::checkEndpoint(const QString &deviceId, const QString &nativeId) const
{
    const QJsonArray outputs = m_binding.inventory().value(QStringLiteral("outputs")).toArray();
    QJsonObject match;
    int matches = 0;
    for (const QJsonValue &entry : outputs)
        if (entry.toObject().value(QStringLiteral("id")).toString() == deviceId) {
            match = entry.toObject();
            ++matches;
        }
    // Exactly one entry must carry the id, so an inventory that lists it twice is refused like one
    // that lacks it. The native id must also equal the one decoded from the request.
    const bool verified = matches == 1 && isVirtualEndpoint(match)
        && match.value(QStringLiteral("preferredFormat")).toObject().value(QStringLiteral("channels")).toInt() == kStereoChannels
        && !match.value(QStringLiteral("routingBlocked")).toBool()
        && match.value(QStringLiteral("nativeId")).toString() == nativeId;
    return verified ? QString() : kNoVerifiedEndpoint;
}

// Returns an empty text when the monitor plays to a physical output and the live mix is bound to a
// virtual one.
QString SystemRouteTakeoverFlow::checkIndependentOutputs(const QString &deviceId) const
{
    const QJsonArray outputs = m_binding.inventory().value(QStringLiteral("outputs")).toArray();
    const QString monitor =
        objectWithId(m_binding.outputBindingsInForce(), kMonitorBindingName).value(QStringLiteral("endpointId")).toString();
    bool monitorIsPhysical = false;
    bool liveIsVirtual = false;
    for (const QJsonValue &entry : outputs) {
        const QJsonObject output = entry.toObject();
        const QString id = output.value(QStringLiteral("id")).toString();
        const bool isVirtual = output.value(QStringLiteral("virtual")).toBool();
        // The monitor must be found in the inventory: an unbound or vanished endpoint leaves the
        // flag false and the start is refused.
        if (id == monitor && !isVirtual && monitor != deviceId)
            monitorIsPhysical = true;
        if (!isVirtual)
            continue;
        for (const QJsonValue &value : m_binding.activeOutputBindings()) {
            const QJsonObject binding = value.toObject();
            if (binding.value(QStringLiteral("mixId")).toString() == kLiveMixName
                && binding.value(QStringLiteral("endpointId")).toString() == id)
                liveIsVirtual = true;
        }
    }
    return monitorIsPhysical && liveIsVirtual ? QString() : kSharedOutputs;
}

QJsonObject SystemRouteTakeoverFlow::start(const QJsonObject &args)
{
    // Steps 1-9 check only; a refusal changes nothing but the route's error and state.
    if (args.size() != 1 || !args.value(kDeviceIdKey).isString())
        return refuse(kArgumentsRefused);
    if (m_binding.regressionFixtureInstalled())
        return refuse(kEnvironmentRefused);
    if (leaseHeldOrAcquiring())
        return refuse(kAlreadyRunning);
    // From here on the audio is known to be running, so the engine and session noted below exist.
    if (!audioSettled())
        return refuse(kAudioNotSettled);
    const QString deviceId = args.value(kDeviceIdKey).toString();
    QString nativeId;
    if (!decodeIngress(deviceId, nativeId))
        return refuse(kInvalidDeviceId);
    if (const QString text = checkEndpoint(deviceId, nativeId); !text.isEmpty())
        return refuse(text);
    const QJsonObject descriptor{{QStringLiteral("mode"), QStringLiteral("system")},
                                 {kDeviceIdKey, deviceId},
                                 {QStringLiteral("riskAccepted"), true}};
    QString error;
    if (!checkSystemSourceSelection(descriptor, m_binding.mixOutputEndpointIds(), error))
        return refuse(error);
    if (const QString text = checkIndependentOutputs(deviceId); !text.isEmpty())
        return refuse(text);
    const std::shared_ptr<AudioSessionLease> session = m_binding.runningSession();
    auto &retained = session->retainedExternalSources;
    // A null entry is a free place. The search comes before any change so that a full table
    // refuses harmlessly; the iterator is written to further down, so the table must not be
    // resized in between.
    const auto freeEntry = std::find(retained.begin(), retained.end(), nullptr);
    if (freeEntry == retained.end())
        return refuse(kRetentionFull);

    // Steps 10-14: the source, the session patch and the snapshot.
    std::shared_ptr<ExternalMusic> source = m_binding.makeSource();
    m_applicationsMode = m_binding.externalCapturesInUse();
    const QJsonObject current = m_binding.session();
    QJsonObject patched = current;
    // In applications mode the graph is left alone and patched stays equal to current, which also
    // skips the apply below.
    if (!m_applicationsMode && !patchSystemSourceSession(current, patched, error))
        return refuse(error);
    SystemRouteSnapshot snapshot;
    snapshot.session = current;
    // Queued and running applications are merged without duplicates: a queue of A with A and B
    // capturing gives A, B.
    snapshot.recoverSourceIds = m_binding.fastRecoverQueue();
    for (const QString &id : m_binding.applicationCaptureIds())
        if (!snapshot.recoverSourceIds.contains(id))
            snapshot.recoverSourceIds.append(id);
    // The descriptors have to be read now, because both sources are reset further down.
    snapshot.applicationSourceDescriptor = m_binding.restorableDescriptor(*m_binding.applicationSource());
    snapshot.systemSourceDescriptor = m_binding.restorableDescriptor(*m_binding.systemSource());
    snapshot.audioSession = session;
    snapshot.engine = m_binding.engine();
    snapshot.controlGeneration = m_binding.controlGeneration();
    snapshot.audioGeneration = m_binding.audioStopGeneration();
    // A failure here leaves m_snapshot unset, so there is nothing for the stop path to restore.
    if (patched != current && !m_binding.applySessionGraph(patched, error))
        return refuse(error);
    // Read after the patch on purpose: with the earlier numbers, the route's own edit would look
    // like a foreign one, and restoreOriginalGraph() would refuse to put the session back.
    snapshot.sessionRevision = m_binding.sessionRevision();
    snapshot.bindingRevision = m_binding.bindingRevision();
    m_patchedRevision = snapshot.sessionRevision;
    m_snapshot = std::move(snapshot);

    // Step 15: the captures leave the engine and both outputs fall silent while the route moves.
    if (!m_applicationsMode) {
        // Stopped and emptied first, so that no queued recovery attaches an application again
        // while captures are being removed.
        m_binding.stopFastRecoverTimer();
        m_binding.setFastRecoverQueue({});
        for (const QString &id : m_binding.applicationCaptureIds())
            if (!m_binding.retireApplicationCapture(id, error))
                return abandonStart(error);
        for (const std::uint32_t slot : {kApplicationSlot, kSystemSlot})
            if (!m_binding.setExternalCapture(slot, nullptr, error)) {
                // No restore is tried here: the slot is not confirmed empty, so putting captures
                // back could clash with what the engine still holds. The fault ends the audio, and
                // the snapshot stays for the stop path.
                m_binding.latchAudioFault(error);
                return refuse(error);
            }
        // Both slots are confirmed empty by now, so neither source is in use by the engine.
        m_binding.applicationSource()->reset();
        m_binding.systemSource()->reset();
        // Tells restoreOriginalGraph() to start the two captures again. If retiring an application
        // failed earlier, they never left their slots and must not be started twice.
        m_snapshot->capturesDetached = true;
        if (!m_binding.engageEmergencyMute(error))
            return abandonStart(error);
    }

    // Steps 16-19: the source is retained by the session and the lease is asked for.
    if (!m_guardian)
        m_guardian = m_binding.guardians->createClient(systemRouteJournalDirectory());
    *freeEntry = source;
    // The session's table entry shares this object, so dropping m_source later does not destroy it
    // while the session is retained.
    m_source = std::move(source);
    m_descriptor = descriptor;
    // Provisional: pollAcquisition() sets the flag again on admission, according to the mode in
    // force by then.
    m_captureStartPending = true;
    m_error.clear();
    m_hint.clear();
    m_state = kStateAcquiring;
    m_startedAtMs = m_binding.nowMs();
    if (m_binding.releaseMonitorDefault)
        m_binding.releaseMonitorDefault();
    SystemRouteLeaseRequest request;
    request.ingress = nativeId;
    request.directory = systemRouteJournalDirectory();
    request.changeDefaults = m_binding.leaseMovesDefaults;
    if (!m_guardian->acquire(request, error)) {
        // The captures are already detached, so a refused request ends in a latched fault. The
        // snapshot remains, and poll() holds still until the stop path uses it.
        m_error = error;
        m_state = kStateError;
        m_binding.latchAudioFault(error);
        return refusal(error);
    }
    m_binding.publishState(true);
    // "ok" with "pending" means accepted, not finished; the included status shows the acquiring
    // state.
    return QJsonObject{{QStringLiteral("ok"), true},
                       {QStringLiteral("accepted"), true},
                       {QStringLiteral("pending"), true},
                       {QStringLiteral("windowsSystemRoute"), status()}};
}

} // namespace zolv::engine
