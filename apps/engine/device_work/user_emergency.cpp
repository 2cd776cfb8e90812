/*
 * Engages and lifts the user's emergency mute on a running session, in two stages.
 * applyUserEmergency submits a safety command to the engine and replies at once;
 * completeUserEmergency then advances the work a step per call until the engine has confirmed it.
 * Two members carry the state between calls: a held controlStamp means that a resume is under way,
 * and a nonzero safetyAck.sequence means that a command has been submitted and not yet forgotten.
 * commitResume is the step that clears the mute, and failures on the way leave it set.
 */
#include "apps/engine/device_work/audio_device_control.h"

#include "apps/engine/device_work/audio_session_lease.h"
#include "apps/engine/device_work/start_services.h"
#include "apps/engine/seams/settings_store.h"

namespace zolv::engine {

namespace {

const QString kEmergencyKey = QStringLiteral("safety/userEmergency");
const QString kEmergencyNotSaved = QStringLiteral("紧急静音已生效，但设置未能保存，请检查配置目录写入权限");
const QString kResumeBlocked = QStringLiteral("当前音频故障或未完成的操作阻止恢复，请等待操作完成并检查故障提示");
const QString kResourcesGone = QStringLiteral("保留的音频设备资源已失效，请检查设备连接后恢复音频");
const QString kVirtualOutputsLost = QStringLiteral("虚拟输出在恢复激活前断开，已保持静音，请检查虚拟端点服务");
const QString kResumeUnconfirmed = QStringLiteral("音频恢复未确认，原有静音状态保持生效，请检查当前故障提示");
const QString kConfirmationTimeout = QStringLiteral("音频设备确认超过 2000 毫秒，已保持静音，请重新启动程序");
const QString kNotRunning = QStringLiteral("当前无法提交音频安全命令，输出保持静音");

} // namespace

QJsonObject AudioDeviceControl::emergencyReply(bool ok, const QString &error, std::optional<bool> pending) const
{
    if (!ok)
        return QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), error}};
    // An omitted pending reads as true. The two numbers go out as decimal text, since a JSON
    // double could round a large one.
    return QJsonObject{{QStringLiteral("ok"), true},
                       {QStringLiteral("accepted"), true},
                       {QStringLiteral("pending"), pending.value_or(true)},
                       {QStringLiteral("generation"), QString::number(m_host.claim.generation())},
                       {QStringLiteral("gateToken"), QString::number(ownership::tokenOf(m_host.claim.wordValue()))}};
}

bool AudioDeviceControl::submitSafety(bool engage)
{
    // The resume is sent on a copy. The host's settings keep the emergency flag until
    // commitResume, so a resume that fails has nothing to undo there.
    session::MixSettings settings = m_host.mixSettings;
    if (!engage) {
        settings.emergency = false;
        settings.sidechainAudition = session::SidechainAuditionOff;
    }
    QString error;
    safetyAck = m_runningEngine ? m_runningEngine->submitSafetyCommand(settings, engage, error)
                                : WasapiAudio::ConfirmationTicket{};
    safetyAcked = false;
    if (safetyAck.sequence == 0) {
        m_host.errorText = error.isEmpty() ? kNotRunning : error;
        return false;
    }
    // Each submission restarts the clock, so a resent command gets its own full time limit.
    confirmationStartedAt = currentInterruptTime();
    return true;
}

void AudioDeviceControl::latchCurrentWord()
{
    AudioOwnershipWord &word = *m_host.claim.word();
    // Token and epoch come from one load, so they belong to the same state of the word even if it
    // changes meanwhile.
    const std::uint64_t value = word.load();
    latchAudioOwnership(word, ownership::tokenOf(value), ownership::epochOf(value));
}

void AudioDeviceControl::latchWithControlStamp()
{
    latchAudioOwnership(*m_host.claim.word(), controlStamp.ownerToken, controlStamp.epoch);
}

void AudioDeviceControl::forgetAcknowledgement()
{
    safetyAck = {};
    safetyAcked = false;
}

