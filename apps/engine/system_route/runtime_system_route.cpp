// The Runtime's side of the system route takeover: what the takeover reads and calls of it, the two
// operations, and the takeover as the automatic system source sees it.

#include "apps/engine/runtime/runtime.h"

#include "apps/engine/base/audio_host_choice.h"
#include "apps/engine/control/control_reply.h"
#include "apps/engine/device_work/audio_device_control.h"
#include "apps/engine/device_work/inventory_start_services.h"
#include "apps/engine/external_sources/application_capture_map.h"
#include "apps/engine/external_sources/runtime_external_sources.h"
#include "apps/engine/system_route/monitor_default_lease.h"
#include "apps/engine/system_route/spare_output_takeover.h"
#include "apps/engine/system_route/system_route_takeover_flow.h"
#include "core/audio/engine/external/external_music.h"
#include "core/audio/engine/wasapi_audio.h"
#include "platform/adapters/regression_fixture.h"
#include "platform/host/timing/services.h"

#include <QDateTime>

namespace zolv::engine {

namespace {

// The system route and spare-output takeovers as the automatic system source and the monitor
// default choice see them. Both are read through the Runtime's owning pointers: the spare takeover
// is made after the guardians, once the external sources already hold this view; until then it
// reports no spare.
class FlowRouteTakeover final : public SystemRouteTakeover
{
public:
    // Stores references to the two owning pointers, so a pointer that is still null here is picked
    // up by the first call after it is filled. The pointers themselves must outlive this object.
    FlowRouteTakeover(const std::unique_ptr<SystemRouteTakeoverFlow> &flow,
                      const std::unique_ptr<SpareOutputTakeover> &spare)
        : m_flow(flow)
        , m_spare(spare)
    {
    }

