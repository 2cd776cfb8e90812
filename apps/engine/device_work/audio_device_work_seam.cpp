#include "apps/engine/device_work/audio_device_work_seam.h"

namespace zolv::engine {

AudioDeviceWorkSeam::AudioDeviceWorkSeam(AudioDeviceControl::Host host, std::shared_ptr<SessionPreparation> preparation)
    : m_control(host, std::move(preparation))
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
    return false;
}

void AudioDeviceWorkSeam::cancelAudioRecovery(const QString &, bool halt)
{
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

} // namespace zolv::engine