QJsonObject AudioDeviceControl::applyUserEmergency(bool engage)
{
    if (!runningLease || !m_runningEngine)
        return emergencyReply(false, kNotRunning);
    if (engage != m_host.mixSettings.emergency)
        analyzerStatus = QJsonObject();
    if (!engage) {
        controlStamp = m_host.claim.tryClaim();
        if (!controlStamp.isHeld()) {
            controlStamp = {};
            return emergencyReply(false, kResumeBlocked);
        }
        controlStampAt = currentInterruptTime();
        switch (m_runningEngine->restampOwnerToken(controlStamp.ownerToken)) {
        case OwnerPending:
            // No command has been sent yet. The held stamp with sequence 0 makes
            // completeUserEmergency ask again and submit it then.
            return emergencyReply(true, {});
        case OwnerPublished:
            stopAudioDevices();
            return emergencyReply(false, kResourcesGone);
        case OwnerClear:
            break;
        default:
            latchWithControlStamp();
            stopAudioDevices();
            return emergencyReply(false, kResourcesGone);
        }
        return submitSafety(false) ? emergencyReply(true, {}) : refuseUnsubmittedSafety();
    }

    m_host.services.saveProcessSourceDescriptors();
    m_host.services.recheckApplicationCaptures();
    m_host.claim.stamp();
    // Clearing the stamp abandons a resume in progress: when its command is confirmed later, there
    // is no claim left to commit.
    controlStamp = {};
    m_host.mixSettings.emergency = true;
    m_host.mixSettings.sidechainAudition = session::SidechainAuditionOff;
    emergencyEngaged = true;
    m_host.settings.setValue(kEmergencyKey, true);
    m_host.settings.sync();
    // A failed save does not cancel the mute; it only sets the error text.
    if (m_host.settings.status() != QSettings::NoError)
        m_host.errorText = kEmergencyNotSaved;
    runningLease->halt();
    const std::uint64_t word = m_host.claim.wordValue();
    // With the token published, the word latched and the engine no longer running, the devices are
    // stopped instead of submitting a command. The word is read again because the restamp may have
    // changed it.
    if (m_runningEngine->restampOwnerToken(ownership::tokenOf(word)) == OwnerPublished
        && (ownership::flagsOf(m_host.claim.wordValue()) & ownership::kLatched) && !m_runningEngine->isRunning()) {
        stopAudioDevices();
        return emergencyReply(true, {}, isAudioEngaged());
    }
    bool submitted = true;
    // One ticket is tracked at a time. If a resume is still awaiting its answer when the mute is
    // pressed, the mute command waits for that answer and completeUserEmergency sends it next.
    if (safetyAck.sequence != 0)
        safetyResend = true;
    else
        submitted = submitSafety(true);
    stopEffectPlayback();
    return submitted ? emergencyReply(true, {}) : refuseUnsubmittedSafety();
}

// The engine did not take the safety command: nothing may play on, so the word is latched and the
// devices stop; the reply carries the submitter's message.
QJsonObject AudioDeviceControl::refuseUnsubmittedSafety()
{
    const QString message = m_host.errorText;
    latchCurrentWord();
    stopAudioDevices();
    m_host.errorText = message;
    return emergencyReply(false, message);
}

void AudioDeviceControl::completeUserEmergency()
{
    if (!runningLease || !m_runningEngine)
        return;
    WasapiAudio &engine = *m_runningEngine;
    // The resume was accepted while the owner token was still pending, so its command goes out
    // only once the token is clear.
    if (controlStamp.isHeld() && safetyAck.sequence == 0) {
        switch (engine.restampOwnerToken(controlStamp.ownerToken)) {
        case OwnerPending:
            return;
        case OwnerPublished:
            stopAudioDevices();
            return;
        case OwnerClear:
            if (!submitSafety(false)) {
                latchWithControlStamp();
                stopAudioDevices();
            }
            return;
        default:
            latchWithControlStamp();
            stopAudioDevices();
            return;
        }
    }
    if (safetyAck.sequence == 0)
        return;
    // Once confirmed, the ticket is not queried again, even if later calls come back here while
    // the token is pending.
    if (!safetyAcked) {
        switch (engine.confirmationFailureMessage(safetyAck, m_host.errorText)) {
        case 0:
            return;
        case 1:
            safetyAcked = true;
            break;
        case 2:
            stopAudioDevices();
            return;
        default:
            latchCurrentWord();
            stopAudioDevices();
            return;
        }
    }
    // This comes before any resume step, so a mute pressed during a resume is sent before anything
    // can be committed.
    if (safetyResend) {
        safetyResend = false;
        if (!submitSafety(true)) {
            latchCurrentWord();
            stopAudioDevices();
        }
        return;
    }
    // Without a claim the confirmed command was a mute, and nothing is left to commit.
    if (!controlStamp.isHeld()) {
        forgetAcknowledgement();
        return;
    }
    if (!virtualOutputsIntact()) {
        m_host.errorText = kVirtualOutputsLost;
        // The latch reads the token and epoch from controlStamp, so it must come before the stamp
        // is dropped and cleared.
        latchWithControlStamp();
        m_host.claim.dropControlStamp(controlStamp);
        controlStamp = {};
        forgetAcknowledgement();
        stopAudioDevices();
        return;
    }
    switch (engine.restampOwnerToken(controlStamp.ownerToken)) {
    case OwnerClear:
        commitResume();
        return;
    case OwnerPending:
        // Stamp and confirmation are kept, so the next call returns straight to this question.
        return;
    case OwnerPublished:
        break;
    default:
        latchWithControlStamp();
        break;
    }
    m_host.claim.dropControlStamp(controlStamp);
    controlStamp = {};
    forgetAcknowledgement();
}

