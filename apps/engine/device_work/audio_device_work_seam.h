#pragma once

#include "apps/engine/device_work/audio_device_control.h"
#include "apps/engine/seams/device_work.h"

#include <memory>

namespace zolv::engine {

class AudioRecoveryState;

// The Runtime's device-work seam over the audio start, stop and emergency mute: the gates read the
// control's transitions, the device tick runs the emergency completion and the retirement wait,
// and the full audio stop stops the devices. The automatic recovery is the fault tick's, once
// attached; without it nothing is ever armed.
//
// Thread use: the Runtime's main thread.
class AudioDeviceWorkSeam final : public DeviceWork
{
public:
    // `sessionDocument`: the document in force, which live binding changes are checked against.
    AudioDeviceWorkSeam(AudioDeviceControl::Host host, std::shared_ptr<SessionPreparation> preparation,
                        const QJsonObject &sessionDocument);

    bool isAudioEngaged() const override;
    bool isLifecycleBusy(bool strict) const override;
    bool isRecoveryArmed() const override;
    void cancelAudioRecovery(const QString &reason, bool halt) override;
    void onDeviceWorkChanged() override;
    void stopAudio() override;
    bool applyInputBindings(const QJsonArray &bindings, QString &error) override;
    bool attachEndpointTransport(platform::EndpointTransport *transport,
                                 const std::array<std::uint64_t, kVirtualOutputSlots> &slotMixKeys,
                                 QString &error) override;
    bool applyOutputEntries(const QJsonArray &bindings, const std::vector<OutputClaim> &entries,
                            platform::EndpointTransport *transport,
                            const std::array<std::uint64_t, kVirtualOutputSlots> *slotMixKeys,
                            const std::function<bool()> &precommit, QString &error) override;

    AudioDeviceControl &control() { return m_control; }
    // The automatic recovery the user's operations cancel (it outlives the seam's use).
    void attachRecovery(AudioRecoveryState *recovery) { m_recovery = recovery; }

private:
    AudioDeviceControl m_control;
    AudioRecoveryState *m_recovery = nullptr;
    const QJsonObject &m_sessionDocument;
};

} // namespace zolv::engine
