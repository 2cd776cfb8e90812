#include "apps/engine/system_route/system_route_takeover_flow.h"

#include "apps/engine/control/control_reply.h"
#include "apps/engine/device_work/audio_session_lease.h"
#include "apps/engine/external_sources/system_source_choice.h"
#include "core/audio/engine/external/external_music.h"
#include "core/audio/engine/external/source_descriptor.h"
#include "core/audio/engine/ownership/ownership_word.h"
#include "core/audio/engine/reports/json_members.h"

#include <QDir>

#include <algorithm>
#include <utility>

namespace zolv::engine {

namespace {

const QString kArgumentsRefused = QStringLiteral("请明确选择独立的系统声音输入设备");
const QString kEnvironmentRefused = QStringLiteral("当前环境不允许接管 Windows 系统声音");
const QString kAlreadyRunning = QStringLiteral("系统声音正在准备或已接管，请先停止当前接管");
const QString kAudioNotSettled = QStringLiteral("等待已确认的音频设备；静音选择保持不变");
const QString kInvalidDeviceId = QStringLiteral("系统声音输入设备标识无效");
const QString kNoVerifiedEndpoint = QStringLiteral("Zolv 系统声音接管需要已验证的立体声虚拟端点；请检查 VB-CABLE 驱动");
const QString kSharedOutputs = QStringLiteral("等待独立音频设备；系统输入不能与耳机或直播共用输出");
const QString kRetentionFull = QStringLiteral("系统采集的安全保留容量不足，请停止音频后重试");
const QString kPreparationVoid = QStringLiteral("系统接管准备期间控制或设备已改变，音频已保持停止；请重新明确启动");
const QString kGuardianGone =
    QStringLiteral("系统声音接管已中断或被 Windows 设置更改，Zolv 已停止；请检查输出后重新启动接管");
const QString kRouteChanged = QStringLiteral("系统音频路由已改变，保留配置等待输出");
const QString kRetentionEnded = QStringLiteral("系统采集安全保留已结束，请重新启动接管");
const QString kIsolationUnconfirmed = QStringLiteral("系统音频输入的隔离连接未确认，音频已停止");
const QString kCaptureStopped = QStringLiteral("系统声音采集已停止，Zolv 已恢复原 Windows 输出；请重新选择系统输入");
const QString kStopTakesNoArguments = QStringLiteral("停止系统接管不接受参数");
const QString kRollbackPrefix = QStringLiteral("Windows 输出恢复尚未完成，恢复记录已保留：");
const QString kSessionChangedMeanwhile = QStringLiteral("；准备期间会话已更改，保留当前图并取消旧接管请求");
const QString kGraphRestoreFailed = QStringLiteral("；原音频图恢复失败：");
const QString kCaptureRestoreFailed = QStringLiteral("；原采集恢复失败：");

const QString kSystemRouteFolder = QStringLiteral("/windows-system-route-v1");
const QString kLocalTakeoverFolder = QStringLiteral("/windows-local-takeover-v1");
const QString kMonitorMuteFolder = QStringLiteral("/windows-monitor-mute-v1");

const QString kDeviceIdKey = QStringLiteral("deviceId");
const QString kStateOff = QStringLiteral("off");
const QString kStateAcquiring = QStringLiteral("acquiring");
const QString kStateAcquiringPaused = QStringLiteral("acquiring-paused");
const QString kStateStarting = QStringLiteral("starting");
const QString kStatePaused = QStringLiteral("paused");
const QString kStateActive = QStringLiteral("active");
const QString kStateCapturingMuted = QStringLiteral("capturing-muted");
const QString kStateWaiting = QStringLiteral("waiting");
const QString kStateError = QStringLiteral("error");
const QString kStateRollback = QStringLiteral("rollback-required");

const QString kMonitorBindingName = QStringLiteral("binding-monitor");
const QString kMonitorMixName = QStringLiteral("mix-monitor");
const QString kLiveMixName = QStringLiteral("mix-live");
const QString kSystemSourceName = QStringLiteral("source-system");

constexpr int kStereoChannels = 2;
constexpr double kSilentDb = -120.0;
// Ownership flags that void a prepared takeover: latched, stop hold, advance hold, client reset,
// reserved.
constexpr std::uint8_t kVoidingOwnershipFlags = ownership::kLatched | ownership::kStopHold | ownership::kAdvanceHold
    | ownership::kClientResetMark | ownership::kReserved;

QJsonObject objectWithId(const QJsonArray &entries, const QString &id)
{
    for (const QJsonValue &entry : entries)
        if (entry.toObject().value(QStringLiteral("id")).toString() == id)
            return entry.toObject();
    return {};
}

bool audible(const QJsonObject &entry)
{
    return !entry.value(QStringLiteral("muted")).toBool() && entry.value(QStringLiteral("gainDb")).toDouble(0.0) > kSilentDb;
}

bool signalHeard(const ExternalCaptureFacts &facts)
{
    return facts.nonZeroFrames > 0 || facts.receivedFrames > 0 || facts.inputPeak > 0;
}

// A verified virtual endpoint: a virtual cable, or a sound server's stereo null sink, with the
// endpoint it is recorded from.
bool isVirtualEndpoint(const QJsonObject &output)
{
    return output.value(QStringLiteral("virtual")).toBool()
        && !output.value(QStringLiteral("recordingEndpointNativeId")).toString().isEmpty();
}

QString captureState(const QJsonObject &facts)
{
    return facts.value(QStringLiteral("captureState")).toString();
}

QJsonObject refusal(const QString &text)
{
    return QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), text}};
}

