#pragma once

#include "apps/engine/device_work/audio_device_request.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace zolv::platform {
class EndpointTransport;
}

namespace zolv::engine {

class AudioSessionLease;
class EndpointSlotTransport;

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

    // A lease for count capture retirements; null with the reason in error. Without device work
    // nothing can retire a capture.
    virtual std::shared_ptr<AudioSessionLease> reserveSourceRetirement(unsigned count, QString &error)
    {
        Q_UNUSED(count);
        error = QStringLiteral("音源回收线程尚未准备");
        return nullptr;
    }
    // The running device session's endpoint transport, else the Runtime's own; null when none exists.
    virtual EndpointSlotTransport *endpointTransport() { return nullptr; }
    // Applies the input bindings to the running engine.
    virtual bool applyInputBindings(const QJsonArray &bindings, QString &error)
    {
        Q_UNUSED(bindings);
        Q_UNUSED(error);
        return true;
    }
    // Hands the running engine the virtual endpoint transport (null: none) with the slot description.
    virtual bool attachEndpointTransport(platform::EndpointTransport *transport,
                                         const std::array<std::uint64_t, kVirtualOutputSlots> &slotMixKeys,
                                         QString &error)
    {
        Q_UNUSED(transport);
        Q_UNUSED(slotMixKeys);
        Q_UNUSED(error);
        return true;
    }
    // Hands the running engine the checked output entries of `bindings` (the working bindings, as
    // planned). With `slotMixKeys` the transport is attached with them (null detaches it); without,
    // the transport stays. `precommit`, when set, runs once the new output paths are open and may
    // still refuse the plan.
    virtual bool applyOutputEntries(const QJsonArray &bindings, const std::vector<OutputClaim> &entries,
                                    platform::EndpointTransport *transport,
                                    const std::array<std::uint64_t, kVirtualOutputSlots> *slotMixKeys,
                                    const std::function<bool()> &precommit, QString &error)
    {
        Q_UNUSED(bindings);
        Q_UNUSED(entries);
        Q_UNUSED(transport);
        Q_UNUSED(slotMixKeys);
        Q_UNUSED(precommit);
        Q_UNUSED(error);
        return true;
    }
};

} // namespace zolv::engine
