/*
 * Runs two inline capture sources, one for an application and one for the system, beside the map
 * of application captures, and connects them to the engine. A process start only marks a pending
 * bit; a later resumePendingApplicationCaptures call attaches the source once its capture is
 * healthy. Route changes and stops save process descriptors, from which the same sources start
 * again. Engine, audio state and settings are reached through the callbacks in m_binding, so the
 * engine is asked for anew at each use. The capture map and the system source device call back
 * into this object as their host.
 */
#include "apps/engine/external_sources/runtime_external_sources.h"

#include "apps/engine/control/control_reply.h"
#include "apps/engine/device_work/audio_session_lease.h"
#include "apps/engine/external_sources/application_source_commands.h"
#include "apps/engine/external_sources/external_source_listing.h"
#include "apps/engine/seams/system_route_takeover.h"
#include "core/audio/engine/external/external_music.h"
#include "core/audio/engine/wasapi_audio.h"
#include "platform/adapters/application_scan.h"
#include "platform/adapters/audio_policy_reader.h"
#include "platform/adapters/regression_fixture.h"
#include "platform/host/timing/services.h"

#include <QDateTime>
#include <QJsonArray>
#include <QtGlobal>

#include <utility>
#include <vector>

namespace zolv::engine {

namespace {

// Pids 0 to 3 are refused as render targets; 4 is the first that passes.
constexpr std::uint32_t kSmallestApplicationPid = 4;
// Slot numbers are what the engine takes, while pending attachments are kept as bit masks; the two
// are not interchangeable and are converted at each engine call.
constexpr std::uint32_t kApplicationSlot = 0;
constexpr std::uint32_t kSystemSlot = 1;

const QString kInlineProcessMode = QStringLiteral("process");
const QString kInlineSystemMode = QStringLiteral("system");

// The capture as a render target: a selected application capture of one process instance.
struct RenderTarget
{
    std::uint32_t pid = 0;
    std::uint64_t instance = 0;
};

// The instance goes with the pid because a pid can be reused. The status holds it as hexadecimal
// text: "1f" gives 31, and text that does not parse, or gives 0, yields no target.
std::optional<RenderTarget> renderTargetOf(const ExternalMusic &source)
{
    if (!source.selected() || source.processPid() < kSmallestApplicationPid)
        return std::nullopt;
    bool parsed = false;
    const std::uint64_t instance =
        source.status().value(QStringLiteral("instanceId")).toString().toULongLong(&parsed, 16);
    if (!parsed || instance == 0)
        return std::nullopt;
    return RenderTarget{source.processPid(), instance};
}

// True while the ring accepts frames or once a migration has started. The pids of such sources are
// the ones handed to the system capture as its process selection.
bool claimsProcess(const ExternalMusic &source)
{
    return (source.ring() && source.ring()->accepting.load()) || source.migrationStarted;
}

} // namespace

// The system source device is given *m_takeover and *m_systemSource, so both have to be
// initialized before it, and C++ follows the order of declaration, not of this list. The capture
// map and the device also receive *this while it is still being built. A binding without a
// takeover gets a plain SystemRouteTakeover, so the dereference always has an object.
RuntimeExternalSources::RuntimeExternalSources(ExternalSourcesBinding binding)
    : m_binding(std::move(binding))
    , m_applicationSource(std::make_unique<ExternalMusic>(*m_binding.services))
    , m_systemSource(std::make_unique<ExternalMusic>(*m_binding.services))
    , m_captures(*this, m_binding.captureStorage)
    , m_takeover(m_binding.takeover ? m_binding.takeover : std::make_shared<SystemRouteTakeover>())
    , m_systemSourceDevice(*this, *m_takeover, *m_systemSource)
{
    m_renderMigrationRetry.setSingleShot(true);
    m_renderMigrationRetry.setInterval(kRenderMigrationRetryMs);
    // The state is tested when the timer fires, because audio may have stopped or been muted since
    // it was armed. The retry is then dropped, and the record waits for the next migration call.
    connect(&m_renderMigrationRetry, &QTimer::timeout, this, [this] {
        if (m_binding.engine() && audioStarted() && !emergencyMuted())
            migrateSelectedApplicationRender();
    });
}

RuntimeExternalSources::~RuntimeExternalSources() = default;

// ---- ExternalSources --------------------------------------------------------------------------

void RuntimeExternalSources::updateSystemSourceDevice()
{
    m_systemSourceDevice.update();
}

void RuntimeExternalSources::pollSystemRoute()
{
    // The signal is noted before the update, so that this same poll can take it into account.
    if (m_systemSource->selected() && m_systemSource->captureHealthy()
        && m_systemSource->active())
        m_systemSourceDevice.noteSignal();
    m_systemSourceDevice.update();
}

bool RuntimeExternalSources::selectMonitorOutput(QString &error)
{
    return m_systemSourceDevice.selectMonitorOutput(error);
}

QString RuntimeExternalSources::guardedOutputId() const
{
    return m_systemSourceDevice.guardedOutputId();
}

void RuntimeExternalSources::refreshProcessTreeCapture(const QString &sourceId)
{
    m_captures.refreshProcessTreeCapture(sourceId);
}

QJsonObject RuntimeExternalSources::listExternalSources()
{
    // The qualified name selects the free function; unqualified, the method would call itself
    // without end. The same goes for applicationSourceCommand below.
    return zolv::engine::listExternalSources();
}

// Gathers the selected process captures, brings the retry records in line with them, makes one
// migration attempt for each unfinished target and last publishes the claimed pids. It can be
// called after any change of sources, since targets that are done or out of attempts are skipped.
void RuntimeExternalSources::migrateSelectedApplicationRender()
{
    QHash<std::uint32_t, std::uint64_t> targets;
    std::vector<std::uint32_t> claimed;
    auto collect = [&](const ExternalMusic &source) {
        const std::optional<RenderTarget> target = renderTargetOf(source);
        if (!target)
            return;
        // The first source to name a pid fixes its instance. A second one with the same pid does
        // not replace it but can still add its claim.
        if (!targets.contains(target->pid))
            targets.insert(target->pid, target->instance);
        if (claimsProcess(source))
            claimed.push_back(target->pid);
    };
    collect(*m_applicationSource);
    for (const auto &[id, entry] : m_captures.captures())
        collect(*entry->capture());

    const std::u16string liveEndpoint = platform::liveVirtualEndpointId();
    // Drops records whose pid is no target any more or now belongs to another instance, so a
    // restarted process begins with a fresh count. erase returns the next position, hence no
    // increment in that branch.
    for (auto it = m_renderMigrationRecords.begin(); it != m_renderMigrationRecords.end();) {
        if (!targets.contains(it.key()) || targets.value(it.key()) != it->instanceId)
            it = m_renderMigrationRecords.erase(it);
        else
            ++it;
    }
    if (!liveEndpoint.empty()) {
        for (auto target = targets.cbegin(); target != targets.cend(); ++target) {
            RenderMigrationRecord &record = m_renderMigrationRecords[target.key()];
            record.instanceId = target.value();
            if (record.done || record.attempts >= kRenderMigrationAttempts)
                continue;
            // Counted before the call, so a failure uses up an attempt. The failure that reaches
            // kRenderMigrationAttempts arms no timer, and the record is then skipped until its pid
            // or instance changes.
            ++record.attempts;
            if (platform::clearApplicationRenderEndpoint(target.key(), target.value(), liveEndpoint) >= 0) {
                record.done = true;
                continue;
            }
            qWarning().noquote() << "Selected application render migration failed" << target.key() << "attempt"
                                 << record.attempts;
            if (record.attempts < kRenderMigrationAttempts)
                m_renderMigrationRetry.start();
        }
    }
    // Published even without a live endpoint: the system capture leaves these trees out.
    m_systemSource->capture().setProcessSelection(claimed);
}

std::optional<QJsonObject> RuntimeExternalSources::applicationSourceCommand(const QString &op, const QJsonObject &args)
{
    return zolv::engine::applicationSourceCommand(op, args, m_captures, *this);
}

// An empty optional means that the op is not handled here; a command that fails still returns a
// result object. "externalSources" answers with the last listing and scans nothing.
std::optional<QJsonObject> RuntimeExternalSources::externalSourceCommand(const QString &op, const QJsonObject &args)
{
    if (op == QLatin1String("externalSources")) {
        return QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("sources"), lastSourceListing()}};
    }
    if (op == QLatin1String("externalStart") || op == QLatin1String("systemStart"))
        return startInlineSource(op, args);
    if (op == QLatin1String("externalStop") || op == QLatin1String("systemStop"))
        return stopInlineSource(op);
    return std::nullopt;
}

