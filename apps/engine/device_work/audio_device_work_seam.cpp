#include "apps/engine/device_work/audio_device_work_seam.h"

#include "apps/engine/faults/audio_recovery_state.h"

namespace zolv::engine {

AudioDeviceWorkSeam::AudioDeviceWorkSeam(AudioDeviceControl::Host host, std::shared_ptr<SessionPreparation> preparation,
                                         const QJsonObject &sessionDocument)
    : m_control(host, std::move(preparation)),
      m_sessionDocument(sessionDocument)
{
}

bool AudioDeviceWorkSeam::isAudioEngaged() const
{
    return m_control.isAudioEngaged();
}

bool AudioDeviceWorkSeam::isLifecycleBusy(bool strict) const
{
    return m_control.isLifecycleBusy(strict);
}

bool AudioDeviceWorkSeam::isRecoveryArmed() const
{
    return m_recovery && m_recovery->isArmed();
}

void AudioDeviceWorkSeam::cancelAudioRecovery(const QString &reason, bool halt)
{
    if (m_recovery) {
        m_recovery->cancel(reason, halt);
        return;
    }
    if (halt)
        m_control.haltAudio();
}

void AudioDeviceWorkSeam::onDeviceWorkChanged()
{
    m_control.completeUserEmergency();
    m_control.awaitAudioRetirement();
}

void AudioDeviceWorkSeam::stopAudio()
{
    m_control.stopAudioDevices();
    m_control.awaitAudioRetirement();
}

bool AudioDeviceWorkSeam::applyInputBindings(const QJsonArray &bindings, QString &error)
{
    return m_control.applyLiveInputBindings(bindings, m_sessionDocument, error);
}

bool AudioDeviceWorkSeam::applyOutputBindings(const QJsonArray &bindings, const QJsonObject &preview,
                                              const QString &monitorMixId, const std::function<bool()> &bindingGate,
                                              QString &error)
{
    StartupRoutingPlan plan;
    plan.outputs = bindings;
    plan.preview = preview;
    return m_control.applyLiveOutputBindings(plan, monitorMixId, m_sessionDocument, bindingGate, error);
}

} // namespace zolv::engine
