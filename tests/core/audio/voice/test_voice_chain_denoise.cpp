#include "core/audio/voice/voice_chain.h"

#include "fixtures/noisy_speech.h"
#include "voice_chain_test_support.h"

#include <QTest>

namespace test_voice_chain_denoise {

using namespace zolv::audio;
using namespace zolv::testing;
using zolv::session::MixSettings;
using zolv::session::VoiceChainSettings;

namespace {

// One channel of an interleaved buffer.
std::vector<float> channel(const std::vector<float>& interleaved, int c)
{
    std::vector<float> out(interleaved.size() / 2);
    for (std::size_t n = 0; n < out.size(); ++n)
        out[n] = interleaved[2 * n + c];
    return out;
}

// Interleaved: the signal on both channels, the right at half level after frame `split`, so that
// the channels part there.
std::vector<float> partlyStereoMicrophone(const std::vector<float>& mono, std::size_t split)
{
    std::vector<float> out(2 * mono.size());
    for (std::size_t n = 0; n < mono.size(); ++n) {
        out[2 * n] = mono[n];
        out[2 * n + 1] = n > split ? 0.5f * mono[n] : mono[n];
    }
    return out;
}

} // namespace

class TestVoiceChainDenoise : public QObject {
    Q_OBJECT

private slots:
    void removesNoiseInStepWithTheDryOutput();
    void busesShareTheMonitorsLibraryAnswersExactly();
    void liveBusFollowsTheMonitorStripExactly_data();
    void liveBusFollowsTheMonitorStripExactly();
};

void TestVoiceChainDenoise::removesNoiseInStepWithTheDryOutput()
{
    // A mono microphone (speech plus white noise at 5 dB SNR) through monitor and live with only
    // the denoiser on: the pauses drop by at least 20 dB, the words stay within 3 dB of the clean
    // speech, the dry output lines up with the processed voice, and each strip runs one RNNoise
    // state for its two identical channels.
    const NoisySpeech speech = makeNoisySpeech(kRate, 3, 5.0, 3, 0.6);
    const std::size_t latency = kDenoiseLatencyFrames;
    ChainSignals input;
    input.mic.resize(2 * (speech.mixture.size() + latency));
    for (std::size_t n = 0; n < speech.mixture.size(); ++n)
        input.mic[2 * n] = input.mic[2 * n + 1] = speech.mixture[n];

    MixSettings settings = openSettings();
    for (auto* target : {&settings.monitor, &settings.live}) {
        target->master = 1.0f;
        VoiceChainSettings& voice = target->voice;
        voice.denoise = true;
        voice.gate = voice.eq = voice.compressor = voice.deesser = voice.reverb = voice.limiter = false;
    }
    auto chain = makeChain(settings);
    const ChainOutputs out = runChain(*chain, input, 480);
    const std::vector<float> live = channel(out.bus1, 0);
    const std::vector<float> dry = channel(out.dry, 0);

    for (const auto& pause : speech.pauseStretches) {
        const double drop = levelDb(meanSquare(live, pause, latency)) - levelDb(meanSquare(speech.mixture, pause));
        QVERIFY2(drop <= -20.0, qPrintable(QString("pause changed by %1 dB").arg(drop)));
    }
    for (const auto& word : speech.speechStretches) {
        const double change = levelDb(meanSquare(live, word, latency)) - levelDb(meanSquare(speech.speech, word));
        QVERIFY2(std::fabs(change) <= 3.0, qPrintable(QString("speech changed by %1 dB").arg(change)));
        const int lag = bestLag(dry, live, 8, word[0] + latency, word[1] + latency);
        QVERIFY2(std::abs(lag) <= 1, qPrintable(QString("voice lags the dry output by %1").arg(lag)));
        // The dry output is the microphone delayed by the denoiser.
        QCOMPARE(dry[word[0] + latency], speech.mixture[word[0]]);
    }
    QCOMPARE(out.bus0, out.bus1);
    for (int b = 0; b < 2; ++b)
        QVERIFY(chain->bus(b).strip.denoise.channelsIdentical);
    QCOMPARE(chain->channelLatencyFrames(1), kDenoiseLatencyFrames);
}

void TestVoiceChainDenoise::busesShareTheMonitorsLibraryAnswersExactly()
{
    // With monitor and live denoising the same microphone, the live bus takes the monitor's
    // RNNoise answers. Its output must be exactly what it computes alone (monitor muted), also
    // after the monitor's strip is reset on its own halfway (the live bus then runs by itself).
    const NoisySpeech speech = makeNoisySpeech(kRate, 2, 5.0, 4, 0.4);
    ChainSignals input;
    input.mic = partlyStereoMicrophone(speech.mixture, speech.mixture.size() / 3);
    MixSettings settings = openSettings();
    settings.monitor.voice.denoise = settings.live.voice.denoise = true;
    settings.live.voice.denoiseStrength = 0.8f; // the mix may differ; the library answers do not
    MixSettings alone = settings;
    alone.monitor.muted = true;

    auto shared = makeChain(settings);
    auto single = makeChain(alone);
    const std::size_t half = speech.mixture.size() / 2;
    const ChainOutputs first = runChain(*shared, input, 480, true, 0, half);
    QVERIFY(shared->bus(1).strip.denoise.following);
    QVERIFY(!shared->bus(1).strip.denoise.channelsIdentical);
    settings.monitor.micMuted = true;
    shared->applySettings(settings);
    QVERIFY(!shared->bus(1).strip.denoise.following);
    const ChainOutputs second = runChain(*shared, input, 480, true, half);

    const ChainOutputs reference = runChain(*single, input, 480);
    QVERIFY(!single->bus(1).strip.denoise.following);
    std::vector<float> live = first.bus1;
    live.insert(live.end(), second.bus1.begin(), second.bus1.end());
    QCOMPARE(live, reference.bus1);
}

void TestVoiceChainDenoise::liveBusFollowsTheMonitorStripExactly_data()
{
    QTest::addColumn<int>("parting");
    QTest::newRow("a voice setting changes") << 0;
    QTest::newRow("the monitor strip is reset alone") << 1;
    QTest::newRow("the live state is read, sharing goes on") << 2;
}

void TestVoiceChainDenoise::liveBusFollowsTheMonitorStripExactly()
{
    // After a reset with equal voice settings the live bus takes the monitor strip's results and
    // its own strip stands still; when something sets them apart, the monitor's state is copied
    // into it. Every live output and meter must equal the live bus computing alone (monitor muted
    // throughout), before the sharing, during it and after it, with both RNNoise states in use.
    QFETCH(int, parting);
    const NoisySpeech speech = makeNoisySpeech(kRate, 2, 5.0, 6, 0.4);
    ChainSignals input;
    input.mic = partlyStereoMicrophone(speech.mixture, speech.mixture.size() / 2);
    input.music = toneSignals(speech.mixture.size()).music;

    MixSettings settings = openSettings();
    for (auto* target : {&settings.monitor, &settings.live}) {
        target->duck = 1;
        target->voice.denoise = true;
        target->voice.eqDb[2] = 4.0f;
        target->voice.eqDynamic[2] = true;
    }
    settings.monitor.voice.reverbRoomSize = 0.8f; // apart at first
    settings.monitor.voice.gateThresholdDb = -40.0f;

    const std::size_t frames = speech.mixture.size() / 480 * 480;
    const std::size_t resetAt = frames / 5 / 480 * 480, partAt = frames * 3 / 5 / 480 * 480 + 7;
    struct Run {
        ChainOutputs out;
        std::vector<VoiceChainMeterBlock> liveMeters;
    };
    const auto run = [&](bool monitorMuted) {
        MixSettings s = settings;
        s.monitor.muted = monitorMuted;
        auto chain = makeChain(s);
        Run r;
        const auto segment = [&](std::size_t from, std::size_t to) {
            const ChainOutputs part = runChain(*chain, input, 480, true, from, to - from);
            for (auto [all, piece] : {std::pair{&r.out.bus1, &part.bus1}, std::pair{&r.out.bus2, &part.bus2},
                                      std::pair{&r.out.bus3, &part.bus3}, std::pair{&r.out.dry, &part.dry}})
                all->insert(all->end(), piece->begin(), piece->end());
            r.liveMeters.push_back(chain->meters()[kVoiceChainLiveBus]);
        };
        segment(0, resetAt);
        [&] { QVERIFY(!chain->liveStripFollowsMonitor()); }();
        s.monitor.voice = s.live.voice;
        chain->applySettings(s);
        chain->reset();
        [&] { QCOMPARE(chain->liveStripFollowsMonitor(), !monitorMuted); }();
        segment(resetAt, partAt);
        if (parting == 0)
            s.monitor.voice.thresholdDb = -30.0f;
        else if (parting == 1)
            s.monitor.micMuted = true;
        else
            [&] { QVERIFY(chain->bus(kVoiceChainLiveBus).strip.gate.envelope > 0.0f); }();
        chain->applySettings(s);
        [&] { QCOMPARE(chain->liveStripFollowsMonitor(), !monitorMuted && parting == 2); }();
        segment(partAt, frames);
        return r;
    };
    const Run shared = run(false);
    const Run alone = run(true);

    QCOMPARE(shared.out.bus1, alone.out.bus1);
    QCOMPARE(shared.out.bus2, alone.out.bus2);
    QCOMPARE(shared.out.bus3, alone.out.bus3);
    QCOMPARE(shared.out.dry, alone.out.dry);
    for (std::size_t k = 0; k < shared.liveMeters.size(); ++k) {
        const VoiceChainMeterBlock& a = shared.liveMeters[k];
        const VoiceChainMeterBlock& b = alone.liveMeters[k];
        QCOMPARE(a.output.rmsLeft, b.output.rmsLeft);
        QCOMPARE(a.compressorReductionDb, b.compressorReductionDb);
        QCOMPARE(a.gateReductionDb, b.gateReductionDb);
        QCOMPARE(a.eqDynamicDb, b.eqDynamicDb);
        QCOMPARE(a.denoiseSpeechProbability, b.denoiseSpeechProbability);
        for (int module = 0; module < kStripModuleCount; ++module) {
            QCOMPARE(a.modules[module].output.rmsRight, b.modules[module].output.rmsRight);
            QCOMPARE(a.modules[module].gainReductionDb, b.modules[module].gainReductionDb);
        }
    }
}

} // namespace test_voice_chain_denoise

QTEST_APPLESS_MAIN(test_voice_chain_denoise::TestVoiceChainDenoise)
#include "test_voice_chain_denoise.moc"