std::map<QString, bool> RuntimeExternalSources::applicationCaptures() const
{
    std::map<QString, bool> captures;
    // An entry without a capture keeps its key and gets the value false.
    for (const auto &[id, entry] : m_captures.captures())
        captures[id] = entry && entry->capture();
    return captures;
}

ExternalMeterSources RuntimeExternalSources::meterSources() const
{
    return meterSources(m_applicationSource->status(), m_systemSource->status());
}

// The two inline statuses come from the caller, so one that has already read them reports the same
// snapshot. The application captures are read here.
ExternalMeterSources RuntimeExternalSources::meterSources(const QJsonObject &musicStatus,
                                                          const QJsonObject &systemStatus) const
{
    ExternalMeterSources sources;
    sources.musicStatus = musicStatus;
    sources.musicActive = m_applicationSource->selected() && m_applicationSource->ring()
        && m_applicationSource->ring()->accepting.load();
    sources.systemStatus = systemStatus;
    for (const auto &[id, entry] : m_captures.captures()) {
        const ExternalMusic *music = entry->capture();
        CaptureMeterReading reading;
        // One status read serves both flags below, so they describe the same moment.
        reading.status = music->status();
        reading.capturing = reading.status.value(QStringLiteral("captureState")).toString() == QLatin1String("capturing");
        reading.live = reading.status.value(QStringLiteral("active")).toBool();
        reading.peakLeft = music->channelPeak(0);
        reading.peakRight = music->channelPeak(1);
        sources.applicationCaptures[id] = reading;
    }
    sources.applicationCaptureErrors = m_captures.messages();
    return sources;
}