    bool holdsSystemRoute(std::uint64_t audioStopGeneration) const override
    {
        // The flow counts as holding the route while it holds it, while its source is selected, or
        // while its suppression belongs to the stop generation passed in. A suppression recorded
        // for generation 4 matches a caller that passes 4 and no longer matches one that passes 5.
        const bool flowHolds = m_flow
            && (m_flow->holdsRoute() || m_flow->takeoverSourceSelected()
                || m_flow->spareSuppressionGeneration() == std::int64_t(audioStopGeneration));
        // A spare counts here only while it is being released. One that is simply held is reported
        // through spareGuarded instead.
        return flowHolds || (m_spare && m_spare->releasing());
    }
    QString mutedSpareOutputId() const override { return m_spare ? m_spare->mutedSpareOutputId() : QString(); }
    bool spareGuarded() const override { return m_spare && m_spare->spareGuarded(); }
    bool ownsDefaultPlayback() const override { return m_spare && m_spare->ownsDefaultPlayback(); }
    bool releaseTakeoverSource(QString &error) override
    {
        // Cleared first so that the success reported when no flow exists does not leave an older
        // error text with the caller.
        error.clear();
        return !m_flow || m_flow->releaseTakeoverSource(error);
    }

private:
    const std::unique_ptr<SystemRouteTakeoverFlow> &m_flow;
    const std::unique_ptr<SpareOutputTakeover> &m_spare;
};

// Stands in for an inline source when a seam replaces the Runtime's own external sources.
ExternalMusic &standInSource()
{
    // Built on the first call and kept until the program exits. Callers share this one object, so
    // the application source and the system source are the same object when a seam is in place.
    static ExternalMusic source(platform::host::realServices());
    return source;
}

} // namespace

// Fills a table of callbacks, hands it to a new takeover flow, wraps the flow for the external
// sources and hooks it into the audio stop. The callbacks capture this and read the Runtime's
// state when they are called, so the Runtime must outlive the flow. The guardians pointer, the
// data location and leaseMovesDefaults are fixed at this call, so the guardians seam has to be in
// place before it.
void Runtime::bindSystemRoute(const QString &dataLocation)
{
    SystemRouteTakeoverBinding binding;
    binding.guardians = m_seams.guardians.get();
    binding.dataLocation = dataLocation;
    const AudioHostChoice *host = audioHostChoice();
    // With no host choice the lease is told not to move the defaults; only the SoundServer kind
    // turns this on.
    binding.leaseMovesDefaults = host && host->kind == AudioHostChoice::Kind::SoundServer;
    binding.nowMs = [] { return QDateTime::currentMSecsSinceEpoch(); };
    // Also answers true when product discovery is off, with no fixture installed at all.
    binding.regressionFixtureInstalled = [this] { return !m_productDiscovery || platform::regressionFixtureInstalled(); };
    // The device control's own flag wins once that control is bound; until then the Runtime's
    // audio state answers.
    binding.audioStarted = [this] { return m_boundDeviceWork.audioDeviceControl ? m_boundDeviceWork.audioDeviceControl->audioStarted : m_audioState.running; };
    binding.engine = [this] { return runningEngine(); };
    // Gives an empty lease while no device control is bound, so a caller has to test the pointer
    // before using it.
    binding.runningSession = [this] {
        return m_boundDeviceWork.audioDeviceControl ? m_boundDeviceWork.audioDeviceControl->runningSession() : std::shared_ptr<AudioSessionLease>();
    };
    binding.ownershipWord = [this] { return std::uint64_t(m_audioState.ownershipClaim.wordValue()); };
    binding.lifecycleBusy = [this] { return m_seams.deviceWork->isAudioEngaged(); };
    binding.emergencyLatched = [this] { return m_mixState.settings.emergency; };
    binding.controlGeneration = [this] { return std::uint64_t(m_routing.ownerGeneration); };
    binding.audioStopGeneration = [this] { return std::uint64_t(m_runningAudio.stopCount); };
    binding.inventory = [this] { return m_routing.deviceInventory; };
    binding.outputBindingsInForce = [this] { return outputBindingsInForce(); };
    // Answers an empty array unless native audio is running, whatever m_routing still stores. The
    // callback before it does not apply that check itself.
    binding.activeOutputBindings = [this] { return nativeAudioRunning() ? m_routing.activeOutputBindings : QJsonArray(); };
    binding.session = [this] { return m_routing.sessionDocument; };
    binding.sessionRevision = [this] { return std::uint64_t(m_routing.sessionRevision); };
    binding.bindingRevision = [this] { return std::uint64_t(m_routing.bindingRevision); };
    binding.applySessionGraph = [this](const QJsonObject &document, QString &error) {
        return applySessionGraph(document, error);
    };
    // Both revisions move together with the document, so a reader that compares revisions instead
    // of contents notices the swap. Nothing is recorded for undo and nothing is saved here; the
    // flow has pushSessionUndo and scheduleSceneSave for that.
    binding.replaceSession = [this](const QJsonObject &document) {
        m_routing.sessionDocument = document;
        ++m_routing.sessionRevision;
        m_routing.bumpBindingRevision();
    };
    binding.pushSessionUndo = [this](const QJsonObject &previous) { pushSessionUndo(previous); };
    binding.scheduleSceneSave = [this] { scheduleSceneSave(); };

    // Null when a seam replaces the Runtime's own external sources. The cast is repeated on each
    // call, so the callbacks follow whatever the seam holds at that time. Without own sources the
    // callbacks below give neutral answers: success for an operation, an empty list, a zero, or no
    // action.
    const auto ownSources = [this] { return dynamic_cast<RuntimeExternalSources *>(m_seams.externalSources.get()); };
    // The own sources hand out the application source as const, while the flow needs one it can
    // change, hence the const_cast.
    binding.applicationSource = [ownSources] {
        RuntimeExternalSources *own = ownSources();
        return own ? const_cast<ExternalMusic *>(own->applicationSource()) : &standInSource();
    };
    binding.systemSource = [ownSources] {
        RuntimeExternalSources *own = ownSources();
        return own ? own->systemSource() : &standInSource();
    };
    binding.makeSource = [] { return std::make_shared<ExternalMusic>(platform::host::realServices()); };
    binding.restorableDescriptor = [](const ExternalMusic &source) { return restorableSourceDescriptor(source.status()); };
    binding.clearSavedSources = [ownSources] {
        if (RuntimeExternalSources *own = ownSources())
            own->clearSavedSources();
    };
    binding.guardedOutputId = [this] { return m_seams.externalSources->guardedOutputId(); };
    // Lists only the captures already in the map. Those still pending are reported by
    // applicationCapturesPending, and externalCapturesInUse covers both groups.
    binding.applicationCaptureIds = [this] {
        QStringList ids;
        for (const auto &[id, live] : m_seams.externalSources->applicationCaptures())
            ids.append(id);
        return ids;
    };
    binding.applicationCapturesPending = [this] { return !m_applicationSources.pendingCaptures.isEmpty(); };
    binding.retireApplicationCapture = [this](const QString &sourceId, QString &error) {
        error.clear();
        return m_seams.externalSources->checkApplicationCapture(sourceId, nullptr, error);
    };
    binding.externalCapturesInUse = [this] {
        return !m_seams.externalSources->applicationCaptures().empty() || !m_applicationSources.pendingCaptures.isEmpty();
    };
    binding.applicationSelectionKeys = [this] { return m_applicationSources.selections.keys(); };
    // The queue lives in the fault tick's application sources. While no fault tick is bound this
    // reads as empty, and a queue passed to setFastRecoverQueue is dropped.
    binding.fastRecoverQueue = [this] {
        return m_boundDeviceWork.faultTick ? m_boundDeviceWork.faultTick->applicationSources().fastRecoveryList : QStringList();
    };
    binding.setFastRecoverQueue = [this](const QStringList &queue) {
        if (m_boundDeviceWork.faultTick)
            m_boundDeviceWork.faultTick->applicationSources().fastRecoveryList = queue;
    };
    binding.startFastRecoverTimer = [this] { startFastRecoveryTimer(); };
    binding.stopFastRecoverTimer = [this] { m_applicationSources.capturePumpTimer.stop(); };
    // The error is cleared before the sources are asked, so a success without own sources comes
    // back with an empty text. releaseSystemSource follows the same pattern.
    binding.resumeExternalSources = [ownSources](QString &error) {
        RuntimeExternalSources *own = ownSources();
        error.clear();
        return !own || own->resumeExternalSources(error);
    };
    binding.noteSystemSourceDevice = [ownSources](const QString &deviceId) {
        if (RuntimeExternalSources *own = ownSources())
            own->systemSourceDevice().noteTakeoverDevice(deviceId);
    };
    binding.releaseSystemSource = [ownSources](QString &error) {
        RuntimeExternalSources *own = ownSources();
        error.clear();
        return !own || own->releaseSystemSource(error);
    };
    binding.migrateSelectedApplicationRender = [this] { m_seams.externalSources->migrateSelectedApplicationRender(); };
    binding.mixOutputEndpointIds = [ownSources] {
        RuntimeExternalSources *own = ownSources();
        return own ? own->mixOutputEndpointIds() : QStringList();
    };
    binding.copyOnlyPoll = [this] { m_seams.externalSources->pollSystemRoute(); };
    binding.copyOnlyFailureCount = [ownSources] {
        RuntimeExternalSources *own = ownSources();
        return own ? own->systemSourceDevice().failureCount() : 0;
    };
    binding.copyOnlyStartedAtMs = [ownSources] {
        RuntimeExternalSources *own = ownSources();
        return own ? own->systemSourceDevice().routeStartedAtMs() : std::int64_t(0);
    };
    binding.copyOnlySignal = [ownSources] {
        if (RuntimeExternalSources *own = ownSources())
            own->systemSourceDevice().noteSignal();
    };
    binding.copyOnlyFailed = [ownSources](std::int64_t retryAtMs, bool counted) {
        if (RuntimeExternalSources *own = ownSources())
            own->systemSourceDevice().noteCaptureFailure(retryAtMs, counted);
    };
    // Without a running engine there is no slot to change, so this reports success and leaves the
    // error as it was.
    binding.setExternalCapture = [this](std::uint32_t slot, ExternalMusic *source, QString &error) {
        WasapiAudio *engine = runningEngine();
        return !engine || engine->setExternalCapture(slot, source, error);
    };
    binding.sourceStatus = [](const ExternalMusic &source) { return source.status(); };
    binding.sourceActive = [](const ExternalMusic &source) { return source.active(); };
    binding.sourceCaptureFacts = [](const ExternalMusic &source) { return source.captureFacts(); };
    // The order of arguments differs from that of start: the error comes last here but third
    // there, followed by the endpoint id as a UTF-16 string between two fixed flags.
    binding.startSource = [](ExternalMusic &source, const QJsonObject &descriptor, const QStringList &mixOutputIds,
                             const QString &routeEndpointId, QString &error) {
        return source.start(descriptor, mixOutputIds, error, false, routeEndpointId.toStdU16String(), false);
    };
    binding.engageEmergencyMute = [this](QString &error) { return engageEmergencyMute(true, true, error, true); };
    binding.latchAudioFault = [this](const QString &text) { latchAudioFault(text, false); };
    binding.stopAudio = [this] { stopAudio(); };
    binding.lastError = [this] { return m_errorText; };
    binding.setLastError = [this](const QString &text) { m_errorText = text; };
    binding.publishState = [this](bool force) { publishState(force); };
    // The spare-output takeover (runtime_spare_output.cpp) exists once the guardians do.
    binding.spareStep = [this] { return acquireSpareOutput(); };
    binding.releaseLocalTakeover = [this] { releaseLocalTakeover(); };
    binding.releaseMonitorDefault = [this] { releaseMonitorDefault(); };
    binding.mutedSpareOutputId = [this] { return m_takeovers.spareOutput ? m_takeovers.spareOutput->mutedSpareOutputId() : QString(); };
    binding.lastSpareAcquisitionError = [this] {
        return m_takeovers.spareOutput ? m_takeovers.spareOutput->lastAcquisitionError() : QString();
    };
    // Until the spare takeover exists the flow's own recovery error is the answer; afterwards only
    // the spare's error is. The flow is used here without a null check, so this must not be called
    // before the flow has been stored in m_takeovers.
    binding.localTakeoverError = [this] {
        return m_takeovers.spareOutput ? m_takeovers.spareOutput->localTakeoverError() : m_takeovers.systemRoute->localTakeoverRecoveryError();
    };
    // Clears the error kept by the spare takeover only. The flow's recovery error, which
    // localTakeoverError answers before the spare exists, is not touched.
    binding.localTakeoverRecovered = [this] {
        if (m_takeovers.spareOutput)
            m_takeovers.spareOutput->forgetLocalTakeoverError();
    };
    // The binding is moved from and must not be used after this line. The flow has to be stored
    // before the stop hook below takes its raw pointer.
    m_takeovers.systemRoute = std::make_unique<SystemRouteTakeoverFlow>(std::move(binding));
    m_takeovers.systemRouteSeam = std::make_shared<FlowRouteTakeover>(m_takeovers.systemRoute, m_takeovers.spareOutput);
    // Every audio stop gives back the system route and then the spare (the stop runs while the
    // ownership word is flagged).
    if (auto *startServices = dynamic_cast<InventoryStartServices *>(m_boundDeviceWork.startServices.get())) {
        // The hook keeps this raw pointer, unlike the view above, which goes through the owning
        // pointer. Replacing the flow therefore means setting the hook again, which a new call of
        // this method does. With start services of another type no hook is installed.
        SystemRouteTakeoverFlow *flow = m_takeovers.systemRoute.get();
        // Then the user's own default, which the audio start had moved to the monitor.
        startServices->restoreWindowsOutput = [this, flow] {
            flow->restoreWindowsOutputAfterStop();
            releaseMonitorDefault();
            // The moves are forgotten last, after the lease that made use of them has been
            // released. Without a monitor lease both this and the release do nothing.
            if (m_takeovers.monitorDefault)
                m_takeovers.monitorDefault->forgetMoves();
        };
    }
}

// Does nothing until the monitor lease has been created, so the flow and the stop hook can call it
// at any time.
void Runtime::releaseMonitorDefault()
{
    if (m_takeovers.monitorDefault)
        m_takeovers.monitorDefault->release();
}

// Any operation other than the start is handled as a stop, so the caller must pass on only the two
// system route operations.
QJsonObject Runtime::systemRouteCommand(const QString &op, const QJsonObject &args)
{
    if (op == QLatin1String("windowsSystemRouteStart"))
        return m_takeovers.systemRoute->start(args);
    return m_takeovers.systemRoute->stopCommand(args);
}

// Decides whether an external source command may go on while the system route is active. An empty
// optional lets it through to its usual handling; a filled one is the finished reply. With the
// route inactive every command passes.
std::optional<QJsonObject> Runtime::systemRouteExternalGate(const QString &op, const QJsonObject &args)
{
    if (!m_takeovers.systemRoute->status().value(QStringLiteral("active")).toBool())
        return std::nullopt;
    // Only captures of a single process may start next to the route. An externalStart with mode
    // "process" passes, while a systemStart without a mode is refused, because a missing mode
    // reads as an empty text.
    const bool start = op == QLatin1String("externalStart") || op == QLatin1String("systemStart");
    if (start && args.value(QStringLiteral("mode")).toString() != QLatin1String("process"))
        return makeResult(false, QStringLiteral("系统声音由自动路由管理，不能重复采集同一范围"));
    // When no system source is active of its own, the system sound comes from the takeover, so the
    // stop command ends the takeover instead. If the external sources report an active system
    // source, the command goes through to them.
    if (op == QLatin1String("systemStop")
        && !m_seams.externalSources->meterSources().systemStatus.value(QStringLiteral("active")).toBool()) {
        QString error;
        const bool ok = m_takeovers.systemRoute->stop(true, error);
        return QJsonObject{{QStringLiteral("ok"), ok}, {QStringLiteral("error"), error}};
    }
    return std::nullopt;
}

} // namespace zolv::engine
