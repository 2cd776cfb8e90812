/*
 * Checks with Qt Test how a GraphSpec is rewritten and evaluated: identifiers derived for new
 * objects, the split that gives the monitor mix its own copy of a microphone channel with
 * denoising off, and the mask of live channels, sends and mixes. The split tests start from
 * microphoneDescription(), while the table-driven ones apply the Edit of each row to a base
 * description before calling the code under test. Results are compared by position, so the order
 * in which a base lists its channels, sends and mixes matters to the expectations.
 * allIdentifiers() backs the split tests by showing that the copies collide with nothing.
 */
#include "core/audio/graph/build/graph_implementation.h"
#include "core/audio/graph/description/graph_identifiers.h"
#include "core/audio/graph/description/live_mask.h"
#include "core/audio/graph/description/monitor_split.h"
#include "core/audio/graph/graph_constants.h"

#include "graph_test_support.h"

#include <QTest>

#include <algorithm>
#include <functional>
#include <set>

namespace test_graph_description {

using namespace zolv::graphtest;
using namespace zolv::session::graph;
using Edit = std::function<void(GraphSpec &)>;

namespace {

// Sources, channels, mixes and effects draw their ids from one space, so these values, and the
// send ids 31 to 34, must differ from each other across kinds or allIdentifiers() reports a
// duplicate.
constexpr std::uint64_t kMicrophone = 1;
constexpr std::uint64_t kMusic = 2;
constexpr std::uint64_t kMicChannel = 11;
constexpr std::uint64_t kMusicChannel = 12;
constexpr std::uint64_t kMonitor = 21;
constexpr std::uint64_t kLive = 22;
constexpr std::uint64_t kDenoiseEffect = 101;

// A microphone channel with a denoise entry sent to the monitor and the live mix, and a music
// channel sent to both (sends 31 to 34).
GraphSpec microphoneDescription(std::vector<EffectNodeSpec> microphoneChain = {effect(kDenoiseEffect,
                                                                                      EffectKind::Denoise)})
{
    GraphSpec description;
    description.sources = {{kMicrophone, true}, {kMusic, false}};
    // The tests address these by index: channels[0] carries the microphone and channels[1] the
    // music, so a variant appended by the split lands at channels[2].
    description.channels = {graphChannel(kMicChannel, {kMicrophone}, std::move(microphoneChain)),
                            graphChannel(kMusicChannel, {kMusic})};
    description.mixes = {graphMix(kMonitor), graphMix(kLive)};
    // Position matters here as well: sends[0] is microphone to monitor, sends[1] microphone to
    // live, sends[2] music to monitor and sends[3] music to live.
    description.sends = {graphSend(31, kMicChannel, kMonitor), graphSend(32, kMicChannel, kLive),
                         graphSend(33, kMusicChannel, kMonitor), graphSend(34, kMusicChannel, kLive)};
    // Both ids are needed for a split: the mix whose sends are redirected and the source a channel
    // must carry to get a variant. Setting either to 0 turns the split off.
    description.monitorMixId = kMonitor;
    description.monitorSourceId = kMicrophone;
    return description;
}

// Returns the ids of all sources, channels, sends, mixes, outputs and effects, or an empty set if
// one occurs twice. Callers therefore test for a non-empty result, which also means that a
// description without objects would count as a failure.
std::set<std::uint64_t> allIdentifiers(const GraphSpec &d)
{
    // The multiset keeps repeats that the set below drops, so comparing the two sizes finds
    // duplicates: ids 11, 11, 12 give sizes 3 and 2.
    std::multiset<std::uint64_t> ids;
    auto chain = [&](const std::vector<EffectNodeSpec> &effects) {
        for (const EffectNodeSpec &e : effects)
            ids.insert(e.idHash);
    };
    for (const auto &s : d.sources)
        ids.insert(s.id);
    for (const auto &c : d.channels) {
        ids.insert(c.id);
        chain(c.effects);
    }
    for (const auto &s : d.sends) {
        ids.insert(s.id);
        chain(s.effects);
    }
    for (const auto &m : d.mixes) {
        ids.insert(m.id);
        chain(m.effects);
    }
    for (const auto &o : d.outputs)
        ids.insert(o.id);
    std::set<std::uint64_t> unique(ids.begin(), ids.end());
    return unique.size() == ids.size() ? unique : std::set<std::uint64_t>{};
}

} // namespace

// Qt Test runs each private slot as a test, except those ending in _data: such a slot fills the
// table for the slot of the same name, which then runs once per row.
class TestGraphDescription : public QObject
{
    Q_OBJECT

private slots:
    void tagsAreTheWordsBigEndian();
    void derivedIdentifiers_data();
    void derivedIdentifiers();
    void splitGivesTheMonitorAVariant();
    void splitSkips_data();
    void splitSkips();
    void splitFailsAtThirtyTwoChannels();
    void splitRewritesMonitorSendChains();
    void splitDerivesEffectIdentifiersAgainstTheGrownDescription();
    void createSplitsItsOwnCopy();
    void liveMask_data();
    void liveMask();
};

// Pins the two tags to fixed numbers. Derived ids are computed from them, so a changed tag would
// give every variant and its effects different ids.
void TestGraphDescription::tagsAreTheWordsBigEndian()
{
    QCOMPARE(kMonitorChannelTag, quint64(0x5A4D4F4E49544F52ULL));
    QCOMPARE(kMonitorEffectTag, quint64(0x4546464543544D4FULL));
}

// Each row edits an empty description so that certain candidates are taken, then names the id
// expected for base and tag. The first candidate is (base ^ tag) with the top bit set; each taken
// candidate is followed by adding the step, modulo 2^64.
void TestGraphDescription::derivedIdentifiers_data()
{
    QTest::addColumn<Edit>("edit");
    QTest::addColumn<quint64>("base");
    QTest::addColumn<quint64>("tag");
    QTest::addColumn<quint64>("expected");

    const quint64 step = 0x9E3779B97F4A7C15ULL;
    // A first candidate two steps before the wrap: the second step lands on 0.
    const quint64 beforeWrap = 0xC3910C8D016B07D6ULL;
    // Unsigned addition wraps, so the sum really is 0. If the two constants stopped matching,
    // QVERIFY would leave here before the rows that depend on them are added.
    QVERIFY(beforeWrap + 2 * step == 0);

    // 0x1234 ^ 0xFF00 is 0xED34, and the top bit makes it 0x800000000000ED34.
    QTest::newRow("free candidate takes the top bit") << Edit([](GraphSpec &) {}) << quint64(0x1234) << quint64(0xFF00)
                                                      << quint64(0x800000000000ED34ULL);
    // The sum wraps to 0x1E3779B97F4B6949, whose top bit is clear: the bit is forced on the first
    // candidate but not after a step, so it can't be used to recognise a derived id.
    QTest::newRow("taken by a channel, steps once")
        << Edit([](GraphSpec &d) { d.channels.push_back(graphChannel(0x800000000000ED34ULL, {})); }) << quint64(0x1234)
        << quint64(0xFF00) << quint64(0x800000000000ED34ULL + step);
    // The first candidate is held by an effect inside a mix and the second by an output, so the
    // search has to look into effect chains and outputs too.
    QTest::newRow("taken by an effect and an output, steps twice") << Edit([step](GraphSpec &d) {
        d.mixes.push_back(graphMix(5, {effect(0x800000000000ED34ULL, EffectKind::Gain)}));
        d.outputs.push_back({0x800000000000ED34ULL + step, 5, 9, 0});
    }) << quint64(0x1234) << quint64(0xFF00) << quint64(0x800000000000ED34ULL + 2 * step);
    // With tag 0 the first candidate is beforeWrap itself, as its top bit is already set. The
    // source holds it and the send holds the next one, so the following sum is 0, which is
    // replaced by the top bit alone.
    QTest::newRow("a sum of 0 becomes the top bit") << Edit([beforeWrap, step](GraphSpec &d) {
        d.sources.push_back({beforeWrap, false});
        d.sends.push_back(graphSend(beforeWrap + step, 0, 0));
    }) << beforeWrap << quint64(0) << quint64(0x8000000000000000ULL);
    // The replacement value is checked like any other candidate. Here an effect on the send holds
    // it, so the search continues from it to 0x1E3779B97F4A7C15.
    QTest::newRow("the top bit taken too, stepping goes on") << Edit([beforeWrap, step](GraphSpec &d) {
        d.sources.push_back({beforeWrap, false});
        d.sends.push_back(graphSend(beforeWrap + step, 0, 0, {effect(0x8000000000000000ULL, EffectKind::Gain)}));
    }) << beforeWrap << quint64(0) << quint64(0x8000000000000000ULL + step);
}

void TestGraphDescription::derivedIdentifiers()
{
    QFETCH(Edit, edit);
    QFETCH(quint64, base);
    QFETCH(quint64, tag);
    QFETCH(quint64, expected);
    GraphSpec description;
    edit(description);
    QCOMPARE(deriveUniqueId(description, base, tag), expected);
    // Deriving an id doesn't reserve it. The caller has to store it in the description before
    // deriving the next one, or both calls can return the same value.
    QVERIFY(!identifierInUse(description, expected));
}

void TestGraphDescription::splitGivesTheMonitorAVariant()
{
    GraphSpec description = microphoneDescription();
    // Starts as a failure so that the comparison below proves a successful split writes Error::ok.
    Error error = Error::duplicateObjectId;
    QVERIFY(splitMonitorChannels(description, &error));
    QCOMPARE(error, Error::ok);
    QCOMPARE(description.channels.size(), std::size_t(3));

    // These references are taken after the split on purpose: it adds a channel to the vector,
    // which may move the elements and leave earlier references dangling.
    const GraphChannel &original = description.channels[0];
    const GraphChannel &variant = description.channels[2];
    // 11 ^ 0x5A4D4F4E49544F52 ends in 0x59 instead of 0x52, and the top bit turns the leading 0x5A
    // into 0xDA, giving 0xDA4D4F4E49544F59.
    QCOMPARE(variant.id, (kMicChannel ^ kMonitorChannelTag) | kDerivedIdentifierBit);
    QVERIFY(variant.monitorVariant);
    QCOMPARE(variant.mirroredChannelId, quint64(0));
    QCOMPARE(variant.sourceIds, original.sourceIds);
    QCOMPARE(variant.effects.size(), std::size_t(1));
    // The denoiser stays in the variant's chain, bypassed, rather than being removed, so the
    // effects of both channels still correspond by index.
    QVERIFY(variant.effects[0].bypassed);
    QCOMPARE(variant.effects[0].idHash, (kDenoiseEffect ^ kMonitorEffectTag) | kDerivedIdentifierBit);
    QVERIFY(!original.effects[0].bypassed);
    QCOMPARE(original.effects[0].idHash, kDenoiseEffect);

    QCOMPARE(description.sends[0].channelId, variant.id); // monitor send
    QCOMPARE(description.sends[1].channelId, kMicChannel); // live send keeps the full chain
    QCOMPARE(description.sends[2].channelId, kMusicChannel);
    QVERIFY(!allIdentifiers(description).empty());
    QVERIFY(SessionGraph::validate(description, 48000, 256));
}

// The number in each row is the channel count after the split: 2 means no variant was made, 3
// means the microphone channel got one.
void TestGraphDescription::splitSkips_data()
{
    QTest::addColumn<Edit>("edit");
    QTest::addColumn<int>("channels");

    QTest::newRow("no monitor mix id") << Edit([](GraphSpec &d) { d.monitorMixId = 0; }) << 2;
    QTest::newRow("no microphone source id") << Edit([](GraphSpec &d) { d.monitorSourceId = 0; }) << 2;
    QTest::newRow("monitor mix missing") << Edit([](GraphSpec &d) { d.monitorMixId = 99; }) << 2;
    // The denoise effect 101 is still in the chain, so the added module alone keeps the whole
    // channel from being split. The hosted plug-in in the next row does the same.
    QTest::newRow("module-backed effect") << Edit([](GraphSpec &d) {
        d.channels[0].effects.push_back(effect(102, EffectKind::Module));
    }) << 2;
    QTest::newRow("hosted plug-in") << Edit([](GraphSpec &d) {
        d.channels[0].effects.push_back(effect(102, EffectKind::Vst3));
    }) << 2;
    // For a voice effect the denoise flag inside its chain decides, not the kind: off gives no
    // variant, on gives one in the row after this.
    QTest::newRow("voice without denoise") << Edit([](GraphSpec &d) {
        d.channels[0].effects = {effect(102, EffectKind::Voice)};
        d.channels[0].effects[0].voiceChain.denoise = false;
    }) << 2;
    QTest::newRow("voice with denoise") << Edit([](GraphSpec &d) {
        d.channels[0].effects = {effect(102, EffectKind::Voice)};
        d.channels[0].effects[0].voiceChain.denoise = true;
    }) << 3;
    QTest::newRow("channel without the microphone") << Edit([](GraphSpec &d) {
        d.channels[0].sourceIds = {kMusic};
    }) << 2;
    // Erases send 31. Send 33 still feeds the monitor, but from the music channel, which gives no
    // reason to split the microphone channel.
    QTest::newRow("no send to the monitor") << Edit([](GraphSpec &d) { d.sends.erase(d.sends.begin()); }) << 2;
    QTest::newRow("already a variant") << Edit([](GraphSpec &d) { d.channels[0].monitorVariant = true; }) << 2;
}

void TestGraphDescription::splitSkips()
{
    QFETCH(Edit, edit);
    QFETCH(int, channels);
    GraphSpec description = microphoneDescription();
    edit(description);
    // Having nothing to split counts as success, so the call returns true in every row and only
    // the channel count tells the cases apart.
    QVERIFY(splitMonitorChannels(description));
    QCOMPARE(int(description.channels.size()), channels);
}

void TestGraphDescription::splitFailsAtThirtyTwoChannels()
{
    GraphSpec description = microphoneDescription();
    // Adds ids 200 to 229 to the two base channels. The fillers have no sources and never qualify
    // for a split, so only the microphone's variant would need a 33rd place.
    for (std::uint64_t id = 200; description.channels.size() < 32; ++id)
        description.channels.push_back(graphChannel(id, {}));
    Error error = Error::ok;
    QVERIFY(!splitMonitorChannels(description, &error));
    QCOMPARE(error, Error::capacityExceeded);

    // One channel fewer leaves room for the variant.
    description = microphoneDescription();
    for (std::uint64_t id = 200; description.channels.size() < 31; ++id)
        description.channels.push_back(graphChannel(id, {}));
    QVERIFY(splitMonitorChannels(description, &error));
    QCOMPARE(description.channels.size(), std::size_t(32));
}

// Sends into the monitor that carry the microphone lose their denoising, also when their
// channel was not split; sends into other mixes keep it.
void TestGraphDescription::splitRewritesMonitorSendChains()
{
    GraphSpec description = microphoneDescription({}); // no denoise in the channel: no variant
    auto denoisingChain = [] {
        EffectNodeSpec voice = effect(0, EffectKind::Voice);
        voice.voiceChain.denoise = true;
        return std::vector<EffectNodeSpec>{voice, effect(0, EffectKind::Denoise)};
    };
    // The ids of 0 given in the lambda are placeholders. Four sends with two effects each receive
    // 300 to 307, which keeps every effect id unique.
    std::uint64_t id = 300;
    for (GraphSend &s : description.sends) {
        s.effects = denoisingChain();
        for (EffectNodeSpec &e : s.effects)
            e.idHash = id++;
    }
    QVERIFY(splitMonitorChannels(description));
    QCOMPARE(description.channels.size(), std::size_t(2));
    // Denoising is turned off in two ways: a voice effect loses its denoise flag but keeps
    // running, while a denoise effect is bypassed. Both lambdas rely on the voice effect being
    // first in the chain.
    const auto denoiseOff = [](const GraphSend &s) {
        return !s.effects[0].voiceChain.denoise && s.effects[1].bypassed;
    };
    const auto denoiseOn = [](const GraphSend &s) {
        return s.effects[0].voiceChain.denoise && !s.effects[1].bypassed;
    };
    QVERIFY(denoiseOff(description.sends[0])); // microphone into the monitor
    QVERIFY(denoiseOn(description.sends[1]));  // microphone into the live mix
    QVERIFY(denoiseOn(description.sends[2]));  // music into the monitor
    QVERIFY(denoiseOn(description.sends[3]));
}

// The variant's second effect would derive the same identifier as its first (their ids differ
// only in the top bit): it sees the first one already renamed and steps on.
void TestGraphDescription::splitDerivesEffectIdentifiersAgainstTheGrownDescription()
{
    const std::uint64_t first = 0x0000000000000555ULL;
    const std::uint64_t second = first | kDerivedIdentifierBit;
    GraphSpec description = microphoneDescription({effect(first, EffectKind::Denoise), effect(second, EffectKind::Gain)});
    QVERIFY(splitMonitorChannels(description));
    const GraphChannel &variant = description.channels.back();
    // Setting the top bit removes the only difference between the two ids: 0x555 and
    // 0x8000000000000555 both give 0xC54646454354481A. The second effect has to move one step
    // further.
    const std::uint64_t derived = (first ^ kMonitorEffectTag) | kDerivedIdentifierBit;
    QCOMPARE(variant.effects[0].idHash, derived);
    QCOMPARE(variant.effects[1].idHash, derived + kDerivedIdentifierStep);
    QVERIFY(!allIdentifiers(description).empty());
}

// create() splits its own copy; the caller's description stays as it was.
void TestGraphDescription::createSplitsItsOwnCopy()
{
    EffectNodeSpec voice = effect(kDenoiseEffect, EffectKind::Voice, true);
    voice.voiceChain.denoise = true;
    const GraphSpec description = microphoneDescription({voice});
    Error error = Error::invalidParameter;
    std::unique_ptr<SessionGraph> graph = SessionGraph::create(description, 48000, 256, &error);
    QVERIFY(graph);
    QCOMPARE(error, Error::ok);
    QCOMPARE(description.channels.size(), std::size_t(2));
    const GraphSpec &own = graph->spec();
    QCOMPARE(own.channels.size(), std::size_t(3));
    QVERIFY(!own.channels[2].effects[0].voiceChain.denoise);
    QVERIFY(own.channels[0].effects[0].voiceChain.denoise);
    const SessionGraph::Impl &impl = graph->implementation();
    QCOMPARE(impl.channels.size(), std::size_t(3));
    // Sends refer to channels by index in the built graph. The monitor send points to the variant
    // at 2, the live send to the original at 0, which shows that the indices were resolved after
    // the split.
    QCOMPARE(impl.sends[0].channelIndex, quint64(2));
    QCOMPARE(impl.sends[1].channelIndex, quint64(0));
    QCOMPARE(impl.channelMeters[2].id, own.channels[2].id);
}

// Each expected string holds one digit per channel, send or mix in list order, 1 for live.
// Overrides hold one byte per source in the same order.
void TestGraphDescription::liveMask_data()
{
    QTest::addColumn<Edit>("edit");
    QTest::addColumn<QByteArray>("overrides");
    QTest::addColumn<QByteArray>("channels");
    QTest::addColumn<QByteArray>("sends");
    QTest::addColumn<QByteArray>("mixes");

    // Base: sources 1 (live), 2, 3; channels 11 {1}, 12 {2}, 13 {3}; mixes 21, 22;
    // sends 31 11->21, 32 12->22, 33 13->22.
    const Edit none = [](GraphSpec &) {};
    QTest::newRow("live source only") << none << QByteArray() << QByteArray("100") << QByteArray("100")
                                      << QByteArray("10");
    // The explicit length is needed because the first byte is zero: without it the array would end
    // there, be empty and reach the call as a null pointer. Source 2 becomes live and brings
    // channel 12, send 32 and mix 22 with it.
    QTest::newRow("override marks a source live") << none << QByteArray("\x00\x01\x00", 3) << QByteArray("110")
                                                  << QByteArray("110") << QByteArray("11");
    QTest::newRow("override byte other than 1 does nothing") << none << QByteArray("\x00\x02\x00", 3)
                                                             << QByteArray("100") << QByteArray("100")
                                                             << QByteArray("10");
    // Mix 22 gets no live send here; it is live because channel 11, its duck trigger, is. The
    // sends themselves stay unchanged.
    QTest::newRow("duck with an active trigger") << Edit([](GraphSpec &d) {
        d.mixes[1].duckEnabled = true;
        d.mixes[1].duckTriggerChannelId = 11;
    }) << QByteArray() << QByteArray("100") << QByteArray("100") << QByteArray("11");
    QTest::newRow("duck with an inactive trigger") << Edit([](GraphSpec &d) {
        d.mixes[1].duckEnabled = true;
        d.mixes[1].duckTriggerChannelId = 12;
    }) << QByteArray() << QByteArray("100") << QByteArray("100") << QByteArray("10");
    QTest::newRow("keyed module spreads over two passes") << Edit([](GraphSpec &d) {
        // 13 is keyed by 12 and 12 by 11: one pass in order reaches both.
        EffectNodeSpec compressor = effect(501, EffectKind::Module);
        compressor.sidechainKey = 12;
        d.channels[2].effects.push_back(compressor);
        EffectNodeSpec keyed = effect(502, EffectKind::Module);
        keyed.sidechainKey = 11;
        d.channels[1].effects.push_back(keyed);
    }) << QByteArray() << QByteArray("111") << QByteArray("111") << QByteArray("11");
    // Channel 12 is visited while 13 is still inactive, then 13 becomes live through 11. Only a
    // repeated pass sees that and marks 12, so the search must go on until nothing changes.
    QTest::newRow("keyed in reverse order needs a second pass") << Edit([](GraphSpec &d) {
        EffectNodeSpec first = effect(501, EffectKind::Module);
        first.sidechainKey = 13;
        d.channels[1].effects.push_back(first); // 12 keyed by 13
        EffectNodeSpec second = effect(502, EffectKind::Resonance);
        second.sidechainKey = 11;
        d.channels[2].effects.push_back(second); // 13 keyed by 11
    }) << QByteArray() << QByteArray("111") << QByteArray("111") << QByteArray("11");
    // Send 32 becomes live through its key although its channel stays inactive, and that send in
    // turn makes mix 22 live.
    QTest::newRow("keyed send and mix") << Edit([](GraphSpec &d) {
        EffectNodeSpec onSend = effect(501, EffectKind::Module);
        onSend.sidechainKey = 11;
        d.sends[1].effects.push_back(onSend); // 32 from the inactive 12
        EffectNodeSpec onMix = effect(502, EffectKind::Module);
        onMix.sidechainKey = 11;
        d.mixes[0].effects.push_back(onMix);
    }) << QByteArray() << QByteArray("100") << QByteArray("110") << QByteArray("11");
    // Adds ids 1003 to 1064. None of these sources is live, yet everything is expected to be
    // marked live at this size.
    QTest::newRow("65 sources: all ones") << Edit([](GraphSpec &d) {
        while (d.sources.size() < 65)
            d.sources.push_back({1000 + d.sources.size(), false});
    }) << QByteArray() << QByteArray("111") << QByteArray("111") << QByteArray("11");
}

void TestGraphDescription::liveMask()
{
    QFETCH(Edit, edit);
    QFETCH(QByteArray, overrides);
    QFETCH(QByteArray, channels);
    QFETCH(QByteArray, sends);
    QFETCH(QByteArray, mixes);

    GraphSpec description;
    description.sources = {{1, true}, {2, false}, {3, false}};
    description.channels = {graphChannel(11, {1}), graphChannel(12, {2}), graphChannel(13, {3})};
    description.mixes = {graphMix(21), graphMix(22)};
    description.sends = {graphSend(31, 11, 21), graphSend(32, 12, 22), graphSend(33, 13, 22)};
    // Runs after the base is complete, because the edits index into its channels, sends and mixes.
    edit(description);

    LiveMask mask;
    // A value the mask never uses: an entry the call leaves unwritten shows up as 7 in the
    // compared strings or fails the check for zeros.
    mask.fill(7);
    computeGraphLiveMask(mask, description,
                         overrides.isEmpty() ? nullptr : reinterpret_cast<const std::uint8_t *>(overrides.constData()));
    auto row = [&](std::size_t offset, std::size_t count) {
        QByteArray text;
        for (std::size_t i = 0; i < count; ++i)
            text.append(char('0' + mask[offset + i]));
        return text;
    };
    QCOMPARE(row(kLiveMaskChannelOffset, 3), channels);
    QCOMPARE(row(kLiveMaskSendOffset, 3), sends);
    QCOMPARE(row(kLiveMaskMixOffset, 2), mixes);
    const bool allOnes = std::all_of(mask.begin(), mask.end(), [](std::uint8_t b) { return b == 1; });
    // Covers the channel places after the three in use, up to the first send. It counts on the
    // channels starting at the front of the mask.
    const bool restCleared = std::all_of(mask.begin() + 3, mask.begin() + kLiveMaskSendOffset,
                                         [](std::uint8_t b) { return b == 0; });
    // The row with 65 sources fills the whole mask with ones and passes by the first condition; a
    // normal result passes by the second, with its unused channel places cleared.
    QVERIFY(allOnes || restCleared);
}

} // namespace test_graph_description

// Provides a main() without a GUI application. The .moc include after it is required because the
// Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(test_graph_description::TestGraphDescription)
#include "test_graph_description.moc"
