/*
 * Runs a strip's voice kernels over 9600 frames, with a settings change at the halfway point, and
 * checks that the heap is not touched meanwhile. Construction and the first design stay outside
 * the counted region, so only frame processing and redesign are measured. A separate test makes
 * one known allocation and one free to show that the counter registers them; without it, a dead
 * counter would let the zero counts pass.
 */
#include "core/audio/voice/biquad_design.h"
#include "core/audio/voice/duck_envelope.h"
#include "core/audio/voice/dynamic_equaliser.h"
#include "core/audio/voice/strip_dynamics.h"
#include "core/audio/voice/strip_reverb.h"
#include "core/audio/voice/true_peak_limiter.h"
#include "core/audio/voice/voice_dsp_math.h"

#include "fixtures/allocation_counter.h"
#include "voice_test_support.h"

#include <QTest>

#include <memory>

namespace test_voice_dsp_realtime {

using namespace zolv::audio;
using namespace zolv::testing;
using zolv::session::VoiceChainSettings;

namespace {

// Every voice kernel of one strip and its limiters, allocated up front as an owner would.
struct Kernels {
    VoiceChainSettings settings;
    std::unique_ptr<DynamicEqualiser> equaliser = std::make_unique<DynamicEqualiser>();
    GateStage gate;
    CompressorStage compressor;
    DeesserStage deesser;
    DuckEnvelope duck;
    std::unique_ptr<StripReverb> reverb = std::make_unique<StripReverb>();
    std::unique_ptr<OversamplingFilters> filters = std::make_unique<OversamplingFilters>();
    std::unique_ptr<TruePeakLimiterState> limiter = std::make_unique<TruePeakLimiterState>();
    float peakGain = 1.0f;

    Kernels()
    {
        // Alternates the dynamic flag: bands 0, 2, 4 and so on have it set and the odd ones do
        // not, which puts both kinds in one run.
        for (int i = 0; i < zolv::session::kEqualizerBandCount; ++i) {
            settings.eqDynamic[i] = i % 2 == 0;
            settings.eqDb[i] = 3.0f;
        }
        // Overrides one of the non-dynamic bands, so the chain also holds a steep filter beside
        // the plain 3 dB ones.
        settings.eqType[3] = BiquadHighPass;
        settings.eqSlope[3] = 48;
        designOversamplingFilters(*filters);
        resetStripReverb(*reverb);
    }

    // The between-frames work of a settings change.
    void design()
    {
        resetDynamicEqualiser(*equaliser, settings, kRate);
        computeGateCoefficients(gate, settings, kRate);
        computeCompressorCoefficients(compressor, settings, kRate);
        computeDeesserCoefficients(deesser, settings, kRate);
        designStripReverb(*reverb, settings, kRate);
        enableTruePeakLimiter(*limiter, 384);
        duck.threshold = 0.05f;
        duck.duckGain = 0.3f;
        duck.fallCoeff = 0.01f;
        duck.riseCoeff = 0.001f;
        duck.holdFrames = 9600.0f;
        duck.powerCoeff = 0.01f;
    }

    void processFrame(long long n)
    {
        const float fraction = smoothingFraction(kRate);
        // The two sines add up to at most 0.6 in amplitude. The right channel is the inverted
        // left, so their sum is zero while their difference is at its largest.
        float l = sineSample(220.0, n, 0.5) + sineSample(6000.0, n, 0.1);
        float r = -l;
        updateDuckEnvelope(duck, 1, 1, 3.0f, l, r, false, nullptr);
        processGateStage(gate, settings, l, r, kRate, 1.0f);
        processEqStage(*equaliser, settings, l, r, kRate, fraction);
        processCompressorStage(compressor, settings, l, r, 1.0f, 1.0f, 1.5f);
        processDeesserStage(deesser, settings, l, r, fraction, 0.0f, 1.0f);
        processStripReverb(*reverb, settings, l, r, kRate, 0.3f, 1.0f);
        samplePeakLimiterProcess(l, r, peakGain, 0.9f, 0.001f);
        truePeakLimiterProcess(l, r, *limiter, 0.9f, 0.001f, true, *filters);
    }
};

} // namespace

class TestVoiceDspRealtime : public QObject {
    Q_OBJECT

private slots:
    void counterSeesAllocations();
    void processingAndDesignDoNotAllocate();
};

void TestVoiceDspRealtime::counterSeesAllocations()
{
    static int* volatile escaped = nullptr; // keeps the compiler from eliding the pair
    const auto [allocations, frees] = countAllocations([] {
        escaped = new int(3);
        delete escaped;
    });
    QCOMPARE(allocations, std::size_t(1));
    QCOMPARE(frees, std::size_t(1));
}

void TestVoiceDspRealtime::processingAndDesignDoNotAllocate()
{
    // Built before counting starts and destroyed after the checks, so neither the allocations of
    // the members nor their release enter the counts.
    auto kernels = std::make_unique<Kernels>();
    kernels->design();

    const auto [allocations, frees] = countAllocations([&] {
        for (long long n = 0; n < 4800; ++n)
            kernels->processFrame(n);
        // A settings change mid-stream: the designs run between frames on the audio thread.
        kernels->settings.eqType[1] = BiquadLowShelf;
        kernels->settings.reverbRoomSize = 0.9f;
        kernels->settings.preDelayMs = 30.0f;
        // The same kind of design work already ran uncounted in design(); here it is repeated
        // under the counter, on kernels that carry state from 4800 processed frames.
        designEqBands(*kernels->equaliser, kernels->settings, kRate);
        designStripReverb(*kernels->reverb, kernels->settings, kRate);
        computeDeesserCoefficients(kernels->deesser, kernels->settings, kRate);
        BiquadCoefficients coefficients;
        designBiquad(coefficients, BiquadNotch, 3000.0, 4.0, 0.0, kRate);
        // The frame number runs on from the first half, so the sines continue without a jump and
        // only the settings differ.
        for (long long n = 4800; n < 9600; ++n)
            kernels->processFrame(n);
    });
    QCOMPARE(allocations, std::size_t(0));
    QCOMPARE(frees, std::size_t(0));
}

} // namespace test_voice_dsp_realtime

QTEST_APPLESS_MAIN(test_voice_dsp_realtime::TestVoiceDspRealtime)
#include "test_voice_dsp_realtime.moc"