// Strict Base64 of a non-empty id without NUL bytes whose bytes are UTF-8 as they stand.
bool decodeIngress(const QString &deviceId, QString &nativeId)
{
    QByteArray bytes;
    if (!decodeDeviceIdStrict(deviceId, bytes))
        return false;
    nativeId = QString::fromUtf8(bytes);
    return nativeId.toUtf8() == bytes;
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
    m_guardian.reset();
    m_localGuardian.reset();
    m_guardian = m_binding.guardians->createClient(systemRouteJournalDirectory());
    m_localGuardian = m_binding.guardians->createClient(localTakeoverJournalDirectory());
    if (m_binding.regressionFixtureInstalled())
        return;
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
    for (const QString &name : folder.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        QString error;
        if (!m_binding.guardians->recoverSystemRouteAtStart(folder.filePath(name), error))
            m_binding.setLastError(error);
    }
}

// ---- Start -------------------------------------------------------------------------------------

bool SystemRouteTakeoverFlow::leaseHeldOrAcquiring() const
{
    return m_guardian && (m_guardian->isLeaseActive() || m_guardian->isAcquiring());
}

std::uint8_t SystemRouteTakeoverFlow::ownershipFlags() const
{
    return ownership::flagsOf(m_binding.ownershipWord());
}

bool SystemRouteTakeoverFlow::audioSettled() const
{
    return m_binding.audioStarted() && m_binding.engine() && m_binding.runningSession() && ownershipFlags() == 0
        && !m_binding.emergencyLatched();
}

QJsonObject SystemRouteTakeoverFlow::refuse(const QString &text)
{
    m_error = text;
    if (!leaseHeldOrAcquiring() && m_state != kStateRollback)
        m_state = kStateError;
    return refusal(text);
}