bool RuntimeExternalSources::systemSourceCapturing() const
{
    return m_systemSource->capturing();
}

bool RuntimeExternalSources::checkApplicationCapture(const QString &sourceId,
                                                     const std::shared_ptr<AudioSessionLease> &lease, QString &error)
{
    // Hands on the caller's lease, which the other single retirements in this class leave out.
    return m_captures.retireApplicationCapture(sourceId, error, lease);
}

std::optional<int> RuntimeExternalSources::applicationCaptureState(const QString &sourceId) const
{
    const ExternalMusic *music = m_captures.capture(sourceId);
    // No capture gives an empty optional, which cannot be mistaken for a state number.
    if (!music)
        return std::nullopt;
    return int(music->capture().state());
}

std::optional<QString> RuntimeExternalSources::recordProcessTreeIdentity(const QString &sourceId)
{
    ExternalMusic *music = m_captures.capture(sourceId);
    if (!music || !m_captures.recordProcessTreeIdentity(sourceId, *music))
        return std::nullopt;
    // Read back from the saved selections after the recording, so the caller gets what is stored.
    return m_binding.applicationSelections->value(sourceId).toString();
}

void RuntimeExternalSources::resumePendingApplicationCaptures()
{
    // A running device operation, a mute or stopped audio skips only the resumption; the two calls
    // below still run. The resumption comes first because it can mark sources for the attachment
    // at the end, and its failure ends the pass.
    if (!audioEngaged() && !emergencyMuted() && m_binding.engine() && audioStarted()) {
        QString error;
        if (!resumeExternalSources(error)) {
            latchAudioFault(error);
            return;
        }
    }
    m_captures.resumePendingApplicationCaptures();
    attachPendingInlineSources();
}

