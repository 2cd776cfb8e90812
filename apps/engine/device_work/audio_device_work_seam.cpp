/*
 * Forwards the Runtime's device-work calls to the one AudioDeviceControl it owns. It adds the
 * document that binding changes are checked against and decides who handles a cancelled recovery.
 * A stop may span several calls: stopAudio begins it, and onDeviceWorkChanged keeps polling until
 * the session has retired.
 */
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

// An attached recovery receives the halt request itself, and the control is not called from here.
// Without one, halt goes straight to the control and a plain cancel does nothing.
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
    // Completes the stop in this call if the device work is already idle; otherwise the stop stamp
    // stays held for a later onDeviceWorkChanged.
    m_control.awaitAudioRetirement();
}

bool AudioDeviceWorkSeam::applyInputBindings(const QJsonArray &bindings, QString &error)
{
    return m_control.applyLiveInputBindings(bindings, m_sessionDocument, error);
}

bool AudioDeviceWorkSeam::attachEndpointTransport(platform::EndpointTransport *transport,
                                                  const std::array<std::uint64_t, kVirtualOutputSlots> &slotMixKeys,
                                                  QString &error)
{
    return m_control.attachLiveEndpointTransport(transport, slotMixKeys, error);
}

bool AudioDeviceWorkSeam::applyOutputEntries(const QJsonArray &, const std::vector<OutputClaim> &entries,
                                             platform::EndpointTransport *transport,
                                             const std::array<std::uint64_t, kVirtualOutputSlots> *slotMixKeys,
                                             const std::function<bool()> &precommit, QString &error)
{
    return m_control.applyLiveOutputEntries(entries, transport, slotMixKeys, precommit, error);
}

} // namespace zolv::engine
