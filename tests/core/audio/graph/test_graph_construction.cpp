/*
 * Builds session graphs from small descriptions and checks what construction leaves behind: stage
 * records, latencies, delay lines, buffer sizes, meters, live flags and error codes. The tests
 * start from one shared two-channel description, change a few fields and hand it to
 * SessionGraph::create, then read the result through implementation() or stageStatistics(). No
 * audio is run through a graph, so the checks concern the state before the first block. A second
 * route, constructionError, builds SessionGraph::Impl directly, which lets settings reach the
 * stage factory without validation. Expected sizes count two floats, 8 bytes, for a stereo frame.
 */
#include "core/audio/graph/build/graph_implementation.h"
#include "core/audio/graph/graph_constants.h"
#include "core/audio/graph/stages/stage_statistics.h"
#include "core/audio/graph/stage_kernels/duck/duck_settings.h"
#include "core/audio/spectral/voice_processors/voice_changer.h"
#include "core/audio/spectral/voice_processors/voice_transform.h"
#include "core/session/modules/prepared_plugin_worker.h"
#include "lib/dsp-modules/zolv_lsp.h"

#include "fixtures/fake_module.h"
#include "graph_test_support.h"

#include <QTest>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

namespace test_graph_construction {

using namespace zolv::graphtest;
using namespace zolv::session::graph;

using Edit = std::function<void(GraphSpec &)>;
using Numbers = QList<qint64>;

} // namespace test_graph_construction

// The macro specialises a Qt template, so it has to stand at global scope; that is why the test
// namespace is closed before it and reopened after it. It lets Error values travel through
// addColumn and QFETCH.
Q_DECLARE_METATYPE(zolv::session::Error)