QJsonObject SystemRouteTakeoverFlow::abandonStart(const QString &text)
{
    QString error = text;
    restoreOriginalGraph(error, true);
    return refuse(error);
}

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
    const bool verified = matches == 1 && isVirtualEndpoint(match)
        && match.value(QStringLiteral("preferredFormat")).toObject().value(QStringLiteral("channels")).toInt() == kStereoChannels
        && !match.value(QStringLiteral("routingBlocked")).toBool()
        && match.value(QStringLiteral("nativeId")).toString() == nativeId;
    return verified ? QString() : kNoVerifiedEndpoint;
}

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
    const auto freeEntry = std::find(retained.begin(), retained.end(), nullptr);
    if (freeEntry == retained.end())
        return refuse(kRetentionFull);

    // Steps 10-14: the source, the session patch and the snapshot.
    std::shared_ptr<ExternalMusic> source = m_binding.makeSource();
    m_applicationsMode = m_binding.externalCapturesInUse();
    const QJsonObject current = m_binding.session();
    QJsonObject patched = current;
    if (!m_applicationsMode && !patchSystemSourceSession(current, patched, error))
        return refuse(error);
    SystemRouteSnapshot snapshot;
    snapshot.session = current;
    snapshot.recoverSourceIds = m_binding.fastRecoverQueue();
    for (const QString &id : m_binding.applicationCaptureIds())
        if (!snapshot.recoverSourceIds.contains(id))
            snapshot.recoverSourceIds.append(id);
    snapshot.applicationSourceDescriptor = m_binding.restorableDescriptor(*m_binding.applicationSource());
    snapshot.systemSourceDescriptor = m_binding.restorableDescriptor(*m_binding.systemSource());
    snapshot.audioSession = session;
    snapshot.engine = m_binding.engine();
    snapshot.controlGeneration = m_binding.controlGeneration();
    snapshot.audioGeneration = m_binding.audioStopGeneration();
    if (patched != current && !m_binding.applySessionGraph(patched, error))
        return refuse(error);
    snapshot.sessionRevision = m_binding.sessionRevision();
    snapshot.bindingRevision = m_binding.bindingRevision();
    m_patchedRevision = snapshot.sessionRevision;
    m_snapshot = std::move(snapshot);

    // Step 15: the captures leave the engine and both outputs fall silent while the route moves.
    if (!m_applicationsMode) {
        m_binding.stopFastRecoverTimer();
        m_binding.setFastRecoverQueue({});
        for (const QString &id : m_binding.applicationCaptureIds())
            if (!m_binding.retireApplicationCapture(id, error))
                return abandonStart(error);
        for (const std::uint32_t slot : {kApplicationSlot, kSystemSlot})
            if (!m_binding.setExternalCapture(slot, nullptr, error)) {
                m_binding.latchAudioFault(error);
                return refuse(error);
            }
        m_binding.applicationSource()->reset();
        m_binding.systemSource()->reset();
        m_snapshot->capturesDetached = true;
        if (!m_binding.engageEmergencyMute(error))
            return abandonStart(error);
    }

    // Steps 16-19: the source is retained by the session and the lease is asked for.
    if (!m_guardian)
        m_guardian = m_binding.guardians->createClient(systemRouteJournalDirectory());
    *freeEntry = source;
    m_source = std::move(source);
    m_descriptor = descriptor;
    m_captureStartPending = true;
    m_error.clear();
    m_hint.clear();
    m_state = kStateAcquiring;
    m_startedAtMs = m_binding.nowMs();
    SystemRouteLeaseRequest request;
    request.ingress = nativeId;
    request.directory = systemRouteJournalDirectory();
    request.changeDefaults = m_binding.leaseMovesDefaults;
    if (!m_guardian->acquire(request, error)) {
        m_error = error;
        m_state = kStateError;
        m_binding.latchAudioFault(error);
        return refusal(error);
    }
    m_binding.publishState(true);
    return QJsonObject{{QStringLiteral("ok"), true},
                       {QStringLiteral("accepted"), true},
                       {QStringLiteral("pending"), true},
                       {QStringLiteral("windowsSystemRoute"), status()}};
}

// ---- Poll --------------------------------------------------------------------------------------

void SystemRouteTakeoverFlow::clearIsolation()
{
    if (m_source)
        m_source->originalPlaybackIsolated.store(false);
}

void SystemRouteTakeoverFlow::markRollbackRequired(const QString &text)
{
    m_error = text;
    m_state = kStateRollback;
    m_localRollbackPending = true;
}

void SystemRouteTakeoverFlow::fail(const QString &text)
{
    m_error = text;
    m_state = kStateError;
    clearIsolation();
    m_binding.latchAudioFault(text);
}

void SystemRouteTakeoverFlow::stopAudioWith(const QString &text)
{
    m_error = text;
    m_state = kStateError;
    m_binding.stopAudio();
    m_binding.setLastError(text);
}

