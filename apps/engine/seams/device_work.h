#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <functional>
#include <memory>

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
    // Applies the output bindings, with the preview output and the mix it plays, to the running engine.
    // `bindingGate`, when set, runs once the new output paths are open and may still refuse the plan.
    virtual bool applyOutputBindings(const QJsonArray &bindings, const QJsonObject &preview, const QString &monitorMixId,
                                     const std::function<bool()> &bindingGate, QString &error)
    {
        Q_UNUSED(bindings);
        Q_UNUSED(preview);
        Q_UNUSED(monitorMixId);
        Q_UNUSED(bindingGate);
        Q_UNUSED(error);
        return true;
    }
};

} // namespace zolv::engine