// The resume is done only when the setting is stored, the engine still confirms the control token,
// the virtual outputs are intact, the confirmation came within 2 s and the control claim is released;
// otherwise the setting is put back and the mute stays.
void AudioDeviceControl::commitResume()
{
    // Taken before the settings are written, so a slow disk does not use up the confirmation time.
    const qint64 answeredAt = currentInterruptTime();
    SettingsStore &settings = m_host.settings;
    // Tells an absent key from a stored one, so that the rollback can remove the key instead of
    // writing an empty value.
    const bool existed = settings.contains(kEmergencyKey);
    const QVariant previous = settings.value(kEmergencyKey);
    settings.setValue(kEmergencyKey, false);
    settings.sync();
    const bool written = settings.status() == QSettings::NoError;
    std::uint32_t result = OwnerUnavailable;
    bool stopAfterRollback = false;
    if (written) {
        // Token and virtual outputs are checked again because either may have changed while the
        // settings were being written.
        result = m_runningEngine->restampOwnerToken(controlStamp.ownerToken);
        if (result == OwnerClear && !virtualOutputsIntact()) {
            result = OwnerFaultBeforeArming;
            stopAfterRollback = true;
        }
        // Releasing the claim stands last because it gives up control; it is tried only when the
        // token is clear and the answer came in time.
        if (result == OwnerClear && withinConfirmationDeadline(answeredAt)
            && m_host.claim.releaseControlClaim(controlStamp)) {
            m_host.mixSettings.emergency = false;
            emergencyEngaged = false;
            forgetAcknowledgement();
            controlStamp = {};
            return;
        }
    }
    if (existed)
        settings.setValue(kEmergencyKey, previous);
    else
        settings.remove(kEmergencyKey);
    settings.sync();
    // If the rollback cannot be saved either, the stored setting may already say that the mute is
    // off, so the ownership word is poisoned.
    if (settings.status() != QSettings::NoError)
        poisonAudioOwnership(*m_host.claim.word());
    if (!written)
        latchWithControlStamp();
    m_host.errorText = kResumeUnconfirmed;
    // The stamp and the confirmed ticket stay, so the next completeUserEmergency call tries the
    // whole commit again, including the write.
    if (written && result == OwnerPending)
        return;
    if (written && (result == OwnerFaultBeforeArming || result == OwnerUnavailable))
        latchWithControlStamp();
    m_host.claim.dropControlStamp(controlStamp);
    controlStamp = {};
    forgetAcknowledgement();
    if (stopAfterRollback)
        stopAudioDevices();
}

bool AudioDeviceControl::withinConfirmationDeadline(qint64 answeredAt)
{
    // Times count in units of 100 ns, in which 2000 ms is 20,000,000. An answer exactly at the
    // limit still passes; a later one also poisons the ownership word.
    if (answeredAt - confirmationStartedAt <= kConfirmationLimit100ns)
        return true;
    m_host.errorText = kConfirmationTimeout;
    poisonAudioOwnership(*m_host.claim.word());
    return false;
}

bool AudioDeviceControl::virtualOutputsIntact() const
{
    bool anyUsed = false;
    for (std::uint8_t slot : liveEndpointSlots)
        anyUsed = anyUsed || slot != 0;
    // A session that uses no virtual slot counts as intact even without a transport.
    if (!anyUsed)
        return true;
    return runningLease && runningLease->transport && runningLease->transport->isRunning();
}

} // namespace zolv::engine