bool SystemRouteTakeoverFlow::preparationVoid() const
{
    const SystemRouteSnapshot &snapshot = *m_snapshot;
    const std::shared_ptr<AudioSessionLease> session = m_binding.runningSession();
    const WasapiAudio *engine = m_binding.engine();
    const std::uint64_t word = m_binding.ownershipWord();
    return !m_binding.audioStarted() || !engine || !session || engine != snapshot.engine
        || session != snapshot.audioSession.lock() || m_binding.controlGeneration() != snapshot.controlGeneration
        || m_binding.audioStopGeneration() != snapshot.audioGeneration
        || m_binding.sessionRevision() != snapshot.sessionRevision
        || m_binding.bindingRevision() != snapshot.bindingRevision || (ownership::flagsOf(word) & kVoidingOwnershipFlags) != 0
        || ownership::isSaturated(word);
}

void SystemRouteTakeoverFlow::pollCopyOnly()
{
    ExternalMusic &source = *m_binding.systemSource();
    if (!sourceActive(source)) {
        // Released by the device choice (its source left the session) or stopped: the route no
        // longer copies the system, so an explicit system start is free to run.
        if (m_state == kStateStarting || m_state == kStateActive || m_state == kStateCapturingMuted)
            m_state = kStateOff;
        return;
    }
    QByteArray word;
    const ExternalCaptureFacts facts = captureFacts(source, word);
    const QLatin1StringView capture = facts.captureState;
    const bool starting = capture == QLatin1String("starting");
    if (capture == QLatin1String("capturing") || (starting && signalHeard(facts))) {
        m_state = stateBySends();
        m_error.clear();
        m_hint.clear();
        if (facts.nonZeroFrames > 0)
            m_binding.copyOnlySignal();
        return;
    }
    const std::int64_t now = m_binding.nowMs();
    if (starting && now - m_binding.copyOnlyStartedAtMs() < kCaptureStartLimitMs) {
        m_state = kStateStarting;
        return;
    }
    if (!starting && capture != QLatin1String("error") && capture != QLatin1String("ended")
        && capture != QLatin1String("stopped"))
        return;
    // A start that timed out always counts; a capture that asked to be restarted comes back soon.
    const bool restart = !starting && facts.needsRestart;
    const int failures = m_binding.copyOnlyFailureCount() + (restart ? 0 : 1);
    const std::int64_t retryAt =
        now + (restart ? kRestartRetryMs : kFirstFailureRetryMs << std::min(failures, kLargestBackOffShift));
    QString error;
    if (m_binding.engine() && !m_binding.setExternalCapture(kSystemSlot, nullptr, error)) {
        // Not confirmed out of the slot: the engine thread may still render from it, so it is
        // neither reset nor retried here; the fault takes the audio down, which detaches it.
        m_binding.latchAudioFault(error);
        return;
    }
    m_state = kStateOff;
    m_error.clear();
    m_hint.clear();
    source.reset();
    m_descriptor = {};
    m_binding.copyOnlyFailed(retryAt, !restart);
}

bool SystemRouteTakeoverFlow::pollAcquisition()
{
    SystemRouteSnapshot &snapshot = *m_snapshot;
    if (m_binding.sessionRevision() != snapshot.sessionRevision || m_binding.bindingRevision() != snapshot.bindingRevision) {
        // An edit while the route is being acquired moves the snapshot along with it.
        QString error;
        if (!checkSystemSourceSelection(m_descriptor, m_binding.mixOutputEndpointIds(), error)) {
            fail(error);
            return false;
        }
        snapshot.session = m_binding.session();
        snapshot.sessionRevision = m_binding.sessionRevision();
        snapshot.bindingRevision = m_binding.bindingRevision();
        m_applicationsMode = m_binding.externalCapturesInUse();
    }
    if (preparationVoid()) {
        stopAudioWith(kPreparationVoid);
        return false;
    }
    QString error;
    switch (m_guardian->exchange(error)) {
    case GuardianExchange::Pending:
        m_state = m_binding.emergencyLatched() ? kStateAcquiringPaused : kStateAcquiring;
        return false;
    case GuardianExchange::Failed:
        fail(error);
        return false;
    case GuardianExchange::Admitted:
        break;
    }
    const QJsonObject before = m_snapshot->session;
    m_snapshot.reset();
    m_binding.pushSessionUndo(before);
    m_binding.scheduleSceneSave();
    m_captureStartPending = !m_applicationsMode;
    m_applicationRecoverPending = m_applicationsMode;
    if (m_binding.noteSystemSourceDevice)
        m_binding.noteSystemSourceDevice(m_descriptor.value(kDeviceIdKey).toString());
    m_state = m_binding.emergencyLatched() ? kStatePaused : kStateStarting;
    return true;
}

