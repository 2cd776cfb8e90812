/*
 * Feeds SessionGraph::validate many slightly altered graph descriptions and checks the error code
 * that each one gets. A row of validate_data stores a Mutation, which validate() later applies to
 * a fresh baseDescription(), along with a sample rate, a block capacity and the expected code,
 * where 0 means accepted. Helpers such as withEffect, withPlugin and withModule build mutations
 * that add effects to the first channel. A mutation runs after the table is complete, so it must
 * own what it captures. Smaller tests cover the error texts, the call without an error argument
 * and the unchanged input.
 */
#include "core/session/graph/graph_spec.h"
#include "core/session/modules/native_module_instance.h"
#include "core/session/modules/prepared_plugin_worker.h"
#include "core/session/graph/session_error.h"
#include "core/session/graph/session_graph.h"
#include "core/session/settings/voice_chain_members.h"

#include <QTest>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <type_traits>

namespace test_session_graph_validation {

using namespace zolv::session;

using Mutation = std::function<void(GraphSpec &)>;

} // namespace test_session_graph_validation

// Lets a Mutation travel through QTest::addColumn and QFETCH as a column type. The macro
// specialises a Qt template in the global namespace, so the test namespace is closed before it and
// opened again after it.
Q_DECLARE_METATYPE(test_session_graph_validation::Mutation)

namespace test_session_graph_validation {

namespace {

// Comparisons such as x < low and x > high are both false for NaN. A range check that only looks
// for values outside the limits would let it through, which the NaN rows would reveal.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Identifiers of the base description: sources 1, 2; channels 11, 12; mixes 21, 22;
// sends 31 (11 -> 21), 32 (11 -> 22), 33 (12 -> 21), 34 (12 -> 22); output 41.
GraphSpec baseDescription()
{
    GraphSpec description;
    description.sources = {{1, true}, {2, false}};
    GraphChannel microphone;
    microphone.id = 11;
    microphone.sourceIds = {1};
    GraphChannel music;
    music.id = 12;
    music.sourceIds = {2};
    description.channels = {microphone, music};
    GraphMix monitor;
    monitor.id = 21;
    GraphMix live;
    live.id = 22;
    description.mixes = {monitor, live};
    // The nested loops fix both the ids and the positions: sends[0] to sends[3] are 31 to 34,
    // ordered by channel and then by mix. The rows below pick sends by index, so changing the loop
    // order would change what they test.
    std::uint64_t sendId = 31;
    for (std::uint64_t channel : {11, 12}) {
        for (std::uint64_t mix : {21, 22}) {
            GraphSend send;
            send.id = sendId++;
            send.channelId = channel;
            send.mixId = mix;
            description.sends.push_back(send);
        }
    }
    // In order: the output's id, the mix it plays, the endpoint key and the channel offset.
    description.outputs = {{41, 21, 0x1000, 0}};
    description.monitorMixId = 21;
    description.monitorSourceId = 1;
    return description;
}

// Everything but the id and the kind keeps the value of a new EffectNodeSpec. A row therefore
// differs from an accepted effect only in what it sets itself.
EffectNodeSpec effect(std::uint64_t id, EffectKind kind)
{
    EffectNodeSpec spec;
    spec.idHash = id;
    spec.kind = kind;
    return spec;
}

// Adds effects with ids 100, 101, ... to the first channel's chain.
Mutation withEffects(std::initializer_list<EffectKind> kinds, std::function<void(std::vector<EffectNodeSpec> &)> edit = {})
{
    // An initializer_list only points to an array that is gone once the calling expression ends.
    // The mutation runs much later, so it needs the kinds in a vector of its own.
    std::vector<EffectKind> list(kinds);
    return [list, edit](GraphSpec &description) {
        std::vector<EffectNodeSpec> &chain = description.channels[0].effects;
        // The numbering starts clear of the ids in the base description, so added effects do not
        // collide with them unless a row sets an id on purpose.
        std::uint64_t id = 100;
        for (EffectKind kind : list)
            chain.push_back(effect(id++, kind));
        // Calling an empty std::function throws, so the optional edit is tested first.
        if (edit)
            edit(chain);
    };
}

// Unlike the optional edit of withEffects, this one is called without a test, so callers must pass
// a real function.
Mutation withEffect(EffectKind kind, std::function<void(EffectNodeSpec &)> edit)
{
    return withEffects({kind}, [edit](std::vector<EffectNodeSpec> &chain) { edit(chain[0]); });
}

// The answers are plain members, so that a row can make a single one disagree with the graph. The
// starting values suit a graph of 48000 Hz with blocks of up to 1024 frames.
class FakePluginWorker : public PreparedPluginWorker {
public:
    std::uint32_t rate = 48000;
    std::uint64_t capacity = 1024;
    bool sidechain = false;
    std::uint32_t latency = 1024;

