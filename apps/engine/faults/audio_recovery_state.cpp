/*
 * Keeps one recovery record and turns it, over many ticks, into restarts of the lost audio
 * configuration. arm checks that a recovery is allowed and records owner, revisions and epoch;
 * tick compares these with the live values, waits for devices and plugins, then launches a start
 * from the recorded intent. Success is read on a later tick from the claim and the binding
 * revision. A record that was cancelled, exhausted or completed stays disarmed, so that status can
 * still report it.
 */
#include "apps/engine/faults/audio_recovery_state.h"

#include "apps/engine/device_work/audio_device_control.h"
#include "apps/engine/faults/audio_routing_state.h"
#include "apps/engine/faults/fault_services.h"
#include "apps/engine/routing/startup_routing_intent.h"
#include "apps/engine/routing/startup_routing_report.h"

#include <QDebug>

#include <utility>

namespace zolv::engine {

namespace {

constexpr qint64 kFirstAttemptDelay = 5000000;       // 0.5 s
constexpr qint64 kDiscoveryWait = 1000000;           // 0.1 s
constexpr qint64 kPluginPreparationLimit = 600000000; // 60 s
constexpr qint64 kWaitLimit = 300000000;              // 30 s
constexpr std::uint32_t kMaxWaitPolls = 15;

const QString kFaultMessage = QStringLiteral("音频运行故障，正在重建；静音和路由保持不变");
const QString kDeviceMessage = QStringLiteral("正在识别可用设备，原设备偏好已保留");
const QString kSafetyChanged = QStringLiteral("安全状态或控制连接已改变，自动恢复已取消");
const QString kIdentityRevoked = QStringLiteral("确认的音频身份已改变，自动恢复结果已撤销");
const QString kIdentityChanged = QStringLiteral("配置或故障身份已改变，自动恢复已取消");
const QString kPluginTimeout = QStringLiteral("插件准备超时，请检查插件后手动恢复");
const QString kWaiting = QStringLiteral("等待可用设备连接或格式确认，原设备偏好已保留");
const QString kWaitExhausted = QStringLiteral(
    "所需音频端点仍不可用，已停止自动恢复以免空转；请在声音设置确认 Zolv（副标题 VB-CABLE）后手动恢复");
const QString kAttemptsExhausted = QStringLiteral("原设备自动恢复已尝试 3 次，请检查连接后手动恢复");
const QString kPreparing = QStringLiteral("正在恢复已确认的音频配置，静音选择保持不变");
const QString kReady = QStringLiteral("音频设备已安全恢复，音量和静音设置保持不变");

bool hasFlag(std::uint64_t word, std::uint8_t flag)
{
    return (ownership::flagsOf(word) & flag) != 0;
}

} // namespace

bool AudioRecoveryState::arm(const PreparationJob *job, bool timedOut, bool pathFailure)
{
    // An armed recovery is kept as it is, with its attempts and its reason, and the caller is told
    // true.
    if (isArmed())
        return true;
    AudioDeviceControl &control = m_host.control;
    AudioRoutingState &routing = m_host.routing;
    // An engine whose binding is no longer valid allows a recovery only when it confirms the very
    // reason the caller gives; a device recovery, with both flags false, is refused then.
    if (WasapiAudio *engine = control.runningEngine(); engine && !engine->currentBindingValid()) {
        const bool timeoutExplains = timedOut && engine->controlAckTimedOut();
        const bool pathExplains = pathFailure && engine->confirmedPathFailure();
        if (!timeoutExplains && !pathExplains)
            return false;
    }
    const std::uint64_t word = m_host.claim.wordValue();
    if (!routing.isClientConnected() || routing.ownerGeneration == 0 || !routing.bindingsUsable
        || ownership::isSaturated(word))
        return false;
    const bool fault = timedOut || pathFailure;
    // Both arms come to one rule: a rotation mark or an emergency refuses a device recovery, while
    // a fault recovery passes either.
    if (hasFlag(word, ownership::kRotationMark) ? !fault : (m_host.mixSettings.emergency && !fault))
        return false;
    if (!job && !control.audioRunning)
        return false;
    const QJsonObject plan = planStartupRouting(routing.savedSnapshot(), routing.deviceInventory);
    if (plan.value(QLatin1StringView("valid")) != QJsonValue(true))
        return false;
    if (!job && !routing.routingInitialized)
        return false;
    if (!fault) {
        QString unused;
        // Wait refuses here as well. Only tick, with a recovery already armed, waits for the
        // plugins.
        if (m_host.services.checkPluginsForAutomaticRecovery(unused) != FaultServices::PluginGate::Pass)
            return false;
    }

    // Filled as a local and stored at the end, so a refused arm leaves the earlier record and its
    // status untouched.
    Record record;
    record.armed = true;
    record.timedOut = timedOut;
    record.pathFailure = pathFailure;
    record.owner = routing.ownerGeneration;
    record.session = routing.sessionRevision;
    record.routing = routing.bindingRevision;
    // The callers latch right after arming: the recorded epoch is the one that latch makes.
    record.epoch = hasFlag(word, ownership::kLatched) ? ownership::epochOf(word)
                                                       : ownership::nextEpoch(ownership::epochOf(word));
    const QJsonValue revision = double(routing.bindingRevision);
    // A first start that failed has no committed routing to restore, so its endpoints are taken
    // from the job as an initialize intent. In the other cases the saved routing is restored.
    if (job && !routing.routingInitialized) {
        const StartupRoutingPlan &jobPlan = job->request.routing;
        record.intent = QJsonObject{{QStringLiteral("mode"), job->request.audioMode},
                                    {QStringLiteral("input"), jobPlan.inputEndpoint},
                                    {QStringLiteral("monitor"), jobPlan.monitorEndpoint},
                                    {QStringLiteral("output"), jobPlan.outputEndpoint},
                                    {QStringLiteral("routing"),
                                     QJsonObject{{QStringLiteral("intent"), QStringLiteral("initialize")},
                                                 {QStringLiteral("revision"), revision},
                                                 {QStringLiteral("automatic"), false}}}};
    } else {
        record.intent = QJsonObject{{QStringLiteral("mode"), routing.audioMode},
                                    {QStringLiteral("routing"),
                                     QJsonObject{{QStringLiteral("intent"), QStringLiteral("restore")},
                                                 {QStringLiteral("revision"), revision},
                                                 {QStringLiteral("automatic"), true}}}};
    }
    record.nextAttemptAt = control.currentInterruptTime() + kFirstAttemptDelay;
    record.message = fault ? kFaultMessage : kDeviceMessage;
    qInfo("ZolvAudioRecovery state=armed owner=%llu epoch=%u session=%llu routing=%llu",
          static_cast<unsigned long long>(record.owner), record.epoch, static_cast<unsigned long long>(record.session),
          static_cast<unsigned long long>(record.routing));
    m_record = std::move(record);
    return true;
}

void AudioRecoveryState::cancel(const QString &reason, bool haltStart)
{
    if (!isArmed())
        return;
    Record &record = *m_record;
    record.armed = false;
    record.status = QStringLiteral("cancelled");
    record.message = reason;
    qInfo("ZolvAudioRecovery state=cancelled attempts=%u owner=%llu epoch=%u reason=%s", record.attempts,
          static_cast<unsigned long long>(record.owner), record.epoch, reason.toLocal8Bit().constData());
    // Halts only a start that this recovery launched and that is still outstanding, so a start
    // made by someone else is not stopped by the cancel.
    if (haltStart && record.startLaunched && m_host.control.isStartOutstanding())
        m_host.control.haltAudio();
}

void AudioRecoveryState::followStoppedEngine()
{
    // Once a start is launched the epoch is left alone, since the start was given the recorded
    // one.
    if (!isArmed() || m_record->startLaunched)
        return;
    const std::uint64_t word = m_host.claim.wordValue();
    if (hasFlag(word, ownership::kLatched) && !ownership::isSaturated(word))
        m_record->epoch = ownership::epochOf(word);
}

void AudioRecoveryState::forgetLaunchedStart()
{
    if (!isArmed())
        return;
    // Clearing graphApplied makes the next attempt apply the session graph anew and restarts the
    // 60 s plugin limit. The attempts stay counted.
    m_record->startLaunched = false;
    m_record->graphApplied = false;
}

QJsonObject AudioRecoveryState::status() const
{
    return statusOf(statusReadings());
}

AudioRecoveryState::StatusReadings AudioRecoveryState::statusReadings() const
{
    if (!m_record)
        return {};
    return {m_record->status, m_record->attempts, m_record->message, m_record->armed};
}

QJsonObject AudioRecoveryState::statusOf(const StatusReadings &readings)
{
    return QJsonObject{{QStringLiteral("status"), readings.status},
                       {QStringLiteral("attempts"), double(readings.attempts)},
                       {QStringLiteral("maxAttempts"), double(kMaxAttempts)},
                       {QStringLiteral("message"), readings.message}};
}

// The connection, the safety state or the word no longer allow the recovery that was armed.
bool AudioRecoveryState::identityLost() const
{
    const Record &record = *m_record;
    const AudioRoutingState &routing = m_host.routing;
    const std::uint64_t word = m_host.claim.wordValue();
    if (!routing.isClientConnected() || routing.ownerGeneration != record.owner || !routing.bindingsUsable)
        return true;
    // The same rule as in arm: an emergency or rotation mark that appears later ends a device
    // recovery, but not a fault recovery.
    if (m_host.mixSettings.emergency ? !record.isFaultRecovery()
                                     : hasFlag(word, ownership::kRotationMark) && !record.isFaultRecovery())
        return true;
    return ownership::isSaturated(word);
}

void AudioRecoveryState::exhaust(const QString &message)
{
    Record &record = *m_record;
    record.armed = false;
    record.status = QStringLiteral("exhausted");
    record.message = message;
    // Unlike cancel, this also puts the message into the shared error text, as the user now has to
    // act.
    m_host.errorText = message;
}

// No usable plan yet: polls after 1, 2, 4, then every 8 s, for at most 15 polls and 30 s.
bool AudioRecoveryState::waitForDevices(qint64 now, const QString &reason)
{
    Record &record = *m_record;
    // An early look after wakeForDevices found nothing: the poll it displaced gets its time back,
    // and the look uses up none of the counted polls.
    if (record.pollBeforeWake != 0) {
        record.nextAttemptAt = std::exchange(record.pollBeforeWake, 0);
        return true;
    }
    if (record.waitPolls == 0)
        record.firstWaitAt = now;
    ++record.waitPolls;
    if (record.waitPolls <= kMaxWaitPolls && now - record.firstWaitAt <= kWaitLimit) {
        m_host.services.requestDeviceRediscovery();
        // Poll 1 gives 500 << 1 = 1000 ms, poll 4 and later 8000 ms. With punctual ticks the polls
        // fall at 0, 1, 3, 7, 15, 23 and 31 s, so the seventh is past the 30 s limit and ends the
        // wait before the poll count does.
        record.nextAttemptAt = now + (qint64(500) << std::min<std::uint32_t>(record.waitPolls, 4)) * 10000;
        record.status = QStringLiteral("waiting-device");
        record.message = kWaiting;
        m_host.errorText = kWaiting;
        return true;
    }
    exhaust(kWaitExhausted);
    qWarning("ZolvAudioRecovery state=exhausted-waiting attempts=%u waitPolls=%u reason=%s", record.attempts,
             record.waitPolls, reason.toLocal8Bit().constData());
    return false;
}

void AudioRecoveryState::wakeForDevices()
{
    if (!isArmed())
        return;
    Record &record = *m_record;
    // Only a wait that has polled: the first look after an arm keeps its delay.
    if (record.status != QLatin1StringView("waiting-device") || record.waitPolls == 0 || record.pollBeforeWake != 0)
        return;
    // A non-zero pollBeforeWake marks a wake not yet used up. A second wake is turned away above,
    // as it would overwrite the saved time with 0. A next attempt at 0 is due on the coming tick.
    record.pollBeforeWake = record.nextAttemptAt;
    record.nextAttemptAt = 0;
}

void AudioRecoveryState::tick()
{
    if (!isArmed())
        return;
    Record &record = *m_record;
    AudioDeviceControl &control = m_host.control;
    AudioRoutingState &routing = m_host.routing;
    // Stands before the time check, so a lost connection or a changed safety state cancels at once
    // and not only when the next attempt is due.
    if (identityLost()) {
        cancel(kSafetyChanged, true);
        return;
    }
    const std::uint64_t word = m_host.claim.wordValue();
    // Audio runs and the word is not latched: some start has finished. It is this recovery's if
    // the released stamp is the launched generation and the binding revision rose by one. This
    // must precede the comparison below, which would take that rise for a changed configuration.
    // Another start cancels the recovery and keeps running.
    if (control.audioRunning && !hasFlag(word, ownership::kLatched)) {
        if (record.startLaunched && m_host.claim.releasedSequence() == record.launchGeneration
            && routing.sessionRevision == record.session && routing.bindingRevision == record.routing + 1) {
            qInfo("ZolvAudioRecovery state=ready attempts=%u generation=%llu", record.attempts,
                  static_cast<unsigned long long>(record.launchGeneration));
            record.armed = false;
            record.status = QStringLiteral("ready");
            record.message = kReady;
            // Clears only a text with one of these two recovery phrases; another error stays
            // visible.
            if (m_host.errorText.contains(QStringLiteral("安全恢复")) || m_host.errorText.contains(QStringLiteral("等待可用设备")))
                m_host.errorText.clear();
        } else {
            cancel(kIdentityRevoked, false);
        }
        return;
    }
    if (routing.bindingRevision != record.routing || routing.sessionRevision != record.session
        || ownership::epochOf(word) != record.epoch) {
        cancel(kIdentityChanged, true);
        return;
    }
    const qint64 now = control.currentInterruptTime();
    if (now < record.nextAttemptAt)
        return;
    // The default for returns below that set no time of their own: look again in 0.5 s without
    // counting an attempt.
    record.nextAttemptAt = now + kFirstAttemptDelay;
    if (control.isAudioEngaged())
        return;
    // Counted from the first application of the graph, across the ticks that wait for plugins or
    // the lifecycle.
    if (record.graphApplied && now - record.graphAppliedAt > kPluginPreparationLimit) {
        cancel(kPluginTimeout, true);
        return;
    }
    if (!m_host.services.inventoryReady()) {
        // Asked again right after the request, since the inventory may already be ready by then;
        // otherwise a later tick continues.
        m_host.services.requestDeviceRediscovery();
        if (!m_host.services.inventoryReady())
            return;
    }
    // A device change the inventory does not show yet: the attempt waits for that pass, so that it
    // neither starts on a device that is gone nor gives up on one that came back.
    if (m_host.services.isDiscoveryBusy()) {
        record.nextAttemptAt = now + kDiscoveryWait;
        return;
    }
    // A sound server that does not answer fails every start at once: the attempts wait for it.
    if (!m_host.services.audioHostAnswers()) {
        waitForDevices(now, QStringLiteral("the sound server does not answer"));
        return;
    }
    StartupRoutingPlan plan;
    QString planMessage;
    // The plan serves only to see whether a start is possible now. startFromIntent is given the
    // intent, not this plan.
    if (!parseStartupRoutingIntent(routing.savedSnapshot(), record.intent, routing.deviceInventory, plan, &planMessage)) {
        waitForDevices(now, planMessage);
        return;
    }
    // The recovery brings back the devices it lost: a plan that would move a binding to another
    // device, or leave it out, because its own device is away waits for that device instead.
    if (!plan.automatic.isEmpty()) {
        waitForDevices(now, plan.automatic.value(QLatin1StringView("reason")).toString());
        return;
    }
    // A usable plan ends the wait, so its polls and 30 s count for one unbroken wait. The attempts
    // are not reset.
    record.waitPolls = 0;
    record.firstWaitAt = 0;
    record.pollBeforeWake = 0;
    if (record.attempts >= kMaxAttempts) {
        exhaust(kAttemptsExhausted);
        return;
    }
    if (!record.graphApplied) {
        // Set before the call, so the graph is applied once per launch cycle even if the lifecycle
        // stays busy over many ticks.
        record.graphApplied = true;
        record.graphAppliedAt = now;
        QString error;
        if (!m_host.services.applySessionGraph(error)) {
            cancel(error, true);
            return;
        }
        // Applying the graph can reach back and cancel this recovery, so it is checked again. The
        // revision the application may have raised is then adopted; with the old one the next tick
        // would cancel.
        if (!isArmed())
            return;
        record.session = routing.sessionRevision;
    }
    bool busy = false;
    // A fault recovery skips the plugin check here, as it does in arm.
    if (!record.isFaultRecovery()) {
        QString error;
        switch (m_host.services.checkPluginsForAutomaticRecovery(error)) {
        case FaultServices::PluginGate::Refuse:
            cancel(error, true);
            return;
        case FaultServices::PluginGate::Wait:
            busy = true;
            break;
        case FaultServices::PluginGate::Pass:
            break;
        }
    }
    // Waiting costs no attempt: the default 0.5 s retry stands, up to the 60 s limit.
    if (busy || control.isLifecycleBusy(!record.isFaultRecovery())) {
        record.status = QStringLiteral("preparing");
        record.message = kPreparing;
        return;
    }
    qInfo("ZolvAudioRecovery state=retrying attempt=%u epoch=%u", record.attempts + 1, record.epoch);
    ++record.attempts;
    record.status = QStringLiteral("retrying");
    record.message = QStringLiteral("正在恢复原设备（%1/3），保持原音量和静音设置").arg(record.attempts);
    // The pause doubles with the attempts: 500 ms after the first, 1000 after the second, 2000
    // after the third.
    record.nextAttemptAt = now + (qint64(500) << (record.attempts - 1)) * 10000;
    QString error;
    record.startLaunched = m_host.services.startFromIntent(record.intent, record.epoch, error);
    // The generation is read straight after the launch, because tick later matches it with the
    // released stamp. A refused launch has nothing to halt, so the cancel passes false.
    if (record.startLaunched)
        record.launchGeneration = m_host.claim.generation();
    else
        cancel(error, false);
}

} // namespace zolv::engine
