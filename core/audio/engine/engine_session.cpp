/*
 * Brings up an audio session and signals its end. prepareNativeSession fills the shared engine
 * data, creates the events and the timer, starts the engine thread, waits for its ready event and
 * only then starts the analyzer thread. Both threads work on that same data, so it has to be
 * complete before they start. The two shorter entry points pass empty endpoint ids and no
 * transport, and differ in whether a running engine is stopped first.
 */
#include "core/audio/engine/engine_data.h"
#include "core/audio/engine/paths/input/input_path.h"
#include "core/audio/engine/block/monitor_stage.h"
#include "platform/host/timing/wait_result.h"

#include <QtGlobal>

#include <chrono>
#include <thread>

namespace zolv::engine {

namespace {

// Valid modes are 0 and 1, so 2 is the first value refused.
constexpr std::uint32_t kModeCount = 2;
// The first tick after the start, in 100 ns units: 2 ms in exclusive low-latency mode, else 3 ms.
constexpr std::int64_t kFirstTickExclusive100ns = 20000;
constexpr std::int64_t kFirstTickShared100ns = 30000;

const char *modeText(std::uint32_t mode)
{
    return mode == 1 ? "exclusive-low-latency" : "shared";
}

} // namespace

bool WasapiAudio::prepareNativeSession(const QString &captureId, const QString &renderId, const QString &liveId,
                                       const session::MixSettings &settings, platform::EndpointTransport *transport,
                                       QString &error, std::uint32_t mode, bool sessionOnly, bool keepEngine)
{
    // Checked before anything is touched, and without fail, so a bad mode leaves a running session
    // alone.
    if (mode >= kModeCount) {
        error = QStringLiteral("未知原生音频模式");
        return false;
    }
    Data &d = *m_data;
    // With keepEngine set, a failure only reports the error; the data stays as filled so far and
    // stopping is left to the caller.
    const auto fail = [&](const QString &text) {
        error = text;
        if (!keepEngine)
            d.stop();
        return false;
    };
    if (!keepEngine)
        d.stop();

    d.mode.store(std::int32_t(mode));
    d.sessionOnly.store(sessionOnly ? 1 : 0);
    // A new generation makes commandStillCurrent reject waits recorded under an earlier one, and a
    // nonzero value makes beginPreparationSession refuse.
    d.appliedGeneration.fetch_add(1);
    d.stopFlag.store(0);
    d.captureEndpointId = decodeEndpointId(captureId);
    d.monitorEndpointId = decodeEndpointId(renderId);
    d.liveEndpointId = decodeEndpointId(liveId);
    d.mixSettings = settings;
    d.outputHeld.exchange(settings.emergency ? 1 : 0);
    d.transport = transport;
    d.transportAttached.exchange(transport ? 1 : 0);
    d.multiSlot = 0;
    d.slotMixKeys.fill(0);
    d.transportFailed.exchange(0);

    d.mainMonitorStage = std::make_shared<private_audio::MonitorStage>(kMainMonitorDelayFrames);
    // A borrowed pointer into the shared stage, so it must be set again whenever mainMonitorStage
    // is replaced.
    d.monitorStage = d.mainMonitorStage.get();

    using platform::host::Event;
    using platform::host::EventReset;
    if (d.preparationCancel && d.preparationCancel->event) {
        // The stop event is borrowed from the preparation cancel here, so one event serves both;
        // otherwise the engine data owns its own.
        d.stopEvent = d.preparationCancel->event.get();
    } else {
        d.ownedStopEvent = std::make_unique<Event>(EventReset::Manual);
        d.stopEvent = d.ownedStopEvent.get();
    }
    d.commandEvent = std::make_unique<Event>(EventReset::Automatic);
    d.readyEvent = std::make_unique<Event>(EventReset::Manual);
    d.ackEvent = std::make_unique<Event>(EventReset::Automatic);
    d.analyzerWakeEvent = std::make_unique<Event>(EventReset::Automatic);
    d.timer = d.services.createTimer();
    const bool eventsReady = d.stopEvent->isOpen() && d.commandEvent->isOpen() && d.readyEvent->isOpen()
        && d.ackEvent->isOpen() && d.analyzerWakeEvent->isOpen() && d.timer;
    // The && chain above ends with the timer, so a missing timer fails before armRelative is
    // called on it.
    if (!eventsReady || !d.timer->armRelative(mode == 1 ? kFirstTickExclusive100ns : kFirstTickShared100ns))
        return fail(QStringLiteral("无法创建 WASAPI 同步事件"));

    d.hresult.exchange(0);
    d.analyzerStop.exchange(0);
    // Starts as failed, so a thread that cannot be started takes the failure path without waiting.
    std::uint32_t waitResult = platform::host::kWaitFailed;
    if (d.services.startThread(d.engineThread, [&d] { d.run(); }, {platform::host::kAudioThreadStackBytes, "zolv-engine"}))
        waitResult = d.services.waitOne(*d.readyEvent, kThreadReadyTimeoutMs);
    // The ready event alone is not success: running must be set too. If only the analyzer fails to
    // start, the log below shows a successful wait.
    if (waitResult == platform::host::kWaitObject0 && d.running.load() && startAnalyzerThread())
        return true;

    // Logged before fail, because d.stop may run there and the values should be those of the
    // failed start.
    qWarning("Native session preparation failed: direction=session; mode=%s; stage=session-ready; "
             "waitResult=%lu; hresult=0x%08x",
             modeText(mode), static_cast<unsigned long>(waitResult), static_cast<unsigned>(d.hresult.load()));
    return fail(waitResult == platform::host::kWaitTimeout
                    ? QStringLiteral("音频会话准备超时，请检查系统资源和设备连接")
                    : QStringLiteral("音频会话准备失败，请检查系统音频服务和设备连接"));
}

bool WasapiAudio::beginPreparationSession(const session::MixSettings &settings, QString &error, std::uint32_t mode)
{
    // Needs data with no engine thread and generation 0, since keepEngine skips the stop that
    // would otherwise clear an old session.
    if (m_data->engineThread.joinable() || m_data->appliedGeneration.load() != 0) {
        error = QStringLiteral("音频准备需要新的会话，请等待当前会话停止");
        return false;
    }
    return prepareNativeSession({}, {}, {}, settings, nullptr, error, mode, true, true);
}

bool WasapiAudio::prepareNativeSessionDefault(const session::MixSettings &settings, QString &error, std::uint32_t mode)
{
    return prepareNativeSession({}, {}, {}, settings, nullptr, error, mode, true, false);
}

// Only signals and does not wait for the threads to end. The flag is stored before the event is
// set, so a thread woken by the event finds it.
void WasapiAudio::requestStop()
{
    Data &d = *m_data;
    d.stopFlag.store(1);
    if (d.preparationCancel)
        d.preparationCancel->set();
    else if (d.stopEvent)
        d.stopEvent->set();
}

bool WasapiAudio::awaitRenderStepsPastMute(std::int64_t limitMicroseconds)
{
    // The mute byte and the step counts are sequentially consistent: a step counted as begun after
    // this read of the count sees the byte set, and the steps of a path run one after another.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(limitMicroseconds);
    for (auto &[key, plan] : m_data->outputPlans) {
        if (!plan)
            continue;
        for (auto &path : plan->paths) {
            if (!path)
                continue;
            const std::uint64_t begun = path->renderStepsBegun.load();
            // Waits for a step begun after the read to end. With begun at 7, ended must reach 8:
            // step 7 may have missed the mute byte, step 8 cannot. A path that is not running or
            // whose thread has ended is not waited for.
            while (path->renderStepsEnded.load() <= begun && path->running.load() && !path->threadEnded.load()) {
                if (std::chrono::steady_clock::now() >= deadline)
                    return false;
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        }
    }
    return true;
}

bool WasapiAudio::startAnalyzerThread()
{
    Data &d = *m_data;
    return d.services.startThread(d.analyzerThread, [&d] { d.analyzerLoop(); },
                                  {platform::host::kAudioThreadStackBytes, "zolv-analyzer"});
}

} // namespace zolv::engine
