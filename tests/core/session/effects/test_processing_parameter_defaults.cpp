/*
 * Checks that initProcessingParameters resets a whole EffectNodeSpec. fillWithOtherValues first
 * loads a record with other values, a plug-in, a module and events, so a field that the call
 * leaves alone shows up as a wrong value. One test compares the fields with a table of expected
 * numbers, one counts how often the held objects are deleted, and one compares the voice block
 * byte by byte with the strip that initVoiceChainDefaults writes. Numbers of different types are
 * turned into lists of double, so one pair of table columns can hold them all.
 */
#include "core/session/effects/effect_node_spec.h"
#include "core/session/modules/native_module_instance.h"
#include "core/session/modules/prepared_plugin_worker.h"
#include "core/session/settings/mix_settings.h"

#include <QList>
#include <QTest>

#include <array>
#include <cstddef>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

namespace test_processing_parameter_defaults {

using namespace zolv::session;

namespace {

using Values = QList<double>;

// The tests here never read these answers. The worker only has to exist, so that its deletion can
// be counted when the record lets go of it.
class FakePluginWorker : public PreparedPluginWorker {
public:
    std::uint32_t sampleRate() const override { return 48000; }
    std::uint64_t quantum() const override { return 1024; }
    bool hasSidechain() const override { return false; }
    std::uint32_t latencyFrames() const override { return 0; }
};

template <typename Block>
void scramble(Block &block, unsigned char pattern)
{
    // Writing raw bytes over an object is only allowed for trivially copyable types. A settings
    // block that gained a string or a vector would stop the build here instead of being corrupted.
    static_assert(std::is_trivially_copyable_v<Block>);
    // Padding between fields receives the pattern too, which is why fieldBytes has to leave it
    // out.
    std::memset(static_cast<void *>(&block), pattern, sizeof block);
}

// A record whose every plain field holds something other than its default, and which holds a
// plug-in, a module and events of its own.
void fillWithOtherValues(EffectNodeSpec &spec, int &pluginReleases, int &moduleReleases)
{
    spec.idHash = 0x1234;
    spec.kind = EffectKind::Resonance;
    spec.bypassed = true;
    spec.gain = 0.25f;
    scramble(spec.voiceChain, 0x5a);
    spec.reverbModDepthMs = 1.5f;
    spec.reverbModRateHz = 1.75f;
    spec.compressorAutoMakeup = true;
    spec.deessRelative = false;
    scramble(spec.stereo, 0x3c);
    scramble(spec.softClip, 0x3c);
    scramble(spec.adaptiveEq, 0x3c);
    spec.linearPhase = true;
    scramble(spec.transform, 0x3c);
    scramble(spec.pitch, 0x3c);
    scramble(spec.voiceChanger, 0x3c);
    scramble(spec.denoise, 0x3c);
    spec.gateEnabled = true;
    scramble(spec.resonance, 0x3c);
    spec.sidechainKey = 99;
    spec.sourceEffectId = 98;
    spec.latencyFrames = 97;
    spec.tailFrames = 96;
    // The deleter holds a reference to the caller's counter, so the counter must still exist when
    // the last owner lets go. It counts deletions and not resets: if another owner kept the
    // worker, the count would stay at 0.
    spec.pluginReference = std::shared_ptr<PreparedPluginWorker>(new FakePluginWorker, [&](PreparedPluginWorker *p) {
        ++pluginReleases;
        delete p;
    });
    spec.moduleReference = std::shared_ptr<NativeModuleInstance>(new NativeModuleInstance, [&](NativeModuleInstance *m) {
        ++moduleReleases;
        delete m;
    });
    // Two events make the vector allocate, which gives the later capacity check something to
    // detect.
    spec.moduleEvents = {{1, 0, 0.5, 1}, {2, 3, 0.25, 1}};
}

// Both templates accept a std::array, and the compiler picks this one because it is the more
// specialised. The conversion turns bool elements into 0 or 1.
template <typename T, std::size_t N>
Values values(const std::array<T, N> &array)
{
    Values out;
    for (const T &value : array)
        out.push_back(double(value));
    return out;
}

template <typename T>
Values values(T value)
{
    return {double(value)};
}

// The round brackets ask for count copies of value, so repeated(12, 6) gives six twelves. Curly
// brackets would mean a list made of the two arguments.
Values repeated(double value, std::size_t count)
{
    return Values(count, value);
}

// The field's bytes without the struct's padding (after limiterTruePeak alone).
QByteArray fieldBytes(const VoiceChainSettings &settings)
{
    const char *bytes = reinterpret_cast<const char *>(&settings);
    // The +1 counts limiterTruePeak as one byte. Everything before that point is compared as it
    // stands, so padding earlier in the struct would be compared too.
    constexpr std::size_t padStart = offsetof(VoiceChainSettings, limiterTruePeak) + 1;
    constexpr std::size_t padEnd = offsetof(VoiceChainSettings, limiterLookaheadMs);
    // Requires limiterLookaheadMs to end exactly where the struct ends. A field added behind it
    // breaks the build, so it cannot drop out of the comparison unnoticed.
    static_assert(padEnd + sizeof(float) == sizeof(VoiceChainSettings));
    return QByteArray(bytes, qsizetype(padStart)) + QByteArray(bytes + padEnd, qsizetype(sizeof(float)));
}

} // namespace

// Qt Test runs each private slot as a test, except that a slot ending in _data supplies the rows
// for the slot named by the part before the suffix.
class TestProcessingParameterDefaults : public QObject {
    Q_OBJECT
private slots:
    void everyFieldTakesItsDefault_data();
    void everyFieldTakesItsDefault();
    void releasesWhatTheRecordHeld();
    void voiceBlockIsTheFirstVoiceStrip();
};

// The record is filled and reset once, and each row copies its numbers out. The rows therefore
// stay valid after the record is gone.
void TestProcessingParameterDefaults::everyFieldTakesItsDefault_data()
{
    QTest::addColumn<Values>("actual");
    QTest::addColumn<Values>("expected");

    EffectNodeSpec record;
    int plugins = 0;
    int modules = 0;
    fillWithOtherValues(record, plugins, modules);
    const EffectNodeSpec &s = initProcessingParameters(record);
    // The call must return the very record it was given. A reference to some other default record
    // would let the rows below pass without looking at the filled one.
    QVERIFY(&s == &record);
    const VoiceChainSettings &v = s.voiceChain;
    // Expected values are single-precision literals of the defaults table.
    const auto row = [](const char *name, const Values &actual, const Values &expected) {
        QTest::newRow(name) << actual << expected;
    };
    // An expected fraction must be rounded to float just as the field is. The float 0.15f widens
    // to about 0.150000006, which is not the double 0.15. Values such as 0.25 or 4.5 are exact in
    // both types and can be written plainly.
    const auto f = [](float value) { return double(value); };

    row("id", values(s.idHash), {0});
    row("kind", values(std::int32_t(s.kind)), {0});
    row("bypassed", values(s.bypassed), {0});
    row("stage level", values(s.gain), {1});

    // Of these eight switches only the last, denoise, starts off.
    row("voice switches", {double(v.enabled), double(v.gate), double(v.eq), double(v.compressor),
                           double(v.deesser), double(v.reverb), double(v.limiter), double(v.denoise)},
        {1, 1, 1, 1, 1, 1, 1, 0});
    row("gain", values(v.gain), {1});
    row("reverbMix", values(v.reverbMix), {f(0.15f)});
    row("thresholdDb", values(v.thresholdDb), {-18});
    row("ratio", values(v.ratio), {3});
    row("attackMs", values(v.attackMs), {10});
    row("releaseMs", values(v.releaseMs), {150});
    row("deessAmount", values(v.deessAmount), {0.25});
    row("gateThresholdDb", values(v.gateThresholdDb), {-55});
    row("eqDb", values(v.eqDb), repeated(0, 6));
    row("eqHz", values(v.eqHz), {80, 200, 500, 1500, 4000, 10000});
    row("eqQ", values(v.eqQ), repeated(f(0.707f), 6));
    row("kneeDb", values(v.kneeDb), {6});
    row("makeupGain", values(v.makeupGain), {1});
    row("deessHz", values(v.deessHz), {5500});
    row("reverbSeconds", values(v.reverbSeconds), {f(1.2f)});
    row("preDelayMs", values(v.preDelayMs), {12});
    row("denoiseStrength", values(v.denoiseStrength), {1});
    row("limiterCeilingDb", values(v.limiterCeilingDb), {f(-0.445527911f)});
    row("limiterReleaseMs", values(v.limiterReleaseMs), {80});
    row("gateRatio", values(v.gateRatio), {4});
    row("gateRangeDb", values(v.gateRangeDb), {60});
    row("gateKneeDb", values(v.gateKneeDb), {6});
    row("gateAttackMs", values(v.gateAttackMs), {5});
    row("gateHoldMs", values(v.gateHoldMs), {120});
    row("gateReleaseMs", values(v.gateReleaseMs), {150});
    row("gateHysteresisDb", values(v.gateHysteresisDb), {6});
    row("gateSidechainHPHz", values(v.gateSidechainHPHz), {0});
    row("gateSidechainLPHz", values(v.gateSidechainLPHz), {21600});
    row("compressorDetector", values(v.compressorDetector), {0});
    row("compressorRmsMs", values(v.compressorRmsMs), {10});
    row("compressorSidechainHPHz", values(v.compressorSidechainHPHz), {0});
    row("compressorMix", values(v.compressorMix), {1});
    row("eqType", values(v.eqType), repeated(0, 6));
    row("eqSlope", values(v.eqSlope), repeated(12, 6));
    row("eqBandEnabled", values(v.eqBandEnabled), repeated(1, 6));
    row("eqDynamic", values(v.eqDynamic), repeated(0, 6));
    row("eqThresholdDb", values(v.eqThresholdDb), repeated(-24, 6));
    row("eqRangeDb", values(v.eqRangeDb), repeated(-6, 6));
    row("eqRatio", values(v.eqRatio), repeated(2, 6));
    row("eqAttackMs", values(v.eqAttackMs), repeated(10, 6));
    row("eqReleaseMs", values(v.eqReleaseMs), repeated(150, 6));
    row("deessMode", values(v.deessMode), {0});
    row("deessBandwidthOct", values(v.deessBandwidthOct), {1});
    row("deessThresholdDb", values(v.deessThresholdDb), {-32});
    row("deessRangeDb", values(v.deessRangeDb), {12});
    row("deessRatio", values(v.deessRatio), {4});
    row("deessAttackMs", values(v.deessAttackMs), {1});
    row("deessReleaseMs", values(v.deessReleaseMs), {80});
    row("reverbRoomSize", values(v.reverbRoomSize), {0.5});
    row("reverbDiffusion", values(v.reverbDiffusion), {f(0.65f)});
    row("reverbDampingHz", values(v.reverbDampingHz), {6000});
    row("reverbLowCutHz", values(v.reverbLowCutHz), {120});
    row("reverbHighCutHz", values(v.reverbHighCutHz), {12000});
    row("reverbEarlyMix", values(v.reverbEarlyMix), {0.25});
    row("reverbWidth", values(v.reverbWidth), {1});
    row("limiterTruePeak", values(v.limiterTruePeak), {0});
    row("limiterLookaheadMs", values(v.limiterLookaheadMs), {2});

    // These four sit on the record itself and not in its voice block, so the byte comparison in
    // voiceBlockIsTheFirstVoiceStrip does not cover them.
    row("voice module options",
        {f(s.reverbModDepthMs), f(s.reverbModRateHz), double(s.compressorAutoMakeup), double(s.deessRelative)},
        {0, f(0.3f), 0, 1});

    const StereoSettings &st = s.stereo;
    row("stereo", {double(st.enabled), double(st.swap), double(st.invertLeft), double(st.invertRight),
                   double(st.mode), f(st.width), f(st.outputDb)},
        {1, 0, 0, 0, 0, 1, 0});
    const SoftClipSettings &c = s.softClip;
    row("soft clip", {double(c.enabled), f(c.driveDb), f(c.ceilingDb), f(c.knee), f(c.wet), f(c.outputDb),
                      double(c.oversample)},
        {1, 0, 0, 0.5, 1, 0, 4});
    const AdaptiveEqSettings &a = s.adaptiveEq;
    row("adaptive eq", {double(a.enabled), double(a.freeze), double(a.matchLevel), double(a.target),
                        f(a.strength), f(a.learnSeconds)},
        {1, 0, 1, 0, 1, 8});
    row("adaptive eq bands", values(a.bands), {1, 1, 1});
    row("adaptive eq targetDb", values(a.targetDb), {0, -8, -16});
    row("linear phase", values(s.linearPhase), {0});
    const VoiceTransformSettings &t = s.transform;
    row("voice transform", {double(t.enabled), f(t.semitones), f(t.formantSemitones), f(t.color), f(t.grain),
                            f(t.width), f(t.strength), f(t.wet), f(t.outputDb)},
        {0, 0, 0, 0, 0, 1, 1, 1, 0});
    const PitchCorrectionSettings &p = s.pitch;
    row("pitch correction", {double(p.enabled), double(p.preserveFormants), double(p.key), double(p.scale),
                             f(p.referenceHz), f(p.speedMs), f(p.strength), f(p.hysteresisCents),
                             f(p.toleranceCents), f(p.minConfidence)},
        {0, 1, 0, 0, 440, 40, 1, 10, 5, f(0.8f)});
    row("pitch notes", values(p.notes), repeated(1, 12));
    const VoiceChangerSettings &vc = s.voiceChanger;
    row("voice changer", {double(vc.mode), f(vc.semitones), f(vc.cents), f(vc.formantSemitones), f(vc.formantCents),
                          double(vc.formantCompensation), f(vc.tonalityHz), f(vc.tiltDb), f(vc.tiltCentreHz),
                          double(vc.tiltAutomatic), f(vc.ringHz), f(vc.ringMix), f(vc.highpassHz), f(vc.lowpassHz),
                          f(vc.wet), f(vc.outputDb)},
        {0, 0, 0, 0, 0, 1, 5000, 0, 1000, 1, 60, 0, 20, 20000, 1, 0});
    const DenoiseSettings &d = s.denoise;
    row("denoise", {double(d.enabled), double(d.mode), f(d.strength), double(d.preserveNatural),
                    double(d.preserveHigh), f(d.residualAttenuationDb), double(s.gateEnabled)},
        {1, 0, 1, 0, 0, 0, 0});
    const ResonanceSettings &r = s.resonance;
    row("resonance", {double(r.mode), f(r.strength), f(r.attackMs), f(r.releaseMs), f(r.sharpness),
                      f(r.selectivity), double(r.nodeCount), f(r.wet), f(r.outputDb), f(r.balance),
                      double(r.stereo), double(r.quality), double(r.hasSidechain)},
        {0, 3, 2, 100, 4.5, f(3.8f), 6, 1, 0, 0, 0, 2, 0});
    // Flattens the nodes into one list with four numbers per node. A mismatch at index 21, counted
    // from 0, is therefore the second number of node 5, its frequency of 16000.
    Values nodes;
    for (const ResonanceNode &node : r.nodes)
        nodes << double(node.enabled) << f(node.frequencyHz) << f(node.sensitivityDb) << f(node.q);
    // The first six nodes are on, in line with the nodeCount of 6 in the row above. The two spare
    // nodes must be reset as well, to off and 1000 Hz.
    row("resonance nodes", nodes,
        {1, 80, 0, 2, 1, 400, 0, 2, 1, 1000, 0, 2, 1, 3500, 0, 2,
         1, 8000, 0, 2, 1, 16000, 0, 2, 0, 1000, 0, 2, 0, 1000, 0, 2});
    // The two references are compared as bool, so 0 means that the pointer is empty.
    row("trailer", {double(s.sidechainKey), double(s.sourceEffectId), double(s.latencyFrames), double(s.tailFrames),
                    double(bool(s.pluginReference)), double(bool(s.moduleReference)), double(s.moduleEvents.size())},
        {0, 0, 0, 0, 0, 0, 0});
}

void TestProcessingParameterDefaults::everyFieldTakesItsDefault()
{
    QFETCH(Values, actual);
    QFETCH(Values, expected);
    QCOMPARE(actual, expected);
}

void TestProcessingParameterDefaults::releasesWhatTheRecordHeld()
{
    // The counters stand outside the inner block because the deleters may still write to them
    // while the record is destroyed at its end.
    int pluginReleases = 0;
    int moduleReleases = 0;
    {
        EffectNodeSpec record;
        fillWithOtherValues(record, pluginReleases, moduleReleases);
        initProcessingParameters(record);
        // Read while the record is still alive, so a count of 1 can only come from the call and
        // not from the record's destructor.
        QCOMPARE(pluginReleases, 1);
        QCOMPARE(moduleReleases, 1);
        // Clearing a vector keeps its storage, so a capacity of 0 shows that the memory was given
        // back too.
        QCOMPARE(record.moduleEvents.capacity(), std::size_t(0));
        // A second call on the default record changes nothing.
        initProcessingParameters(record);
        QCOMPARE(pluginReleases, 1);
    }
    // The record has now been destroyed. Counts that are still 1 show that nothing was left in it
    // to release a second time.
    QCOMPARE(pluginReleases, 1);
    QCOMPARE(moduleReleases, 1);
}

void TestProcessingParameterDefaults::voiceBlockIsTheFirstVoiceStrip()
{
    MixSettings mix;
    // The pattern differs from the 0x5a that fillWithOtherValues puts into the other voice block.
    // If both functions skipped the same field, the leftovers would differ and the comparison
    // would fail.
    scramble(mix, 0x77);
    initVoiceChainDefaults(mix);
    EffectNodeSpec record;
    int plugins = 0;
    int modules = 0;
    fillWithOtherValues(record, plugins, modules);
    initProcessingParameters(record);
    // Comparing bytes also covers fields that have no row in the defaults table.
    QCOMPARE(fieldBytes(record.voiceChain), fieldBytes(mix.monitor.voice));
}

} // namespace test_processing_parameter_defaults

// Runs the tests under a QCoreApplication, without any GUI.
QTEST_GUILESS_MAIN(test_processing_parameter_defaults::TestProcessingParameterDefaults)
#include "test_processing_parameter_defaults.moc"