bool SystemRouteTakeoverFlow::pollApplicationsMode()
{
    QString error;
    if (!m_binding.releaseSystemSource(error)) {
        clearIsolation();
        m_binding.latchAudioFault(error);
        return false;
    }
    if (m_binding.emergencyLatched() || ownershipFlags() != 0) {
        m_state = kStatePaused;
        return false;
    }
    if (m_applicationRecoverPending) {
        const QStringList keys = m_binding.applicationSelectionKeys();
        m_binding.setFastRecoverQueue(keys);
        if (!keys.isEmpty())
            m_binding.startFastRecoverTimer();
        m_applicationRecoverPending = false;
    }
    m_state = kStateActive;
    return false;
}

bool SystemRouteTakeoverFlow::pollSessionGuard()
{
    if (m_applicationsMode) {
        if (m_binding.applicationCapturesPending() || !m_binding.applicationCaptureIds().isEmpty())
            return false;
        const QJsonObject current = m_binding.session();
        QJsonObject patched;
        QString error;
        if (!patchSystemSourceSession(current, patched, error)) {
            m_hint = error;
            m_state = kStateWaiting;
            return false;
        }
        if (patched != current && !m_binding.applySessionGraph(patched, error)) {
            clearIsolation();
            m_binding.latchAudioFault(error);
            return false;
        }
        m_applicationsMode = false;
        m_captureStartPending = true;
    }
    if (m_patchedRevision != m_binding.sessionRevision()) {
        const QJsonObject current = m_binding.session();
        QJsonObject patched;
        QString error;
        if (!patchSystemSourceSession(current, patched, error)) {
            fail(error);
            return false;
        }
        if (patched != current) {
            fail(kRouteChanged);
            return false;
        }
        m_patchedRevision = m_binding.sessionRevision();
    }
    return true;
}

bool SystemRouteTakeoverFlow::pollPaused()
{
    if (!m_binding.emergencyLatched() && ownershipFlags() == 0)
        return true;
    if (m_source && m_source->selected()) {
        QString error;
        if (!m_binding.engine() || !m_binding.setExternalCapture(kSystemSlot, nullptr, error)) {
            clearIsolation();
            m_binding.latchAudioFault(error);
            return false;
        }
        m_source->reset();
    }
    m_captureStartPending = true;
    m_state = kStatePaused;
    return false;
}

bool SystemRouteTakeoverFlow::pollCaptureStart()
{
    if (!m_captureStartPending)
        return true;
    if (!m_binding.engine()) {
        m_binding.stopAudio();
        return false;
    }
    QString error;
    if (!m_binding.setExternalCapture(kSystemSlot, nullptr, error)) {
        clearIsolation();
        m_binding.latchAudioFault(error);
        return false;
    }
    if (!m_source) {
        fail(kRetentionEnded);
        return false;
    }
    m_source->reset();
    m_binding.migrateSelectedApplicationRender();
    if (!m_binding.startSource(*m_source, m_descriptor, m_binding.mixOutputEndpointIds(), routeEndpointId(), error)
        || !m_binding.setExternalCapture(kSystemSlot, m_source.get(), error)) {
        fail(error);
        return false;
    }
    m_captureStartPending = false;
    m_startedAtMs = m_binding.nowMs();
    m_state = kStateStarting;
    return true;
}