bool RuntimeExternalSources::resumeExternalSources(QString &error)
{
    error.clear();
    if (regressionFixtureInstalled())
        return true;
    // After saveProcessSourceDescriptors the old sources are silenced but still present, so they
    // are taken down here before anything starts again. On a failure the flag stays set, and the
    // next call goes on with what is left.
    if (m_externalResumePending) {
        // Starts from begin() each time because a retirement changes the map. The loop ends only
        // if a successful retirement removes its entry.
        while (!m_captures.captures().empty())
            if (!m_captures.retireApplicationCapture(m_captures.captures().begin()->first, error))
                return false;
        for (const std::uint32_t bit : {kApplicationSourceBit, kSystemSourceBit})
            if (inlineSource(bit).selected() && !leaveEngine(bit, error))
                return false;
        m_pendingSourceAttachBits = 0;
        m_externalResumePending = false;
    }
    // Not being able to attach yet is no error: the saved descriptors stay, and a later call tries
    // again.
    if (!canAttachExternalSources())
        return true;
    if (!resumeSavedSource(kApplicationSourceBit, m_savedApplicationSourceDescriptor, error)
        || !resumeSavedSource(kSystemSourceBit, m_savedSystemSourceDescriptor, error))
        return false;
    // The flag is cleared as it is read, so one request gives one refresh, and only after both
    // saved sources were dealt with.
    if (std::exchange(m_applicationRecoverPending, false))
        m_captures.refreshProcessTreeCaptures();
    return true;
}

// A saved process source starts again for the same process instance, on the guarded spare output's
// route while there is one; its attachment waits for a healthy capture like any process start. The
// descriptor stays saved while the start fails, so a later resumption tries it again.
bool RuntimeExternalSources::resumeSavedSource(std::uint32_t bit, QJsonObject &saved, QString &error)
{
    if (saved.isEmpty())
        return true;
    const QString guarded = guardedOutputId();
    if (!inlineSource(bit).start(saved, mixOutputEndpointIds(), error, true, guarded.toStdU16String(),
                                 !guarded.isEmpty()))
        return false;
    saved = QJsonObject();
    m_pendingSourceAttachBits |= bit;
    return true;
}

// The order matters: admission is withdrawn, the engine lets go of the slot, and only then is the
// source reset. If the engine refuses, the source is left unreset because the engine may still
// read it, and its pending bit stays as it was.
bool RuntimeExternalSources::leaveEngine(std::uint32_t bit, QString &error)
{
    ExternalMusic &source = inlineSource(bit);
    source.withdrawAdmission();
    if (WasapiAudio *engine = m_binding.engine();
        engine && !engine->setExternalCapture(bit == kApplicationSourceBit ? kApplicationSlot : kSystemSlot, nullptr, error))
        return false;
    source.reset();
    // A reset source has nothing left to attach.
    m_pendingSourceAttachBits &= ~bit;
    return true;
}

// Drops saved descriptors, recovery flags and pending attachments together, so no planned restart
// is left. Captures that are running are not stopped here.
void RuntimeExternalSources::clearSavedSources()
{
    m_savedApplicationSourceDescriptor = QJsonObject();
    m_savedSystemSourceDescriptor = QJsonObject();
    m_applicationRecoverPending = false;
    m_externalResumePending = false;
    m_pendingSourceAttachBits = 0;
}

