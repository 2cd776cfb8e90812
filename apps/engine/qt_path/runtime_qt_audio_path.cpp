// The Runtime's pass of the Qt Multimedia fallback path: one tick of its 3 ms timer while audio runs
// without the native engine. The microphone comes from the capture device in chunks of at most 1024
// frames (at most 16 a pass); without a capture the monitor output's fill paces the chunks. Each
// chunk renders the application and system sources and the sound board's slots, runs the voice
// chain and pushes the monitor and live mixes into the output devices; the pass then meters the
// sources (the microphone and the clips as mixed, the application and system sources at what their
// captures delivered) and the outputs at their peaks into the state's levels.

#include "apps/engine/runtime/runtime.h"

#include "apps/engine/faults/device_fault_tick.h"
#include "apps/engine/qt_path/qt_audio_path.h"
#include "core/audio/engine/block/meter_snapshot.h"
#include "core/audio/engine/external/external_music.h"
#include "core/audio/engine/rings/ring_buffer_stereo.h"
#include "core/audio/voice/voice_chain.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>

namespace zolv::engine {

namespace {

const QString kQtPathOverflow = QStringLiteral("Qt 音频路径缓冲溢出，已停止音频");

using QtPathPeaks = std::array<float, 2>;

void keepQtPathPeaks(QtPathPeaks &held, const float *block, std::uint64_t frames)
{
    for (std::uint64_t i = 0; i < frames; ++i)
        for (std::size_t channel = 0; channel < 2; ++channel)
            held[channel] = std::max(held[channel], std::fabs(block[2 * i + channel]));
}

bool qtPathDeviceOverflowed(const QtAudioPath &path)
{
    return (path.capture() && path.capture()->overflowed.load()) || (path.monitorOutput() && path.monitorOutput()->overflowed.load())
        || (path.liveOutput() && path.liveOutput()->overflowed.load());
}

// Frames the output holds that its reader has not taken yet.
std::uint64_t qtPathQueuedFrames(const Output &output)
{
    return (output.writeCount() - output.readCount()) / 8;
}

void keepQtPathSourcePeaks(QtPathPeaks &held, const ExternalMusic *source)
{
    if (source && source->active() && source->ring()) {
        held[0] = source->ring()->peakLeft.load(std::memory_order_relaxed);
        held[1] = source->ring()->peakRight.load(std::memory_order_relaxed);
    }
}

void renderQtPathSource(ExternalMusic *source, float *block, std::uint64_t frames)
{
    if (source && source->active())
        source->render(block, std::uint32_t(frames));
    else
        std::fill(block, block + 2 * frames, 0.0f);
}

} // namespace

void Runtime::processQtAudioPath()
{
    QtAudioPath &path = *m_audioState.qtPath;
    if (!m_audioState.running || runningEngine() || !path.holdsDevices())
        return;
    if (qtPathDeviceOverflowed(path)) {
        latchAudioFault(kQtPathOverflow, false);
        return;
    }
    QtAudioPath::Blocks &blocks = path.blocks();
    ExternalMusic *music = m_seams.externalSources->inlineRenderSource(0);
    ExternalMusic *system = m_seams.externalSources->inlineRenderSource(1);
    Output *pacing = path.monitorOutput() ? path.monitorOutput() : path.liveOutput();
    const std::uint64_t lead = path.playbackLeadFrames();
    QtPathPeaks mic{}, musicPeaks{}, systemPeaks{}, effects{}, monitor{}, live{};
    std::uint64_t passFrames = 0;
    for (int chunk = 0; chunk < QtAudioPath::kChunksPerPass; ++chunk) {
        std::uint64_t frames = 0;
        if (Capture *capture = path.capture()) {
            // A capture at the engine's rate is taken as it came; another rate is resampled and steered.
            const bool resampled = capture->format.sampleRate() != 48000;
            frames = capture->pull(blocks.mic.data(), QtAudioPath::kChunkFrames, resampled);
        } else if (pacing) {
            const std::uint64_t queued = qtPathQueuedFrames(*pacing);
            frames = queued < lead ? std::min(QtAudioPath::kChunkFrames, lead - queued) : 0;
            std::fill(blocks.mic.begin(), blocks.mic.begin() + std::ptrdiff_t(2 * frames), 0.0f);
        }
        if (frames == 0)
            break;
        renderQtPathSource(music, blocks.music.data(), frames);
        renderQtPathSource(system, blocks.system.data(), frames);
        for (std::vector<float> *block : {&blocks.effectsMonitor, &blocks.effectsLive, &blocks.effectsReturn})
            std::fill(block->begin(), block->begin() + std::ptrdiff_t(2 * frames), 0.0f);
        checkSoundEffectSupply(blocks.effectsMonitor.data(), blocks.effectsLive.data(), blocks.effectsReturn.data(),
                               std::int64_t(frames));

        audio::VoiceChainInputs inputs;
        inputs.mic = blocks.mic.data();
        inputs.music = blocks.music.data();
        inputs.system = blocks.system.data();
        inputs.sharedEffects = blocks.effectsLive.data();
        inputs.busEffects[0] = blocks.effectsMonitor.data();
        m_mixState.voiceChain->process(inputs, blocks.monitor.data(), blocks.live.data(), blocks.derived.data(),
                                       blocks.dry.data(), frames);
        if (Output *output = path.monitorOutput())
            output->push(blocks.monitor.data(), frames);
        if (Output *output = path.liveOutput())
            output->push(blocks.live.data(), frames);

        keepQtPathPeaks(mic, blocks.mic.data(), frames);
        keepQtPathPeaks(effects, blocks.effectsMonitor.data(), frames);
        keepQtPathPeaks(monitor, blocks.monitor.data(), frames);
        keepQtPathPeaks(live, blocks.live.data(), frames);
        passFrames += frames;
    }
    DeviceFaultTick *tick = m_boundDeviceWork.faultTick.get();
    if (passFrames == 0 || !tick)
        return;
    // The sources are metered at what they delivered into their rings, ahead of the resampling.
    keepQtPathSourcePeaks(musicPeaks, music);
    keepQtPathSourcePeaks(systemPeaks, system);
    MeterSnapshot &meters = tick->meters;
    const QtPathPeaks perSource[4] = {mic, musicPeaks, systemPeaks, effects};
    for (std::size_t source = 0; source < 4; ++source) {
        meters.channelPeaks[2 * source] = perSource[source][0];
        meters.channelPeaks[2 * source + 1] = perSource[source][1];
    }
    // The levels' order: microphone, music, effects, system.
    const std::size_t levelOrder[4] = {0, 1, 3, 2};
    for (std::size_t k = 0; k < 4; ++k)
        meters.sourcePeaks[k] = std::max(perSource[levelOrder[k]][0], perSource[levelOrder[k]][1]);
    meters.monitorPeak = std::max(monitor[0], monitor[1]);
    meters.livePeak = std::max(live[0], live[1]);
    meters.blockFrames = std::uint32_t(passFrames);
    meters.framePosition += passFrames;
    meters.micMuted = m_mixState.settings.micMuted ? 1 : 0;
    meters.muted = m_mixState.settings.emergency ? 1 : 0;
    tick->fallbackPathMetering = true;
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    tick->meterFreshness().update(meters, true, std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

} // namespace zolv::engine
