// The passes of the 100 ms plug-in turn besides the job completion: restart requests, parameter
// refreshes and the automatic recovery of plug-ins that stopped serving.

#include "apps/engine/plugin_control/runtime_plugin_control.h"

#include "apps/engine/faults/device_fault_tick.h"
#include "apps/engine/plugin_control/jobs/plugin_job_rules.h"
#include "apps/engine/plugin_control/plugin_recovery_timing.h"
#include "apps/engine/plugin_control/plugin_session_effects.h"
#include "apps/engine/runtime/runtime.h"
#include "apps/engine/session_graph/session_graph_state.h"

namespace zolv::engine {

namespace {

constexpr int kRestartRequired = 7;
constexpr std::int64_t kFirstRecoveryDelayMs = 1000;
constexpr std::int64_t kLaterRecoveryDelayMs = 5000;
constexpr std::int64_t kCapacityRetryMs = 1000;

bool isPassFault(int code)
{
    return code == 4 || code == 5 || code == 6 || code == 12;
}

// An instance without a control counts as idle; otherwise neither a running nor a queued job may
// exist.
bool idle(const PluginInstance &instance)
{
    return !instance.control || (!instance.control->currentJob && !instance.control->queuedJob);
}

} // namespace

void RuntimePluginControl::retryQueuedLoads()
{
    // A load waits for control capacity while nothing else is outstanding: one try per second.
    if (m_runtime.isCapturePending() || m_runtime.isWorkspaceImportPreparing() || !m_dispatch->jobs().empty())
        return;
    const std::int64_t now = nowMs();
    const QJsonObject &document = m_runtime.sessionDocument();
    for (auto &[key, instance] : instances()) {
        if (!instance.automaticLoadQueued)
            continue;
        // A plug-in, a run guard or a disable record means the load already has an outcome, so the
        // waiting mark is dropped.
        if (instance.plugin || instance.runSafety || instance.disabled) {
            instance.automaticLoadQueued = false;
            continue;
        }
        const QString effectId = instance.originEffectId.isEmpty() ? key : instance.originEffectId;
        // An instance under a key other than its effect's id waits while that effect is switched
        // off; an instance under the effect's own id is tried either way.
        if (effectId != key && !isEnabledPluginEffect(document, effectId))
            continue;
        // Zero means no time is set. The first visit only sets one: seen at 5000 ms, the load is
        // tried from 6000 ms on.
        if (instance.automaticRecoveryQueuedAt == 0) {
            instance.automaticRecoveryQueuedAt = now + kCapacityRetryMs;
            continue;
        }
        if (instance.automaticRecoveryQueuedAt > now)
            continue;
        // Set before the dispatch, so a refused try waits another second; an accepted one clears
        // the time again.
        instance.automaticRecoveryQueuedAt = now + kCapacityRetryMs;
        if (dispatchPluginJob(instance, QStringLiteral("prepare"), QJsonObject()))
            instance.automaticRecoveryQueuedAt = 0;
        // One attempt ends the pass, accepted or not, and the other waiting loads get their chance
        // in a later turn.
        return;
    }
}

void RuntimePluginControl::requestRestarts()
{
    for (auto &[key, instance] : instances()) {
        if (!instance.plugin || !idle(instance) || instance.plugin->status() != kRestartRequired)
            continue;
        // If the reconfigure cannot be dispatched, the plug-in is cancelled and the error
        // recorded, so it stays silent instead of running on in a format it asked to leave.
        if (!dispatchPluginJob(instance, QStringLiteral("reconfigure"), QJsonObject())) {
            instance.error = QStringLiteral("插件重配置控制繁忙；保持静音");
            instance.plugin->cancel();
        }
    }
}

// Asks idle, serving plug-ins to read their parameters back when the revision or the editor state
// makes it due. Instances with a running or queued job are skipped, so a refresh does not take the
// place of a user's op.
void RuntimePluginControl::refreshParameters()
{
    for (auto &[key, instance] : instances()) {
        if (!instance.plugin || !instance.control || !idle(instance) || !instance.plugin->controlAvailable())
            continue;
        const HostedPlugin::Statistics statistics = instance.plugin->statistics();
        if (statistics.status < 1 || statistics.status > 3)
            continue;
        const std::uint64_t generation = statistics.parameterRevision;
        PluginControl &control = *instance.control;
        const bool editorOpen = instance.editorState.value(QStringLiteral("editorOpen")) == QJsonValue(true);
        // -1 stands for "never refreshed", kept apart from 0, which means refreshed within this
        // millisecond.
        const std::int64_t sinceLast = control.lastRefreshMs < 0 ? -1 : nowMs() - control.lastRefreshMs;
        if (!parameterRefreshDue(editorOpen, sinceLast, generation, control.knownParameterRevision,
                                 parameterRevisionOf(instance.editorState)))
            continue;
        // Stamped before the dispatch, so the interval counts from the attempt and a refused
        // refresh is not repeated at once.
        control.lastRefreshMs = nowMs();
        if (!dispatchPluginJob(instance, QStringLiteral("parameterRefresh"),
                               QJsonObject{{"parameterRevision", QString::number(generation)}}))
            control.knownParameterRevision = std::max(control.knownParameterRevision, generation);
    }
}

// Automatic recovery needs running live audio, no user emergency, no engaged device work, and
// neither a capture nor a workspace import under way.
bool RuntimePluginControl::recoveryGateOpen() const
{
    return m_runtime.liveAudioRunning() && !m_runtime.m_audioState.userEmergency
        && !m_runtime.m_seams.deviceWork->isAudioEngaged() && !m_runtime.isCapturePending()
        && !m_runtime.isWorkspaceImportPreparing();
}

// Looks for one instance that stopped serving and prepares it again after a delay. Soft failures
// wait for the delay alone; missed deadlines also wait for steady audio. At most one prepare is
// dispatched per pass.
void RuntimePluginControl::recoveryPass()
{
    if (!recoveryGateOpen()) {
        // Steadiness must be proven anew once the gate reopens; time before the interruption does
        // not count.
        m_steadyAudio.reset();
        return;
    }
    const std::int64_t now = nowMs();
    // Audio is steady once the meter frames advance with full blocks and no healthy plug-in misses a
    // callback or runs late for 3000 ms: only then is a plug-in that overran its deadline rebuilt.
    std::uint64_t missedCallbacks = 0;
    std::uint64_t lateBlocks = 0;
    for (const auto &[key, instance] : instances()) {
        if (!instance.plugin)
            continue;
        const HostedPlugin::Statistics statistics = instance.plugin->statistics();
        // Faulted plug-ins are left out of the sums, because their growing counters would keep
        // audio from ever counting as steady and so block their own recovery.
        if (isPassFault(statistics.status) || isPassFault(statistics.faultReason))
            continue;
        missedCallbacks += statistics.missedCallbacks;
        lateBlocks += statistics.lateBlocks;
    }
    std::uint64_t meterFrame = 0;
    bool blockFrames = false;
    if (const DeviceFaultTick *tick = m_runtime.faultTick()) {
        meterFrame = tick->meters.framePosition;
        blockFrames = tick->meters.blockFrames != 0;
    }
    // Updated before the check for outstanding jobs, so the observation goes on while jobs run.
    const bool steady = m_steadyAudio.update(now, meterFrame, blockFrames, missedCallbacks, lateBlocks);
    if (!m_dispatch->jobs().empty())
        return;
    const QJsonObject &document = m_runtime.sessionDocument();
    for (auto &[key, instance] : instances()) {
        const QString effectId = instance.originEffectId.isEmpty() ? key : instance.originEffectId;
        if ((effectId != key && !isEnabledPluginEffect(document, effectId)) || instance.automaticLoadQueued
            || instance.automaticRecoveryPending || !idle(instance))
            continue;
        HostedPlugin::Statistics statistics;
        statistics.controlAvailable = true;
        if (instance.plugin)
            statistics = instance.plugin->statistics();
        const bool guardFaulted = instance.runSafety && instance.runSafety->held();
        const bool healthy = instance.plugin && statistics.controlAvailable && statistics.status == HostedPlugin::kReady
            && !instance.disabled && !guardFaulted && !isPassFault(statistics.faultReason);
        // A recovered plug-in that runs healthy long enough earns its attempts back.
        if (healthy && (instance.softRecovery || instance.inactivePreparationDone)) {
            // The stream generation is part of the reading, so counters of a restarted stream can
            // be told from those of the earlier one.
            const PluginHealthReading reading{instance.plugin->streamGeneration(), statistics.processedBlocks,
                                              statistics.missedCallbacks, statistics.lateBlocks};
            if (trackPluginHealth(instance.health, now, reading)) {
                // Only a soft recovery gives the attempts back; after a deadline recovery they
                // stay spent, however long the plug-in runs well.
                if (instance.softRecovery) {
                    instance.automaticRecoveryAttempts = 0;
                    instance.automaticRecoveryQueuedAt = 0;
                    instance.softRecovery = false;
                }
                instance.inactivePreparationDone = false;
            }
        } else {
            // An unhealthy pass, or one with nothing to watch, restarts the health period from
            // zero.
            instance.health.stableSince = 0;
            instance.health.lastAdvance = 0;
        }
        const int status = statistics.status;
        bool deadline = false;
        bool soft = false;
        bool inactiveRetry = false;
        if (instance.plugin) {
            if (instance.disabled) {
                instance.automaticRecoveryQueuedAt = 0;
                continue;
            }
            // Code 12 is the missed deadline, as a status or as a fault reason. A fault reason of
            // 12 also rules out `soft`, and status 12 is not in its list, so the two cases never
            // hold together.
            deadline = status == 12 || statistics.faultReason == 12;
            // Soft means the plug-in stopped serving without a fault and without a held guard.
            // Status 2 with its control unavailable is soft, for example, while status 2 with
            // control available needs no recovery.
            soft = !guardFaulted && !isPassFault(statistics.faultReason)
                && (status == 8 || status == 10 || status == 11 || status == 13
                    || (!statistics.controlAvailable && status >= 1 && status <= 3));
        } else {
            // Without a plug-in only the one retry of a run awaiting revalidation is tried.
            inactiveRetry = instance.disabled && instance.inactiveRetryAllowed && !instance.inactiveRetryUsed;
            if (!inactiveRetry) {
                instance.automaticRecoveryQueuedAt = 0;
                continue;
            }
            // Treated like a deadline case, so this retry also waits for steady audio.
            deadline = true;
        }
        // Two attempts are the limit. The revalidation retry is exempt because its own flag
        // already restricts it to one use.
        if (instance.automaticRecoveryAttempts >= 2 && !inactiveRetry) {
            instance.automaticRecoveryQueuedAt = 0;
            continue;
        }
        // A switched-off effect whose plug-in lost its history is prepared again once per owner,
        // routing and session revision, so that it is ready when switched on.
        const AudioRoutingState &routing = m_runtime.m_routing;
        bool inactivePreparation = false;
        if (!isEnabledPluginEffect(document, effectId) && key == effectId && soft && status == 10) {
            inactivePreparation = statistics.controlAvailable;
            // Skipped when this effect was already prepared under the same owner, routing and
            // session revision; a change in one of the three permits another preparation.
            if (inactivePreparation && instance.inactivePreparationDone
                && instance.inactiveOwnerGeneration == routing.ownerGeneration
                && instance.inactiveBindingRevision == routing.bindingRevision
                && instance.inactiveSessionRevision == std::uint64_t(routing.sessionRevision))
                continue;
        } else if (!soft && !deadline) {
            instance.automaticRecoveryQueuedAt = 0;
            continue;
        }
        // The first sighting only sets the time: at 10000 ms the first attempt is due at 11000 ms,
        // and a second attempt at 15000 ms if it is noticed then.
        if (instance.automaticRecoveryQueuedAt == 0) {
            instance.automaticRecoveryQueuedAt =
                now + (instance.automaticRecoveryAttempts == 0 ? kFirstRecoveryDelayMs : kLaterRecoveryDelayMs);
            continue;
        }
        // While audio is unsteady the due time stays set, so a deadline case goes ahead in the
        // first pass that finds audio steady.
        if (instance.automaticRecoveryQueuedAt > now || (deadline && !steady))
            continue;
        // The attempt is counted before the dispatch, so a refused one is spent too.
        ++instance.automaticRecoveryAttempts;
        instance.automaticRecoveryPending = true;
        instance.automaticRecoveryQueuedAt = 0;
        if (inactiveRetry)
            instance.inactiveRetryUsed = true;
        if (inactivePreparation) {
            instance.inactivePreparationDone = true;
            instance.inactiveOwnerGeneration = routing.ownerGeneration;
            instance.inactiveBindingRevision = routing.bindingRevision;
            instance.inactiveSessionRevision = std::uint64_t(routing.sessionRevision);
        }
        // The old control is parked, not destroyed, and the prepare starts from an instance
        // without a control; a refusal below moves it back.
        instance.setAsideControl = std::exchange(instance.control, nullptr);
        // Owner, routing and revision record the state this recovery was decided in. They travel
        // as decimal text, because a JSON double is exact only up to 2^53.
        const QJsonObject arguments{
            {"automatic", true},
            {"softRecovery", soft},
            {"inactivePreparation", inactivePreparation},
            {"startupRecovery", false},
            {"startupDeadlineToken", inactiveRetry ? m_runtime.engineInstance() : QString()},
            {"recoveryOwner", QString::number(routing.ownerGeneration)},
            {"recoveryRouting", QString::number(routing.bindingRevision)},
            {"recoveryRevision", QString::number(routing.sessionRevision)},
            {"automaticCapture", false},
        };
        if (!dispatchPluginJob(instance, QStringLiteral("prepare"), arguments)) {
            instance.control = std::exchange(instance.setAsideControl, nullptr);
            instance.automaticRecoveryPending = false;
            // Jumps to the limit tested above, so no further automatic attempt follows and the
            // user has to ask for the recovery.
            instance.automaticRecoveryAttempts = 2;
            instance.error = QStringLiteral("插件自动恢复未能提交；保留状态，请明确恢复");
        }
        // The rebuild may itself disturb the audio, so the next deadline recovery needs a new
        // steady period.
        m_steadyAudio.reset();
        return;
    }
}

} // namespace zolv::engine
