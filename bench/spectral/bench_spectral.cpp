// Cost of each spectral voice processor on a stereo 48 kHz stream, reported as times real time
// ("x_realtime": seconds of audio processed per second of processing). With librubberband present,
// its real-time pitch shifter runs on the same material beside them (bench_spectral_peer.cpp).
#include "bench/spectral/spectral_material.h"
#include "core/audio/spectral/shifter/spectral_pitch_shifter.h"
#include "core/audio/spectral/voice_processors/voice_changer.h"
#include "core/audio/spectral/voice_processors/voice_transform.h"

#include <benchmark/benchmark.h>

#include <cmath>

using namespace zolv::audio;
using namespace zolv::bench::spectral;

namespace {

void BM_SpectralPitchShifter(benchmark::State &state)
{
    SpectralPitchShifter shifter(1);
    shifter.configure(2, 1344, 48);
    // Four semitones up, a ratio of about 1.26.
    shifter.pitchRatio = std::exp2(4.0f / 12.0f);
    shifter.formantCompensation = true;
    runFrames(state, [&](float &left, float &right) {
        // process() takes one pointer per channel, here with a single frame behind each. The
        // output goes to a separate array and is copied back, because runFrames passes the frame
        // by reference.
        const float *inputs[2] = {&left, &right};
        float outputs[2];
        float *outputPointers[2] = {&outputs[0], &outputs[1]};
        shifter.process(inputs, 1, outputPointers, 1);
        left = outputs[0];
        right = outputs[1];
    });
}
BENCHMARK(BM_SpectralPitchShifter);

// The heavy case: the transform, with both pitch and formant shifts, and pitch correction to a
// major scale are enabled together.
void BM_VoiceTransform(benchmark::State &state)
{
    const auto transform = VoiceTransform::create(kRate);
    zolv::session::VoiceTransformSettings settings;
    settings.enabled = true;
    settings.semitones = 3.0f;
    settings.formantSemitones = -2.0f;
    settings.color = 0.3f;
    settings.grain = 0.2f;
    settings.width = 1.3f;
    zolv::session::PitchCorrectionSettings pitch;
    pitch.enabled = true;
    pitch.scale = zolv::session::PitchScaleMajor;
    transform->configure(settings, pitch);
    runFrames(state, [&](float &left, float &right) { transform->processFrame(left, right); });
}
BENCHMARK(BM_VoiceTransform);

// The transform settings keep their defaults and only the correction is enabled, so this can be
// set against BM_VoiceTransform, where both are on.
void BM_PitchCorrection(benchmark::State &state)
{
    const auto transform = VoiceTransform::create(kRate);
    zolv::session::PitchCorrectionSettings pitch;
    pitch.enabled = true;
    transform->configure(zolv::session::VoiceTransformSettings{}, pitch);
    runFrames(state, [&](float &left, float &right) { transform->processFrame(left, right); });
}
BENCHMARK(BM_PitchCorrection);

// The same kind of processor fed with zeros, showing what a shift of three semitones costs while
// nobody speaks.
void BM_VoiceTransformSilence(benchmark::State &state)
{
    const auto transform = VoiceTransform::create(kRate);
    zolv::session::VoiceTransformSettings settings;
    settings.enabled = true;
    settings.semitones = 3.0f;
    transform->configure(settings, zolv::session::PitchCorrectionSettings{});
    runFrames(state, [&](float &left, float &right) {
        // Overwrites the material that runFrames supplies, on every frame, before the processor
        // sees it.
        left = right = 0.0f;
        transform->processFrame(left, right);
    });
}
BENCHMARK(BM_VoiceTransformSilence);

// Pitch, formant, tilt, ring and both filter settings are all given values. The changer receives
// them at creation, ahead of the measured frames, with no configure step as VoiceTransform has.
void BM_VoiceChanger(benchmark::State &state)
{
    zolv::session::VoiceChangerSettings settings;
    settings.mode = 1;
    settings.semitones = -4.0f;
    settings.formantSemitones = 2.0f;
    settings.tiltDb = 3.0f;
    settings.ringMix = 0.2f;
    settings.highpassHz = 100.0f;
    settings.lowpassHz = 10000.0f;
    const auto changer = VoiceChanger::create(kRate, settings);
    runFrames(state, [&](float &left, float &right) { changer->processFrame(left, right); });
}
BENCHMARK(BM_VoiceChanger);

// Mode, pitch, formant and ring mix keep their defaults; tilt and the two filters have the same
// values as in BM_VoiceChanger. The difference between the two figures is therefore the cost of
// the settings left out here.
void BM_VoiceChangerFiltersOnly(benchmark::State &state)
{
    zolv::session::VoiceChangerSettings settings;
    settings.tiltDb = 3.0f;
    settings.highpassHz = 100.0f;
    settings.lowpassHz = 10000.0f;
    const auto changer = VoiceChanger::create(kRate, settings);
    runFrames(state, [&](float &left, float &right) { changer->processFrame(left, right); });
}
BENCHMARK(BM_VoiceChangerFiltersOnly);

} // namespace

// The library's own main is enough, as nothing here creates a Qt application or runs an event
// loop.
BENCHMARK_MAIN();
