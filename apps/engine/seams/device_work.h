#pragma once

#include <QString>

namespace zolv::engine {

// Device discovery's work side: audio transitions, the automatic recovery, the change handler of the
// periodic tick and the full audio stop. Main thread only.
class DeviceWork
{
public:
    virtual ~DeviceWork() = default;
    // True while an audio transition holds the audio side.
    virtual bool isAudioEngaged() const = 0;
    // Not strict: a pending lifecycle step or a running tuning job; strict adds retries and job watches.
    virtual bool isLifecycleBusy(bool strict) const = 0;
    virtual bool isRecoveryArmed() const = 0;
    // Disarms an armed recovery; with halt, also halts a start that it began and that is pending.
    virtual void cancelAudioRecovery(const QString &reason, bool halt) = 0;
    // The device-work change handler run by the periodic tick.
    virtual void onDeviceWorkChanged() = 0;
    // Stops running audio and everything that feeds it.
    virtual void stopAudio() = 0;
};

} // namespace zolv::engine
