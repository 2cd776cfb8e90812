/*
 * Drives an audio start from finished preparation to committed routing, and takes audio down when
 * a time limit passes or the engine faults. A prepared lease moves from the job to pendingLease
 * and then to runningLease; adoptAck.sequence is non-zero while the engine's adoption awaits its
 * commit. Because ticks pass between these stages, a start is compared again with the ownership
 * word, the claim's generation and the routing's revisions before it goes on. Where a recovery is
 * armed, that happens before the latch or the stop.
 */
#include "apps/engine/faults/audio_fault_handler.h"

#include "apps/engine/device_work/audio_device_control.h"
#include "apps/engine/device_work/audio_device_work.h"
#include "apps/engine/device_work/audio_session_lease.h"
#include "apps/engine/device_work/start_services.h"
#include "apps/engine/faults/audio_recovery_state.h"
#include "apps/engine/faults/audio_routing_state.h"
#include "apps/engine/faults/fault_services.h"
#include "apps/engine/faults/routing_commit_guard.h"

#include <QDateTime>
#include <QDebug>
#include <QJsonDocument>
#include <QDebug>

namespace zolv::engine {

namespace {

constexpr qint64 kConfirmationLimit = 20000000; // 2 s in 100 ns

const QString kConfirmationOverrun = QStringLiteral("音频设备确认超过 2000 毫秒，已保持静音，请重新启动程序");
const QString kControlTimeoutRecovering = QStringLiteral("音频控制确认超时，正在自动恢复；原静音选择保持不变");
const QString kVirtualOutputMissing = QStringLiteral("已准备的虚拟输出未出现在当前设备列表中，请检查虚拟端点服务");
const QString kNotRecoverable = QStringLiteral("设备准备发生不可自动恢复的故障");
const QString kTransportLostBeforeActivation = QStringLiteral("虚拟输出在激活前断开，已保持静音，请检查虚拟端点服务");
const QString kTransportLostBeforeConfirmation = QStringLiteral("虚拟输出在启动确认前断开，已保持静音，请检查虚拟端点服务");
const QString kEngineFaultRecovering = QStringLiteral("音频运行故障，正在安全恢复音频");
const QString kSwitched = QStringLiteral("已自动切换到可用设备；离线设备卡片和偏好已保留");

bool isNativeInput(const QJsonObject &inventory, const QString &endpointId)
{
    // An entry without a nativeId reads as an empty string, so without this check an empty id
    // would match it.
    if (endpointId.isEmpty())
        return false;
    for (const QJsonValue &entry : inventory.value(QLatin1StringView("inputs")).toArray())
        if (entry.toObject().value(QLatin1StringView("nativeId")).toString() == endpointId)
            return true;
    return false;
}

// Gives an empty text for kind 0, which also clears an older error when failPreparation stores the
// result. The sequence is written as a string because a JSON number is a double here and holds
// whole numbers exactly only up to 2^53.
QString bindingErrorText(const InitialBindingError &error, std::uint64_t sequence)
{
    if (error.kind == 0)
        return {};
    const QJsonObject record{{QStringLiteral("kind"), error.kind},
                             {QStringLiteral("bindingIndex"), double(error.bindingIndex)},
                             {QStringLiteral("left"), error.left},
                             {QStringLiteral("right"), error.right},
                             {QStringLiteral("mixPresent"), error.mixPresent != 0},
                             {QStringLiteral("sequence"), QString::number(sequence)}};
    return QString::fromUtf8(QJsonDocument(record).toJson(QJsonDocument::Compact));
}

} // namespace

void AudioFaultHandler::handleAudioFault()
{
    AudioDeviceControl &control = m_host.control;
    // Conditions are read afresh before each step, so one pass can carry a start several steps on:
    // a preparation adopted here may be confirmed in the same pass, and a lease committed by that
    // is already watched for engine faults. Retirement is awaited even without device work.
    if (control.m_work) {
        const qint64 now = control.currentInterruptTime();
        enforceTimeLimits(now);
        if (control.startRequestActive)
            takeFinishedPreparation(now);
        if (control.pendingLease && control.adoptAck.sequence != 0 && control.startRequestActive)
            confirmStart();
        if (control.runningLease)
            control.completeUserEmergency();
        if (control.runningLease)
            detectEngineFault();
    }
    control.awaitAudioRetirement();
}

void AudioFaultHandler::enforceTimeLimits(qint64 now)
{
    AudioDeviceControl &control = m_host.control;
    const bool adoptInFlight = control.adoptAck.sequence != 0;
    const bool safetyInFlight = control.safetyAck.sequence != 0;
    // Preparing means requested, not cancelled and not yet adopted. From adoption on, the
    // preparation budget no longer applies and the confirmation limit takes over.
    const bool preparing = control.startRequestActive && control.startCancelFlag && !control.startCancelFlag->load()
        && !adoptInFlight;
    const std::uint32_t budgetMs = control.startRequest.budgetMs;
    // The budget is in milliseconds and the clock in 100 ns units: 15000 ms become 150000000. The
    // cast to qint64 comes before the product, which would not fit 32 bits from about 430 s on.
    const bool preparationOverrun = preparing && now - control.preparationStartedAt > qint64(budgetMs) * 10000;
    // Two clocks are used: an adopt or safety command is timed from confirmationStartedAt, a held
    // control stamp without a safety command from controlStampAt. Exactly 2 s still passes.
    const bool confirmationOverrun =
        ((adoptInFlight || safetyInFlight) && now - control.confirmationStartedAt > kConfirmationLimit)
        || (control.controlStamp.isHeld() && !safetyInFlight && now - control.controlStampAt > kConfirmationLimit);
    if (!preparationOverrun && !confirmationOverrun)
        return;
    AudioOwnershipWord &word = *control.m_host.claim.word();
    QString &errorText = control.m_host.errorText;
    if (preparing) {
        errorText = QStringLiteral("音频设备准备超过 %1 秒，已保持静音，请重新启动程序").arg(budgetMs / 1000);
        poisonAudioOwnership(word);
        control.stopAudioDevices();
        return;
    }
    // A control overrun on running audio can be recovered, so the word is latched and not
    // poisoned. arm has to come first: it records the epoch that the latch is about to make. With
    // an adoption in flight, or when arm refuses, the code falls through to the poison below.
    if (!adoptInFlight && control.runningLease && m_host.recovery.arm(nullptr, true, false)) {
        const std::uint64_t value = word.load();
        latchAudioOwnership(word, ownership::tokenOf(value), ownership::epochOf(value));
        errorText = kControlTimeoutRecovering;
        control.stopAudioDevices();
        return;
    }
    errorText = kConfirmationOverrun;
    poisonAudioOwnership(word);
    control.stopAudioDevices();
}

void AudioFaultHandler::takeFinishedPreparation(qint64 now)
{
    AudioDeviceControl &control = m_host.control;
    std::unique_ptr<PreparationJob> job = control.takePreparedStart();
    if (!job)
        return;
    // The graph, its dependencies and the module map went to the engine or are of no further use.
    job->request.graphSpec = session::GraphSpec();
    // arm may still read this job through failPreparation, but it uses only the request's routing
    // and audio mode, which stay.
    job->request.dependencies.reset();
    job->request.moduleInstances.clear();

    const AudioDeviceRequest &request = job->request;
    const bool jobCancelled = request.cancelFlag && request.cancelFlag->load();
    const std::uint64_t word = control.m_host.claim.wordValue();
    // Checked before anything else, so a result that arrives after its budget is not adopted even
    // when it succeeded. The word is poisoned unless the job had been cancelled, in which case the
    // lateness is no fault.
    if (now - control.preparationStartedAt > qint64(request.budgetMs) * 10000) {
        if (!jobCancelled)
            poisonAudioOwnership(*control.m_host.claim.word());
        control.haltAudio();
    } else if (jobCancelled || request.stamp.sequence != control.m_host.claim.generation()
               || request.stamp.ownerToken != ownership::tokenOf(word) || request.stamp.epoch != ownership::epochOf(word)
               || request.ownerGeneration != m_host.routing.ownerGeneration
               || request.sessionRevision != m_host.routing.sessionRevision
               || request.bindingRevision != m_host.routing.bindingRevision) {
        // The job was cancelled or belongs to an owner, session, binding or stamp that has since
        // changed. It is dropped without a latch here, as its stamp may no longer be the one in
        // the word.
        control.haltAudio();
    } else if (!job->ok || !adoptPreparedSession(*job, now)) {
        // failPreparation runs ahead of the latch below, so a recovery armed there records the
        // epoch which that latch makes. A job that was ok but refused by adoptPreparedSession
        // skips this and arms nothing.
        if (!job->ok)
            failPreparation(*job);
        if (control.adoptAck.sequence == 0) {
            latchAudioOwnership(*control.m_host.claim.word(), request.stamp.ownerToken, request.stamp.epoch);
            control.haltAudio();
        }
    }
    // Adoption moves the lease out of the job. One still here belongs to a late, cancelled,
    // outdated or failed job, and its transport is asked to stop before the job is destroyed.
    if (job->lease && job->lease->transport)
        job->lease->transport->requestStop();
}

bool AudioFaultHandler::adoptPreparedSession(PreparationJob &job, qint64 now)
{
    AudioDeviceControl &control = m_host.control;
    QString &errorText = control.m_host.errorText;
    // The lease changes hands before the checks, so after a refusal it is pendingLease that holds
    // it while the caller halts, not the job.
    control.pendingLease = std::move(job.lease);
    AudioSessionLease &lease = *control.pendingLease;
    // Checks just the slots the request asks for: mask 1 checks slot 0 alone, mask 0 none. A slot
    // must have a transport, be ready and have its endpoint listed under the inventory's inputs;
    // an empty endpoint id counts as missing.
    for (std::uint32_t slot = 0; slot < kVirtualOutputSlots; ++slot) {
        if (!((job.request.endpointSlotMask >> slot) & 1u))
            continue;
        if (!lease.transport || !isNativeInput(m_host.routing.deviceInventory, lease.transport->slotEndpointId(slot))
            || !lease.transport->slotReady(slot)) {
            errorText = kVirtualOutputMissing;
            return false;
        }
    }
    const StartupRoutingPlan &plan = job.request.routing;
    // While a workspace import is starting, the routes are checked against the document the
    // services supply for this start; the import itself is applied later, in commitStart.
    const QJsonObject document = m_host.services.isWorkspaceImportStarting() ? m_host.services.documentForDeviceStart()
                                                                             : m_host.routing.sessionDocument;
    if (!control.m_host.services.validateMonitorRoutes(plan.inputs, plan.outputs, document, plan.preview, errorText,
                                                       lease.transport.get()))
        return false;
    if (!lease.engine || !lease.record)
        return false;
    // Sequence 0 means no command went out, and the caller then latches and halts. Any other value
    // sends the following steps to confirmStart and starts the 2 s confirmation clock at this
    // tick's time.
    control.adoptAck = lease.engine->adoptInitialResources(*lease.record, job.request.mixSettings, errorText);
    control.startConfirmed = false;
    if (control.adoptAck.sequence == 0)
        return false;
    control.confirmationStartedAt = now;
    return true;
}

void AudioFaultHandler::failPreparation(PreparationJob &job)
{
    AudioDeviceControl &control = m_host.control;
    AudioRecoveryState &recovery = m_host.recovery;
    // A retryable failure arms a recovery, or leaves one that is already armed with its attempts
    // counted. A final failure cancels it with haltStart false, because takeFinishedPreparation
    // does the halting itself.
    if (job.retryable) {
        if (!recovery.isArmed())
            recovery.arm(&job, false, false);
    } else {
        recovery.cancel(kNotRecoverable, false);
    }
    // Still armed, so another attempt may follow: the failed launch is forgotten and the session
    // graph will be applied again. When arm refused, nothing is armed and this is skipped.
    if (recovery.isArmed())
        recovery.forgetLaunchedStart();
    control.m_host.errorText = job.message;
    control.lastInitialBindingError = bindingErrorText(job.initialBindingError, job.request.stamp.sequence);
}

// Repeats the comparison of takeFinishedPreparation on the stored request, since the engine's
// answers can take several ticks and the session, the bindings or the owner may change meanwhile.
// A missing cancel flag counts as a lost identity.
bool AudioFaultHandler::startIdentityHolds() const
{
    const AudioDeviceControl &control = m_host.control;
    const AudioDeviceRequest &request = control.startRequest;
    const std::uint64_t word = control.m_host.claim.wordValue();
    return control.startCancelFlag && !control.startCancelFlag->load()
        && request.stamp.sequence == control.m_host.claim.generation()
        && request.stamp.ownerToken == ownership::tokenOf(word) && request.stamp.epoch == ownership::epochOf(word)
        && request.ownerGeneration == m_host.routing.ownerGeneration
        && request.sessionRevision == m_host.routing.sessionRevision
        && request.bindingRevision == m_host.routing.bindingRevision;
}

// Uses the token and epoch the start was made with. enforceTimeLimits reads them from the word
// instead, because its control overrun concerns running audio and not this start.
void AudioFaultHandler::latchWithStartStamp()
{
    const AudioDeviceControl &control = m_host.control;
    latchAudioOwnership(*control.m_host.claim.word(), control.startRequest.stamp.ownerToken,
                        control.startRequest.stamp.epoch);
}

// Runs once per tick until the start commits or halts, and each wait simply returns. Both waits
// fall under the one limit counted from adoption, since adoptAck stays set throughout.
void AudioFaultHandler::confirmStart()
{
    AudioDeviceControl &control = m_host.control;
    if (!startIdentityHolds()) {
        control.haltAudio();
        return;
    }
    WasapiAudio &engine = *control.pendingLease->engine;
    // startConfirmed remembers a positive answer, so a later tick that is still waiting for the
    // owner token does not ask the engine for its confirmation again.
    if (!control.startConfirmed
        && !followAnswer(engine.confirmationFailureMessage(control.adoptAck, control.m_host.errorText), 1, 0))
        return;
    control.startConfirmed = true;
    const SessionTransport *transport = control.pendingLease->transport.get();
    // Looked at on each tick, also after the confirmation, because the transport can stop while
    // the owner token is pending. A start without virtual outputs needs none.
    if (control.startRequest.endpointSlotMask != 0 && (!transport || !transport->isRunning())) {
        control.m_host.errorText = kTransportLostBeforeActivation;
        latchWithStartStamp();
        control.haltAudio();
        return;
    }
    if (followAnswer(engine.armOwnerToken(*control.pendingLease->record, control.startRequest.stamp.ownerToken),
                     OwnerClear, OwnerPending))
        commitStart();
}

// An engine answer on the way to the commit: `goOn` continues, `wait` waits for the next tick, 2
// (the prepared resources are gone) halts, anything else latches with the start stamp and halts.
bool AudioFaultHandler::followAnswer(std::uint32_t answer, std::uint32_t goOn, std::uint32_t wait)
{
    if (answer == goOn)
        return true;
    if (answer == wait)
        return false;
    if (answer != 2)
        latchWithStartStamp();
    m_host.control.haltAudio();
    return false;
}

// Writes the plan into the routing, applies a pending import, persists the settings, has the
// engine check the owner token again and releases the stamp, in that order. The start counts only
// when the release succeeds; until then each step can still be refused.
void AudioFaultHandler::commitStart()
{
    AudioDeviceControl &control = m_host.control;
    // The engine has confirmed and armed the start: what follows is this side's settings write,
    // which a busy disk can hold for seconds.
    const qint64 answeredAt = control.currentInterruptTime();
    AudioRoutingState &routing = m_host.routing;
    FaultServices &services = m_host.services;
    const AudioDeviceRequest &request = control.startRequest;
    const StartupRoutingPlan &plan = request.routing;
    OwnerResult restamp = OwnerUnavailable;
    bool restamped = false;
    bool persisted = false;
    bool committed = false;
    bool persistFailed = false;
    {
        // The guard must exist before the first write below, as it holds the routing to return to.
        // Leaving this block without markCommitted takes its way back, so code that needs the old
        // routing restored has to stand after the block.
        RoutingCommitGuard guard(routing, LiveRoutingSlots{&control.liveEndpointSlots, &control.liveEndpointActive},
                                 control.m_host.settings, services, control.m_host.claim.word(),
                                 control.m_host.errorText);
        guard.takeSettingsSnapshot();
        const bool importing = services.isWorkspaceImportStarting();
        // An import drops the live monitor choice. Otherwise a replacement from the plan is taken,
        // and without one the present choice stays.
        if (importing)
            routing.monitorSelection.reset();
        else if (plan.monitorReplacement)
            routing.monitorSelection = plan.monitorReplacement;
        routing.activeInputBindings = plan.inputs;
        routing.activeOutputBindings = plan.outputs;
        routing.activePreviewOutput = plan.preview;
        // The configuration the start was made from is what the store keeps: an automatic move to
        // another device stays a live choice and the offline preference is kept.
        routing.savedInputBindings = plan.preferredInputs;
        routing.savedOutputBindings = plan.preferredOutputs;
        routing.savedPreviewOutput = plan.preferredPreview;
        routing.monitorMixId = request.monitorMixId;
        routing.inputId = plan.inputEndpoint;
        routing.monitorEndpointId = plan.monitorEndpoint;
        routing.outputEndpointId = plan.outputEndpoint;
        routing.audioMode = request.audioMode;
        // Slots outside the mask are cleared with key 0, so nothing of the previous start stays
        // live: mask 1 leaves slot 0 with its hash and the others off.
        for (std::uint32_t slot = 0; slot < kVirtualOutputSlots; ++slot) {
            control.liveEndpointSlots[slot] = (request.endpointSlotMask >> slot) & 1u;
            control.liveSlotMixKeys[slot] = control.liveEndpointSlots[slot] ? request.endpointSlotMixHash[slot] : 0;
        }
        routing.routingInitialized = true;
        // Tells of slot 0 alone; a mask of 2 leaves it false.
        control.liveEndpointActive = (request.endpointSlotMask & 1u) != 0;

        QString &errorText = control.m_host.errorText;
        if (importing && !services.applyWorkspaceImport(errorText)) {
            // Refused: nothing was written; the import's own evaluation reports the start's end.
        } else if (!services.persistRoutingSettings(routing.sceneName, errorText)) {
            // Set just for an import that was applied but whose settings could not be written. An
            // ordinary start reports through errorText alone.
            persistFailed = importing;
        } else {
            persisted = true;
            guard.markPersisted();
            // The write may have taken long, so the engine's answer and the transport are both
            // looked at once more. A lost transport turns a clear answer into a fault, which makes
            // the failure branch latch.
            restamp = control.pendingLease->engine->restampOwnerToken(request.stamp.ownerToken);
            restamped = true;
            const SessionTransport *transport = control.pendingLease->transport.get();
            if (restamp == OwnerClear && request.endpointSlotMask != 0 && (!transport || !transport->isRunning())) {
                errorText = kTransportLostBeforeConfirmation;
                restamp = OwnerFaultBeforeArming;
            }
            // The release stands last so that it is not tried when the engine refused or the
            // deadline passed. The deadline is judged by answeredAt, taken before the settings
            // write.
            committed = restamp == OwnerClear && control.withinConfirmationDeadline(answeredAt)
                && control.m_host.claim.releaseStamp(request.stamp);
        }
        if (committed) {
            guard.markCommitted();
            const bool changed = guard.previousInputs() != plan.inputs || guard.previousOutputs() != plan.outputs
                || guard.previousPreview() != plan.preview;
            // A switch is announced only when the plan made an automatic choice and the bindings
            // really differ from the previous ones. The raised sequence sets two equal notices
            // apart.
            if (changed && !plan.automatic.isEmpty()) {
                QJsonObject status = plan.automatic;
                status.insert(QStringLiteral("sequence"), double(++control.switchStatus.sequence));
                status.insert(QStringLiteral("status"), QStringLiteral("switched"));
                status.insert(QStringLiteral("message"), kSwitched);
                control.switchStatus.status = status;
            }
        } else {
            if (!persisted)
                latchWithStartStamp();
            // A pending answer neither latches nor halts: pendingLease and adoptAck stay, so the
            // next tick confirms and commits again from the restored routing. After a clear
            // answer, a missed deadline or refused release halts without a latch here.
            if (!(restamped && restamp == OwnerPending)) {
                if (restamped && (restamp == OwnerFaultBeforeArming || restamp == OwnerUnavailable))
                    latchWithStartStamp();
                control.haltAudio();
            }
        }
    }
    // After the guard's way back: the import's failure finds its adoption undone.
    if (persistFailed)
        services.failWorkspaceImport(control.m_host.errorText);
    if (committed)
        finishCommit();
}

// The start is over: the lease runs, the routing is the plan's and the neighbours follow it.
void AudioFaultHandler::finishCommit()
{
    AudioDeviceControl &control = m_host.control;
    AudioRoutingState &routing = m_host.routing;
    FaultServices &services = m_host.services;
    const StartupRoutingPlan &plan = control.startRequest.routing;
    // An empty replacement is treated like none and leaves the watched device sets as they are.
    if (plan.inputReplacement && !plan.inputReplacement->isEmpty())
        routing.deviceWorkSets =
            watchAutomaticInputChoice(routing.savedSnapshot(), routing.deviceInventory, *plan.inputReplacement);
    // m_runningEngine is a plain pointer into runningLease, so the two have to change together.
    // The swap hands the new module instances to the routing and leaves the former ones in the
    // lease.
    control.runningLease = std::move(control.pendingLease);
    control.m_runningEngine = control.runningLease->engine.get();
    routing.moduleInstances.swap(control.runningLease->moduleInstances);
    control.audioStarted = true;
    control.audioRunning = true;
    control.emergencyEngaged = control.m_host.mixSettings.emergency;
    // AudioRecoveryState::tick recognises its own start by a binding revision exactly one above
    // the recorded one: armed at 7, it expects 8. A second bump here would make it cancel.
    routing.bumpBindingRevision();
    ++control.audioSessionGeneration;
    control.noteEngineReport(*control.m_runningEngine);
    control.startConfirmed = false;
    control.adoptAck = {};
    // plan refers into startRequest and must not be read from here on. The cleared adoptAck also
    // ends the confirmation time limit.
    control.startRequest = AudioDeviceRequest();
    control.startRequestActive = false;
    control.startCancelFlag.reset();
    control.startStopContext.reset();
    control.m_host.errorText.clear();
    control.lastInitialBindingError.clear();
    services.finishWorkspaceImport();
    services.recheckPendingApplicationCaptures();
    services.refreshExternalSources();
    // Audio runs either way: a system default that stays where it was is a notice, not an audio error.
    QString message;
    if (!services.selectMonitorOutput(message))
        qInfo().noquote() << "Default playback left as it is:" << message;
}

void AudioFaultHandler::detectEngineFault()
{
    AudioDeviceControl &control = m_host.control;
    WasapiAudio *engine = control.m_runningEngine;
    // While the owner confirmation is pending, the latch flag is not yet taken as a fault; a later
    // tick looks again.
    if (!engine || engine->ownerConfirmationState() == OwnerPending)
        return;
    const std::uint64_t word = control.m_host.claim.wordValue();
    if (!(ownership::flagsOf(word) & ownership::kLatched))
        return;
    const bool lost = engine->outputDeviceLost();
    const bool timedOut = engine->controlAckTimedOut();
    const bool pathFailure = engine->confirmedPathFailure();
    int recovery = 0;
    // Without one of the three causes no recovery is armed and the engine is just stopped. A lost
    // output alone arms with both flags false, which makes it a device recovery with the stricter
    // rules of arm.
    if ((lost || timedOut || pathFailure) && m_host.recovery.arm(nullptr, timedOut, pathFailure)) {
        control.m_host.errorText = kEngineFaultRecovering;
        recovery = 1;
    }
    const char *cause = lost ? "device-change" : timedOut ? "control-timeout" : "native-contract";
    qWarning("ZolvAudioFault cause=%s recovery=%d owner=%llu generation=%llu token=%u epoch=%u observedAtMs=%lld",
             cause, recovery, static_cast<unsigned long long>(m_host.routing.ownerGeneration),
             static_cast<unsigned long long>(control.m_host.claim.generation()), ownership::tokenOf(word),
             ownership::epochOf(word), static_cast<long long>(QDateTime::currentMSecsSinceEpoch()));
    // The stop may move the epoch on after arm recorded it. followStoppedEngine takes the new one
    // over; otherwise the next tick would see a foreign epoch and cancel.
    control.stopAudioDevices();
    if (recovery)
        m_host.recovery.followStoppedEngine();
}

} // namespace zolv::engine