bool RuntimeExternalSources::detachExternalCaptures(QString &error)
{
    error.clear();
    // An inline application source in process mode leaves the engine and is saved to start again on
    // the new route.
    const QJsonObject applicationStatus = m_applicationSource->status();
    // Taken before leaveEngine, because a reset source would no longer have a status to restore
    // from. Saving does not ask whether the source is active; leaving the engine does.
    const QJsonObject application = restorableSourceDescriptor(applicationStatus);
    if (application.value(QStringLiteral("mode")).toString() == kInlineProcessMode)
        m_savedApplicationSourceDescriptor = application;
    if (applicationStatus.value(QStringLiteral("active")).toBool()
        && applicationStatus.value(QStringLiteral("mode")).toString() == kInlineProcessMode
        && !leaveEngine(kApplicationSourceBit, error))
        return false;
    // A system capture that takes everything but the selected trees, on no held route, does not
    // depend on the spare; any other running system capture does.
    const platform::LoopbackCapture::Target &system = m_systemSource->target();
    const bool independentOfSpare = system.processCapture && system.excludeProcessTree && !system.routeHeld;
    if (m_systemSource->status().value(QStringLiteral("active")).toBool() && !independentOfSpare
        && !leaveEngine(kSystemSourceBit, error))
        return false;
    // Application captures stop following the spare; one that holds the spare as its route goes.
    QStringList heldRoute;
    for (const auto &[id, entry] : m_captures.captures()) {
        ExternalMusic &capture = *entry->capture();
        capture.capture().setRouteEndpoint({});
        if (capture.target().routeHeld)
            heldRoute.append(id);
    }
    // Retired in a second loop, because a retirement changes the map walked above.
    for (const QString &id : heldRoute)
        if (!m_captures.retireApplicationCapture(id, error))
            return false;
    // Queues all saved selections for recovery, not just those whose capture was retired above.
    m_binding.requeueApplicationSelections();
    // The status is read anew, since leaveEngine may have reset the system source in the meantime.
    m_systemSourceDevice.forgetAfterCapturesDetached(m_systemSource->status().value(QStringLiteral("active")).toBool());
    return true;
}

void RuntimeExternalSources::retireAllApplicationCaptures()
{
    m_captures.retireAllApplicationCaptures();
}

void RuntimeExternalSources::saveProcessSourceDescriptors()
{
    auto save = [](QJsonObject &saved, const ExternalMusic &source) {
        const QJsonObject status = source.status();
        // A descriptor saved earlier is kept, so a second call, or one after
        // detachExternalCaptures, does not replace it with the status of a source that has since
        // been reset.
        if (saved.isEmpty() && status.value(QStringLiteral("mode")).toString() == kInlineProcessMode)
            saved = restorableSourceDescriptor(status);
    };
    save(m_savedApplicationSourceDescriptor, *m_applicationSource);
    save(m_savedSystemSourceDescriptor, *m_systemSource);
    // Admission is withdrawn and nothing more: the sources stay attached and selected. The flags
    // set below make the next resumeExternalSources take them down and start them again.
    m_applicationSource->withdrawAdmission();
    m_systemSource->withdrawAdmission();
    for (const auto &[id, entry] : m_captures.captures())
        entry->capture()->withdrawAdmission();
    m_externalResumePending = true;
    m_applicationRecoverPending = true;
}

// Unlike leaveEngine this does not empty the engine's slots, so no engine may still be reading the
// two sources. Saved descriptors are kept.
void RuntimeExternalSources::deactivateInlineSources()
{
    m_pendingSourceAttachBits = 0;
    m_applicationSource->reset();
    m_systemSource->reset();
}

// Takes a slot number, not a source bit; any slot but the two inline ones gives null.
ExternalMusic *RuntimeExternalSources::inlineRenderSource(int slot) const
{
    if (slot == int(kApplicationSlot))
        return m_applicationSource.get();
    return slot == int(kSystemSlot) ? m_systemSource.get() : nullptr;
}

void RuntimeExternalSources::addState(QJsonObject &state) const
{
    state.insert(QStringLiteral("external"), m_applicationSource->status());
    state.insert(QStringLiteral("system"), m_systemSource->status());
}

// ---- The inline sources -----------------------------------------------------------------------

ExternalMusic &RuntimeExternalSources::inlineSource(std::uint32_t bit) const
{
    // Anything but kApplicationSourceBit selects the system source, so pass exactly one bit and
    // not a combined mask.
    return bit == kApplicationSourceBit ? *m_applicationSource : *m_systemSource;
}

