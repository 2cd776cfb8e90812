/*
 * Processes blocks, applies new settings and resets a voice chain while counting heap allocations
 * and releases, and expects both counts to be zero. The settings, signals, chain and output
 * buffers are made, and the chain run once, before counting starts, so the counted lambda just
 * reuses them.
 */
#include "core/audio/voice/voice_chain.h"

#include "fixtures/allocation_counter.h"
#include "voice_chain_test_support.h"

#include <QTest>

namespace test_voice_chain_realtime {

using namespace zolv::audio;
using namespace zolv::testing;
using zolv::session::VoiceChainSettings;

class TestVoiceChainRealtime : public QObject {
    Q_OBJECT

private slots:
    void noHeapCallsBetweenConstructionAndDestruction();
};

void TestVoiceChainRealtime::noHeapCallsBetweenConstructionAndDestruction()
{
    // Processing, settings changes (mutes, a new lookahead, an audition, the emergency latch) and
    // resets, with denoising and true-peak limiting on every bus. The C heap is watched too, since
    // the RNNoise runtime is C.
    zolv::session::MixSettings settings = openSettings();
    settings.bus2OwnSettings = true;
    forEachVoice(settings, [](VoiceChainSettings& v) {
        v.denoise = true;
        v.limiterTruePeak = true;
    });
    auto chain = makeChain(settings);
    const ChainSignals input = toneSignals(4096);
    ChainOutputs out = runChain(*chain, input, 512);
    const auto block = [&] {
        VoiceChainInputs inputs;
        inputs.mic = input.mic.data();
        inputs.music = input.music.data();
        inputs.system = input.system.data();
        inputs.sharedEffects = input.effects.data();
        chain->process(inputs, out.bus0.data(), out.bus1.data(), out.bus2.data(), out.dry.data(), 1024,
                       out.bus3.data());
    };

    // A block follows each applySettings, and another follows the reset, so an allocation put off
    // until the next process call is counted too. The settings object is edited in place and
    // carries over: sidechainAudition is still 4 while emergency goes on and off again.
    const auto [allocations, frees] = countHeapCalls([&] {
        block();
        settings.live.musicMuted = true;
        settings.monitor.voice.limiterLookaheadMs = 4.0f;
        chain->applySettings(settings);
        block();
        settings.sidechainAudition = 4;
        settings.live.micMuted = true;
        chain->applySettings(settings);
        block();
        settings.emergency = true;
        chain->applySettings(settings);
        block();
        settings.emergency = false;
        settings.live.micMuted = false;
        chain->applySettings(settings);
        chain->reset();
        block();
        (void)chain->latencyFrames();
    });
    // Compared outside the lambda, so heap use by the test macro does not enter the counts.
    QCOMPARE(allocations, std::size_t(0));
    QCOMPARE(frees, std::size_t(0));
}

} // namespace test_voice_chain_realtime

QTEST_APPLESS_MAIN(test_voice_chain_realtime::TestVoiceChainRealtime)
#include "test_voice_chain_realtime.moc"
