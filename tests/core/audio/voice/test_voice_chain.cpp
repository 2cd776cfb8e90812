/*
 * Sends synthetic signals through the whole voice chain and checks its four buses, dry output,
 * meters, captures, latency and the state it keeps between blocks. A test builds settings, makes a
 * chain, runs the signals through it in blocks, then reads the outputs and the state of each bus,
 * where bus 0 is the monitor and bus 1 the live mix. Many checks compare two runs bit for bit,
 * each with a chain of its own, because processing changes the chain. New settings take effect
 * through applySettings between runs, and the tests tell apart what such a change clears and what
 * waits for reset().
 */
#include "core/audio/voice/voice_chain.h"

#include "voice_chain_test_support.h"

#include <QTest>

#include <cstring>
#include <limits>
#include <random>

namespace test_voice_chain {

using namespace zolv::audio;
using namespace zolv::testing;
using zolv::session::MixSettings;
using zolv::session::MixTargetSettings;
using zolv::session::VoiceChainSettings;

namespace {

// Negative zero counts as zero, NaN does not, and an empty vector passes, so a caller that needs
// data has to check for it separately.
bool allZero(const std::vector<float>& v)
{
    return std::all_of(v.begin(), v.end(), [](float x) { return x == 0.0f; });
}

// The size is compared first so that memcmp cannot read past the shorter vector. Comparing bytes
// is stricter than comparing values: 0 and -0 differ, and so would a result that is off by one
// rounding step.
bool sameBytes(const std::vector<float>& a, const std::vector<float>& b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Tests for exact zeros in peak and RMS on both channels. The true peak is kept outside
// StereoMeter, so tests that need it check it on their own.
bool meterEmpty(const StereoMeter& m)
{
    return m.peakLeft == 0.0f && m.peakRight == 0.0f && m.rmsLeft == 0.0f && m.rmsRight == 0.0f;
}

// The state a settings change may clear, as seen on one bus.
struct BusSnapshot {
    bool metersEmpty = false;
    bool captureEmpty = false;
    bool dynamicsCleared = false;
    bool stripReset = false;
};

BusSnapshot snapshot(const VoiceChain& chain, int bus)
{
    const VoiceChainBusState& state = chain.bus(bus);
    BusSnapshot s;
    // Each flag joins several readings with "and", so a part that was cleared only halfway reads
    // as not cleared.
    s.metersEmpty = meterEmpty(chain.meters()[bus].output) && meterEmpty(chain.meters()[bus].sources[VoiceChainSourceMusic]);
    s.captureEmpty = chain.captures()[bus].frameCount == 0 && allZero(std::vector<float>(
                         chain.captures()[bus].output.begin(), chain.captures()[bus].output.end()));
    // The dynamics are the ducking gain, both true-peak limiters and the meter's history ring, for
    // which a single sample of the left channel is read. That sample tells something only if loud
    // output has passed through before.
    s.dynamicsCleared = state.duck.gain == 1.0 && state.truePeakLimiter.oversampledCount == 0
        && state.derivedTruePeakLimiter.oversampledCount == 0 && state.truePeakRing[5][0] == 0.0f;
    s.stripReset = state.strip.gate.envelope == 0.0f && state.strip.compressor.meanSquare == 0.0f;
    return s;
}

// Speaking microphone, ducked music, true-peak limiting on every bus: every kind of state is busy.
// The music alone through both buses at unit gain, no limiter: what the meters read is the music.
MixSettings musicOnlySettings()
{
    MixSettings settings = openSettings();
    settings.micMuted = true;
    settings.live.music = settings.monitor.music = 1.0f;
    settings.live.master = settings.monitor.master = 1.0f;
    forEachVoice(settings, [](VoiceChainSettings& v) { v.limiter = false; });
    return settings;
}

// The ducking threshold of -40 dB is 0.01 in linear terms, far below the test tone, so the duck
// engages. The true-peak limiter is chosen because it counts oversampled samples; both readings
// then move away from the values that snapshot() takes for cleared.
MixSettings busySettings()
{
    MixSettings settings = openSettings();
    for (auto* target : {&settings.monitor, &settings.live, &settings.bus2Target, &settings.bus3Target}) {
        target->duck = 1;
        target->duckThresholdDb = -40.0f;
        target->voice.limiterTruePeak = true;
    }
    return settings;
}

} // namespace

class TestVoiceChain : public QObject {
    Q_OBJECT

private slots:
    void freshChainIsSilent();
    void sampleRateIsClamped_data();
    void sampleRateIsClamped();
    void emergencySilencesWithoutAdvancingState();
    void micMuteSilencesTheVoiceAndReleasesTheDuck();
    void eachBusDucksByItsOwnThreshold();
    void outputMuteKeepsMetersAndCaptures();
    void busesTwoAndThreeFollowTheLiveBus();
    void livePreviewPutsTheLiveMixOnTheMonitor();
    void auditionPlaysADetectorPair_data();
    void auditionPlaysADetectorPair();
    void latencyFollowsWhatWasArmedUntilReset();
    void metersMeasureTheWholeBlock();
    void truePeakFollowsTheBranchSums_data();
    void truePeakFollowsTheBranchSums();
    void settingsChangesClearWhatTheyName_data();
    void settingsChangesClearWhatTheyName();
    void resetRampsLevelsFromSilence();
    void blockSizeDoesNotChangeTheOutput();
    void badInputIsMadeFiniteAndBoundedFirst_data();
    void badInputIsMadeFiniteAndBoundedFirst();
    void resetThenReplayEqualsAFreshChain();
};

void TestVoiceChain::freshChainIsSilent()
{
    // Constructed directly and given no settings, so the chain still has its defaults, with the
    // microphone muted and the emergency stop on. That is why even a tone gives silence, empty
    // meters and captures without frames.
    VoiceChain chain(kRate);
    QVERIFY(chain.settings().micMuted && chain.settings().emergency);
    const ChainOutputs out = runChain(chain, toneSignals(2048), 512);
    for (const auto* v : {&out.bus0, &out.bus1, &out.bus2, &out.dry, &out.bus3})
        QVERIFY(allZero(*v));
    for (int b = 0; b < kVoiceChainBusCount; ++b) {
        QVERIFY(meterEmpty(chain.meters()[b].output));
        QCOMPARE(chain.captures()[b].frameCount, std::uint64_t(0));
    }
}

void TestVoiceChain::sampleRateIsClamped_data()
{
    QTest::addColumn<int>("requested");
    QTest::addColumn<int>("used");
    // Requests are held between 8000 and 96000 Hz, and a rate within that range is used as it is.
    QTest::newRow("4000") << 4000 << 8000;
    QTest::newRow("8000") << 8000 << 8000;
    QTest::newRow("44100") << 44100 << 44100;
    QTest::newRow("192000") << 192000 << 96000;
}

void TestVoiceChain::sampleRateIsClamped()
{
    QFETCH(int, requested);
    MixSettings settings = openSettings();
    forEachVoice(settings, [](VoiceChainSettings& v) { v.denoise = true; });
    auto chain = makeChain(settings, requested);
    QTEST(chain->sampleRate(), "used");
    // Denoising runs at 48000 Hz only; elsewhere the settings lose it.
    QCOMPARE(chain->settings().live.voice.denoise, chain->sampleRate() == 48000);
    // Whatever rate was chosen, the chain must still produce sound, with denoising dropped from
    // the settings.
    const ChainOutputs out = runChain(*chain, toneSignals(1024), 256);
    QVERIFY(!allZero(out.bus1));
}

void TestVoiceChain::emergencySilencesWithoutAdvancingState()
{
    const ChainSignals input = toneSignals(6000);
    MixSettings settings = busySettings();
    // Two chains with equal history: both get every settings change, but only one is given audio
    // during the emergency. If they match afterwards, the blocks played during the emergency left
    // no trace.
    auto halted = makeChain(settings);
    auto reference = makeChain(settings);
    runChain(*halted, input, 480, true, 0, 2400);
    runChain(*reference, input, 480, true, 0, 2400);

    settings.emergency = true;
    // The reference needs the emergency setting as well, because switching it on clears state by
    // itself. The only difference left between the chains is the 1200 frames that follow.
    halted->applySettings(settings);
    reference->applySettings(settings);
    const ChainOutputs silent = runChain(*halted, input, 480, true, 2400, 1200);
    for (const auto* v : {&silent.bus0, &silent.bus1, &silent.bus2, &silent.dry, &silent.bus3})
        QVERIFY(allZero(*v));
    for (int b = 0; b < kVoiceChainBusCount; ++b)
        QCOMPARE(halted->captures()[b].frameCount, std::uint64_t(0));

    settings.emergency = false;
    halted->applySettings(settings);
    reference->applySettings(settings);
    // Both go on at frame 3600, so the reference skips the input that the halted chain took in
    // while silent.
    const ChainOutputs a = runChain(*halted, input, 480, true, 3600, 2400);
    const ChainOutputs b = runChain(*reference, input, 480, true, 3600, 2400);
    QVERIFY(sameBytes(a.bus1, b.bus1));
    QVERIFY(sameBytes(a.bus0, b.bus0));
    QVERIFY(sameBytes(a.dry, b.dry));
}

void TestVoiceChain::micMuteSilencesTheVoiceAndReleasesTheDuck()
{
    MixSettings settings = busySettings();
    auto chain = makeChain(settings);
    const ChainSignals input = toneSignals(3 * kRate);
    // Half a second of speech over music pulls the duck well down, which gives the mute something
    // to release.
    runChain(*chain, input, 1024, true, 0, kRate / 2);
    QVERIFY(chain->bus(1).duck.gain < 0.5); // the speaking microphone ducks the music

    settings.micMuted = true;
    chain->applySettings(settings);
    std::vector<float> lastMusicPeaks;
    // Goes on from where the first run stopped, one block per call, because the meters describe
    // the latest block only. A rest shorter than 1024 frames is not played.
    for (std::size_t start = kRate / 2; start + 1024 <= input.frames(); start += 1024) {
        const ChainOutputs out = runChain(*chain, input, 1024, true, start, 1024);
        QVERIFY(allZero(out.dry));
        for (int b = 0; b < kVoiceChainBusCount; ++b)
            QVERIFY(meterEmpty(chain->meters()[b].sources[VoiceChainSourceMic]));
        QVERIFY(!allZero(out.bus1));
        lastMusicPeaks.push_back(chain->meters()[1].sources[VoiceChainSourceMusic].peakLeft);
    }
    // Engaging the mute released the duck: the music plays at its level (0.5) times the tone's 0.3.
    for (float peak : lastMusicPeaks)
        QVERIFY(std::fabs(peak - 0.15f) < 2e-3f);
    QCOMPARE(chain->bus(1).duck.triggered, false);
}

void TestVoiceChain::eachBusDucksByItsOwnThreshold()
{
    // The same key and duck switches on both buses, thresholds apart: the tone (peak 0.5) stays
    // under the live bus's full-scale threshold and over the monitor's.
    MixSettings settings = openSettings();
    for (MixTargetSettings* target : {&settings.monitor, &settings.live})
        target->duck = 1;
    // A tone of 0.5 lies about 34 dB above -40 dB and 6 dB below full scale, so neither result is
    // a close call.
    settings.monitor.duckThresholdDb = -40.0f;
    settings.live.duckThresholdDb = 0.0f;
    auto chain = makeChain(settings);
    runChain(*chain, toneSignals(kRate / 2), 480);
    QVERIFY(chain->bus(kVoiceChainMonitorBus).duck.triggered);
    QVERIFY(chain->bus(kVoiceChainMonitorBus).duck.gain < 0.5);
    QCOMPARE(chain->bus(kVoiceChainLiveBus).duck.triggered, false);
    QCOMPARE(chain->bus(kVoiceChainLiveBus).duck.gain, 1.0);
}

void TestVoiceChain::outputMuteKeepsMetersAndCaptures()
{
    MixSettings settings = openSettings();
    settings.outputMuted = true;
    auto chain = makeChain(settings);
    // The mute silences the outputs but must act apart from metering and capturing, since both
    // have to show the signal that would have been played.
    const ChainOutputs out = runChain(*chain, toneSignals(2048), 2048);
    for (const auto* v : {&out.bus0, &out.bus1, &out.bus2, &out.dry, &out.bus3})
        QVERIFY(allZero(*v));
    for (int b = 0; b < kVoiceChainBusCount; ++b) {
        QVERIFY(chain->meters()[b].output.peakLeft > 0.1f);
        QVERIFY(chain->meters()[b].truePeak[0] > 0.1f);
        // Samples are interleaved, so this is the left sample of frame 1000, within the 1024
        // frames that a capture holds.
        QVERIFY(chain->captures()[b].output[2 * 1000] != 0.0f);
    }
}

void TestVoiceChain::busesTwoAndThreeFollowTheLiveBus()
{
    // Bus 3 copies bus 1; bus 2 is bus 1 without system playback, through its own limiter state:
    // with system playback present it equals bus 1 of a run without system playback, bit for bit.
    MixSettings settings = busySettings();
    settings.live.system = 1.0f;
    const ChainSignals input = toneSignals(4096, 0.9f);
    ChainSignals withoutSystem = input;
    // An empty vector stands for a source that is not there, so the reference run has no system
    // playback at all, not a silent one.
    withoutSystem.system.clear();
    auto chain = makeChain(settings);
    auto reference = makeChain(settings);
    const ChainOutputs out = runChain(*chain, input, 512);
    const ChainOutputs ref = runChain(*reference, withoutSystem, 512);
    QVERIFY(sameBytes(out.bus3, out.bus1));
    QVERIFY(sameBytes(out.bus2, ref.bus1));
    // Guards the two checks before it: if system playback were inaudible on the live bus, buses 1
    // and 2 would be equal for the wrong reason.
    QVERIFY(!sameBytes(out.bus2, out.bus1));
    QVERIFY(meterEmpty(chain->meters()[2].sources[VoiceChainSourceSystem]));
    QCOMPARE(chain->meters()[2].sources[VoiceChainSourceMic].peakLeft, chain->meters()[1].sources[VoiceChainSourceMic].peakLeft);
    QCOMPARE(chain->meters()[3].sources[VoiceChainSourceSystem].peakLeft,
             chain->meters()[1].sources[VoiceChainSourceSystem].peakLeft);

    // Without a bus-3 buffer bus 3 measures as silence.
    runChain(*chain, input, 512, false);
    QVERIFY(meterEmpty(chain->meters()[3].output));
    QCOMPARE(chain->meters()[3].truePeak[0], 0.0f);
}

void TestVoiceChain::livePreviewPutsTheLiveMixOnTheMonitor()
{
    MixSettings settings = openSettings();
    // The live bus has the true-peak limiter and the monitor has a much lower master, so bus 0 can
    // equal bus 1 only if it carries the finished live mix and not a mix with its own settings.
    settings.previewLive = true;
    settings.live.voice.limiterTruePeak = true;
    settings.monitor.master = 0.3f;
    auto chain = makeChain(settings);
    const ChainOutputs out = runChain(*chain, toneSignals(2048), 256);
    QVERIFY(sameBytes(out.bus0, out.bus1));
    // While previewing, the reported latency is that of the live bus. The monitor's own value has
    // to differ, or the first comparison would prove nothing.
    QCOMPARE(chain->latencyFrames(), chain->channelLatencyFrames(1));
    QVERIFY(chain->latencyFrames() != chain->channelLatencyFrames(0));

    // The preview replaces what the monitor plays but not its mute: bus 0 falls silent while the
    // live bus plays on.
    settings.monitor.muted = true;
    chain->applySettings(settings);
    const ChainOutputs muted = runChain(*chain, toneSignals(2048), 256);
    QVERIFY(allZero(muted.bus0));
    QVERIFY(!allZero(muted.bus1));
}

void TestVoiceChain::auditionPlaysADetectorPair_data()
{
    // Odd modes listen to the monitor strip and even ones to the live strip. Modes 1 and 2 take
    // the gate, 3 and 4 the compressor, 5 and 6 the de-esser, so mode 4 is the live compressor.
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("lateFrames");
    QTest::newRow("monitor gate") << 1 << 0;
    QTest::newRow("live compressor") << 4 << 1;
    QTest::newRow("live de-esser") << 6 << 1;
}

void TestVoiceChain::auditionPlaysADetectorPair()
{
    // Frame by frame: bus 0 carries the audited strip's detector pair times the monitor master;
    // the live bus's pair is read before the live bus runs, so it arrives one frame late.
    QFETCH(int, mode);
    QFETCH(int, lateFrames);
    MixSettings settings = openSettings();
    settings.monitor.voice.limiter = false;
    settings.monitor.master = 0.7f;
    settings.live.voice.compressorSidechainHPHz = 200.0f;
    settings.sidechainAudition = mode;
    auto chain = makeChain(settings);
    chain->applySettings(settings); // reset clears the audition; apply it again
    QCOMPARE(chain->latencyFrames(), lateFrames);

    // Mode 1 gives bus 0, and modes 4 and 6 give 3 % 2 = 1 and 5 % 2 = 1, the live bus.
    const int audited = (mode - 1) % 2;
    const auto tapOf = [&]() {
        const VoiceChannelStrip& strip = chain->bus(audited).strip;
        return mode <= 2 ? strip.gate.sidechain : mode <= 4 ? strip.compressor.sidechain : strip.deesser.bandOutput;
    };
    const ChainSignals input = toneSignals(600);
    // Starts at zero because the one-frame delay has nothing to play in the first frame.
    std::array<float, 2> previousTap{};
    // Runs one frame per call so that the detector values read from the state afterwards belong to
    // exactly that frame. Longer blocks would show only the last frame's values.
    for (std::size_t n = 0; n < input.frames(); ++n) {
        const ChainOutputs out = runChain(*chain, input, 1, true, n, 1);
        const std::array<float, 2> tap = lateFrames ? previousTap : tapOf();
        // The master is still gliding towards 0.7, so the smoothed value from this very frame is
        // used and not the setting.
        const float master = chain->bus(0).smoothedMaster;
        QCOMPARE(out.bus0[0], std::clamp(tap[0] * master, -1.0f, 1.0f));
        QCOMPARE(out.bus0[1], std::clamp(tap[1] * master, -1.0f, 1.0f));
        previousTap = tapOf();
    }
    // Makes sure that the detector carried a signal, since silence would satisfy every comparison
    // above.
    QVERIFY(std::fabs(previousTap[0]) > 1e-4f);
}

void TestVoiceChain::latencyFollowsWhatWasArmedUntilReset()
{
    // Denoise (one frame plus the library's two-frame lag) and a 2 ms true-peak lookahead
    // (96 / 4 + 32 = 128 at 48 kHz); switching either off keeps its delay until reset.
    const std::int32_t denoise = kDenoiseLatencyFrames;
    MixSettings settings = openSettings();
    settings.live.voice.denoise = true;
    settings.live.voice.limiterTruePeak = true;
    auto chain = makeChain(settings);
    // The delays of one channel add up. The monitor has neither stage switched on and stays at 0,
    // which shows that latency is kept per channel.
    QCOMPARE(chain->channelLatencyFrames(1), denoise + 128);
    QCOMPARE(chain->channelLatencyFrames(0), 0);

    settings.live.voice.denoise = false;
    chain->applySettings(settings);
    QCOMPARE(chain->channelLatencyFrames(1), denoise + 128);
    // reset() keeps the settings and counts only the stages that are switched on in them, so the
    // delay of the disabled denoiser goes and the limiter's 128 frames stay.
    chain->reset();
    QCOMPARE(chain->channelLatencyFrames(1), 128);

    settings.live.voice.limiterTruePeak = false;
    chain->applySettings(settings);
    QCOMPARE(chain->channelLatencyFrames(1), 128);
    chain->reset();
    QCOMPARE(chain->channelLatencyFrames(1), 0);

    // A new lookahead re-arms at once: 3 ms is 144 frames, 576 oversampled, 576 / 4 + 32 = 176.
    settings.live.voice.limiterTruePeak = true;
    chain->applySettings(settings);
    QCOMPARE(chain->channelLatencyFrames(1), 128);
    settings.live.voice.limiterLookaheadMs = 3.0f;
    chain->applySettings(settings);
    QCOMPARE(chain->channelLatencyFrames(1), 176);

    // Switching denoise on arms it at once.
    settings.monitor.voice.denoise = true;
    chain->applySettings(settings);
    QCOMPARE(chain->channelLatencyFrames(0), denoise);
    QCOMPARE(chain->latencyFrames(), denoise);
}

void TestVoiceChain::metersMeasureTheWholeBlock()
{
    auto chain = makeChain(musicOnlySettings());
    ChainSignals silence;
    // One second of silence lets the smoothed levels reach their targets, so that later peaks can
    // be compared with the input almost exactly.
    silence.music.assign(2 * kRate, 0.0f);
    runChain(*chain, silence, 1024); // levels settle

    // Silence: nothing measured, no reduction.
    const VoiceChainMeterBlock& quiet = chain->meters()[1];
    QVERIFY(meterEmpty(quiet.output));
    QCOMPARE(quiet.truePeak[0], 0.0f);
    QCOMPARE(quiet.compressorReductionDb, 0.0f);
    QCOMPARE(quiet.limiterReductionDb, 0.0f);
    QCOMPARE(quiet.duckReductionDb, 0.0f);

    // One full-scale sample in 1024 frames: peak 1, RMS sqrt(1/1024) = 0.03125.
    ChainSignals click;
    click.music.assign(2 * 1024, 0.0f);
    click.music[2 * 100] = 1.0f;
    runChain(*chain, click, 1024);
    const StereoMeter& music = chain->meters()[1].sources[VoiceChainSourceMusic];
    QVERIFY(std::fabs(music.peakLeft - 1.0f) < 1e-4f);
    QVERIFY(std::fabs(music.rmsLeft - 0.03125f) < 1e-5f);
    QCOMPARE(music.rmsRight, 0.0f);

    // A 0 dBFS sine at a quarter of the rate sampled at +-45 degrees: sample peaks 0.7071, true
    // peak near 1.
    ChainSignals quarter;
    quarter.music.resize(2 * 2048);
    for (std::size_t n = 0; n < 2048; ++n)
        quarter.music[2 * n] = quarter.music[2 * n + 1] =
            static_cast<float>(std::sin(std::numbers::pi / 2.0 * double(n) + std::numbers::pi / 4.0));
    // The limiter is off in these settings, so the output is not delayed and can be compared with
    // the input position by position.
    const ChainOutputs out = runChain(*chain, quarter, 2048);
    const VoiceChainMeterBlock& meter = chain->meters()[1];
    QVERIFY(std::fabs(meter.output.peakLeft - 0.70710678f) < 1e-3f);
    QVERIFY2(std::fabs(meter.truePeak[0] - 1.0f) < 0.02f, qPrintable(QString::number(meter.truePeak[0])));

    // A block of 2048 frames: the capture holds its first 1024 frames, the meters cover all of it.
    QCOMPARE(chain->captures()[1].frameCount, std::uint64_t(1024));
    // The 2048 counted here are floats, that is 1024 stereo frames.
    QVERIFY(std::equal(out.bus1.begin(), out.bus1.begin() + 2048, chain->captures()[1].output.begin()));
    ChainSignals late;
    late.music.assign(2 * 2048, 0.0f);
    // Frame 1500 lies past the 1024 frames captured, so the meter must see the 0.8 while the
    // capture stays at zero.
    late.music[2 * 1500] = 0.8f;
    runChain(*chain, late, 2048);
    QVERIFY(std::fabs(chain->meters()[1].output.peakLeft - 0.8f) < 1e-4f);
    QVERIFY(allZero(std::vector<float>(chain->captures()[1].output.begin(), chain->captures()[1].output.end())));

    // A click on the right in a block's last frame, then a silent block on both channels: the
    // interpolator reaches 32 frames back into the last block, so the right channel's true peak is
    // the click times the largest branch tap that reaches it (taps 1 to 32), the left channel's 0.
    ChainSignals tail;
    // Played as two blocks of 512 frames: the click is in the last frame of the first one, and the
    // meters read afterwards belong to the silent second one.
    tail.music.assign(2 * 1024, 0.0f);
    tail.music[2 * 511 + 1] = 1.0f;
    const ChainOutputs clicked = runChain(*chain, tail, 512);
    const double tailClick = clicked.bus1[2 * 511 + 1];
    QVERIFY(tailClick > 0.9);
    OversamplingFilters filters;
    designOversamplingFilters(filters);
    double reach = 0.0;
    // Tap 0 is left out because it reads the current frame, which is already silent. The first
    // frame of the second block meets the click at tap 1 and the 32nd at tap 32.
    for (int p = 0; p < kOversampling; ++p)
        for (int k = 1; k < kInterpolatorTaps; ++k)
            reach = std::max(reach, std::fabs(filters.polyphase[p][k] * tailClick));
    QCOMPARE(chain->meters()[1].truePeak[0], 0.0f);
    QCOMPARE(chain->meters()[1].truePeak[1], static_cast<float>(reach));
}

// The true-peak meter against a plain model: every branch of the interpolator summed in double over
// the last 33 outputs (those of the block before too), tap 0 first, its largest magnitude rounded
// to float once. The rows put the peak on the samples themselves (also samples of alternating sign,
// whose branches between the samples stay below them), between them, and a loud end of one block
// before near silence, where the branch on the samples reads the frame 16 back; 37-frame blocks
// end inside a group of frames.
void TestVoiceChain::truePeakFollowsTheBranchSums_data()
{
    QTest::addColumn<QString>("signal");
    QTest::addColumn<int>("blockFrames");
    QTest::newRow("white noise") << "noise" << 480;
    QTest::newRow("white noise, 37-frame blocks") << "noise" << 37;
    QTest::newRow("impulses on the samples") << "impulses" << 480;
    QTest::newRow("quarter-rate sine between the samples") << "quarter" << 480;
    QTest::newRow("samples of alternating sign, louder each block") << "alternating" << 480;
    QTest::newRow("loud block end, then near silence and silence") << "loudEnd" << 480;
}

void TestVoiceChain::truePeakFollowsTheBranchSums()
{
    QFETCH(QString, signal);
    QFETCH(int, blockFrames);
    auto chain = makeChain(musicOnlySettings());

    // Only whole blocks are played: 480 frames give 6 blocks, while 37 give 77 blocks, or 2849
    // frames.
    const std::size_t block = blockFrames, blocks = 2880 / block;
    ChainSignals input;
    input.music.assign(2 * block * blocks, 0.0f);
    std::mt19937 random(7);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    for (std::size_t n = 0; n < block * blocks; ++n)
        for (int c = 0; c < 2; ++c) {
            // The last two branches make the "loudEnd" signal. Even blocks end in 32 frames of
            // noise; blocks 1 and 5 are noise of 1e-9 up to their last 32 frames, and block 3 is
            // silent. For "impulses", every seventh frame is hit: 0.9 at frame 3, -0.95 at frame
            // 10.
            float& x = input.music[2 * n + c];
            if (signal == "noise")
                x = uniform(random);
            else if (signal == "impulses")
                x = n % 7 == 3 ? (n % 2 ? 0.9f : -0.95f) : 0.0f;
            else if (signal == "quarter")
                x = static_cast<float>(0.8 * std::sin(std::numbers::pi / 2.0 * double(n) + std::numbers::pi / 4.0 + c));
            else if (signal == "alternating")
                x = (n % 2 ? 1.0f : -1.0f) * (0.3f + 0.1f * static_cast<float>(n / block));
            else if (n % block >= block - 32) // loud in the last 32 frames of the even blocks
                x = (n / block) % 2 == 0 ? uniform(random) : 0.0f;
            else if (n / block % 4 == 1) // near silence after the first loud end, silence after the next
                x = 1e-9f * uniform(random);
        }

    OversamplingFilters filters;
    designOversamplingFilters(filters);
    // The meter measures what leaves the bus, so the model is fed with the recorded output and not
    // with the input.
    std::vector<float> played;
    for (std::size_t b = 0; b < blocks; ++b) {
        const ChainOutputs out = runChain(*chain, input, block, true, b * block, block);
        const std::size_t before = played.size() / 2;
        played.insert(played.end(), out.bus1.begin(), out.bus1.end());
        for (int c = 0; c < 2; ++c) {
            double largest = 0.0;
            // Only frames of the current block can set the peak, but their taps reach into earlier
            // output, which is why the whole recording is kept. Before the first frame the history
            // counts as zero.
            for (std::size_t n = before; n < before + block; ++n)
                for (int p = 0; p < kOversampling; ++p) {
                    double sum = 0.0;
                    for (int k = 0; k < kInterpolatorTaps; ++k) {
                        const double x = n >= std::size_t(k) ? played[2 * (n - k) + c] : 0.0;
                        sum += static_cast<double>(filters.polyphase[p][k]) * x;
                    }
                    largest = std::max(largest, std::fabs(sum));
                }
            // Both buses play the music with the same settings, so one model value serves for
            // both. The comparison is exact: the sum stays in double and is rounded to float just
            // once, after the maximum has been taken.
            for (int bus : {0, 1})
                QVERIFY2(chain->meters()[bus].truePeak[c] == static_cast<float>(largest),
                         qPrintable(QString("block %1 channel %2 bus %3: %4, model %5").arg(b).arg(c).arg(bus)
                                        .arg(double(chain->meters()[bus].truePeak[c]), 0, 'g', 9)
                                        .arg(largest, 0, 'g', 9)));
        }
    }
}

void TestVoiceChain::settingsChangesClearWhatTheyName_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QList<bool>>("monitor"); // meters, capture, dynamics, strip
    QTest::addColumn<QList<bool>>("live");
    const QList<bool> kept{false, false, false, false};
    // Muting the music clears what was measured and built up with it but leaves the microphone
    // strip alone; unmuting clears nothing.
    QTest::newRow("live music muted") << "liveMusicMuted" << kept << QList<bool>{true, true, true, false};
    QTest::newRow("live music unmuted") << "liveMusicUnmuted" << kept << kept;
    QTest::newRow("live microphone muted") << "liveMicMuted" << kept << QList<bool>{true, true, true, true};
    // The monitor's mute resets its processing but keeps its meters and capture, unlike a mute of
    // one of the live bus's sources.
    QTest::newRow("monitor muted") << "monitorMuted" << QList<bool>{false, false, true, true} << kept;
    QTest::newRow("emergency") << "emergency" << QList<bool>{true, true, true, true} << QList<bool>{true, true, true, true};
    QTest::newRow("microphone muted") << "micMuted" << QList<bool>{true, true, true, true} << QList<bool>{true, true, true, true};
    // Mode 3 listens to the monitor's compressor, so only bus 0 changes what it plays. Its strip
    // goes on running and keeps its state.
    QTest::newRow("audition 0 to 3") << "audition" << QList<bool>{false, true, true, false} << kept;
    QTest::newRow("level change") << "level" << kept << kept;
}

void TestVoiceChain::settingsChangesClearWhatTheyName()
{
    QFETCH(QString, change);
    QFETCH(QList<bool>, monitor);
    QFETCH(QList<bool>, live);
    MixSettings settings = busySettings();
    // The music has to be muted before the chain is made, so that the change under test is the
    // unmuting.
    if (change == "liveMusicUnmuted")
        settings.live.musicMuted = true;
    auto chain = makeChain(settings);
    runChain(*chain, toneSignals(2048, 0.8f), 1024);
    // Every part must be in use beforehand, or a flag that is true later would not show that the
    // change cleared anything. With the live music muted, the output meter still has the
    // microphone to show.
    for (int b = 0; b < 2; ++b) {
        const BusSnapshot before = snapshot(*chain, b);
        QVERIFY(!before.metersEmpty && !before.captureEmpty && !before.dynamicsCleared && !before.stripReset);
    }

    if (change == "liveMusicMuted")
        settings.live.musicMuted = true;
    else if (change == "liveMusicUnmuted")
        settings.live.musicMuted = false;
    else if (change == "liveMicMuted")
        settings.live.micMuted = true;
    else if (change == "monitorMuted")
        settings.monitor.muted = true;
    else if (change == "emergency")
        settings.emergency = true;
    else if (change == "micMuted")
        settings.micMuted = true;
    else if (change == "audition")
        settings.sidechainAudition = 3;
    else if (change == "level")
        settings.live.music = 0.1f;
    chain->applySettings(settings);

    // The order matches the bus numbers, monitor first. No block runs between applySettings and
    // the snapshot, so anything cleared was cleared by the change itself.
    const QList<QList<bool>> expected{monitor, live};
    for (int b = 0; b < 2; ++b) {
        const BusSnapshot after = snapshot(*chain, b);
        QCOMPARE((QList<bool>{after.metersEmpty, after.captureEmpty, after.dynamicsCleared, after.stripReset}),
                 expected[b]);
    }
}

void TestVoiceChain::resetRampsLevelsFromSilence()
{
    MixSettings settings = openSettings();
    settings.live.music = 1.0f;
    auto chain = makeChain(settings);
    QCOMPARE(chain->bus(1).smoothedMusic, 0.0f);
    // After one time constant a smoothed level has covered 1 - 1/e = 0.632 of the way; with a
    // target of 1 the ramp from zero must be there after 384 frames.
    runChain(*chain, toneSignals(384), 384);
    const float risen = chain->bus(1).smoothedMusic;
    QVERIFY2(std::fabs(risen - 0.632f) < 0.01f, qPrintable(QString::number(risen)));
}

void TestVoiceChain::blockSizeDoesNotChangeTheOutput()
{
    // Everything on, all four buses with their own settings, denoise included.
    MixSettings settings = busySettings();
    settings.bus2OwnSettings = settings.bus3OwnSettings = true;
    forEachVoice(settings, [](VoiceChainSettings& v) {
        v.denoise = true;
        v.eqDynamic[2] = true;
    });
    // Gives bus 2 another limiter than the other buses, so that it cannot simply share their
    // result.
    settings.bus2Target.voice.limiterTruePeak = false;
    const ChainSignals input = toneSignals(kRate / 2);
    std::vector<ChainOutputs> runs;
    // Blocks of 1 and 7 frames make every stage that gathers frames, denoising above all, go on
    // across calls. The run with single frames serves as the reference for the other two.
    for (std::size_t block : {std::size_t(1), std::size_t(7), std::size_t(480)}) {
        auto chain = makeChain(settings);
        runs.push_back(runChain(*chain, input, block));
    }
    for (std::size_t r = 1; r < runs.size(); ++r) {
        QVERIFY(sameBytes(runs[r].bus0, runs[0].bus0));
        QVERIFY(sameBytes(runs[r].bus1, runs[0].bus1));
        QVERIFY(sameBytes(runs[r].bus2, runs[0].bus2));
        QVERIFY(sameBytes(runs[r].bus3, runs[0].bus3));
        QVERIFY(sameBytes(runs[r].dry, runs[0].dry));
    }
}

void TestVoiceChain::badInputIsMadeFiniteAndBoundedFirst_data()
{
    QTest::addColumn<int>("source"); // 0 mic, 1 music, 2 system, 3 effects
    QTest::addColumn<float>("bad");
    QTest::addColumn<float>("sameAs");
    const float inf = std::numeric_limits<float>::infinity();
    // Values that are not finite become 0, while finite ones are held at the nearer bound: 20
    // becomes 8 and -1e30 becomes -8.
    QTest::newRow("NaN microphone") << 0 << std::numeric_limits<float>::quiet_NaN() << 0.0f;
    QTest::newRow("20 on the microphone") << 0 << 20.0f << 8.0f;
    QTest::newRow("infinite music") << 1 << inf << 0.0f;
    QTest::newRow("huge system") << 2 << -1e30f << -8.0f;
    QTest::newRow("NaN effects") << 3 << std::numeric_limits<float>::quiet_NaN() << 0.0f;
}

void TestVoiceChain::badInputIsMadeFiniteAndBoundedFirst()
{
    // Bad samples scattered over a block give exactly the output of the same input with those
    // samples made finite and bounded to +-8, so they can leave nothing behind.
    QFETCH(int, source);
    QFETCH(float, bad);
    QFETCH(float, sameAs);
    MixSettings settings = busySettings();
    settings.live.system = 1.0f;
    forEachVoice(settings, [](VoiceChainSettings& v) { v.denoise = true; });
    ChainSignals dirty = toneSignals(kRate / 4);
    ChainSignals clean = dirty;
    std::vector<float>* dirtySource[] = {&dirty.mic, &dirty.music, &dirty.system, &dirty.effects};
    std::vector<float>* cleanSource[] = {&clean.mic, &clean.music, &clean.system, &clean.effects};
    // The step is odd, so in an interleaved stereo source the bad samples fall on left and right
    // in turn: 1000 is a left sample, 1097 a right one.
    for (std::size_t k = 1000; k < 3000; k += 97) {
        (*dirtySource[source])[k] = bad;
        (*cleanSource[source])[k] = sameAs;
    }
    // The temporary chain lives until the end of the full statement, so it outlasts the run, and
    // each input starts from an unused state.
    const ChainOutputs a = runChain(*makeChain(settings), dirty, 480);
    const ChainOutputs b = runChain(*makeChain(settings), clean, 480);
    QVERIFY(sameBytes(a.bus0, b.bus0));
    QVERIFY(sameBytes(a.bus1, b.bus1));
    QVERIFY(sameBytes(a.bus2, b.bus2));
    QVERIFY(sameBytes(a.dry, b.dry));
    // Checked separately because two equal outputs could still both hold NaN or go beyond full
    // scale.
    for (float x : a.bus1)
        QVERIFY(std::isfinite(x) && std::fabs(x) <= 1.0f);
}

void TestVoiceChain::resetThenReplayEqualsAFreshChain()
{
    MixSettings settings = busySettings();
    forEachVoice(settings, [](VoiceChainSettings& v) { v.denoise = true; });
    const ChainSignals first = toneSignals(kRate / 4, 0.9f);
    const ChainSignals second = toneSignals(kRate / 4, 0.4f);
    auto used = makeChain(settings);
    runChain(*used, first, 480);
    used->reset();
    // The settings are not applied again, so reset() must keep them while dropping the rest. The
    // first signal was played at another level, so leftover gain, filter or denoiser state would
    // change the bytes.
    const ChainOutputs replay = runChain(*used, second, 480);
    const ChainOutputs fresh = runChain(*makeChain(settings), second, 480);
    QVERIFY(sameBytes(replay.bus0, fresh.bus0));
    QVERIFY(sameBytes(replay.bus1, fresh.bus1));
    QVERIFY(sameBytes(replay.dry, fresh.dry));
}

} // namespace test_voice_chain

QTEST_APPLESS_MAIN(test_voice_chain::TestVoiceChain)
#include "test_voice_chain.moc"
