/*
 * Carries out the device tick as a chain of steps that pass results on through shared state, not
 * return values. A check latches a fault or asks for a device discovery, and the fault pass, the
 * recovery or a later inventory acts on it. The helpers fetch the running engine from the device
 * control themselves and treat null as no engine. followEngine comes last, so the meters and
 * finished effects it handles belong to the engine left after the other steps.
 */
#include "apps/engine/faults/device_fault_tick.h"

#include "apps/engine/device_work/audio_device_control.h"
#include "apps/engine/faults/audio_routing_state.h"
#include "apps/engine/faults/effect_tail_watchdog.h"
#include "apps/engine/faults/fault_services.h"
#include "core/audio/engine/block/effect_stream_reader.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace zolv::engine {

namespace {

const QString kOutputChanged = QStringLiteral("原设备连接或格式已变化，等待恢复相同设备");
const QString kVirtualOutputStopped = QStringLiteral("虚拟端点传输已保护性停止；物理监听继续运行，请检查服务后重新绑定输出");
const QString kSupplyShort = QStringLiteral("音效磁盘缓存供给不足，本次播放已停止");

} // namespace

// Members are built in the order the header declares them, so m_recovery has to stay declared
// before m_faults and m_arrivals, which receive it here.
DeviceFaultTick::DeviceFaultTick(FaultHost host, TickNeighbours &neighbours, ApplicationCaptures &captures)
    : m_host(host),
      m_neighbours(neighbours),
      m_recovery(host),
      m_faults({host.control, m_recovery, host.routing, host.services}),
      m_arrivals(host, m_recovery),
      m_applicationSources(captures)
{
}

void DeviceFaultTick::onDeviceWorkChanged()
{
    AudioDeviceControl &control = m_host.control;
    const session::MixSettings &mix = m_host.mixSettings;
    // While a discovery is under way both arrivals wait; a pending microphone arrival stays in the
    // routing state and is looked at again on a later tick.
    if (!m_host.services.isDiscoveryBusy()) {
        if (!m_host.routing.pendingMicrophoneArrival.isEmpty())
            m_arrivals.onMicrophoneArrival();
        if (m_arrivals.monitorArrivalPending() && control.audioRunning && !m_host.outputsHeldSilent()
            && !mix.emergency && !control.isAudioEngaged())
            m_arrivals.onMonitorArrival();
    }
    m_applicationSources.fastRecoverApplicationSources(
        {control.runningEngine() && control.audioRunning, mix.emergency, control.isAudioEngaged(),
         &m_host.routing.sessionDocument});
    watchFailedInputs();
    watchOutputLoss();
    m_faults.handleAudioFault();
    m_neighbours.pollSystemRoute();
    m_neighbours.resumePendingApplicationCaptures();
    m_neighbours.noteOriginalPlaybackIsolation();
    m_neighbours.pollTuning();
    m_neighbours.drainPluginControlQueue();
    m_neighbours.commitWorkspaceImport();
    m_recovery.tick();
    m_neighbours.resumeAfterWake();
    // Read after the fault pass and the recovery tick, so a start or stop made by them already
    // counts in this tick.
    m_neighbours.setEngineReady(control.audioRunning && !mix.emergency);
    followEngine();
}

// An input of the running binding lost to device removal asks for one discovery per distinct
// situation; the new inventory reaches the full input recovery.
void DeviceFaultTick::watchFailedInputs()
{
    AudioDeviceControl &control = m_host.control;
    AudioRoutingState &routing = m_host.routing;
    const session::MixSettings &mix = m_host.mixSettings;
    WasapiAudio *engine = control.runningEngine();
    // Leaving here keeps the stored key: if the microphone is muted and unmuted with the same
    // inputs still failed, no second discovery is asked for.
    if (!engine || !control.audioRunning || control.isAudioEngaged() || !routing.isClientConnected()
        || !routing.bindingsUsable || !routing.routingInitialized || m_host.outputsHeldSilent() || mix.emergency
        || mix.micMuted)
        return;
    const QStringList failed = engine->failedInputDeviceIds();
    QByteArray key;
    // No failed input leaves the key empty. Otherwise a change of owner, bindings, session,
    // released sequence or failed list gives a new key: going from {A} to {A, B} asks for another
    // discovery, staying at {A} does not.
    if (!failed.isEmpty())
        key = QJsonDocument(QJsonArray{QString::number(routing.ownerGeneration), QString::number(routing.bindingRevision),
                                       QString::number(routing.sessionRevision),
                                       QString::number(m_host.claim.releasedSequence()),
                                       QJsonArray::fromStringList(failed)})
                  .toJson(QJsonDocument::Compact);
    if (key == failedInputWatchKey)
        return;
    // The failures are gone, so the fingerprint of the last full input recovery is dropped too;
    // otherwise the same change would be declined if the device failed again.
    if (key.isEmpty())
        routing.inputRecoveryKey.clear();
    failedInputWatchKey = key;
    if (!key.isEmpty())
        m_host.services.scheduleDeviceDiscovery();
}