namespace test_graph_construction {

namespace {

// Expected frame counts written as plain numbers below, such as 1440 for denoising, hold at this
// rate. Tests that need another rate pass it explicitly.
constexpr std::uint32_t kRate = 48000;
constexpr std::uint64_t kBlock = 256;
// Frames that a soft clip entry adds to its path, bypassed or not. Expected latencies, send delays
// and byte totals are computed from it.
constexpr qint64 kSoftClipLatency = 64;

// Sources 1 (live) and 2; channels A = 11 {1} and B = 12 {2}; mix 21; sends 31 A->21, 32 B->21.
GraphSpec twoChannelDescription()
{
    // Tests address these entries by position, not by identifier: channels[0] is 11, channels[1]
    // is 12, sends[0] is 31 and sends[1] is 32. Further entries are therefore appended at the end,
    // which keeps the positions valid.
    GraphSpec description;
    description.sources = {{1, true}, {2, false}};
    description.channels = {graphChannel(11, {1}), graphChannel(12, {2})};
    description.mixes = {graphMix(21)};
    description.sends = {graphSend(31, 11, 21), graphSend(32, 12, 21)};
    return description;
}

EffectNodeSpec plugin(std::uint64_t id, std::int32_t latency, bool bypassed = false)
{
    // The latency is declared in the description and no plug-in reference is set here, so rows
    // about latency need no worker. A test that wants a worker attaches one to the returned spec.
    EffectNodeSpec spec = effect(id, EffectKind::Vst3, bypassed);
    spec.latencyFrames = latency;
    return spec;
}

EffectNodeSpec moduleEffect(std::uint64_t id, std::uint32_t latency, std::uint64_t key = 0)
{
    // A key of 0 stands for no sidechain; any other value is the identifier of the channel to
    // listen to, not its position.
    EffectNodeSpec spec = effect(id, EffectKind::Module);
    spec.moduleReference = zolv::testing::fakeModuleInstance(nullptr, latency);
    spec.sidechainKey = key;
    return spec;
}

EffectNodeSpec shiftingChanger(std::uint64_t id, float semitones)
{
    EffectNodeSpec spec = effect(id, EffectKind::VoiceChanger);
    spec.voiceChanger.semitones = semitones;
    return spec;
}

qint64 changerLatency(float semitones)
{
    // The expectation comes from a changer created with the same semitones and rate as the
    // graph's, so the rows follow the changer if its latency changes.
    VoiceChangerSettings settings;
    settings.semitones = semitones;
    return zolv::audio::VoiceChanger::create(kRate, settings)->latencyFrames();
}

qint64 transformLatency()
{
    return zolv::audio::VoiceTransform::create(kRate)->latencyFrames();
}

// A description whose delay lines need more than 64 MiB: channel A runs sixteen plug-ins of
// 192000 frames each (their dry lines alone take 24 MiB), and both sends into the mix need lines
// as long as A's whole latency. The last line overruns the budget after every mix is built.
GraphSpec overrunDescription()
{
    // In bytes: the dry lines take 16 * 192000 * 8 = 24576000, and A's latency is 3072000 frames,
    // so a send line takes 8 * 3072001 = 24576008. The dry lines and one send line make 49152008,
    // below the limit of 67108864; the second send line brings the sum to 73728016 and overruns
    // it.
    GraphSpec description = twoChannelDescription();
    for (std::uint64_t i = 0; i < 16; ++i)
        description.channels[0].effects.push_back(plugin(100 + i, 192000));
    // With these two settings the mix owns a library limiter and a soft clip stage by the time the
    // send lines fail, so the failure has built objects to release.
    description.mixes[0].lspDynamics = true;
    description.mixes[0].effects = {effect(200, EffectKind::SoftClip)};
    return description;
}

// Builds the implementation directly, without validation, and returns the code it throws.
Error constructionError(GraphSpec description, std::int32_t rate = kRate)
{
    // Only a thrown Error is turned into a result; any other exception passes through and fails
    // the test. On success the graph is destroyed at the end of the try block and the caller sees
    // Error::ok.
    try {
        SessionGraph::Impl graph(std::move(description), rate, kBlock);
    } catch (Error error) {
        return error;
    }
    return Error::ok;
}

// The library clamps a value to its port's range.
float clampedToPort(const char *id, float value)
{
    // Walks the port descriptors of the limiter type until one bears the identifier, so the range
    // comes from the library and not from numbers repeated here. NaN is returned when no port
    // matches.
    for (std::uint32_t i = 0; i < zolv_lsp_descriptor_count(kLspLimiterType); ++i) {
        zolv_lsp_descriptor descriptor;
        if (zolv_lsp_descriptor_parameter(kLspLimiterType, i, &descriptor) && std::strcmp(descriptor.id, id) == 0)
            return std::clamp(value, descriptor.minimum, descriptor.maximum);
    }
    return std::numeric_limits<float>::quiet_NaN();
}

float port(zolv_lsp_instance *instance, const char *id)
{
    // The value starts as NaN, so a read that writes nothing cannot pass for a port that holds
    // zero.
    float value = std::numeric_limits<float>::quiet_NaN();
    zolv_lsp_get(instance, id, &value);
    return value;
}

} // namespace

// Qt Test runs the private slots as test functions. A slot whose name ends in _data is not a test
// itself: it fills the table of rows for the slot with the same name, which then runs once per
// row, so the two names must stay matched.
class TestGraphConstruction : public QObject
{
    Q_OBJECT

private slots:
    void latenciesAndDelays_data();
    void latenciesAndDelays();
    void stagesTakeTheirEntries();
    void transformPairSharesOneStage_data();
    void transformPairSharesOneStage();
    void voiceStripAndResonance();
    void voiceModulesByKind();
    void meterGroupsAndLiveFlags();
    void duckStagesAndTheirTriggers();
    void linearPhaseEqualiserStage();
    void stageStatisticsReport();
    void lspLimiterSetUp_data();
    void lspLimiterSetUp();
    void createFailures_data();
    void createFailures();
    void constructionFailures_data();
    void constructionFailures();
};

// The rows follow three rules. A send's target delay is the largest active latency among the sends
// that feed the mix, minus its own. Its capacity is the largest maximum latency minus its own
// fixed part, the part that bypassing cannot remove. The bytes are 8 for each frame of a dry line,
// plus 8 * (capacity + 1) for a send line, and none for a send with zero capacity.
void TestGraphConstruction::latenciesAndDelays_data()
{
    QTest::addColumn<Edit>("edit");
    // Channel A: active, maximum, fixed; sends: active, target delay, delay capacity (S1, S2).
    QTest::addColumn<Numbers>("channelA");
    QTest::addColumn<Numbers>("sendLatency");
    QTest::addColumn<Numbers>("targetDelay");
    QTest::addColumn<Numbers>("delayCapacity");
    QTest::addColumn<qint64>("mixLatency");
    QTest::addColumn<qint64>("delayBytes");

    // A's 64 frames are active, maximum and fixed alike, so the line of send 31 has capacity 64 -
    // 64 = 0 and is not allocated, while send 32 needs 64 - 0 = 64. The memory is 8 * (64 + 65) =
    // 1032 bytes: the clip's dry line and one send line.
    const qint64 clip = kSoftClipLatency;
    QTest::newRow("no latency") << Edit([](GraphSpec &) {}) << Numbers{0, 0, 0} << Numbers{0, 0} << Numbers{0, 0}
                                << Numbers{0, 0} << qint64(0) << qint64(0);
    QTest::newRow("soft clip on A") << Edit([](GraphSpec &d) {
        d.channels[0].effects = {effect(100, EffectKind::SoftClip)};
    }) << Numbers{clip, clip, clip} << Numbers{clip, 0} << Numbers{0, clip} << Numbers{0, clip} << clip
       << 8 * (clip + (clip + 1));
    QTest::newRow("bypassed soft clip keeps its latency") << Edit([](GraphSpec &d) {
        d.channels[0].effects = {effect(100, EffectKind::SoftClip, true)};
    }) << Numbers{clip, clip, clip} << Numbers{clip, 0} << Numbers{0, clip} << Numbers{0, clip} << clip
       << 8 * (clip + (clip + 1));
    // Both equalisers count, although the second is bypassed: the latency of this kind is fixed
    // like the soft clip's. Two dry lines of fir frames and one send line of 2 * fir + 1 frames
    // make up the bytes.
    const qint64 fir = kFlatLinearPhaseFrames;
    QTest::newRow("linear-phase equaliser on A, bypassed or not") << Edit([](GraphSpec &d) {
        d.channels[0].effects = {linearPhaseEqualiser(100), linearPhaseEqualiser(101, true)};
    }) << Numbers{2 * fir, 2 * fir, 2 * fir} << Numbers{2 * fir, 0} << Numbers{0, 2 * fir} << Numbers{0, 2 * fir}
       << 2 * fir << 8 * (2 * fir + (2 * fir + 1));
    // Since bypassing removes a plug-in's latency, its fixed part is 0 and both sends get room for
    // 1000 frames, A's own send included. That gives 8 * 1000 for the dry line and 2 * 8 * 1001
    // for the send lines, 24016 bytes in all.
    QTest::newRow("bypassed plug-in counts only in the maximum") << Edit([](GraphSpec &d) {
        d.channels[0].effects = {plugin(100, 1000, true)};
    }) << Numbers{0, 1000, 0} << Numbers{0, 0} << Numbers{0, 0} << Numbers{1000, 1000} << qint64(0)
       << qint64(8 * 1000 + 2 * 8 * 1001);
    // B is 300 frames late and A 1000, so send 32 waits the missing 700. The capacities are still
    // 1000 for both, because neither latency is fixed and B's 300 may drop to 0. The two dry lines
    // share the 8 * 1300 term.
    QTest::newRow("plug-in on A, module on B") << Edit([](GraphSpec &d) {
        d.channels[0].effects = {plugin(100, 1000)};
        d.channels[1].effects = {moduleEffect(101, 300)};
    }) << Numbers{1000, 1000, 0} << Numbers{1000, 300} << Numbers{0, 700} << Numbers{1000, 1000} << qint64(1000)
       << qint64(8 * 1300 + 2 * 8 * 1001);
    // Send 31 reaches nothing, so B has no one to wait for and the mix latency falls to 0. The
    // capacity of send 32 is still 64, since it is sized without regard to the disabled flag.
    QTest::newRow("disabled send aligns nothing but keeps the headroom") << Edit([](GraphSpec &d) {
        d.channels[0].effects = {effect(100, EffectKind::SoftClip)};
        d.sends[0].disabled = true;
    }) << Numbers{clip, clip, clip} << Numbers{clip, 0} << Numbers{0, 0} << Numbers{0, clip} << qint64(0)
       << 8 * (clip + (clip + 1));
    // Muting the channel gives the same numbers as disabling its send: A still reports its 64
    // frames, but they count neither for the alignment nor for the mix latency.
    QTest::newRow("muted channel aligns nothing") << Edit([](GraphSpec &d) {
        d.channels[0].effects = {effect(100, EffectKind::SoftClip)};
        d.channels[0].muted = true;
    }) << Numbers{clip, clip, clip} << Numbers{clip, 0} << Numbers{0, 0} << Numbers{0, clip} << qint64(0)
       << 8 * (clip + (clip + 1));
    // The clip sits in the chain of send 32, so B's channel latency is untouched and the send's
    // own latency becomes 64. Now the line belongs to send 31, which waits for the later path.
    QTest::newRow("send chain counts with its channel") << Edit([](GraphSpec &d) {
        d.sends[1].effects = {effect(100, EffectKind::SoftClip)};
    }) << Numbers{0, 0, 0} << Numbers{0, clip} << Numbers{clip, 0} << Numbers{clip, 0} << clip
       << 8 * (clip + (clip + 1));
    const qint64 steady = changerLatency(0.0f);
    // The changer's maximum is never taken below 1536 frames, whatever shift is set at the moment.
    // The send lines are sized from this maximum and the dry line from the current latency, which
    // is why the two differ in the byte formula.
    const qint64 changerMaximum = std::max<qint64>(steady, 1536);
    QTest::newRow("voice changer without shift") << Edit([](GraphSpec &d) {
        d.channels[0].effects = {shiftingChanger(100, 0.0f)};
    }) << Numbers{steady, changerMaximum, 0} << Numbers{steady, 0} << Numbers{0, steady}
       << Numbers{changerMaximum, changerMaximum} << steady << 8 * (steady + 2 * (changerMaximum + 1));
    const qint64 shifted = changerLatency(3.0f);
    const qint64 shiftedMaximum = std::max<qint64>(shifted, 1536);
    QTest::newRow("voice changer with shift") << Edit([](GraphSpec &d) {
        d.channels[0].effects = {shiftingChanger(100, 3.0f)};
    }) << Numbers{shifted, shiftedMaximum, 0} << Numbers{shifted, 0} << Numbers{0, shifted}
       << Numbers{shiftedMaximum, shiftedMaximum} << shifted << 8 * (shifted + 2 * (shiftedMaximum + 1));
    // Bypassing takes the changer out of the active latency, but its dry line keeps the length for
    // the 3 semitone shift and the send lines keep the full maximum. The memory is the same as in
    // the active row; only the delays drop to 0.
    QTest::newRow("bypassed voice changer") << Edit([](GraphSpec &d) {
        d.channels[0].effects = {shiftingChanger(100, 3.0f)};
        d.channels[0].effects[0].bypassed = true;
    }) << Numbers{0, shiftedMaximum, 0} << Numbers{0, 0} << Numbers{0, 0} << Numbers{shiftedMaximum, shiftedMaximum}
       << qint64(0) << 8 * (shifted + 2 * (shiftedMaximum + 1));
    const qint64 denoise = 1440; // one RNNoise frame plus the library's two frames at 48000 Hz
    // The adaptive equaliser behind the denoiser adds neither latency nor a dry line, so all
    // numbers stem from the denoiser alone.
    QTest::newRow("denoise") << Edit([](GraphSpec &d) {
        d.channels[0].effects = {effect(100, EffectKind::Denoise), effect(101, EffectKind::AdaptiveEq)};
    }) << Numbers{denoise, denoise, 0} << Numbers{denoise, 0} << Numbers{0, denoise} << Numbers{denoise, denoise}
       << denoise << 8 * (denoise + 2 * (denoise + 1));
    QTest::newRow("bypassed denoise drops out") << Edit([](GraphSpec &d) {
        d.channels[0].effects = {effect(100, EffectKind::Denoise, true)};
    }) << Numbers{0, denoise, 0} << Numbers{0, 0} << Numbers{0, 0} << Numbers{denoise, denoise} << qint64(0)
       << 8 * (denoise + 2 * (denoise + 1));
    const qint64 transform = transformLatency();
    // The two entries are served by one stage, so the transform latency counts once and one dry
    // line is allocated. The latency is fixed: the capacity of A's own send is 0.
    QTest::newRow("pitch and transform pair") << Edit([](GraphSpec &d) {
        d.channels[0].effects = {effect(100, EffectKind::Pitch), effect(101, EffectKind::Transform)};
    }) << Numbers{transform, transform, transform} << Numbers{transform, 0} << Numbers{0, transform}
       << Numbers{0, transform} << transform << 8 * (transform + transform + 1);
    // Latency inside a mix lies behind the point where the sends meet, so it delays no send and
    // allocates no send line. The mix reports 64 frames for its clip plus 104 for its limiter, and
    // the memory is the clip's dry line alone, 8 * 64 = 512 bytes.
    QTest::newRow("mix chain and true-peak limiter") << Edit([](GraphSpec &d) {
        d.mixes[0].effects = {effect(100, EffectKind::SoftClip)};
        d.mixes[0].limiterTruePeak = true;
        d.mixes[0].limiterLookaheadMs = 1.5f;
    }) << Numbers{0, 0, 0} << Numbers{0, 0} << Numbers{0, 0} << Numbers{0, 0} << qint64(64 + 104) << 8 * clip;
    // At the module, A's signal is already 64 frames late while the key from channel 12 is not, so
    // the key gets a delay line of its own. The bytes are 8 * (64 + 64 + 65) = 1544: dry line, key
    // line and send line.
    QTest::newRow("keyed module waits for the key") << Edit([](GraphSpec &d) {
        d.channels[0].effects = {effect(100, EffectKind::SoftClip), moduleEffect(101, 0, 12)};
    }) << Numbers{clip, clip, clip} << Numbers{clip, 0} << Numbers{0, clip} << Numbers{0, clip} << clip
       << 8 * (clip + clip + (clip + 1));
}

void TestGraphConstruction::latenciesAndDelays()
{
    QFETCH(Edit, edit);
    QFETCH(Numbers, channelA);
    QFETCH(Numbers, sendLatency);
    QFETCH(Numbers, targetDelay);
    QFETCH(Numbers, delayCapacity);
    QFETCH(qint64, mixLatency);
    QFETCH(qint64, delayBytes);

    GraphSpec description = twoChannelDescription();
    edit(description);
    // The code starts as a failure, so the comparison after creation also proves that a successful
    // create writes Error::ok to it.
    Error error = Error::invalidParameter;
    std::unique_ptr<SessionGraph> graph = SessionGraph::create(description, kRate, kBlock, &error);
    QCOMPARE(error, Error::ok);
    QVERIFY(graph);
    const SessionGraph::Impl &impl = graph->implementation();

    const ChannelStage &a = impl.channels[0];
    QCOMPARE((Numbers{a.activeLatency, a.maximumLatency, a.fixedLatency}), channelA);
    for (int j = 0; j < 2; ++j) {
        const SendStage &s = impl.sends[std::size_t(j)];
        QCOMPARE(qint64(s.activeLatency), sendLatency[j]);
        QCOMPARE(qint64(s.targetDelay), targetDelay[j]);
        // A new graph starts with its delays already settled: the current and the destination
        // delay equal the target, so no glide towards it is pending at the first block.
        QCOMPARE(s.currentDelay, s.targetDelay);
        QCOMPARE(s.destinationDelay, s.targetDelay);
        QCOMPARE(qint64(s.delayCapacity), delayCapacity[j]);
        // A send line holds two floats per frame and one frame more than its capacity, for example
        // 2 * 65 = 130 floats for a capacity of 64. With zero capacity the line is empty, without
        // the extra frame.
        QCOMPARE(qint64(s.delayLine.size()), delayCapacity[j] ? 2 * (delayCapacity[j] + 1) : 0);
        QCOMPARE(impl.sendMeters[std::size_t(j)].latency, s.activeLatency);
        // The send stores its channel's share of the latency separately from its total, which also
        // contains the send's own chain.
        QCOMPARE(s.upstreamLatency, impl.channels[s.channelIndex].activeLatency);
    }
    for (std::size_t i = 0; i < impl.channels.size(); ++i)
        QCOMPARE(impl.channelMeters[i].latency, impl.channels[i].activeLatency);
    QCOMPARE(qint64(impl.mixes[0].activeLatency), mixLatency);
    QCOMPARE(qint64(impl.mixMeters[0].latency), mixLatency);
    QCOMPARE(qint64(impl.delayMemoryBytes), delayBytes);
}

// The stage factory's per-kind records.
void TestGraphConstruction::stagesTakeTheirEntries()
{
    // One chain carries five different kinds, so their records can be compared side by side.
    // Source 3 is added and listed before source 2 on channel B, which tells identifiers,
    // positions and order apart.
    GraphSpec description = twoChannelDescription();
    description.sources.push_back({3, false});
    description.channels[1].sourceIds = {3, 2};
    // The latency of 480 frames is given both in the spec and by the worker. The key 12 makes
    // channel B the sidechain, at position 1.
    EffectNodeSpec hosted = plugin(100, 480);
    auto worker = std::make_shared<FakePlugin>();
    worker->sidechain = true;
    worker->latency = 480;
    worker->generation = 77;
    hosted.pluginReference = worker;
    hosted.sidechainKey = 12;
    EffectNodeSpec module = moduleEffect(101, 0);
    module.moduleEvents = {{3, 0, 0.5, 1}};
    EffectNodeSpec gain = effect(104, EffectKind::Gain);
    gain.gain = 0.5f;
    description.channels[0].effects = {hosted, module, effect(102, EffectKind::Voice, true),
                                       effect(103, EffectKind::Stereo), gain};

    Error error = Error::ok;
    std::unique_ptr<SessionGraph> graph = SessionGraph::create(description, kRate, kBlock, &error);
    QCOMPARE(error, Error::ok);
    const SessionGraph::Impl &impl = graph->implementation();
    // Source identifiers are resolved to positions in the source list and keep the channel's
    // order: source 3 is at position 2 and source 2 at position 1.
    QCOMPARE(impl.channels[1].sourceIndexes, (std::vector<std::uint64_t>{2, 1}));
    // A one-pole coefficient per frame: 8 ms at 48000 Hz are 384 frames, so the value is 1 -
    // exp(-1/384), about 0.0026. For 40 ms it is 1 - exp(-1/1920), about 0.00052.
    QCOMPARE(impl.smoothing8ms, float(1.0 - std::exp(-1.0 / (kRate * 0.008))));
    QCOMPARE(impl.smoothing40ms, float(1.0 - std::exp(-1.0 / (kRate * 0.040))));
    QCOMPARE(impl.captureBuffer.size(), std::size_t(2 * kBlock));
    QCOMPARE(impl.voiceStripCount, quint64(0));

    const std::vector<EffectStage> &stages = impl.channels[0].effects;
    QCOMPARE(stages.size(), std::size_t(5));
    const EffectStage &hostedStage = stages[0];
    // The hosted plug-in starts fully dry although it is not bypassed, with a warm-up count equal
    // to its latency. The module stage further down starts fully wet.
    QCOMPARE(hostedStage.wetLevel, 0.0f);
    QCOMPARE(hostedStage.pluginWarmupFrames, quint64(480));
    QCOMPARE(hostedStage.pluginGeneration, quint64(77));
    QCOMPARE(hostedStage.sidechainChannel, quint64(1));
    QCOMPARE(hostedStage.inputCopy.size(), std::size_t(2 * kBlock));
    QCOMPARE(hostedStage.delayedDry.size(), std::size_t(2 * kBlock));
    // Buffers follow the kind: a plug-in stage gets an input copy and a delayed dry block, while
    // the separate output block belongs to the module stage.
    QVERIFY(hostedStage.moduleOutput.empty());
    // A dry line holds exactly the latency, 2 * 480 = 960 floats, without the extra frame that a
    // send line has.
    QCOMPARE(hostedStage.dryDelay.size(), std::size_t(2 * 480));
    QCOMPARE(hostedStage.sidechainInput.size(), std::size_t(2 * kBlock));
    QVERIFY(hostedStage.sidechainDelay.empty()); // nothing in front of it: no alignment
    // The tap belongs to the channel that is listened to, not to the one that listens, so B has a
    // block and A has none.
    QCOMPARE(impl.channels[1].sidechainTap.size(), std::size_t(2 * kBlock));
    QVERIFY(impl.channels[0].sidechainTap.empty());

    const EffectStage &moduleStage = stages[1];
    QCOMPARE(moduleStage.sidechainChannel, quint64(2)); // no key: the channel count
    QCOMPARE(moduleStage.moduleOutput.size(), std::size_t(2 * kBlock));
    // Room for at least 64 events is reserved in the stage's entry and in the graph's own
    // description, so either list can grow to 64 without allocating. Copying a vector does not
    // carry its capacity over, so both copies need the reservation.
    QVERIFY(moduleStage.entry.moduleEvents.capacity() >= 64);
    QVERIFY(impl.spec.channels[0].effects[1].moduleEvents.capacity() >= 64);
    QCOMPARE(moduleStage.entry.moduleEvents.size(), std::size_t(1));
    // The stage refers to the same module instance as the description; the factory does not make a
    // new one.
    QCOMPARE(moduleStage.entry.moduleReference, description.channels[0].effects[1].moduleReference);
    QCOMPARE(moduleStage.wetLevel, 1.0f);

    QVERIFY(!stages[2].hasKernel()); // a bypassed voice entry needs no strip
    QCOMPARE(stages[2].wetLevel, 0.0f);
    QVERIFY(stages[3].stereo);
    // Two values mark a missing sidechain: the keyless module holds the channel count, while the
    // stereo stage holds kNoSidechainChannel. Code that reads the index has to expect both.
    QCOMPARE(stages[3].sidechainChannel, kNoSidechainChannel);
    // 384 frames are 8 ms at 48000 Hz.
    QCOMPARE(stages[3].crossfadeFrames, 384u);
    // A gain stage begins at the entry's value and so does not ramp up to it from unity. It is
    // applied without a kernel.
    QCOMPARE(stages[4].currentGain, 0.5f);
    QVERIFY(!stages[4].hasKernel());
}

void TestGraphConstruction::transformPairSharesOneStage_data()
{
    // The shared stage is wet as long as one entry of the pair is active, so its level is 0 only
    // when both are bypassed. In the row without a pair the second flag has no effect.
    QTest::addColumn<bool>("firstBypassed");
    QTest::addColumn<bool>("secondBypassed");
    QTest::addColumn<bool>("paired");
    QTest::addColumn<float>("wetLevel");

    QTest::newRow("pair, both active") << false << false << true << 1.0f;
    QTest::newRow("pair, first bypassed") << true << false << true << 1.0f;
    QTest::newRow("pair, both bypassed") << true << true << true << 0.0f;
    QTest::newRow("transform alone, bypassed") << true << false << false << 0.0f;
}

void TestGraphConstruction::transformPairSharesOneStage()
{
    QFETCH(bool, firstBypassed);
    QFETCH(bool, secondBypassed);
    QFETCH(bool, paired);
    QFETCH(float, wetLevel);

    GraphSpec description = twoChannelDescription();
    std::vector<EffectNodeSpec> &chain = description.channels[0].effects;
    chain = {effect(100, paired ? EffectKind::Pitch : EffectKind::Transform, firstBypassed)};
    if (paired)
        chain.push_back(effect(101, EffectKind::Transform, secondBypassed));
    // The trailing gain entry shows that the merge consumes exactly the pair: three entries become
    // two stages, and without a pair two entries stay two.
    chain.push_back(effect(102, EffectKind::Gain));
    std::unique_ptr<SessionGraph> graph = SessionGraph::create(description, kRate, kBlock);
    QVERIFY(graph);
    const std::vector<EffectStage> &stages = graph->implementation().channels[0].effects;
    QCOMPARE(stages.size(), std::size_t(2));
    QVERIFY(stages[0].transform);
    QCOMPARE(stages[0].entry.idHash, quint64(100));
    // The stage carries the first entry's identifier and keeps the second one apart; 0 means that
    // there is no partner.
    QCOMPARE(stages[0].pairedEntryId, paired ? quint64(101) : quint64(0));
    QCOMPARE(stages[0].pairedBypassed, paired && secondBypassed);
    QCOMPARE(stages[0].wetLevel, wetLevel);
    // Level and target agree from the start, so a bypassed pair does not begin with a fade.
    QCOMPARE(stages[0].wetTarget, wetLevel);
    QCOMPARE(stages[1].entry.idHash, quint64(102));
}

// A voice entry gets a voice strip on its normalised block (denoising only at 48000 Hz, where it
// delays the path by the denoiser's 1440 frames); a resonance entry keyed by a channel gets a
// suppressor that listens to that channel.
void TestGraphConstruction::voiceStripAndResonance()
{
    GraphSpec description = twoChannelDescription();
    EffectNodeSpec voice = effect(100, EffectKind::Voice);
    voice.voiceChain.denoise = true;
    EffectNodeSpec resonance = effect(101, EffectKind::Resonance);
    // The key is channel identifier 12; the stage stores its position, 1.
    resonance.sidechainKey = 12;
    description.channels[0].effects = {voice, resonance};
    std::unique_ptr<SessionGraph> graph = SessionGraph::create(description, kRate, kBlock);
    QVERIFY(graph);
    const SessionGraph::Impl &impl = graph->implementation();
    QCOMPARE(impl.voiceStripCount, quint64(1));
    const EffectStage &strip = impl.channels[0].effects[0];
    QVERIFY(strip.voiceStrip);
    QVERIFY(strip.voiceStrip->hasDenoise());
    QCOMPARE(strip.latency(), 1440);
    QCOMPARE(impl.channels[0].activeLatency, 1440);
    // Unlike a separate denoise entry, whose fixed latency is 0, the strip's denoiser counts as
    // fixed latency of the channel.
    QCOMPARE(impl.channels[0].fixedLatency, 1440);
    const EffectStage &suppressor = impl.channels[0].effects[1];
    QVERIFY(suppressor.resonance);
    QVERIFY(suppressor.resonance->settings().hasSidechain);
    QCOMPARE(suppressor.sidechainChannel, quint64(1));
    QCOMPARE(impl.channels[1].sidechainTap.size(), std::size_t(2 * kBlock));
    QCOMPARE(suppressor.tailFrames(), std::int32_t(suppressor.resonance->tailFrames()));

    // At 44100 Hz the strip does not denoise (built directly: the validation refuses it).
    SessionGraph::Impl other(description, 44100, kBlock);
    // The factory clears the flag in the stage's own settings, so settings and strip agree, and
    // the channel reports no latency at this rate.
    QVERIFY(!other.channels[0].effects[0].stripSettings.denoise);
    QVERIFY(!other.channels[0].effects[0].voiceStrip->hasDenoise());
    QCOMPARE(other.channels[0].activeLatency, 0);

    // The stage itself refuses the quality value, which shows through the direct route because
    // nothing checks the description first.
    description.channels[0].effects[1].resonance.quality = 7;
    QCOMPARE(constructionError(description), Error::invalidParameter);
}

// Expander, equaliser, compressor, de-esser and reverb entries run a voice module of types 0 to
// 4 with the entry's options; a denoise entry with its gate flag runs an expander after it.
void TestGraphConstruction::voiceModulesByKind()
{
    GraphSpec description = twoChannelDescription();
    std::vector<EffectNodeSpec> &chain = description.channels[0].effects;
    std::uint64_t id = 100;
    // The list order matters twice: the loop below expects the module type to equal the position,
    // and the two lines after this loop address the compressor as chain[2] and the reverb as
    // chain[4].
    for (EffectKind kind : {EffectKind::Expander, EffectKind::Equalizer, EffectKind::Compressor, EffectKind::Deesser,
                            EffectKind::Reverb})
        chain.push_back(effect(id++, kind));
    chain[4].reverbModDepthMs = 1.5f;
    chain[2].compressorAutoMakeup = true;
    EffectNodeSpec denoise = effect(id++, EffectKind::Denoise);
    denoise.gateEnabled = true;
    chain.push_back(denoise);
    std::unique_ptr<SessionGraph> graph = SessionGraph::create(description, kRate, kBlock);
    QVERIFY(graph);
    const std::vector<EffectStage> &stages = graph->implementation().channels[0].effects;
    for (int type = 0; type < 5; ++type) {
        QVERIFY(stages[std::size_t(type)].voiceModule);
        QCOMPARE(int(stages[std::size_t(type)].voiceModule->type()), type);
        // These modules add no latency, so there is nothing for a dry line to delay and none is
        // allocated.
        QCOMPARE(stages[std::size_t(type)].latency(), 0);
        QVERIFY(stages[std::size_t(type)].dryDelay.empty());
    }
    QCOMPARE(stages[4].voiceModule->options().reverbModDepthMs, 1.5f);
    QCOMPARE(int(stages[2].voiceModule->options().compressorAutoMakeup), 1);
    QVERIFY(stages[3].isDeesser());
    QCOMPARE(stages[4].tailFrames(), std::int32_t(stages[4].voiceModule->tailFrames()));
    QVERIFY(stages[5].denoiser);
    // The gate is a second module inside the denoise stage and not a stage of its own, so the
    // chain still has one stage for this entry.
    QVERIFY(stages[5].denoiseGate);
    QCOMPARE(int(stages[5].denoiseGate->type()), int(zolv::audio::VoiceModuleGate));
}

void TestGraphConstruction::meterGroupsAndLiveFlags()
{
    GraphSpec description = twoChannelDescription();
    // The copy has no sources and names channel 11 as its original. Send 33 names send 32 although
    // the two start from different channels, so grouping depends on the mirrored identifier alone.
    GraphChannel copy = graphChannel(13, {});
    copy.mirroredChannelId = 11;
    description.channels.push_back(copy);
    description.mixes.push_back(graphMix(22));
    GraphSend copiedSend = graphSend(33, 13, 21);
    copiedSend.mirroredSendId = 32;
    description.sends.push_back(copiedSend);
    description.sends.push_back(graphSend(34, 12, 22));

    std::unique_ptr<SessionGraph> graph = SessionGraph::create(description, kRate, kBlock);
    QVERIFY(graph);
    const SessionGraph::Impl &impl = graph->implementation();
    QCOMPARE(impl.channelGroups.size(), std::size_t(1));
    // Groups hold positions, not identifiers. Channel 11 at position 0 leads the copy at position
    // 2, and send 32 at position 1 leads send 33 at position 2; an original is not listed among
    // its own members.
    QCOMPARE(impl.channelGroups[0].leader, quint64(0));
    QCOMPARE(impl.channelGroups[0].members, (std::vector<std::uint64_t>{2}));
    QCOMPARE(impl.sendGroups.size(), std::size_t(1));
    QCOMPARE(impl.sendGroups[0].leader, quint64(1));
    QCOMPARE(impl.sendGroups[0].members, (std::vector<std::uint64_t>{2}));
    QCOMPARE(impl.groupScratch.size(), std::size_t(2 * kBlock));

    QCOMPARE(impl.sourceLive[0], std::uint8_t(1));
    QCOMPARE(impl.sourceLive[1], std::uint8_t(0));
    // Liveness flows from source to channel, send and mix. Source 1 makes channel 11, send 31 and
    // mix 21 live; source 2 is not live, so mix 22, fed by channel 12 alone, is not either. The
    // mirrored channel stays not live although its leader is, since it has no live source of its
    // own.
    QVERIFY(impl.channels[0].live);
    QVERIFY(!impl.channels[1].live);
    QVERIFY(!impl.channels[2].live);
    QVERIFY(impl.sends[0].live);
    QVERIFY(!impl.sends[3].live);
    QVERIFY(impl.mixes[0].live);
    QVERIFY(!impl.mixes[1].live);
    for (const MixStage &m : impl.mixes) {
        // The gain track covers a block and starts at unity, so no reduction is in force before
        // the limiter has run.
        QCOMPARE(m.gainTrack, std::vector<float>(kBlock, 1.0f));
        QVERIFY(m.loudness); // 48000 Hz with loudness metering
        // The ceiling is converted from decibels to a linear factor: -6 dB, for instance, gives
        // 10^(-0.3), about 0.501.
        QCOMPARE(m.ceilingGain, std::pow(10.0f, GraphMix().limiterCeilingDb / 20.0f));
    }
}

void TestGraphConstruction::lspLimiterSetUp_data()
{
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<bool>("truePeak");
    QTest::newRow("enabled, true peak") << true << true;
    QTest::newRow("disabled, sample peak") << false << false;
}

// The mix limiter over the real DSP-module library: ports in order with the mix entry's values,
// primed, its latency and tail recorded; the engage gain follows the enabled byte.
void TestGraphConstruction::lspLimiterSetUp()
{
    // The row decides the enabled and true-peak flags; ceiling, look-ahead and release are the
    // same in both, so a difference in the ports can be traced to the flags.
    QFETCH(bool, enabled);
    QFETCH(bool, truePeak);

    GraphSpec description = twoChannelDescription();
    GraphMix &entry = description.mixes[0];
    entry.lspDynamics = true;
    entry.limiterEnabled = enabled;
    entry.limiterTruePeak = truePeak;
    entry.limiterCeilingDb = -3.0f;
    entry.limiterLookaheadMs = 4.0f;
    entry.limiterReleaseMs = 120.0f;
    entry.effects = {effect(100, EffectKind::SoftClip)};
    std::unique_ptr<SessionGraph> graph = SessionGraph::create(description, kRate, kBlock);
    QVERIFY(graph);
    const SessionGraph::Impl &impl = graph->implementation();
    const MixStage &m = impl.mixes[0];
    zolv_lsp_instance *limiter = m.limiter.get();
    QVERIFY(limiter);
    QCOMPARE(m.limiterLatency, std::int32_t(zolv_lsp_latency(limiter)));
    // This holds for the disabled row too: the limiter keeps its latency when switched off, and
    // the mix latency below includes it, so switching it does not shift the mix in time.
    QVERIFY(m.limiterLatency > 0);
    QCOMPARE(m.limiterTail, quint64(zolv_lsp_tail(limiter)));
    QCOMPARE(m.engageGain, enabled ? 1.0f : 0.0f);
    QCOMPARE(m.limiterScratch.size(), std::size_t(2 * kBlock));
    // The threshold port takes the linear ceiling, not decibels: -3 dB becomes 10^(-0.15), about
    // 0.708.
    QCOMPARE(port(limiter, "th"), m.ceilingGain);
    QCOMPARE(port(limiter, "boost"), 0.0f);
    QCOMPARE(port(limiter, "lk"), 4.0f);
    // One release setting feeds two ports with ranges of their own, so each expectation is clamped
    // against its own port.
    QCOMPARE(port(limiter, "rt"), clampedToPort("rt", 120.0f));
    QCOMPARE(port(limiter, "alr_rt"), clampedToPort("alr_rt", 120.0f));
    QCOMPARE(port(limiter, "ovs"), clampedToPort("ovs", truePeak ? 22.0f : 0.0f));
    QVERIFY(truePeak == (port(limiter, "ovs") > 0.0f));
    QCOMPARE(m.activeLatency, std::int32_t(kSoftClipLatency) + m.limiterLatency);
    QCOMPARE(impl.mixMeters[0].outputStageDelay, m.limiterLatency);
    QCOMPARE(impl.mixMeters[0].limiterEnabled, enabled);
    QCOMPARE(impl.mixMeters[0].truePeak, truePeak);
    // Priming leaves no trace in the output: the mix buffer is silent before the first block.
    QVERIFY(std::all_of(m.mixOutput.begin(), m.mixOutput.end(), [](float v) { return v == 0.0f; }));
}

// A ducking mix owns a duck stage on the mix's settings; its trigger channel keeps a key copy
// and, for a voice-only duck, voice activity, detected by a voice detector of its own unless
// the channel denoises already.
void TestGraphConstruction::duckStagesAndTheirTriggers()
{
    // Channel 11 triggers two mixes and channel 12 one. Channel 13 triggers none and shows that
    // the extra buffers are not handed out to channels in general.
    GraphSpec description = twoChannelDescription();
    description.channels.push_back(graphChannel(13, {2}));
    description.channels[1].effects = {effect(100, EffectKind::Denoise)};
    description.mixes.push_back(graphMix(22));
    description.mixes.push_back(graphMix(23));
    description.sends.push_back(graphSend(33, 11, 22));
    const auto duck = [](GraphMix &mix, std::uint64_t trigger, bool onlyVoice) {
        mix.duckEnabled = true;
        mix.duckTriggerChannelId = trigger;
        mix.duckOnlyVoice = onlyVoice;
        mix.duckAttenuationDb = -18.0f;
        mix.duckDetector = 1;
    };
    duck(description.mixes[0], 11, true); // plain channel: a detector of its own
    duck(description.mixes[1], 12, true); // the channel's denoiser reports its voice activity
    description.mixes[1].lspDynamics = true;
    duck(description.mixes[2], 11, false);
    std::unique_ptr<SessionGraph> graph = SessionGraph::create(description, kRate, kBlock);
    QVERIFY(graph);
    const SessionGraph::Impl &impl = graph->implementation();

    // The settings are compared with those derived from the graph's own copy of each mix. The
    // library compressor is used for the mix at position 1, the one with lspDynamics set.
    for (std::size_t k = 0; k < 3; ++k) {
        const zolv::audio::DuckStage *stage = impl.mixes[k].ducker.get();
        QVERIFY(stage);
        QVERIFY(zolv::audio::sameDuckSettings(stage->settings(), zolv::audio::duckSettingsOfMix(impl.spec.mixes[k])));
        QCOMPARE(stage->usesLibrary(), k == 1);
    }
    const ChannelStage &plain = impl.channels[0];
    QCOMPARE(plain.sidechainTap.size(), std::size_t(2 * kBlock));
    // The activity track has one value per frame, not two, and starts at -1. Channel 11 also
    // triggers the third mix, which does not ask for voice, so a single voice-only duck is enough
    // to give the channel its track and detector.
    QCOMPARE(plain.voiceActivity, std::vector<float>(kBlock, -1.0f));
    QVERIFY(plain.voiceDetector);
    const ChannelStage &denoised = impl.channels[1];
    QCOMPARE(denoised.sidechainTap.size(), std::size_t(2 * kBlock));
    QCOMPARE(denoised.voiceActivity.size(), std::size_t(kBlock));
    QVERIFY(!denoised.voiceDetector);
    const ChannelStage &untouched = impl.channels[2];
    QVERIFY(untouched.sidechainTap.empty() && untouched.voiceActivity.empty() && !untouched.voiceDetector);

    // A duck the stage refuses (the library's compressor does not run at 22050 Hz) fails the graph.
    GraphSpec slow = twoChannelDescription();
    duck(slow.mixes[0], 11, false);
    slow.mixes[0].lspDynamics = true;
    Error error = Error::ok;
    QVERIFY(!SessionGraph::create(slow, 22050, kBlock, &error));
    QCOMPARE(error, Error::preparationResources);
}

// An equaliser entry with linear phase gets the designed FIR stage, whose latency delays its
// path (bypassed too, through the dry line) and whose tail is the kernel's.
void TestGraphConstruction::linearPhaseEqualiserStage()
{
    GraphSpec description = twoChannelDescription();
    // Both equalisers are in the chain of send 32, one with linear phase and one without, so the
    // choice between FIR stage and voice module is made per entry.
    description.sends[1].effects = {linearPhaseEqualiser(100, false, {{1000.0f, 6.0f}}), effect(101, EffectKind::Equalizer)};
    std::unique_ptr<SessionGraph> graph = SessionGraph::create(description, kRate, kBlock);
    QVERIFY(graph);
    const SessionGraph::Impl &impl = graph->implementation();
    const EffectStage &fir = impl.sends[1].effects[0];
    QVERIFY(fir.linearPhaseEq);
    QVERIFY(!fir.voiceModule);
    QVERIFY(fir.hasKernel());
    const std::int32_t latency = fir.linearPhaseEq->latencyFrames();
    // The latency is half the kernel's length plus 256 frames. A kernel of 1025 taps, for example,
    // would give 512 + 256 = 768.
    QCOMPARE(latency, std::int32_t((fir.linearPhaseEq->kernelTaps() - 1) / 2 + 256));
    QCOMPARE(fir.latency(), latency);
    QCOMPARE(qint64(fir.tailFrames()), qint64(fir.linearPhaseEq->tailFrames()));
    QCOMPARE(fir.dryDelay.size(), std::size_t(2 * latency));
    QCOMPARE(impl.sends[1].activeLatency, latency);
    // Send 31 feeds the same mix without any latency, so it waits the full latency of the FIR
    // stage.
    QCOMPARE(impl.sends[0].targetDelay, qint64(latency));
    // The same entry without linear phase stays a voice module.
    QVERIFY(impl.sends[1].effects[1].voiceModule);
    QVERIFY(!impl.sends[1].effects[1].linearPhaseEq);
}

// The effect timing report: the last stage serving an identifier decides; a transform pair
// answers to both identifiers; the linear-phase equaliser reports its kernel and response.
void TestGraphConstruction::stageStatisticsReport()
{
    GraphSpec description = twoChannelDescription();
    // The four entries become three stages: equaliser, transform pair, denoiser. That is why the
    // denoiser is read from chain[2] below. The pair is given here with the transform first, the
    // reverse of the order in the pairing test.
    description.channels[0].effects = {linearPhaseEqualiser(100, false, {{1000.0f, 6.0f}}),
                                       effect(101, EffectKind::Transform), effect(102, EffectKind::Pitch),
                                       effect(103, EffectKind::Denoise)};
    description.sends[1].effects = {effect(104, EffectKind::SoftClip, true), moduleEffect(105, 0)};
    description.sends[1].effects[1].bypassed = true;
    std::unique_ptr<SessionGraph> graph = SessionGraph::create(description, kRate, kBlock);
    QVERIFY(graph);
    const std::vector<EffectStage> &chain = graph->implementation().channels[0].effects;

    const StageStatistics fir = graph->stageStatistics(100);
    const zolv::audio::LinearPhaseEq &equaliser = *chain[0].linearPhaseEq;
    QCOMPARE(fir.id, quint64(100));
    QCOMPARE(fir.otherId, quint64(0));
    QCOMPARE(fir.latencyFrames, equaliser.latencyFrames());
    QCOMPARE(qint64(fir.tailFrames), qint64(equaliser.tailFrames()));
    QCOMPARE(fir.kernelTaps, quint64(equaliser.kernelTaps()));
    QCOMPARE(fir.stateBytes, equaliser.stateBytes());
    QCOMPARE(fir.verifiedErrorDb, equaliser.verifiedErrorDb());
    // The report's frequency points run from 20 Hz at index 0 to 20000 Hz at index 127.
    QCOMPARE(reportFrequencyHz(0), 20.0);
    QVERIFY(std::abs(reportFrequencyHz(127) - 20000.0) < 1e-9);
    for (std::size_t i = 0; i < fir.responseDb.size(); ++i)
        QCOMPARE(fir.responseDb[i], float(equaliser.responseDb(reportFrequencyHz(i))));
    // With logarithmic spacing over a factor of 1000, 1000 Hz lies at 127 * ln(50) / ln(1000),
    // about 71.9. The nearest point, 72, is at about 1004 Hz, close enough to the band's centre to
    // show its 6 dB within 0.2.
    QVERIFY(std::abs(fir.responseDb[std::size_t(std::lround(127 * std::log(50.0) / std::log(1000.0)))] - 6.0f) < 0.2f);

    const StageStatistics pitch = graph->stageStatistics(102);
    // The link works both ways: a query for either identifier names the other one, though one
    // stage answers both.
    QCOMPARE(pitch.otherId, quint64(101));
    QCOMPARE(graph->stageStatistics(101).otherId, quint64(102));
    QCOMPARE(pitch.latencyFrames, chain[1].transform->latencyFrames());
    QCOMPARE(qint64(pitch.analysisWindowFrames), qint64(chain[1].transform->analysisWindowFrames()));
    QCOMPARE(pitch.kernelTaps, quint64(0));

    const StageStatistics denoise = graph->stageStatistics(103);
    QCOMPARE(denoise.stateBytes, quint64(chain[2].denoiser->memoryBytes()));
    QCOMPARE(qint64(denoise.decisionLatencyFrames), qint64(chain[2].denoiser->processingLatencyFrames()));

    // Bypassed: the soft clip keeps its latency, a module drops out of its path.
    QCOMPARE(graph->stageStatistics(104).latencyFrames, std::int32_t(kSoftClipLatency));
    QCOMPARE(graph->stageStatistics(105).latencyFrames, 0);
    // An unknown identifier gives an empty record whose id is 0, so callers can tell it from a
    // real one by that field.
    const StageStatistics unknown = graph->stageStatistics(999);
    QCOMPARE(unknown.id, quint64(0));
    QCOMPARE(unknown.latencyFrames, 0);
    // Stages without a partner store 0 as the paired identifier, so a query for 0 must not match
    // them.
    QCOMPARE(graph->stageStatistics(0).id, quint64(0));
}

void TestGraphConstruction::createFailures_data()
{
    QTest::addColumn<Edit>("edit");
    QTest::addColumn<std::uint32_t>("rate");
    QTest::addColumn<Error>("error");

    QTest::newRow("64 MiB overrun at the send lines") << Edit([](GraphSpec &d) { d = overrunDescription(); })
                                                      << kRate << Error::preparationResources;
    // The plug-ins are bypassed and still get their dry lines. Sixteen of them take 24576000
    // bytes; two channels stay below 67108864, and the twelfth plug-in of the third channel
    // crosses it, before any send line is counted.
    QTest::newRow("64 MiB overrun in the dry lines") << Edit([](GraphSpec &d) {
        for (std::size_t c = 0; c < 2; ++c) {
            for (std::uint64_t i = 0; i < 16; ++i)
                d.channels[c].effects.push_back(plugin(100 + 16 * c + i, 192000, true));
        }
        d.channels.push_back(graphChannel(13, {}));
        for (std::uint64_t i = 0; i < 16; ++i)
            d.channels[2].effects.push_back(plugin(200 + i, 192000, true));
    }) << kRate << Error::preparationResources;
    // At this rate the library limiter cannot be set up, and the graph reports that as missing
    // preparation resources, the same code as for exhausted delay memory.
    QTest::newRow("library limiter at 32000 Hz") << Edit([](GraphSpec &d) { d.mixes[0].lspDynamics = true; })
                                                 << 32000u << Error::preparationResources;
    QTest::newRow("validation runs after the split") << Edit([](GraphSpec &d) { d.channels[0].gain = 9.0f; })
                                                     << kRate << Error::invalidParameter;
    QTest::newRow("linear-phase equaliser misses its accuracy") << Edit([](GraphSpec &d) {
        // A steep, sharply resonant cut at the top of the band: no kernel follows it.
        EffectNodeSpec cut = linearPhaseEqualiser(101);
        VoiceChainSettings &bands = cut.voiceChain;
        bands.eqBandEnabled[0] = true;
        bands.eqType[0] = 4;
        bands.eqHz[0] = 20000.0f;
        bands.eqQ[0] = 18.0f;
        bands.eqSlope[0] = 48;
        // The refused equaliser is the second entry of its chain, so the failure does not fall on
        // the chain's first stage.
        d.sends[0].effects = {effect(100, EffectKind::SoftClip), cut};
    }) << kRate << Error::linearPhaseAccuracy;
}

// A failed creation returns no graph, reports the code, and (under the sanitizer) leaks nothing
// it built before the failure.
void TestGraphConstruction::createFailures()
{
    QFETCH(Edit, edit);
    QFETCH(std::uint32_t, rate);
    QFETCH(Error, error);
    GraphSpec description = twoChannelDescription();
    edit(description);
    Error reported = Error::ok;
    // The null result and the reported code are checked separately. The code starts as Error::ok,
    // so a failure that did not write it would be noticed.
    QVERIFY(!SessionGraph::create(description, rate, kBlock, &reported));
    QCOMPARE(reported, error);
}

void TestGraphConstruction::constructionFailures_data()
{
    QTest::addColumn<Edit>("edit");
    QTest::addColumn<Error>("error");

    // Descriptions the validation would refuse, built directly: the factory's own refusals.
    QTest::newRow("voice changer refuses its settings") << Edit([](GraphSpec &d) {
        // A soft clip comes first in the chain, and the error is the changer's own code rather
        // than the general one for invalid parameters.
        d.channels[1].effects = {effect(100, EffectKind::SoftClip), shiftingChanger(101, 99.0f)};
    }) << Error::voiceChangerPreparation;
    QTest::newRow("stereo refuses its settings") << Edit([](GraphSpec &d) {
        d.sends[1].effects = {effect(100, EffectKind::Stereo)};
        d.sends[1].effects[0].stereo.width = 5.0f;
    }) << Error::invalidParameter;
    QTest::newRow("limiter refuses a port") << Edit([](GraphSpec &d) {
        d.mixes[0].lspDynamics = true;
        // NaN lies outside any range and cannot be clamped into one, so the limiter set-up has to
        // refuse it.
        d.mixes[0].limiterReleaseMs = std::numeric_limits<float>::quiet_NaN();
    }) << Error::invalidParameter;
    QTest::newRow("linear-phase equaliser refuses a dynamic band") << Edit([](GraphSpec &d) {
        d.sends[0].effects = {linearPhaseEqualiser(100, false, {{1000.0f, 6.0f}})};
        d.sends[0].effects[0].voiceChain.eqDynamic[0] = true;
    }) << Error::invalidParameter;
    QTest::newRow("one line above 2^23 frames") << Edit([](GraphSpec &d) {
        // 0x800001 is 2^23 + 1 frames. At 8 bytes a frame, 2^23 frames fill 64 MiB exactly, so
        // this single dry line is 8 bytes too large before anything else is counted.
        d.channels[0].effects = {plugin(100, 0x800001)};
    }) << Error::preparationResources;
}

void TestGraphConstruction::constructionFailures()
{
    QFETCH(Edit, edit);
    QFETCH(Error, error);
    GraphSpec description = twoChannelDescription();
    // Set before the row's edit, so that the mix owns a stage in these failures too; an edit that
    // assigned the mix's effects would replace it.
    description.mixes[0].effects = {effect(90, EffectKind::SoftClip)};
    edit(description);
    QCOMPARE(constructionError(description), error);
}

} // namespace test_graph_construction

// Generates a main function with a core application and no GUI, so the tests run without a
// display. The class with Q_OBJECT is defined in this source file, so its moc output has to be
// included at the end, after the definition.
QTEST_GUILESS_MAIN(test_graph_construction::TestGraphConstruction)
#include "test_graph_construction.moc"