QJsonObject RuntimeExternalSources::startInlineSource(const QString &op, const QJsonObject &args)
{
    const bool system = op == QLatin1String("systemStart");
    const std::uint32_t bit = system ? kSystemSourceBit : kApplicationSourceBit;
    const std::uint32_t slot = system ? kSystemSlot : kApplicationSlot;
    const QString mode = args.value(QStringLiteral("mode")).toString();
    if (emergencyMuted())
        return makeResult(false, QStringLiteral("请先解除紧急静音，再明确启动采集"));
    if (!audioStarted())
        return makeResult(false, QStringLiteral("请先启动音频设备"));
    // Both commands accept process mode, and system mode goes only with systemStart. A missing
    // mode reads as empty text and is refused here.
    if (mode != kInlineProcessMode && !(system && mode == kInlineSystemMode))
        return makeResult(false, QStringLiteral("音乐仅允许进程采集；应用通道支持进程或明确设备回环"));
    // The overlap tests against the other inline source and the application captures come before
    // the slot is emptied, so a refusal leaves the current source running.
    const ExternalMusic &other = inlineSource(system ? kApplicationSourceBit : kSystemSourceBit);
    if (other.selected() && other.overlapsCapture(args))
        return makeResult(false, QStringLiteral("两个采集源包含同一进程树，或设备回环可能重复包含应用；本次未启动"));
    for (const auto &[id, entry] : m_captures.captures())
        if (entry->capture()->overlapsCapture(args))
            return makeResult(false, QStringLiteral("采集范围与独立音源重复"));

    QString error;
    WasapiAudio *engine = m_binding.engine();
    // The engine has to let go of the slot before the source behind it is started anew. If the
    // start then fails, the slot stays empty.
    if (engine && !engine->setExternalCapture(slot, nullptr, error)) {
        latchAudioFault(error);
        return makeResult(false, error);
    }
    // An attachment still pending from an earlier start must not be applied to the one that begins
    // now.
    m_pendingSourceAttachBits &= ~bit;
    // Puts the process selection in place on the system capture before that capture starts.
    if (system && mode == kInlineSystemMode)
        migrateSelectedApplicationRender();
    ExternalMusic &source = inlineSource(bit);
    // While a spare output is guarded the new capture follows it.
    const QString guarded = guardedOutputId();
    if (!source.start(args, mixOutputEndpointIds(), error, mode == kInlineProcessMode, guarded.toStdU16String(),
                      !guarded.isEmpty()))
        return makeResult(false, error);
    // The capture is not yet known to work, so the reply says accepted and pending, and
    // attachPendingInlineSources connects the source later. The bit is set only after the system
    // source was released.
    if (mode == kInlineProcessMode) {
        if (!releaseSystemSource(error)) {
            latchAudioFault(error);
            return makeResult(false, error);
        }
        m_pendingSourceAttachBits |= bit;
        return QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("accepted"), true},
                           {QStringLiteral("pending"), true}};
    }
    if (engine && !engine->setExternalCapture(slot, &source, error)) {
        latchAudioFault(error);
        return makeResult(false, error);
    }
    migrateSelectedApplicationRender();
    return makeResult(true, source.lastError());
}

QJsonObject RuntimeExternalSources::stopInlineSource(const QString &op)
{
    const bool system = op == QLatin1String("systemStop");
    const std::uint32_t bit = system ? kSystemSourceBit : kApplicationSourceBit;
    // The saved descriptor goes together with the pending bit; otherwise the next resumption would
    // start the source that was just stopped.
    m_pendingSourceAttachBits &= ~bit;
    (system ? m_savedSystemSourceDescriptor : m_savedApplicationSourceDescriptor) = QJsonObject();
    QString error;
    if (WasapiAudio *engine = m_binding.engine();
        engine && !engine->setExternalCapture(system ? kSystemSlot : kApplicationSlot, nullptr, error)) {
        latchAudioFault(error);
        return makeResult(false, error);
    }
    // Detached by an acknowledged command: the engine no longer reads the source.
    inlineSource(bit).reset();
    migrateSelectedApplicationRender();
    WasapiAudio *engine = m_binding.engine();
    // Without an engine there is nothing to flush, which counts as success. The source is already
    // detached and reset here, so a failure concerns the flush and not the stop.
    const bool flushed = !engine || engine->engageEmergencyMute(true, true, error, false);
    if (!flushed)
        latchAudioFault(error);
    return makeResult(flushed, flushed ? QString() : error);
}