    std::uint32_t sampleRate() const override { return rate; }
    std::uint64_t quantum() const override { return capacity; }
    bool hasSidechain() const override { return sidechain; }
    std::uint32_t latencyFrames() const override { return latency; }
};

// An empty edit leaves the starting values in place, which is how withPlugin({}) gets its matching
// worker.
std::shared_ptr<FakePluginWorker> pluginWorker(std::function<void(FakePluginWorker &)> edit = {})
{
    auto worker = std::make_shared<FakePluginWorker>();
    if (edit)
        edit(*worker);
    return worker;
}

Mutation withPlugin(std::function<void(FakePluginWorker &)> edit, std::function<void(EffectNodeSpec &)> editSpec = {})
{
    return withEffect(EffectKind::Vst3, [edit, editSpec](EffectNodeSpec &spec) {
        // Equals the latency that the fake worker reports by default. The two must agree, or the
        // rows that change another property could fail for the wrong reason.
        spec.latencyFrames = 1024;
        // The worker is created when the mutation runs, so no worker is shared between rows.
        spec.pluginReference = pluginWorker(edit);
        // Runs last, so a row can override the latency or the worker set above.
        if (editSpec)
            editSpec(spec);
    });
}

// An unedited instance is accepted at 48000 Hz and 1024 frames, as the "matching module" row
// shows. The edits of the other rows each start from that state.
std::shared_ptr<NativeModuleInstance> moduleInstance(std::function<void(NativeModuleInstance &)> edit = {})
{
    auto module = std::make_shared<NativeModuleInstance>();
    if (edit)
        edit(*module);
    return module;
}

Mutation withModule(std::function<void(NativeModuleInstance &)> edit)
{
    // An empty edit is fine here, because it is only handed on to moduleInstance, which tests it
    // before the call.
    return withEffect(EffectKind::Module, [edit](EffectNodeSpec &spec) { spec.moduleReference = moduleInstance(edit); });
}

} // namespace

class TestSessionGraphValidation : public QObject
{
    Q_OBJECT

private slots:
    void errorTexts_data();
    void errorTexts();
    void validate_data();
    void validate();
    void validateWithoutErrorOutParameter();
    void validationLeavesDescriptionUnchanged();
};

// Samples the table of texts at both ends. Code 20 is the last one with a text of its own, and
// from 21 up to the largest 32-bit value the answer is "unknown error".
void TestSessionGraphValidation::errorTexts_data()
{
    QTest::addColumn<quint32>("code");
    QTest::addColumn<QString>("text");

    QTest::newRow("0") << 0u << "ok";
    QTest::newRow("1") << 1u << "session capacity exceeded";
    QTest::newRow("5") << 5u << "source counted more than once in a mix";
    QTest::newRow("7") << 7u << "output endpoint/channel pair already bound";
    QTest::newRow("12") << 12u
                        << "voice transformation and pitch correction must be adjacent, at most one of each per chain";
    QTest::newRow("13") << 13u << "linear-phase kernel cannot meet the accuracy limit for these parameters";
    QTest::newRow("19") << 19u << "duck trigger channel cannot also be a target in the same mix";
    QTest::newRow("20") << 20u << "voice changer preparation failed";
    QTest::newRow("21") << 21u << "unknown error";
    QTest::newRow("max") << std::numeric_limits<quint32>::max() << "unknown error";
}

void TestSessionGraphValidation::errorTexts()
{
    QFETCH(quint32, code);
    QFETCH(QString, text);
    QCOMPARE(QString::fromLatin1(errorText(code)), text);
    // errorText is called with a plain number above and with an Error here, and both must give the
    // same text. The limit keeps the cast to codes that have a text.
    if (code <= 20)
        QCOMPARE(QString::fromLatin1(errorText(static_cast<Error>(code))), text);
}

void TestSessionGraphValidation::validate_data()
{
    QTest::addColumn<Mutation>("mutation");
    QTest::addColumn<quint32>("sampleRate");
    QTest::addColumn<quint64>("blockCapacity");
    QTest::addColumn<quint32>("code");

    const Mutation none = [](GraphSpec &) {};
    // Replaces the whole base description, so these rows depend on nothing but the sample rate and
    // the capacity.
    const Mutation empty = [](GraphSpec &description) { description = GraphSpec(); };

    // Accepted descriptions and the rate and capacity bounds.
    QTest::newRow("empty at 8000 Hz, 1 frame") << empty << 8000u << quint64(1) << 0u;
    QTest::newRow("empty at 96000 Hz, 1024 frames") << empty << 96000u << quint64(1024) << 0u;
    QTest::newRow("base at 48000 Hz") << none << 48000u << quint64(1024) << 0u;
    // One below the accepted 8000 Hz. The upper limit is tested the same way, with 96000 accepted
    // and 96001 refused.
    QTest::newRow("7999 Hz") << empty << 7999u << quint64(1024) << 10u;
    // Both arguments are bad here. Code 10 instead of 11 shows that the rate is checked before the
    // capacity.
    QTest::newRow("96001 Hz before a bad capacity") << empty << 96001u << quint64(0) << 10u;
    QTest::newRow("capacity 0") << empty << 48000u << quint64(0) << 11u;
    QTest::newRow("capacity 1025") << empty << 48000u << quint64(1025) << 11u;

    // Capacity, before any identifier is looked at.
    QTest::newRow("33 channels of id 0") << Mutation([](GraphSpec &d) { d.channels.resize(33); }) << 48000u
                                         << quint64(1024) << 1u;
    QTest::newRow("65 sources") << Mutation([](GraphSpec &d) { d.sources.resize(65); }) << 48000u << quint64(1024)
                                << 1u;
    QTest::newRow("6 mixes") << Mutation([](GraphSpec &d) { d.mixes.resize(6); }) << 48000u << quint64(1024) << 1u;
    // 161 is one more than 32 times 5. A channel may be sent to a mix only once, so 32 channels
    // and 5 mixes never need more than 160 sends.
    QTest::newRow("161 sends") << Mutation([](GraphSpec &d) { d.sends.resize(161); }) << 48000u << quint64(1024)
                               << 1u;
    QTest::newRow("33 outputs") << Mutation([](GraphSpec &d) { d.outputs.resize(33); }) << 48000u << quint64(1024)
                                << 1u;

    // One identifier name space.
    QTest::newRow("source id 0") << Mutation([](GraphSpec &d) { d.sources[1].id = 0; }) << 48000u << quint64(1024)
                                 << 2u;
    QTest::newRow("two sources share an id") << Mutation([](GraphSpec &d) { d.sources[1].id = 1; }) << 48000u
                                             << quint64(1024) << 3u;
    // Sends 33 and 34 now name a channel 12 that no longer exists, which alone would give code 4.
    // Code 3 shows that duplicate ids are found before the sends are resolved.
    QTest::newRow("two channels share an id") << Mutation([](GraphSpec &d) { d.channels[1].id = 11; }) << 48000u
                                              << quint64(1024) << 3u;
    // Source 2 and channel 2 are different kinds of object, yet they clash, because all ids share
    // one name space.
    QTest::newRow("channel shares a source's id") << Mutation([](GraphSpec &d) { d.channels[0].id = 2; }) << 48000u
                                                  << quint64(1024) << 3u;
    QTest::newRow("effect shares a channel's id")
        << withEffect(EffectKind::Gain, [](EffectNodeSpec &spec) { spec.idHash = 12; }) << 48000u << quint64(1024)
        << 3u;
    QTest::newRow("effect id 0") << withEffect(EffectKind::Gain, [](EffectNodeSpec &spec) { spec.idHash = 0; })
                                 << 48000u << quint64(1024) << 2u;
    // Send 34 is the last one of the base description, so the ids of all sends must be remembered
    // by the time the outputs are checked.
    QTest::newRow("output shares a send's id") << Mutation([](GraphSpec &d) { d.outputs[0].id = 34; }) << 48000u
                                               << quint64(1024) << 3u;

    // Channels.
    QTest::newRow("channel gain 8") << Mutation([](GraphSpec &d) { d.channels[0].gain = 8.0f; }) << 48000u
                                    << quint64(1024) << 0u;
    // Negative zero compares equal to zero, so a lower limit of 0 lets it pass. A check of the
    // sign bit would refuse it.
    QTest::newRow("channel gain -0") << Mutation([](GraphSpec &d) { d.channels[0].gain = -0.0f; }) << 48000u
                                     << quint64(1024) << 0u;
    QTest::newRow("channel gain 8.001") << Mutation([](GraphSpec &d) { d.channels[0].gain = 8.001f; }) << 48000u
                                        << quint64(1024) << 8u;
    QTest::newRow("channel gain NaN") << Mutation([](GraphSpec &d) { d.channels[0].gain = kNaN; }) << 48000u
                                      << quint64(1024) << 8u;
    // The list repeats source 1, which would give code 5. Code 8 shows that the length of the list
    // is checked first.
    QTest::newRow("channel of 65 sources") << Mutation([](GraphSpec &d) { d.channels[0].sourceIds.assign(65, 1); })
                                           << 48000u << quint64(1024) << 8u;
    QTest::newRow("mirror of another channel")
        << Mutation([](GraphSpec &d) { d.channels[1].mirroredChannelId = 11; }) << 48000u << quint64(1024) << 0u;
    // A mirror has to name a different channel. Its own id is a known channel and is refused all
    // the same.
    QTest::newRow("mirror of itself") << Mutation([](GraphSpec &d) { d.channels[1].mirroredChannelId = 12; })
                                      << 48000u << quint64(1024) << 4u;
    QTest::newRow("mirror of no channel") << Mutation([](GraphSpec &d) { d.channels[1].mirroredChannelId = 99; })
                                          << 48000u << quint64(1024) << 4u;
    // Each channel exists and names the other one. They are refused because a mirrored channel may
    // not be a mirror itself, which also rules out loops.
    QTest::newRow("mirror of a mirror") << Mutation([](GraphSpec &d) {
        d.channels[0].mirroredChannelId = 12;
        d.channels[1].mirroredChannelId = 11;
    }) << 48000u << quint64(1024) << 4u;
    QTest::newRow("unknown source") << Mutation([](GraphSpec &d) { d.channels[0].sourceIds = {1, 3}; }) << 48000u
                                    << quint64(1024) << 4u;
    QTest::newRow("source listed twice in a channel")
        << Mutation([](GraphSpec &d) { d.channels[0].sourceIds = {1, 1}; }) << 48000u << quint64(1024) << 5u;
    // The repeated source comes first in the list, yet the unknown one decides. All ids of a
    // channel are looked up before repeats are reported.
    QTest::newRow("unknown source after a repeated one")
        << Mutation([](GraphSpec &d) { d.channels[0].sourceIds = {1, 1, 3}; }) << 48000u << quint64(1024) << 4u;

    // Mixes: limiter and duck.
    QTest::newRow("limiter ceiling -0.05") << Mutation([](GraphSpec &d) { d.mixes[0].limiterCeilingDb = -0.05f; })
                                           << 48000u << quint64(1024) << 8u;
    QTest::newRow("limiter release 5") << Mutation([](GraphSpec &d) { d.mixes[0].limiterReleaseMs = 5.0f; })
                                       << 48000u << quint64(1024) << 8u;
    QTest::newRow("limiter look-ahead 6") << Mutation([](GraphSpec &d) { d.mixes[1].limiterLookaheadMs = 6.0f; })
                                          << 48000u << quint64(1024) << 8u;
    // Shared by two rows that differ only in the sample rate. The trigger is set because an
    // enabled duck without one is refused with code 4.
    const auto voiceDuck = [](GraphSpec &d) {
        d.mixes[1].duckEnabled = true;
        d.mixes[1].duckOnlyVoice = true;
        d.mixes[1].duckTriggerChannelId = 11;
    };
    QTest::newRow("voice-only duck at 44100 Hz") << Mutation(voiceDuck) << 44100u << quint64(1024) << 0u;
    // 32000 Hz is within the general range of 8000 to 96000. The voice-only duck sets a limit of
    // its own and reports it with the same code 10.
    QTest::newRow("voice-only duck at 32000 Hz") << Mutation(voiceDuck) << 32000u << quint64(1024) << 10u;
    // The duck is switched off in this row, so its settings are checked whether or not it is in
    // use.
    QTest::newRow("duck threshold -61") << Mutation([](GraphSpec &d) { d.mixes[0].duckThresholdDb = -61.0f; })
                                        << 48000u << quint64(1024) << 8u;
    QTest::newRow("duck high-pass 1000") << Mutation([](GraphSpec &d) { d.mixes[0].duckSidechainHPHz = 1000.0f; })
                                         << 48000u << quint64(1024) << 0u;
    QTest::newRow("duck detector 2") << Mutation([](GraphSpec &d) { d.mixes[0].duckDetector = 2; }) << 48000u
                                     << quint64(1024) << 8u;
    QTest::newRow("duck mode 2") << Mutation([](GraphSpec &d) { d.mixes[0].duckMode = 2; }) << 48000u
                                 << quint64(1024) << 8u;
    // A mix of the base description names no trigger channel, which is accepted only as long as
    // the duck is off.
    QTest::newRow("enabled duck without trigger") << Mutation([](GraphSpec &d) { d.mixes[0].duckEnabled = true; })
                                                  << 48000u << quint64(1024) << 4u;
    // 21 is a known id, but it belongs to a mix. The duck is off here, so a trigger that has been
    // set must name a channel even then.
    QTest::newRow("trigger naming no channel")
        << Mutation([](GraphSpec &d) { d.mixes[0].duckTriggerChannelId = 21; }) << 48000u << quint64(1024) << 4u;

    // Sends.
    QTest::newRow("send gain 9") << Mutation([](GraphSpec &d) { d.sends[2].gain = 9.0f; }) << 48000u
                                 << quint64(1024) << 8u;
    // Sends 31 and 33 both lead into mix 21, which is what a mirror needs. Send 32 in the next row
    // leads into mix 22 and is refused.
    QTest::newRow("send mirrors a send of its mix") << Mutation([](GraphSpec &d) {
        d.sends[0].mirroredSendId = 33;
    }) << 48000u << quint64(1024) << 0u;
    QTest::newRow("send mirrors a send of another mix")
        << Mutation([](GraphSpec &d) { d.sends[0].mirroredSendId = 32; }) << 48000u << quint64(1024) << 4u;
    QTest::newRow("send mirrors itself") << Mutation([](GraphSpec &d) { d.sends[0].mirroredSendId = 31; }) << 48000u
                                         << quint64(1024) << 4u;
    // Sends 31 and 33 share a mix, so only the fact that each mirrors the other is left to refuse.
    // As with channels, mirroring goes one step deep.
    QTest::newRow("send mirrors a mirror") << Mutation([](GraphSpec &d) {
        d.sends[2].mirroredSendId = 31;
        d.sends[0].mirroredSendId = 33;
    }) << 48000u << quint64(1024) << 4u;
    QTest::newRow("send to no mix") << Mutation([](GraphSpec &d) { d.sends[0].mixId = 99; }) << 48000u
                                    << quint64(1024) << 4u;
    // 21 is the id of a mix. Being a known id is not enough, since a send must start at a channel.
    QTest::newRow("send from no channel") << Mutation([](GraphSpec &d) { d.sends[0].channelId = 21; }) << 48000u
                                          << quint64(1024) << 4u;
    // Output 41 is removed along with the mixes, so no output is left naming a mix that is gone.
    QTest::newRow("send without mixes") << Mutation([](GraphSpec &d) {
        d.mixes.clear();
        d.outputs.clear();
    }) << 48000u << quint64(1024) << 4u;
    // The mutations below capture this by value, because they run after validate_data has returned
    // and its local variables are gone.
    const auto duckOnMonitor = [](GraphSpec &d) {
        d.mixes[0].duckEnabled = true;
        d.mixes[0].duckTriggerChannelId = 11;
    };
    // sends[2] leads from channel 12 into the ducked mix, while channel 11 is the trigger, so no
    // channel ducks itself.
    QTest::newRow("duck target from another channel") << Mutation([duckOnMonitor](GraphSpec &d) {
        duckOnMonitor(d);
        d.sends[2].duckTarget = true;
    }) << 48000u << quint64(1024) << 0u;
    // sends[0] carries the trigger channel 11 into the same mix, so the channel would turn itself
    // down. That conflict has a code of its own, 19.
    QTest::newRow("duck target from the trigger channel") << Mutation([duckOnMonitor](GraphSpec &d) {
        duckOnMonitor(d);
        d.sends[0].duckTarget = true;
    }) << 48000u << quint64(1024) << 19u;
    // The same send and trigger as in the row above, but the duck stays off. The conflict only
    // counts while the duck is enabled.
    QTest::newRow("duck target from the trigger of a disabled duck") << Mutation([](GraphSpec &d) {
        d.mixes[0].duckTriggerChannelId = 11;
        d.sends[0].duckTarget = true;
    }) << 48000u << quint64(1024) << 0u;
    // Send 32 now goes from channel 11 to mix 21, just as send 31 does. Their ids differ, so it is
    // the pair of channel and mix that has to be unique.
    QTest::newRow("channel sent twice to one mix") << Mutation([](GraphSpec &d) { d.sends[1].mixId = 21; })
                                                   << 48000u << quint64(1024) << 6u;
    // Source 1 reaches mix 21 through channel 11 and again through channel 12, so it would be
    // heard twice there. Neither channel lists it twice.
    QTest::newRow("two channels carry one source into one mix")
        << Mutation([](GraphSpec &d) { d.channels[1].sourceIds = {2, 1}; }) << 48000u << quint64(1024) << 5u;
    QTest::newRow("two channels carry one source, sent to different mixes") << Mutation([](GraphSpec &d) {
        d.channels[1].sourceIds = {2, 1};
        // The later position is erased first. Erasing index 1 first would move send 33 to that
        // place, and index 2 would then hit send 34.
        d.sends.erase(d.sends.begin() + 2); // channel 12 now feeds mix 22 only
        d.sends.erase(d.sends.begin() + 1); // channel 11 now feeds mix 21 only
    }) << 48000u << quint64(1024) << 0u;

    // Outputs.
    QTest::newRow("output id 0") << Mutation([](GraphSpec &d) { d.outputs[0].id = 0; }) << 48000u << quint64(1024)
                                 << 2u;
    QTest::newRow("output endpoint 0") << Mutation([](GraphSpec &d) { d.outputs[0].endpointKey = 0; }) << 48000u
                                       << quint64(1024) << 4u;
    // 11 is a channel, and an output can only play a mix.
    QTest::newRow("output of no mix") << Mutation([](GraphSpec &d) { d.outputs[0].mixId = 11; }) << 48000u
                                      << quint64(1024) << 4u;
    // The last accepted offset. The next row is one higher and is refused, although the endpoint
    // and the mix are valid.
    QTest::newRow("output channel 127") << Mutation([](GraphSpec &d) { d.outputs[0].channelOffset = 127; })
                                        << 48000u << quint64(1024) << 0u;
    QTest::newRow("output channel 128") << Mutation([](GraphSpec &d) { d.outputs[0].channelOffset = 128; })
                                        << 48000u << quint64(1024) << 8u;
    // The new output has another id and another mix, yet it uses the same endpoint and offset as
    // output 41. That pair alone decides.
    QTest::newRow("pair bound twice") << Mutation([](GraphSpec &d) { d.outputs.push_back({42, 22, 0x1000, 0}); })
                                      << 48000u << quint64(1024) << 7u;
    QTest::newRow("same offset on another endpoint")
        << Mutation([](GraphSpec &d) { d.outputs.push_back({42, 22, 0x2000, 0}); }) << 48000u << quint64(1024) << 0u;

    // Effect chains: shape and kinds.
    QTest::newRow("16 effects") << withEffects(std::initializer_list<EffectKind>{
        EffectKind::Gain, EffectKind::Gain, EffectKind::Gain, EffectKind::Gain, EffectKind::Gain, EffectKind::Gain,
        EffectKind::Gain, EffectKind::Gain, EffectKind::Gain, EffectKind::Gain, EffectKind::Gain, EffectKind::Gain,
        EffectKind::Gain, EffectKind::Gain, EffectKind::Gain, EffectKind::Gain}) << 48000u << quint64(1024) << 0u;
    // withEffects adds effect 100 and the loop adds ids 101 to 116, which makes 1 + 16 = 17
    // effects, one more than the accepted chain above.
    QTest::newRow("17 effects") << withEffects({EffectKind::Gain}, [](std::vector<EffectNodeSpec> &chain) {
        for (std::uint64_t id = 101; id <= 116; ++id)
            chain.push_back(effect(id, EffectKind::Gain));
    }) << 48000u << quint64(1024) << 1u;
    // The 17 new effects all have the same id, which would be refused by itself. Code 1 shows that
    // the length of a chain is checked before its ids.
    QTest::newRow("17 effects on a mix") << Mutation([](GraphSpec &d) { d.mixes[1].effects.resize(17); }) << 48000u
                                         << quint64(1024) << 1u;
    QTest::newRow("kind 17") << withEffect(EffectKind::Gain, [](EffectNodeSpec &spec) {
        spec.kind = static_cast<EffectKind>(17);
    }) << 48000u << quint64(1024) << 9u;
    // 12 is a valid channel, so the refusal is about the kind: an equalizer takes no sidechain.
    QTest::newRow("sidechain on an equalizer")
        << withEffect(EffectKind::Equalizer, [](EffectNodeSpec &spec) { spec.sidechainKey = 12; }) << 48000u
        << quint64(1024) << 8u;
    QTest::newRow("resonance keyed by a channel")
        << withEffect(EffectKind::Resonance, [](EffectNodeSpec &spec) { spec.sidechainKey = 12; }) << 48000u
        << quint64(1024) << 0u;
    // Resonance may have a sidechain, but the key must be a channel. 21 is a mix, which gives code
    // 4 for a bad reference and not code 8 for a bad setting.
    QTest::newRow("resonance keyed by a mix")
        << withEffect(EffectKind::Resonance, [](EffectNodeSpec &spec) { spec.sidechainKey = 21; }) << 48000u
        << quint64(1024) << 4u;
    QTest::newRow("gain 8.5") << withEffect(EffectKind::Gain, [](EffectNodeSpec &spec) { spec.gain = 8.5f; })
                              << 48000u << quint64(1024) << 8u;
    QTest::newRow("non-finite band frequency")
        << withEffect(EffectKind::Equalizer, [](EffectNodeSpec &spec) { spec.voiceChain.eqHz[2] = kNaN; }) << 48000u
        << quint64(1024) << 8u;
    // Every float of the voice chain belongs to the parameter block, the last band included.
    forEachVoiceChainMember([](const char *name, auto member, const VoiceMemberLimits &) {
        using Field = std::remove_cvref_t<decltype(VoiceChainSettings{}.*member)>;
        // The branch is chosen at compile time, because assigning a float to an array member would
        // not compile. Members of other types get no row, as they cannot hold NaN. A float that is
        // added to the visited members is tested without any change here.
        if constexpr (std::is_same_v<Field, float>) {
            QTest::addRow("non-finite %s", name)
                << withEffect(EffectKind::Gain, [member](EffectNodeSpec &spec) { spec.voiceChain.*member = kNaN; })
                << 48000u << quint64(1024) << 8u;
        } else if constexpr (std::is_same_v<Field, std::array<float, kEqualizerBandCount>>) {
            // Only the last band is set to NaN, so a check that stops one band short would be
            // caught.
            QTest::addRow("non-finite last band of %s", name)
                << withEffect(EffectKind::Gain, [member](EffectNodeSpec &spec) {
                       (spec.voiceChain.*member)[kEqualizerBandCount - 1] = kNaN;
                   })
                << 48000u << quint64(1024) << 8u;
        }
    });
    // A gain does not use the soft clipper, yet NaN in its settings is refused. Finite values are
    // demanded of every kind, while the limits of some blocks apply only to their own kind, as
    // "stereo mode 6 on a gain" shows.
    QTest::newRow("non-finite soft-clip knee on a gain")
        << withEffect(EffectKind::Gain, [](EffectNodeSpec &spec) { spec.softClip.knee = kNaN; }) << 48000u
        << quint64(1024) << 8u;
    QTest::newRow("modulation depth 2.5")
        << withEffect(EffectKind::Reverb, [](EffectNodeSpec &spec) { spec.reverbModDepthMs = 2.5f; }) << 48000u
        << quint64(1024) << 8u;
    // The modulation rate is an exception to that: its range is checked even on a compressor.
    QTest::newRow("modulation rate 0.04 on any kind")
        << withEffect(EffectKind::Compressor, [](EffectNodeSpec &spec) { spec.reverbModRateHz = 0.04f; }) << 48000u
        << quint64(1024) << 8u;

    // Hosted plug-ins.
    QTest::newRow("plug-in without worker") << withEffect(EffectKind::Vst3, [](EffectNodeSpec &spec) {
        spec.latencyFrames = 192000;
        spec.tailFrames = std::numeric_limits<std::int32_t>::max();
    }) << 48000u << quint64(1024) << 0u;
    // One above the latency accepted in the row before. No worker is attached, so the limit
    // applies to the number in the description alone.
    QTest::newRow("plug-in latency 192001") << withEffect(EffectKind::Vst3, [](EffectNodeSpec &spec) {
        spec.latencyFrames = 192001;
    }) << 48000u << quint64(1024) << 8u;
    QTest::newRow("plug-in latency -1") << withEffect(EffectKind::Vst3, [](EffectNodeSpec &spec) {
        spec.latencyFrames = -1;
    }) << 48000u << quint64(1024) << 8u;
    QTest::newRow("plug-in tail -1") << withEffect(EffectKind::Vst3, [](EffectNodeSpec &spec) {
        spec.tailFrames = -1;
    }) << 48000u << quint64(1024) << 8u;
    // The worker is prepared for 1024 frames and the graph asks for 512. Room to spare is
    // accepted, while the "worker of a smaller block" row has it the other way round.
    QTest::newRow("matching worker") << withPlugin({}) << 48000u << quint64(512) << 0u;
    QTest::newRow("worker of another rate") << withPlugin([](FakePluginWorker &w) { w.rate = 44100; }) << 48000u
                                            << quint64(1024) << 15u;
    QTest::newRow("worker of a smaller block") << withPlugin([](FakePluginWorker &w) { w.capacity = 512; })
                                               << 48000u << quint64(1024) << 15u;
    // The worker expects a sidechain, but the effect names no key. The row after it supplies the
    // key and is accepted.
    QTest::newRow("worker with an unused sidechain") << withPlugin([](FakePluginWorker &w) { w.sidechain = true; })
                                                     << 48000u << quint64(1024) << 15u;
    QTest::newRow("keyed plug-in and keyed worker")
        << withPlugin([](FakePluginWorker &w) { w.sidechain = true; },
                      [](EffectNodeSpec &spec) { spec.sidechainKey = 12; })
        << 48000u << quint64(1024) << 0u;
    // 1023 is a valid latency by itself. The fault is that the description says 1024, hence code
    // 15 and not 8.
    QTest::newRow("worker of another latency") << withPlugin([](FakePluginWorker &w) { w.latency = 1023; })
                                               << 48000u << quint64(1024) << 15u;
    // Copying the spec copies the shared pointer, so both effects refer to one worker. One sits on
    // a channel and one on a mix, which shows that the search for shared workers spans the whole
    // graph.
    QTest::newRow("one worker for two effects") << Mutation([](GraphSpec &d) {
        EffectNodeSpec spec = effect(100, EffectKind::Vst3);
        spec.latencyFrames = 1024;
        spec.pluginReference = pluginWorker();
        d.channels[0].effects.push_back(spec);
        // A new id is needed, as the copy would otherwise be refused with code 3 as a duplicate.
        spec.idHash = 101;
        d.mixes[1].effects.push_back(spec);
    }) << 48000u << quint64(1024) << 16u;
    QTest::newRow("worker on an equalizer") << withEffect(EffectKind::Equalizer, [](EffectNodeSpec &spec) {
        spec.pluginReference = pluginWorker();
    }) << 48000u << quint64(1024) << 15u;

    // Module-backed effects.
    QTest::newRow("matching module") << withModule({}) << 48000u << quint64(1024) << 0u;
    // Accepted without a module attached, just as a plug-in is accepted without a worker.
    QTest::newRow("64 events") << withEffect(EffectKind::Module, [](EffectNodeSpec &spec) {
        spec.moduleEvents.resize(64);
    }) << 48000u << quint64(1024) << 0u;
    QTest::newRow("65 events") << withEffect(EffectKind::Module, [](EffectNodeSpec &spec) {
        spec.moduleEvents.resize(65);
    }) << 48000u << quint64(1024) << 17u;
    // The second number is the frame of the event. Frame 1 is refused even though a block has up
    // to 1024 frames.
    QTest::newRow("event at frame 1") << withEffect(EffectKind::Module, [](EffectNodeSpec &spec) {
        spec.moduleEvents.push_back({0, 1, 0.5, 1});
    }) << 48000u << quint64(1024) << 17u;
    // Infinity passes a check that only looks for NaN, so this row needs a real test for finite
    // values.
    QTest::newRow("non-finite event") << withEffect(EffectKind::Module, [](EffectNodeSpec &spec) {
        spec.moduleEvents.push_back({0, 0, std::numeric_limits<double>::infinity(), 1});
    }) << 48000u << quint64(1024) << 17u;
    QTest::newRow("module of one channel") << withModule([](NativeModuleInstance &m) { m.format.channels = 1; })
                                           << 48000u << quint64(1024) << 17u;
    QTest::newRow("module of another rate") << withModule([](NativeModuleInstance &m) { m.format.sampleRate = 44100; })
                                            << 48000u << quint64(1024) << 17u;
    QTest::newRow("module for smaller blocks")
        << withModule([](NativeModuleInstance &m) { m.format.maxBlockFrames = 512; }) << 48000u << quint64(1024)
        << 17u;
    // The same module that failed in the row above, now in a graph of 512 frames. It is the
    // comparison with the graph that counts and not the size itself.
    QTest::newRow("module for smaller blocks, graph of 512")
        << withModule([](NativeModuleInstance &m) { m.format.maxBlockFrames = 512; }) << 48000u << quint64(512) << 0u;
    // The other timing values stay acceptable, so the non-zero status alone causes the refusal.
    QTest::newRow("failed module") << withModule([](NativeModuleInstance &m) { m.timing.status = 5; }) << 48000u
                                   << quint64(1024) << 17u;
    QTest::newRow("module latency 192001")
        << withModule([](NativeModuleInstance &m) { m.timing.latencyFrames = 192001; }) << 48000u << quint64(1024)
        << 17u;
    QTest::newRow("module tail 44547222")
        << withModule([](NativeModuleInstance &m) { m.timing.tailFrames = 44547222; }) << 48000u << quint64(1024)
        << 17u;
    // The same tail that was refused in the row above is accepted here, because the limit on the
    // tail does not apply once it is marked as infinite.
    QTest::newRow("module infinite tail") << withModule([](NativeModuleInstance &m) {
        m.timing.tailFrames = 44547222;
        m.timing.infiniteTail = true;
    }) << 48000u << quint64(1024) << 0u;
    // Both effects sit in one chain on the last send, so the search for shared modules must also
    // look at sends and within a single chain.
    QTest::newRow("one module for two effects") << Mutation([](GraphSpec &d) {
        EffectNodeSpec spec = effect(100, EffectKind::Module);
        spec.moduleReference = moduleInstance();
        d.sends[3].effects.push_back(spec);
        spec.idHash = 101;
        d.sends[3].effects.push_back(spec);
    }) << 48000u << quint64(1024) << 18u;
    // Events belong to module effects alone. Even one event on another kind is refused, with the
    // same code 17 as a faulty event.
    QTest::newRow("events on an equalizer") << withEffect(EffectKind::Equalizer, [](EffectNodeSpec &spec) {
        spec.moduleEvents.resize(1);
    }) << 48000u << quint64(1024) << 17u;
    QTest::newRow("module on a denoiser") << withEffect(EffectKind::Denoise, [](EffectNodeSpec &spec) {
        spec.moduleReference = moduleInstance();
    }) << 48000u << quint64(1024) << 17u;

    // Per-kind settings.
    const Mutation voiceChanger = withEffects({EffectKind::VoiceChanger});
    QTest::newRow("voice changer at 44100 Hz") << voiceChanger << 44100u << quint64(1024) << 0u;
    // Within the general range, but too low for this kind. The duck rows for voice-only show the
    // same pair of rates.
    QTest::newRow("voice changer at 32000 Hz") << voiceChanger << 32000u << quint64(1024) << 10u;
    QTest::newRow("voice changer with crossed cuts")
        << withEffect(EffectKind::VoiceChanger, [](EffectNodeSpec &spec) { spec.voiceChanger.highpassHz = 20000.0f; })
        << 48000u << quint64(1024) << 8u;
    const Mutation denoise = withEffects({EffectKind::Denoise});
    QTest::newRow("denoiser at 96000 Hz") << denoise << 96000u << quint64(1024) << 0u;
    QTest::newRow("denoiser at 32000 Hz") << denoise << 32000u << quint64(1024) << 10u;
    QTest::newRow("denoiser mode 2")
        << withEffect(EffectKind::Denoise, [](EffectNodeSpec &spec) { spec.denoise.mode = 2; }) << 48000u
        << quint64(1024) << 8u;
    QTest::newRow("denoiser residual 12.5") << withEffect(EffectKind::Denoise, [](EffectNodeSpec &spec) {
        spec.denoise.residualAttenuationDb = 12.5f;
    }) << 48000u << quint64(1024) << 8u;
    // A voice effect with its denoise switch on takes over a limit on the rate. It refuses 44100
    // Hz, which the voice changer accepts.
    const Mutation denoisingVoice =
        withEffect(EffectKind::Voice, [](EffectNodeSpec &spec) { spec.voiceChain.denoise = true; });
    QTest::newRow("denoising voice at 48000 Hz") << denoisingVoice << 48000u << quint64(1024) << 0u;
    QTest::newRow("denoising voice at 44100 Hz") << denoisingVoice << 44100u << quint64(1024) << 10u;
    const Mutation resonance = withEffects({EffectKind::Resonance});
    QTest::newRow("resonance nodes at 48000 Hz") << resonance << 48000u << quint64(1024) << 0u;
    // 0.45 * 32000 = 14400 Hz, which is below the highest default node at 16000 Hz. At 48000 Hz
    // the limit is 21600 Hz and the same nodes pass. The code is 8, since the setting is at fault
    // and not the rate.
    QTest::newRow("resonance node above 0.45 of 32000 Hz") << resonance << 32000u << quint64(1024) << 8u;
    QTest::newRow("resonance quality 3")
        << withEffect(EffectKind::Resonance, [](EffectNodeSpec &spec) { spec.resonance.quality = 3; }) << 48000u
        << quint64(1024) << 8u;
    QTest::newRow("stereo mode 6") << withEffect(EffectKind::Stereo, [](EffectNodeSpec &spec) {
        spec.stereo.mode = 6;
    }) << 48000u << quint64(1024) << 8u;
    // The value refused in the row above is accepted here, because the range of the stereo mode is
    // only checked on a stereo effect.
    QTest::newRow("stereo mode 6 on a gain") << withEffect(EffectKind::Gain, [](EffectNodeSpec &spec) {
        spec.stereo.mode = 6;
    }) << 48000u << quint64(1024) << 0u;
    QTest::newRow("oversampling 3") << withEffect(EffectKind::SoftClip, [](EffectNodeSpec &spec) {
        spec.softClip.oversample = 3;
    }) << 48000u << quint64(1024) << 8u;
    QTest::newRow("adaptive target 4") << withEffect(EffectKind::AdaptiveEq, [](EffectNodeSpec &spec) {
        spec.adaptiveEq.target = 4;
    }) << 48000u << quint64(1024) << 8u;
    // Changes the last of the three target levels, so a check that only looks at the first ones
    // would miss it.
    QTest::newRow("adaptive level -61") << withEffect(EffectKind::AdaptiveEq, [](EffectNodeSpec &spec) {
        spec.adaptiveEq.targetDb[2] = -61.0f;
    }) << 48000u << quint64(1024) << 8u;
    QTest::newRow("linear-phase equalizer")
        << withEffect(EffectKind::Equalizer, [](EffectNodeSpec &spec) { spec.linearPhase = true; }) << 48000u
        << quint64(1024) << 0u;
    // Only the kind differs from the accepted row above. The flag is refused where it has no
    // meaning instead of being ignored.
    QTest::newRow("linear-phase compressor")
        << withEffect(EffectKind::Compressor, [](EffectNodeSpec &spec) { spec.linearPhase = true; }) << 48000u
        << quint64(1024) << 8u;
    // A linear-phase equalizer cannot have a band that changes over time. The last band is used,
    // so the check must visit all of them.
    QTest::newRow("linear phase with a dynamic band") << withEffect(EffectKind::Equalizer, [](EffectNodeSpec &spec) {
        spec.linearPhase = true;
        spec.voiceChain.eqDynamic[5] = true;
    }) << 48000u << quint64(1024) << 8u;

    // Voice transformation and pitch correction.
    QTest::newRow("transform then pitch") << withEffects({EffectKind::Transform, EffectKind::Pitch}) << 48000u
                                          << quint64(1024) << 0u;
    // Adjacent in the other order and not at the start of the chain. Neither the order nor the
    // position matters, only that the two are neighbours.
    QTest::newRow("pitch at 1, transform at 2")
        << withEffects({EffectKind::Gain, EffectKind::Pitch, EffectKind::Transform}) << 48000u << quint64(1024) << 0u;
    // One gain between the two is enough to break the rule.
    QTest::newRow("transform at 0, pitch at 2")
        << withEffects({EffectKind::Transform, EffectKind::Gain, EffectKind::Pitch}) << 48000u << quint64(1024) << 12u;
    // The two are neighbours, so this row fails on the other half of the rule, at most one of each
    // kind.
    QTest::newRow("two transforms") << withEffects({EffectKind::Transform, EffectKind::Transform}) << 48000u
                                    << quint64(1024) << 12u;
    // The rule is applied to each chain by itself. The transform on channel 11 and the pitch
    // correction on channel 12 do not count as separated.
    QTest::newRow("one of each in two chains") << Mutation([](GraphSpec &d) {
        d.channels[0].effects.push_back(effect(100, EffectKind::Transform));
        d.channels[1].effects.push_back(effect(101, EffectKind::Gain));
        d.channels[1].effects.push_back(effect(102, EffectKind::Pitch));
    }) << 48000u << quint64(1024) << 0u;
    QTest::newRow("transform of 13 semitones") << withEffect(EffectKind::Transform, [](EffectNodeSpec &spec) {
        spec.transform.semitones = 13.0f;
    }) << 48000u << quint64(1024) << 8u;
    // With all notes off, the custom scale leaves no note to which the pitch could be corrected.
    QTest::newRow("custom scale without notes") << withEffect(EffectKind::Pitch, [](EffectNodeSpec &spec) {
        spec.pitch.scale = 3;
        spec.pitch.notes.fill(false);
    }) << 48000u << quint64(1024) << 8u;

    // The order of checks: the first fault decides.
    QTest::newRow("chain fault before channel gain") << Mutation([](GraphSpec &d) {
        // The NaN gain would give code 8. Code 2 comes from the effect id of 0, so the chain of a
        // channel is checked before its gain.
        d.channels[0].gain = kNaN;
        d.channels[0].effects.push_back(effect(0, EffectKind::Gain));
    }) << 48000u << quint64(1024) << 2u;
    // The release time of 0 would give code 8, and the unknown source 9 gives 4. All channels are
    // checked before the first mix.
    QTest::newRow("channel fault before mix fault") << Mutation([](GraphSpec &d) {
        d.mixes[0].limiterReleaseMs = 0.0f;
        d.channels[1].sourceIds = {9};
    }) << 48000u << quint64(1024) << 4u;
    QTest::newRow("mix fault before send fault") << Mutation([](GraphSpec &d) {
        d.sends[0].mixId = 99;
        d.mixes[1].duckMode = 3;
    }) << 48000u << quint64(1024) << 8u;
    // Source 1 would also be counted twice in mix 21, which is code 5. Repeated pairs of channel
    // and mix are reported first.
    QTest::newRow("duplicate send before a source counted twice") << Mutation([](GraphSpec &d) {
        d.channels[1].sourceIds = {2, 1};
        d.sends[1].mixId = 21;
    }) << 48000u << quint64(1024) << 6u;
    // The offset of 500 would give code 8. The send from id 1, which is a source and not a
    // channel, is found earlier.
    QTest::newRow("send fault before output fault") << Mutation([](GraphSpec &d) {
        d.outputs[0].channelOffset = 500;
        d.sends[3].channelId = 1;
    }) << 48000u << quint64(1024) << 4u;
    // The sidechain key 99 names nothing and would be a fault too, but an unknown kind is refused
    // before any of its settings are looked at.
    QTest::newRow("effect kind before its sidechain") << withEffect(EffectKind::Gain, [](EffectNodeSpec &spec) {
        spec.kind = static_cast<EffectKind>(40);
        spec.sidechainKey = 99;
    }) << 48000u << quint64(1024) << 9u;
}

void TestSessionGraphValidation::validate()
{
    QFETCH(Mutation, mutation);
    QFETCH(quint32, sampleRate);
    QFETCH(quint64, blockCapacity);
    QFETCH(quint32, code);

    // Built anew for each row, so the changes of one mutation never reach another.
    GraphSpec description = baseDescription();
    mutation(description);
    // Start with a value that no row expects. If validate left the argument alone, also on
    // success, the last comparison would fail.
    Error error = static_cast<Error>(99);
    QCOMPARE(SessionGraph::validate(description, sampleRate, blockCapacity, &error), code == 0);
    QCOMPARE(static_cast<quint32>(error), code);
}

// The error argument may be left out. Both an accepted and a refused description are tried, since
// a refusal is where an error would be written.
void TestSessionGraphValidation::validateWithoutErrorOutParameter()
{
    GraphSpec description = baseDescription();
    QVERIFY(SessionGraph::validate(description, 48000, 1024));
    description.channels[0].sourceIds = {1, 1};
    QVERIFY(!SessionGraph::validate(description, 48000, 1024));
}

void TestSessionGraphValidation::validationLeavesDescriptionUnchanged()
{
    GraphSpec description = baseDescription();
    withModule({})(description);
    // Makes the description fail, because source 1 now reaches mix 21 through both channels. The
    // check must leave its input alone on a refusal as well.
    description.channels[1].sourceIds = {2, 1};
    const auto module = description.channels[0].effects[0].moduleReference;
    // One owner is the description and the other is the local copy. A count of 2 after the call as
    // well shows that validate kept no reference to the module.
    QCOMPARE(module.use_count(), 2);
    Error error = Error::ok;
    QVERIFY(!SessionGraph::validate(description, 48000, 1024, &error));
    QCOMPARE(error, Error::sourceCountedTwice);
    // The order matters here: a validator that sorted the list in place to find repeats would
    // leave {1, 2}.
    QCOMPARE(description.channels[1].sourceIds, (std::vector<std::uint64_t>{2, 1}));
    QCOMPARE(description.channels[0].effects.size(), std::size_t(1));
    QCOMPARE(module.use_count(), 2);
}

} // namespace test_session_graph_validation

// Runs the tests without creating any Qt application object, as nothing here needs an event loop.
QTEST_APPLESS_MAIN(test_session_graph_validation::TestSessionGraphValidation)

#include "test_session_graph_validation.moc"
