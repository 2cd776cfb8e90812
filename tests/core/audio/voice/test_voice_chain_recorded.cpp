// The voice chain's outputs, meters and captures, bit for bit, against recordings taken from the
// chain as it ran frame by frame through every stage (one bus after the other within a frame).
// Each row runs a scenario (speech in noise, program sources, settings changes at block starts)
// and folds every output sample, meter block, capture and strip meter into one 64-bit FNV-1a
// digest. A row that changes digest has changed at least one bit of what the chain reports.
#include "core/audio/voice/voice_chain.h"

#include "fixtures/noisy_speech.h"
#include "voice_chain_test_support.h"

#include <QTest>

#include <cstdint>
#include <cstring>
#include <functional>

namespace test_voice_chain_recorded {

using namespace zolv::audio;
using namespace zolv::testing;
using zolv::session::MixSettings;
using zolv::session::VoiceChainSettings;

namespace {

// Running hash over raw bytes. Because bytes are folded in one after the other, two add calls give
// the same value as one call over the joined data, and any change of order changes the result. The
// digest therefore depends on the block size too, since runScenario mixes meters in after each
// block.
struct Digest {
    std::uint64_t value = 14695981039346656037ull;
    // Hashes the representation, not the number: 0.0f and -0.0f compare equal as floats but fold
    // in differently. A zero byte leaves the XOR unchanged but still multiplies, so the length of
    // a silent stretch counts as well. The product wraps modulo 2^64, which is defined for
    // unsigned types and part of the algorithm.
    void add(const void* data, std::size_t bytes)
    {
        const auto* p = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < bytes; ++i) {
            value ^= p[i];
            value *= 1099511628211ull;
        }
    }
};

// Changes the settings before block `block`; returns whether it changed any.
using Script = std::function<bool(int block, MixSettings& settings)>;

// The rows fill this by position, as in Scenario{s, kRate, 480, kRate / 2, script}, and leave
// trailing members at their defaults. Reordering the members or putting a new one in the middle
// would change what those rows mean.
struct Scenario {
    MixSettings settings;
    int rate = kRate;
    std::size_t blockFrames = 480;
    // One and a half seconds at kRate. A row with another rate has to give its own length, as the
    // 44.1 kHz row does.
    std::size_t frames = 3 * kRate / 2;
    // May stay empty: runScenario tests it before calling, and the settings then stay as they
    // started.
    Script script;
};

// Speech in white noise on the microphone (the right channel a little quieter and delayed), tones
// on the program sources.
ChainSignals speechSignals(int rate, std::size_t frames)
{
    // Supplies the three program sources at the right length; its microphone samples are all
    // overwritten below.
    ChainSignals result = toneSignals(frames);
    const std::vector<float> speech = makeNoisySpeech(rate, 3, 10.0, 7, 0.3).mixture;
    for (std::size_t n = 0; n < frames; ++n) {
        result.mic[2 * n] = 1.5f * speech[n % speech.size()];
        // Reads three frames behind the left channel. Adding the size first keeps the unsigned
        // index from wrapping below zero: n = 0 reads the element at size - 3, n = 5 reads element
        // 2. The modulo also repeats the speech when the scenario is longer than the mixture.
        result.mic[2 * n + 1] = 1.2f * speech[(n + speech.size() - 3) % speech.size()];
    }
    return result;
}

// Feeds the whole scenario through one new chain and returns the digest. The order in which
// buffers, meters and captures are added is part of the recorded values, so moving an add call
// changes every row's digest even if the audio stays the same.
std::uint64_t runScenario(const Scenario& scenario)
{
    // A working copy, because the script edits it and its changes pile up from block to block.
    MixSettings settings = scenario.settings;
    auto chain = makeChain(settings, scenario.rate);
    const ChainSignals input = speechSignals(scenario.rate, scenario.frames);
    // Interleaved stereo, two floats for each frame, overwritten by every block.
    std::vector<float> bus0(2 * scenario.blockFrames), bus1(bus0.size()), bus2(bus0.size()), dry(bus0.size()),
        bus3(bus0.size());
    Digest digest;
    int block = 0;
    for (std::size_t start = 0; start < scenario.frames; start += scenario.blockFrames, ++block) {
        // The return value decides whether the chain hears of a change: settings edited by a
        // script that returns false would not reach it until a later call returns true.
        if (scenario.script && scenario.script(block, settings))
            chain->applySettings(settings);
        // The last block may be shorter: 1000 frames in blocks of 480 run as 480, 480 and 40.
        const std::size_t frames = std::min(scenario.blockFrames, scenario.frames - start);
        VoiceChainInputs inputs;
        // Offsets are doubled because start counts frames and the data holds two samples a frame:
        // block 2 of 480 frames starts at frame 960, sample 1920.
        inputs.mic = input.mic.data() + 2 * start;
        inputs.music = input.music.data() + 2 * start;
        inputs.system = input.system.data() + 2 * start;
        inputs.sharedEffects = input.effects.data() + 2 * start;
        chain->process(inputs, bus0.data(), bus1.data(), bus2.data(), dry.data(), frames, bus3.data());
        for (const auto* v : {&bus0, &bus1, &bus2, &dry, &bus3})
            digest.add(v->data(), 2 * frames * sizeof(float));
        // Meters and captures are read straight after process, so the digest holds their state
        // after each block rather than just at the end.
        for (int b = 0; b < kVoiceChainBusCount; ++b) {
            digest.add(&chain->meters()[b], sizeof(VoiceChainMeterBlock));
            const VoiceChainCapture& capture = chain->captures()[b];
            digest.add(&capture.frameCount, sizeof(capture.frameCount));
            // Hashes as many stereo pairs as the chain says it captured. The count itself went in
            // just before, so a capture that changes length shows even where the samples agree.
            for (const auto* buffer : {&capture.eqInput, &capture.eqOutput, &capture.deessBand, &capture.output})
                digest.add(buffer->data(), 2 * capture.frameCount * sizeof(float));
            digest.add(chain->bus(b).strip.meters.data(), sizeof(chain->bus(b).strip.meters));
        }
    }
    return digest.value;
}

// Lets a row state just its difference from openSettings, applied to each voice that forEachVoice
// visits. Settings outside the voices, such as ducking, have to be set on the result afterwards.
MixSettings openWith(const std::function<void(VoiceChainSettings&)>& change)
{
    MixSettings settings = openSettings();
    forEachVoice(settings, change);
    return settings;
}

} // namespace

} // namespace test_voice_chain_recorded