QString SystemRouteTakeoverFlow::stateBySends() const
{
    const QJsonObject &sends = m_sends.of(m_binding.session());
    return sends.value(QStringLiteral("monitor")).toBool() || sends.value(QStringLiteral("live")).toBool()
        ? kStateActive
        : kStateCapturingMuted;
}

void SystemRouteTakeoverFlow::pollHealth()
{
    const bool ownActive = m_source && sourceActive(*m_source);
    const ExternalMusic &watched = ownActive ? *m_source : *m_binding.systemSource();
    QByteArray word;
    const ExternalCaptureFacts facts = captureFacts(watched, word);
    if (facts.captureState == QLatin1String("capturing")) {
        const QJsonObject guardian = m_guardian->status();
        const QString ingress =
            guardian.value(QStringLiteral("facts")).toObject().value(QStringLiteral("ingress")).toString();
        if (m_source && noteRouteMatch(*m_source, ingress.toStdU16String(), guardian.value(QStringLiteral("active")).toBool(),
                                       guardian.value(QStringLiteral("healthy")).toBool())) {
            m_state = stateBySends();
            return;
        }
        fail(kIsolationUnconfirmed);
        return;
    }
    clearIsolation();
    if (facts.captureState == QLatin1String("starting") && m_binding.nowMs() - m_startedAtMs < kCaptureStartLimitMs)
        return;
    const QString text = m_binding.sourceStatus(watched).value(QStringLiteral("error")).toString();
    fail(text.isEmpty() ? kCaptureStopped : text);
}

void SystemRouteTakeoverFlow::poll()
{
    if (m_source && !(m_guardian && m_guardian->isLeaseActive() && m_guardian->isHealthy()))
        clearIsolation();
    QString error;
    if (!m_binding.lifecycleBusy() && !m_binding.resumeExternalSources(error)) {
        clearIsolation();
        m_binding.latchAudioFault(error);
        return;
    }
    if (m_binding.spareStep && !m_binding.spareStep())
        return;
    if (!leaseHeldOrAcquiring() && !m_snapshot) {
        // No takeover: the automatic system source runs as a plain copy of the system playback.
        m_binding.copyOnlyPoll();
        pollCopyOnly();
        return;
    }
    // A snapshot without a lease in flight (its request was refused) waits for the stop path.
    if (m_snapshot && (!leaseHeldOrAcquiring() || !pollAcquisition()))
        return;
    if (!m_guardian->isLeaseActive())
        return;
    if (!m_guardian->isHealthy()) {
        stopAudioWith(kGuardianGone);
        return;
    }
    if (!m_binding.audioStarted()) {
        restoreWindowsOutputAfterStop();
        return;
    }
    if (m_binding.lifecycleBusy())
        return;
    if (!m_binding.resumeExternalSources(error)) {
        clearIsolation();
        m_binding.latchAudioFault(error);
        return;
    }
    if (m_binding.externalCapturesInUse()) {
        pollApplicationsMode();
        return;
    }
    if (!pollSessionGuard() || !pollPaused() || !pollCaptureStart())
        return;
    pollHealth();
}

// ---- Stop and restore --------------------------------------------------------------------------

void SystemRouteTakeoverFlow::dropSourceFromRunningSession()
{
    // The entry in the running session's retained table keeps the object until that session is
    // retired, off the main thread; only the takeover's own reference goes.
    m_source.reset();
}

QJsonObject SystemRouteTakeoverFlow::stopCommand(const QJsonObject &args)
{
    if (!args.isEmpty())
        return refusal(kStopTakesNoArguments);
    QString error;
    const bool ok = stop(true, error);
    return QJsonObject{{QStringLiteral("ok"), ok}, {QStringLiteral("error"), error}};
}