void RuntimeExternalSources::attachPendingInlineSources()
{
    // The bits stay set while attaching is not allowed, so a later call finds them again.
    if (m_pendingSourceAttachBits == 0 || !canAttachExternalSources())
        return;
    for (const std::uint32_t bit : {kApplicationSourceBit, kSystemSourceBit}) {
        if (!(m_pendingSourceAttachBits & bit))
            continue;
        ExternalMusic &source = inlineSource(bit);
        // A capture that is still starting keeps its bit and is looked at again on the next call.
        if (source.status().value(QStringLiteral("captureState")).toString() == QLatin1String("starting"))
            continue;
        WasapiAudio *engine = m_binding.engine();
        QString error;
        // No longer starting and not healthy, or no engine: the attachment is given up, and the
        // source needs a new start. The loop goes on with the other source.
        if (!source.captureHealthy() || !engine) {
            m_pendingSourceAttachBits &= ~bit;
            setLastError(QStringLiteral("已选应用音频连接失败，原应用设置保持不变"));
            continue;
        }
        // A refused attachment latches a fault and ends the pass with the bit still set.
        if (!engine->setExternalCapture(bit == kApplicationSourceBit ? kApplicationSlot : kSystemSlot, &source,
                                        error)) {
            latchAudioFault(error);
            return;
        }
        // Admitted after the attachment, the reverse of leaveEngine, which withdraws admission
        // before it detaches.
        source.admit();
        m_pendingSourceAttachBits &= ~bit;
        migrateSelectedApplicationRender();
    }
}

// A saved descriptor counts as in use although nothing may be captured at the moment, because a
// resumption will start that source again.
bool RuntimeExternalSources::externalCapturesInUse() const
{
    if (!m_savedApplicationSourceDescriptor.isEmpty() || !m_savedSystemSourceDescriptor.isEmpty())
        return true;
    if (isLiveSelectedCapture(m_applicationSource->status()) || isLiveSelectedCapture(m_systemSource->status()))
        return true;
    for (const auto &[id, entry] : m_captures.captures())
        if (isLiveSelectedCapture(entry->capture()->status()))
            return true;
    return false;
}

// ---- SystemSourceDeviceHost -------------------------------------------------------------------

std::int64_t RuntimeExternalSources::nowMs() const
{
    // Wall-clock time, so the difference of two readings can jump when the system clock is set.
    return QDateTime::currentMSecsSinceEpoch();
}

bool RuntimeExternalSources::regressionFixtureInstalled() const
{
    return platform::regressionFixtureInstalled();
}

SystemSourceSituation RuntimeExternalSources::systemSourceSituation() const
{
    // This callback, monitorOutputSituation, applySessionGraph and switchDefaultPlayback may be
    // left unset and are tested first. The callbacks called without a test have to be set by
    // whoever builds the binding.
    return m_binding.systemSourceSituation ? m_binding.systemSourceSituation() : SystemSourceSituation{};
}

MonitorOutputSituation RuntimeExternalSources::monitorOutputSituation() const
{
    return m_binding.monitorOutputSituation ? m_binding.monitorOutputSituation() : MonitorOutputSituation{};
}

bool RuntimeExternalSources::applySessionGraph(const QJsonObject &session, QString &error)
{
    if (!m_binding.applySessionGraph) {
        error = QStringLiteral("音频图尚未准备");
        return false;
    }
    return m_binding.applySessionGraph(session, error);
}

bool RuntimeExternalSources::setSystemSlot(ExternalMusic *source, QString &error)
{
    WasapiAudio *engine = m_binding.engine();
    // Without an engine there is no slot to change, and that is success; attachAppSource treats
    // the same case as an error.
    return !engine || engine->setExternalCapture(kSystemSlot, source, error);
}

