#pragma once

#include "apps/engine/faults/application_source_recovery.h"
#include "apps/engine/faults/audio_fault_handler.h"
#include "apps/engine/faults/audio_recovery_state.h"
#include "apps/engine/faults/device_arrivals.h"
#include "apps/engine/faults/meter_freshness.h"
#include "apps/engine/faults/sound_effect_slots.h"
#include "core/audio/engine/block/meter_snapshot.h"

#include <QByteArray>
#include <QJsonObject>

#include <functional>
#include <memory>

namespace zolv::engine {

// The neighbours' periodic steps the device tick runs in its fixed order; each does nothing until
// its subsystem is there. Main thread.
class TickNeighbours
{
public:
    virtual ~TickNeighbours() = default;
    virtual void pollSystemRoute() {}
    virtual void resumePendingApplicationCaptures() {}
    virtual void noteOriginalPlaybackIsolation() {}
    virtual void pollTuning() {}
    virtual void drainPluginControlQueue() {}
    virtual void commitWorkspaceImport() {}
    virtual void resumeAfterWake() {}
    virtual void setEngineReady(bool) {}
    // A session change waits for plug-in preparation (the tail watchdog waits for it).
    virtual bool sessionChangeAwaitsPlugins() const { return false; }
    // Rebuilds the effect-slot graph without the finished chains and adopts the records; false with
    // the reason.
    virtual bool applySoundEffectSlotChains(SoundEffectSlots, QString &, const std::vector<std::uint64_t> &)
    {
        return true;
    }
};

// The Runtime's 100 ms device tick: arrivals, application capture recovery, the failed-input watch,
// output loss, then the audio fault pass, the neighbours' periodic steps, the automatic recovery, and
// finally the engine's meters, status and finished effect playback.
//
// Thread use: the Runtime's main thread only.
class DeviceFaultTick
{
public:
    DeviceFaultTick(FaultHost host, TickNeighbours &neighbours, ApplicationCaptures &captures);

    // One tick, in the fixed order.
    void onDeviceWorkChanged();

    AudioRecoveryState &recovery() { return m_recovery; }
    const AudioRecoveryState &recovery() const { return m_recovery; }
    AudioFaultHandler &faultHandler() { return m_faults; }
    DeviceArrivals &arrivals() { return m_arrivals; }
    ApplicationSourceRecovery &applicationSources() { return m_applicationSources; }
    const MeterFreshness &meterFreshness() const { return m_meterFreshness; }
    MeterFreshness &meterFreshness() { return m_meterFreshness; }
    // Set while the Qt fallback path meters into `meters` (no native engine runs): the tick leaves them.
    bool fallbackPathMetering = false;

    // The Runtime's sound-effect records (held here until the sound-effect playback owns them).
    SoundEffectSlots soundEffectSlots;
    EffectPlaybackSlots effectPlaybackSlots;
    MeterSnapshot meters;
    QJsonObject analyzerStatus;
    QByteArray failedInputWatchKey;

private:
    void watchFailedInputs();
    void watchOutputLoss();
    void followEngine();
    void releaseFinishedEffectTails();

    FaultHost m_host;
    TickNeighbours &m_neighbours;
    AudioRecoveryState m_recovery;
    AudioFaultHandler m_faults;
    DeviceArrivals m_arrivals;
    ApplicationSourceRecovery m_applicationSources;
    MeterFreshness m_meterFreshness;
};

} // namespace zolv::engine
