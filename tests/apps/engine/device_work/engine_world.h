#pragma once

// The simulated machine's endpoints for tests that run the real engine, the engine preparation over
// it, and a measure of what an endpoint played.

#include "scripted_preparation.h"

#include "apps/engine/device_work/engine_session_preparation.h"
#include "core/audio/graph/engine_binding/session_graph_binding.h"
#include "platform/host/audio/sim_audio_world.h"
#include "platform/host/timing/services.h"

#include <QDeadlineTimer>
#include <QTest>

#include <cmath>
#include <memory>
#include <vector>

namespace fixture {

using namespace zolv::platform::host;

inline constexpr double kToneHz = 1000.0;

inline SimEndpoint simEndpoint(const char16_t *id, SimFlow flow, const QString &wavPath = {})
{
    SimEndpoint endpoint;
    endpoint.id = id;
    endpoint.flow = flow;
    endpoint.mixFormat.rate = 48000;
    endpoint.mixFormat.channels = 2;
    endpoint.mixFormat.channelMask = 0;
    endpoint.exclusiveFormats = {endpoint.mixFormat};
    endpoint.capture.signal = SimSignal::Sine;
    endpoint.capture.frequency = kToneHz;
    endpoint.wavPath = wavPath;
    return endpoint;
}

// Level and zero crossings of the left channel over a stretch of interleaved stereo samples.
struct Stretch {
    double rms = 0.0;
    double peak = 0.0;
    double crossingHz = 0.0;
};

inline Stretch measure(const std::vector<float> &samples, std::size_t firstFrame, std::size_t frames)
{
    Stretch result;
    if (frames == 0 || (firstFrame + frames) * 2 > samples.size())
        return result;
    double sum = 0.0;
    int crossings = 0;
    for (std::size_t frame = firstFrame; frame < firstFrame + frames; ++frame) {
        const float value = samples[frame * 2];
        sum += double(value) * value;
        result.peak = std::max(result.peak, double(std::fabs(value)));
        if (frame > firstFrame && (samples[(frame - 1) * 2] < 0.0f) != (value < 0.0f))
            ++crossings;
    }
    result.rms = std::sqrt(sum / double(frames));
    result.crossingHz = crossings / 2.0 / (double(frames) / 48000.0);
    return result;
}

inline std::shared_ptr<EngineSessionPreparation> enginePreparation(SimAudioWorld &world)
{
    bindSessionGraphLibrary();
    return std::make_shared<EngineSessionPreparation>(
        realServices(), &world, [](std::uint8_t *, std::shared_ptr<AudioOwnershipWord>) {
            return std::make_unique<ScriptedTransport>(nullptr, false);
        });
}

// The newest `seconds` of what the endpoint played.
inline Stretch recentStretch(const SimAudioWorld &world, std::u16string_view endpoint, double seconds)
{
    const std::vector<float> samples = world.renderedSamples(endpoint);
    const std::size_t frames = std::size_t(seconds * 48000.0);
    const std::size_t total = samples.size() / 2;
    return total < frames ? Stretch{} : measure(samples, total - frames, frames);
}

// Some 50 ms stretch of the tone plays within the patience; a loaded machine may drop blocks now and
// then, so one clean stretch is enough.
inline bool waitForTone(const SimAudioWorld &world, std::u16string_view endpoint, int patienceMs = 20000,
                        double frequency = kToneHz)
{
    QDeadlineTimer deadline(patienceMs);
    Stretch tone;
    while (!deadline.hasExpired()) {
        tone = recentStretch(world, endpoint, 0.05);
        if (tone.rms > 0.01 && std::fabs(tone.crossingHz - frequency) < frequency / 10.0)
            return true;
        QTest::qWait(10);
    }
    qWarning("no tone: rms %f, %f Hz", tone.rms, tone.crossingHz);
    return false;
}

inline bool waitForSilence(const SimAudioWorld &world, std::u16string_view endpoint, int patienceMs = 10000)
{
    QDeadlineTimer deadline(patienceMs);
    while (!deadline.hasExpired()) {
        if (recentStretch(world, endpoint, 0.05).peak < 1e-6)
            return true;
        QTest::qWait(5);
    }
    return false;
}

// The loudest clean 50 ms stretch of the tone in frames [first, last) of a copy (0 when none), on a
// fine grid.
inline double tonePeakIn(const std::vector<float> &samples, std::size_t first, std::size_t last)
{
    double tonePeak = 0.0;
    for (std::size_t frame = first; frame + 2400 <= last; frame += 48) {
        const Stretch stretch = measure(samples, frame, 2400);
        if (stretch.rms > 0.01 && std::fabs(stretch.crossingHz - kToneHz) < 100.0)
            tonePeak = std::max(tonePeak, stretch.peak);
    }
    return tonePeak;
}

} // namespace fixture