bool RuntimeExternalSources::switchDefaultPlayback(const QString &nativeId, QString &error)
{
    if (!m_binding.switchDefaultPlayback) {
        error = QStringLiteral("无法初始化播放输出切换");
        return false;
    }
    return m_binding.switchDefaultPlayback(nativeId, error);
}

// ---- ApplicationCaptureHost -------------------------------------------------------------------

platform::host::Services &RuntimeExternalSources::services()
{
    return *m_binding.services;
}

const QJsonObject &RuntimeExternalSources::sessionDocument() const
{
    return *m_binding.sessionDocument;
}

QJsonObject RuntimeExternalSources::applicationSelections() const
{
    // Returned by value, so a caller can walk the selections while setApplicationSelection changes
    // the stored object.
    return *m_binding.applicationSelections;
}

const void *RuntimeExternalSources::audioEngineIdentity() const
{
    // Meant for comparison only, to notice that the engine was replaced; null without an engine.
    return m_binding.engine();
}

bool RuntimeExternalSources::audioStarted() const
{
    return m_binding.audioStarted();
}

bool RuntimeExternalSources::emergencyMuted() const
{
    return m_binding.emergencyMuted();
}

bool RuntimeExternalSources::outputHeld() const
{
    return m_binding.outputHeld();
}

std::uint64_t RuntimeExternalSources::ownerGeneration() const
{
    return m_binding.ownerGeneration();
}

std::uint64_t RuntimeExternalSources::audioStopGeneration() const
{
    return m_binding.audioStopGeneration();
}

bool RuntimeExternalSources::canAttachExternalSources() const
{
    return m_binding.canAttachExternalSources();
}

bool RuntimeExternalSources::audioEngaged() const
{
    return m_binding.audioEngaged();
}

QJsonObject RuntimeExternalSources::lastSourceListing() const
{
    return m_binding.lastSourceListing();
}

bool RuntimeExternalSources::attachAppSource(std::uint64_t key, ExternalMusic *source, QString &error)
{
    WasapiAudio *engine = m_binding.engine();
    if (!engine) {
        error = QStringLiteral("音频引擎未运行");
        return false;
    }
    return engine->attachAppSource(key, source, error);
}

bool RuntimeExternalSources::hasDeviceWork() const
{
    return m_binding.hasDeviceWork();
}

std::shared_ptr<AudioSessionLease> RuntimeExternalSources::reserveSourceRetirement(QString &error)
{
    // Tested first because the callback the Runtime binds dereferences the device control without
    // a check.
    if (!hasDeviceWork()) {
        error = QStringLiteral("音源回收线程尚未准备");
        return nullptr;
    }
    return m_binding.reserveSourceRetirement(error);
}

void RuntimeExternalSources::latchAudioFault(const QString &text)
{
    m_binding.latchAudioFault(text);
}

void RuntimeExternalSources::setLastError(const QString &text)
{
    m_binding.setLastError(text);
}

bool RuntimeExternalSources::releaseSystemSource(QString &error)
{
    return m_systemSourceDevice.releaseSystemSource(error);
}

QStringList RuntimeExternalSources::mixOutputEndpointIds() const
{
    return m_binding.mixOutputEndpointIds();
}

void RuntimeExternalSources::setApplicationSelection(const QString &sourceId, const QString &identity)
{
    // An empty identity removes the entry. Only the object in memory changes; writing it out is
    // the separate step of saveApplicationSelections.
    if (identity.isEmpty())
        m_binding.applicationSelections->remove(sourceId);
    else
        m_binding.applicationSelections->insert(sourceId, identity);
}

void RuntimeExternalSources::saveApplicationSelections()
{
    QString error;
    // A failed save is shown as the last error and does not latch an audio fault; the selections
    // in memory stay as they are.
    if (!m_binding.saveApplicationSelections(error))
        setLastError(error);
}

void RuntimeExternalSources::publishState(bool force)
{
    m_binding.publishState(force);
}

const ExternalMusic *RuntimeExternalSources::applicationSource() const
{
    return m_applicationSource.get();
}

ExternalMusic *RuntimeExternalSources::systemSource() const
{
    return m_systemSource.get();
}

} // namespace zolv::engine