bool SystemRouteTakeoverFlow::stop(bool requeueApplications, QString &error)
{
    clearIsolation();
    m_spareSuppressionGeneration = std::int64_t(m_binding.audioStopGeneration());
    if ((m_guardian && m_guardian->isAcquiring()) || m_snapshot || m_binding.lifecycleBusy()) {
        m_binding.stopAudio();
        if (m_state == kStateRollback) {
            error = m_error;
            return false;
        }
        return true;
    }
    if (m_guardian && m_guardian->isLeaseActive()) {
        if (m_binding.engine() && !m_binding.setExternalCapture(kSystemSlot, nullptr, error)) {
            m_binding.latchAudioFault(error);
            return false;
        }
        if (m_source)
            m_source->reset();
        dropSourceFromRunningSession();
        if (!m_binding.engageEmergencyMute(error)) {
            m_binding.latchAudioFault(error);
            return false;
        }
        m_guardian->releaseBlocking();
        m_captureStartPending = false;
        const QString guardianError = m_guardian->status().value(QStringLiteral("error")).toString();
        if (!guardianError.isEmpty()) {
            error = kRollbackPrefix + guardianError;
            m_error = error;
            m_state = kStateRollback;
            m_binding.setLastError(error);
            m_binding.publishState(true);
            return false;
        }
        if (m_error == m_binding.lastError())
            m_binding.setLastError(QString());
        m_descriptor = {};
        m_state = kStateOff;
        m_error.clear();
        if (requeueApplications) {
            const QStringList keys = m_binding.applicationSelectionKeys();
            m_binding.setFastRecoverQueue(keys);
            if (!keys.isEmpty())
                m_binding.startFastRecoverTimer();
        }
        m_binding.publishState(true);
        return true;
    }
    if (m_state != kStateRollback)
        return true;
    return recoverRollback(error);
}

bool SystemRouteTakeoverFlow::recoverRollback(QString &error)
{
    // A new lease of the local takeover has already rolled its journal back; a journal another
    // guardian owns must not be touched.
    const bool localBusy = m_localGuardian && (m_localGuardian->isLeaseActive() || m_localGuardian->isAcquiring());
    if (m_localRollbackPending && !localBusy
        && !m_binding.guardians->recoverSystemRouteAtStart(localTakeoverJournalDirectory(), error)) {
        m_error = error;
        return false;
    }
    if (std::exchange(m_localRollbackPending, false) && m_binding.localTakeoverRecovered)
        m_binding.localTakeoverRecovered();
    if (!m_binding.guardians->recoverSystemRouteAtStart(systemRouteJournalDirectory(), error)) {
        m_error = error;
        return false;
    }
    if (!m_error.isEmpty() && m_error == m_binding.lastError())
        m_binding.setLastError(QString());
    m_state = kStateOff;
    m_error.clear();
    m_descriptor = {};
    return true;
}

void SystemRouteTakeoverFlow::restoreWindowsOutputAfterStop()
{
    clearIsolation();
    if (ownershipFlags() == 0)
        return;
    m_binding.clearSavedSources();
    m_applicationRecoverPending = false;
    const bool held = m_guardian && (leaseHeldOrAcquiring() || !m_descriptor.isEmpty() || m_snapshot);
    if (!held) {
        if (m_binding.releaseLocalTakeover)
            m_binding.releaseLocalTakeover();
        return;
    }
    if (m_source) {
        // The engine may still hold the source until the stop retires it: it only stops rendering.
        m_source->withdrawAdmission();
        dropSourceFromRunningSession();
    }
    m_guardian->releaseBlocking();
    m_captureStartPending = false;
    QString graphError;
    restoreOriginalGraph(graphError, false);
    if (!graphError.isEmpty()) {
        m_error += graphError;
        m_state = kStateError;
    }
    const QString guardianError = m_guardian->status().value(QStringLiteral("error")).toString();
    if (!guardianError.isEmpty()) {
        m_error = kRollbackPrefix + guardianError;
        m_state = kStateRollback;
        m_binding.setLastError(m_error);
        return;
    }
    m_descriptor = {};
    if (m_error.isEmpty())
        m_state = kStateOff;
    if (m_binding.releaseLocalTakeover)
        m_binding.releaseLocalTakeover();
}