// Lets Qt carry a Scenario in a test data column. The macro specialises a Qt template, so it has
// to stand at global scope, after the complete type and before the first addColumn or QFETCH that
// uses it; this is why the namespace closes and opens again around it.
Q_DECLARE_METATYPE(test_voice_chain_recorded::Scenario)

namespace test_voice_chain_recorded {

class TestVoiceChainRecorded : public QObject {
    Q_OBJECT

private slots:
    // Qt Test pairs this with the test by its _data suffix: it runs first to build the table, and
    // the test then runs once per row.
    void outputsMatchTheRecordings_data();
    void outputsMatchTheRecordings();
};

// Each row streams its scenario and then its digest, in the order of the columns. A deliberate
// change to the chain's arithmetic needs new digests here, and the set of rows that moved shows
// which paths it touched.
void TestVoiceChainRecorded::outputsMatchTheRecordings_data()
{
    QTest::addColumn<Scenario>("scenario");
    QTest::addColumn<quint64>("recorded");

    QTest::newRow("defaults, 480-frame blocks") << Scenario{openSettings()} << quint64(9750251165836640670ull);
    QTest::newRow("denoise on monitor and live")
        << Scenario{openWith([](VoiceChainSettings& v) { v.denoise = true; })} << quint64(12734789744175808050ull);
    {
        MixSettings s = openWith([](VoiceChainSettings& v) {
            v.limiterTruePeak = true;
            v.compressorDetector = 1;
            v.thresholdDb = -30.0f;
            v.deessThresholdDb = -45.0f;
            v.deessMode = 1;
        });
        // Ducking belongs to the bus targets, not to their voices, so openWith cannot set it and
        // all four targets are visited here.
        for (auto* target : {&s.monitor, &s.live, &s.bus2Target, &s.bus3Target}) {
            target->duck = 1;
            target->duckThresholdDb = -40.0f;
            target->duckSystem = true;
        }
        QTest::newRow("true peak, RMS compressor, wide de-esser, ducking, 256-frame blocks")
            << Scenario{s, kRate, 256} << quint64(5368010506034756162ull);
    }
    {
        // Just the live voice is changed, so its settings no longer equal the monitor's.
        MixSettings s = openSettings();
        s.live.voice.gateThresholdDb = -40.0f;
        s.live.voice.reverbRoomSize = 0.8f;
        s.live.voice.eqDb[2] = 5.0f;
        s.live.voice.eqDynamic[2] = true;
        s.live.voice.eqThresholdDb[2] = -35.0f;
        QTest::newRow("live strip apart, 37-frame blocks") << Scenario{s, kRate, 37} << quint64(15979950551451303179ull);
    }
    {
        MixSettings s = openSettings();
        s.bus2OwnSettings = s.bus3OwnSettings = true;
        s.bus2Target.voice.reverb = false;
        s.bus2Target.master = 0.6f;
        s.bus3Target.voice.deessAmount = 0.8f;
        s.bus3Target.voice.limiterTruePeak = true;
        QTest::newRow("buses 2 and 3 on their own, 1500-frame blocks") << Scenario{s, kRate, 1500} << quint64(10029446036083496943ull);
    }
    // Every change stays in force until a later case undoes it, so the gain from block 10 still
    // holds at block 100. At 480 frames a block, the voices are disabled from frame 19200 (block
    // 40) up to frame 28800 (block 60), long enough to cover the fade out as well as the return.
    QTest::newRow("settings changes between blocks")
        << Scenario{openSettings(), kRate, 480, 3 * kRate / 2, [](int block, MixSettings& s) {
                        switch (block) {
                        case 10: forEachVoice(s, [](VoiceChainSettings& v) { v.gain = 2.0f; v.reverbMix = 0.4f; }); return true;
                        case 20: forEachVoice(s, [](VoiceChainSettings& v) { v.gate = false; v.deesser = false; }); return true;
                        case 30: forEachVoice(s, [](VoiceChainSettings& v) { v.reverbRoomSize = 0.9f; v.preDelayMs = 30.0f; }); return true;
                        case 40: forEachVoice(s, [](VoiceChainSettings& v) { v.enabled = false; }); return true;
                        case 60: forEachVoice(s, [](VoiceChainSettings& v) { v.enabled = true; v.compressorMix = 0.5f; v.makeupGain = 1.5f; }); return true;
                        case 70: s.live.voice.compressor = false; s.monitor.mic = 0.5f; return true;
                        case 80: s.monitor.muted = true; return true;
                        case 90: s.monitor.muted = false; s.live.micMuted = true; return true;
                        case 100: s.live.micMuted = false; s.monitor.voice.eqDb[0] = -6.0f; return true;
                        default: return false;
                        }
                    }}
        << quint64(10356187842438220494ull);
    // Indexed by audition - 1: audition 1 uses the first entry, audition 6 the last.
    constexpr quint64 kAuditionRecordings[6] = {1053818801283353915ull, 12873501901758082957ull, 7947799273747159758ull, 6798067994110017863ull, 5275862036523174481ull, 13513073495096459197ull};
    for (int audition = 1; audition <= 6; ++audition) {
        MixSettings s = openSettings();
        s.sidechainAudition = audition;
        s.live.voice.deessHz = 7000.0f; // the live detectors differ from the monitor's
        // Reset clears an audition: the first block applies it again.
        QTest::addRow("audition %d", audition)
            << Scenario{s, kRate, 480, kRate / 2, [](int block, MixSettings&) { return block == 0; }} << quint64(kAuditionRecordings[audition - 1]);
    }
    {
        MixSettings s = openSettings();
        s.previewLive = true;
        s.live.master = 0.5f; // the live mix differs from the monitor's
        QTest::newRow("live preview") << Scenario{s, kRate, 480, kRate / 2} << quint64(7981345813388376797ull);
    }
    {
        MixSettings s = openWith([](VoiceChainSettings& v) { v.limiterTruePeak = true; });
        QTest::newRow("limiter changes under way")
            << Scenario{s, kRate, 480, 3 * kRate / 2, [](int block, MixSettings& m) {
                            // Applies one change to the voices and returns true, so that each case
                            // both edits the settings and reports the edit in a single statement.
                            const auto all = [&](auto change) { forEachVoice(m, change); return true; };
                            switch (block) {
                            case 15: return all([](VoiceChainSettings& v) { v.limiterCeilingDb = -6.0f; });
                            case 30: return all([](VoiceChainSettings& v) { v.limiterCeilingDb = -1.0f; v.limiterReleaseMs = 20.0f; });
                            case 45: return all([](VoiceChainSettings& v) { v.limiter = false; });
                            case 60: return all([](VoiceChainSettings& v) { v.limiter = true; v.limiterTruePeak = false; });
                            case 75: return all([](VoiceChainSettings& v) { v.limiterCeilingDb = -3.0f; });
                            case 90: return all([](VoiceChainSettings& v) { v.limiterCeilingDb = -0.5f; });
                            default: return false;
                            }
                        }}
            << quint64(12641695013080413802ull);
    }
    {
        // With one frame a block, process runs kRate / 2 times and the meters and captures are
        // hashed after every frame, so a value that is right just at the end of longer blocks
        // would show here.
        MixSettings s = openSettings();
        s.monitor.micMuted = true;
        s.live.musicMuted = true;
        s.live.duck = 1;
        s.live.duckThresholdDb = -26.0f; // the duck lets go between words
        s.live.duckHoldMs = 20.0f;
        s.live.duckSystem = true;
        s.live.duckDetector = 1;
        QTest::newRow("monitor microphone muted, 1-frame blocks") << Scenario{s, kRate, 1, kRate / 2} << quint64(4716782086529344872ull);
    }
    {
        MixSettings s = openSettings();
        s.micMuted = true;
        s.bus3OwnSettings = true;
        QTest::newRow("microphone muted, bus 3 on its own") << Scenario{s, kRate, 700, kRate / 2} << quint64(16993708680376323755ull);
    }
    // The chain and the speech both get this rate; 44100 frames in blocks of 441 make exactly 100
    // blocks, one second.
    QTest::newRow("44.1 kHz, 441-frame blocks") << Scenario{openSettings(), 44100, 441, 44100} << quint64(1658291675630163934ull);
    // A denoise frame completed by a block's last frame runs after the block's other work: with the
    // live strip apart (its denoise engine still takes the monitor's answers) and with four engines
    // in bus order; frames completed one to four frames before a block's end run at once.
    {
        MixSettings s = openWith([](VoiceChainSettings& v) { v.denoise = true; });
        s.live.voice.gateThresholdDb = -40.0f;
        QTest::newRow("denoise, live strip apart, 480-frame blocks") << Scenario{s} << quint64(8356239454852951862ull);
    }
    // RNNoise works on 480 frames, so in 481-frame blocks the first denoise frame is complete one
    // frame before the block's end, the second two frames before, and so on, each time a frame
    // earlier.
    QTest::newRow("denoise, 481-frame blocks")
        << Scenario{openWith([](VoiceChainSettings& v) { v.denoise = true; }), kRate, 481} << quint64(4793384138495013170ull);
    {
        // Three blocks of 160 make one denoise frame, so it is completed by the last frame of
        // every third block.
        MixSettings s = openWith([](VoiceChainSettings& v) { v.denoise = true; });
        s.bus2OwnSettings = s.bus3OwnSettings = true;
        s.bus3Target.voice.denoiseStrength = 0.5f;
        QTest::newRow("denoise on buses 2 and 3 on their own, 160-frame blocks")
            << Scenario{s, kRate, 160} << quint64(17684737031308900705ull);
    }
    // The denoise strength gliding to new values inside blocks (one strip runs for monitor and live).
    QTest::newRow("denoise strength changes between blocks, 300-frame blocks")
        << Scenario{openWith([](VoiceChainSettings& v) { v.denoise = true; }), kRate, 300, 3 * kRate / 2,
                    [](int block, MixSettings& s) {
                        switch (block) {
                        case 20: forEachVoice(s, [](VoiceChainSettings& v) { v.denoiseStrength = 0.3f; }); return true;
                        case 90: forEachVoice(s, [](VoiceChainSettings& v) { v.denoise = false; }); return true;
                        case 130: forEachVoice(s, [](VoiceChainSettings& v) { v.denoise = true; v.denoiseStrength = 0.8f; }); return true;
                        case 180: forEachVoice(s, [](VoiceChainSettings& v) { v.enabled = false; }); return true;
                        default: return false;
                        }
                    }}
        << quint64(9442593364806036919ull);
}

void TestVoiceChainRecorded::outputsMatchTheRecordings()
{
    QFETCH(Scenario, scenario);
    QFETCH(quint64, recorded);
    // The cast gives both sides one type, as QCOMPARE requires: std::uint64_t is a different type
    // from quint64 on some platforms. A failure names the row and prints two digests; it cannot
    // tell which frame or bus differed.
    QCOMPARE(quint64(runScenario(scenario)), recorded);
}

} // namespace test_voice_chain_recorded

// Runs the tests without an application object. The class is declared in this source file, so the
// meta-object code moc generates for it has to be included here as well.
QTEST_APPLESS_MAIN(test_voice_chain_recorded::TestVoiceChainRecorded)
#include "test_voice_chain_recorded.moc"