void DeviceFaultTick::watchOutputLoss()
{
    AudioDeviceControl &control = m_host.control;
    WasapiAudio *engine = control.runningEngine();
    if (!engine || !control.audioRunning || !engine->outputDeviceLost())
        return;
    // Refused: the fault pass of this tick sees the latched word.
    if (m_recovery.arm(nullptr, false, false))
        m_host.services.latchAudioFault(kOutputChanged, true);
}

void DeviceFaultTick::followEngine()
{
    AudioDeviceControl &control = m_host.control;
    WasapiAudio *engine = control.runningEngine();
    if (!engine) {
        if (!fallbackPathMetering && (m_meterFreshness.lastMeterAt() != 0 || meters.framePosition != 0))
            m_meterFreshness.clear(meters);
        // Readers left over from stopped slots are released even without an engine. The failure is
        // read before the reset, which lets go of the reader that holds it.
        for (SoundEffectReader &slot : effectPlaybackSlots) {
            if (slot.playing || !slot.reader)
                continue;
            if (slot.reader->failed())
                m_host.errorText = kSupplyShort;
            slot.reader.reset();
        }
        return;
    }
    if (!engine->isRunning()) {
        const QJsonObject status = engine->status();
        // JSON numbers are doubles, and a failing HRESULT is negative as a signed number. Going
        // through int32 keeps its bits: -2147024891 becomes 0x80070005.
        const std::uint32_t code = std::uint32_t(std::int32_t(status.value(QLatin1StringView("hresult")).toDouble()));
        m_host.services.latchAudioFault(
            QStringLiteral("原生音频设备失效 0x%1，已停止并锁定静音").arg(code, 8, 16, QLatin1Char('0')), false);
        return;
    }
    const bool taken = engine->collectRetiredAndMeters(meters);
    m_meterFreshness.update(meters, taken, control.currentInterruptTime() * 100);
    control.noteEngineReport(*engine);
    analyzerStatus = engine->analyzerSnapshot();
    if (control.engineStatus.value(QLatin1StringView("virtualOutputFailed")).toBool())
        m_host.errorText = kVirtualOutputStopped;
    for (std::uint32_t n = 0; n < kSoundEffectSlots; ++n) {
        SoundEffectReader &slot = effectPlaybackSlots[n];
        // A slot marked as playing that the engine no longer reports active has ended. Clearing
        // the flag is what lets the tail watchdog start counting for it, so this loop runs before
        // releaseFinishedEffectTails.
        if (!slot.playing || engine->isEffectSlotActive(n))
            continue;
        if (slot.reader && slot.reader->failed())
            m_host.errorText = kSupplyShort;
        slot.playing = false;
        slot.reader.reset();
    }
    releaseFinishedEffectTails();
}

void DeviceFaultTick::releaseFinishedEffectTails()
{
    if (!m_host.control.runningEngine() || m_neighbours.sessionChangeAwaitsPlugins())
        return;
    // The watchdog edits a copy. With nothing finished the copy's counters are stored at once;
    // with finished chains the neighbour takes it over, and if it refuses, soundEffectSlots still
    // holds the earlier records.
    SoundEffectSlots copy = soundEffectSlots;
    // A missing count reads as 0, which the watchdog takes as no measurement yet.
    const auto frames =
        std::uint64_t(m_host.control.engineStatus.value(QLatin1StringView("processedFrames")).toDouble());
    const std::vector<std::uint64_t> finished = EffectTailWatchdog::advance(copy, effectPlaybackSlots, meters, frames);
    if (finished.empty()) {
        soundEffectSlots = copy;
        return;
    }
    QString error;
    // The neighbour adopts the records once their graph is in force.
    if (!m_neighbours.applySoundEffectSlotChains(std::move(copy), error, finished))
        m_host.services.latchAudioFault(error, false);
}

} // namespace zolv::engine