void SystemRouteTakeoverFlow::restoreOriginalGraph(QString &error, bool withCaptures)
{
    if (!m_snapshot)
        return;
    SystemRouteSnapshot snapshot = std::move(*m_snapshot);
    m_snapshot.reset();
    if (snapshot.sessionRevision != m_binding.sessionRevision()) {
        error += kSessionChangedMeanwhile;
        return;
    }
    const bool running = withCaptures && m_binding.engine() && m_binding.audioStarted();
    bool restored = true;
    if (running) {
        QString failure;
        if (!m_binding.applySessionGraph(snapshot.session, failure)) {
            error += kGraphRestoreFailed + failure;
            restored = false;
        }
    } else {
        m_binding.replaceSession(snapshot.session);
    }
    m_binding.stopFastRecoverTimer();
    QStringList queue;
    if (restored) {
        const QStringList selected = m_binding.applicationSelectionKeys();
        for (const QString &id : snapshot.recoverSourceIds)
            if (selected.contains(id))
                queue.append(id);
    }
    m_binding.setFastRecoverQueue(queue);
    if (!restored || !running || m_binding.emergencyLatched() || ownershipFlags() != 0)
        return;
    if (!queue.isEmpty())
        m_binding.startFastRecoverTimer();
    if (snapshot.capturesDetached
        && restoreOriginalCapture(error, *m_binding.applicationSource(), snapshot.applicationSourceDescriptor,
                                  kApplicationSlot)
        && m_binding.engine())
        restoreOriginalCapture(error, *m_binding.systemSource(), snapshot.systemSourceDescriptor, kSystemSlot);
}

bool SystemRouteTakeoverFlow::restoreOriginalCapture(QString &error, ExternalMusic &source,
                                                     const QJsonObject &descriptor, std::uint32_t slot)
{
    if (descriptor.isEmpty())
        return true;
    QString failure;
    if (m_binding.startSource(source, descriptor, m_binding.mixOutputEndpointIds(), routeEndpointId(), failure)
        && m_binding.setExternalCapture(slot, &source, failure))
        return true;
    error += kCaptureRestoreFailed + failure;
    m_binding.latchAudioFault(failure);
    return false;
}

// ---- Status ------------------------------------------------------------------------------------

bool SystemRouteTakeoverFlow::holdsRoute() const
{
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
    clearIsolation();
    if (!m_binding.setExternalCapture(kSystemSlot, nullptr, error))
        return false;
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

ExternalCaptureFacts SystemRouteTakeoverFlow::captureFacts(const ExternalMusic &source, QByteArray &word) const
{
    if (m_binding.sourceCaptureFacts)
        return m_binding.sourceCaptureFacts(source);
    const QJsonObject status = m_binding.sourceStatus(source);
    word = captureState(status).toLatin1();
    ExternalCaptureFacts facts;
    facts.captureState = QLatin1StringView(word);
    facts.needsRestart = status.value(QStringLiteral("captureNeedsRestart")).toBool();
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
    const bool held = (m_guardian && m_guardian->isHealthy()) || !guarded.isEmpty();
    const bool acquiring = (m_guardian && m_guardian->isAcquiring()) || (m_localGuardian && m_localGuardian->isAcquiring());
    const bool inlineActive = sourceActive(*m_binding.systemSource());
    const bool takeoverActive = m_source && sourceActive(*m_source);
    bool active = false;
    bool managed = false;
    bool copyOnly = false;
    if (inlineActive) {
        active = true;
        managed = held;
        copyOnly = !held;
    } else if (held || acquiring || takeoverActive) {
        active = true;
        managed = held;
        copyOnly = takeoverActive && !held;
    } else {
        active = m_state == kStateStarting || m_state == kStateActive || m_state == kStateCapturingMuted;
    }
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
    if (m_descriptor.contains(kDeviceIdKey))
        readings.deviceId = m_descriptor.value(kDeviceIdKey);
    else
        readings.deviceId = QJsonValue(QJsonValue::Undefined);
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
    const bool matched = leaseActive && leaseHealthy && source.captureHealthy() && endpointCapture && !endpoint.empty()
        && endpoint.find(char16_t(0)) == std::u16string::npos && endpoint == ingress;
    source.originalPlaybackIsolated.store(matched);
    return matched;
}

} // namespace zolv::engine
