// Which microphone plug-ins a mute parks, and what the unmute then asks of each: nothing, a state
// recovery, or the user's explicit recovery.

#include "apps/engine/lifecycle/mic_privacy_parking.h"
#include "core/session/common/string_hash.h"
#include "core/session/graph/graph_spec.h"

#include <QTest>

namespace test_mic_privacy_parking {

using namespace zolv::engine;
using zolv::session::fnv1a64;

namespace {

// Builds a small session graph and made-up facts about hosted plug-ins, with no engine or plug-in
// host running, and checks both halves of a mute. Parking runs first and fills a table from the
// graph, the bound sources, the facts, a generation and a token. The unmute check then compares
// fresh facts with that table and answers with a verdict, a list to recover and a refusal text.
// Each data row gets its own parking object, so no state passes between rows.
const QString kMicPlugin = QStringLiteral("fx-mic");
// The rows move these by one, to generation 4 or token 41, to stand for a table filled under other
// circumstances.
constexpr std::uint64_t kGeneration = 3;
constexpr std::uint32_t kToken = 40;

zolv::session::EffectNodeSpec plugin(const QString &id, bool bypassed = false)
{
    zolv::session::EffectNodeSpec effect;
    // The graph holds the hash of the id while the facts hold the id itself, so both must come
    // from the same string to meet.
    effect.idHash = fnv1a64(id);
    effect.kind = zolv::session::EffectKind::Vst3;
    effect.bypassed = bypassed;
    return effect;
}

// The microphone and the music each in a channel with a hosted plug-in; both channels feed the
// live mix, whose own plug-in is reached through the microphone's send.
zolv::session::GraphSpec graph()
{
    using namespace zolv::session;
    GraphSpec spec;
    spec.sources = {GraphSource{fnv1a64(u"source-mic"), false}, GraphSource{fnv1a64(u"source-music"), true}};
    GraphChannel mic;
    mic.id = fnv1a64(u"ch-mic");
    mic.sourceIds = {fnv1a64(u"source-mic")};
    // The bypassed fx-off sits on the microphone's path as well, so its absence from the parked
    // list comes from the bypass and not from the routing.
    mic.effects = {plugin(kMicPlugin), plugin(QStringLiteral("fx-off"), true)};
    GraphChannel music;
    music.id = fnv1a64(u"ch-music");
    music.sourceIds = {fnv1a64(u"source-music")};
    music.effects = {plugin(QStringLiteral("fx-music"))};
    spec.channels = {mic, music};
    GraphMix live;
    live.id = fnv1a64(u"mix-live");
    live.effects = {plugin(QStringLiteral("fx-mix"))};
    spec.mixes = {live};
    GraphSend send;
    send.id = fnv1a64(u"send-mic");
    send.channelId = mic.id;
    send.mixId = live.id;
    spec.sends = {send};
    return spec;
}

// Facts of a plug-in with a worker. The rows tell one worker from another by the plugin number: 7
// is the one parked, 8 a replacement and 0 none.
HostedPluginFacts instance(const QString &id, std::uint32_t status, std::uint64_t plugin = 7)
{
    HostedPluginFacts facts;
    facts.id = id;
    facts.hasWorker = true;
    facts.plugin = plugin;
    facts.status = status;
    facts.effect = QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("type"), QStringLiteral("vst3")}};
    return facts;
}

QStringList parkedIds(const MicPrivacyParking &parking)
{
    QStringList ids;
    for (const auto &entry : parking.parked())
        ids.append(entry.first);
    return ids;
}

} // namespace

} // namespace test_mic_privacy_parking

// The macro must stand at global scope and before the type's first use as a test column, hence the
// namespace closed above and reopened below.
Q_DECLARE_METATYPE(zolv::engine::HostedPluginFacts)

namespace test_mic_privacy_parking {

class TestMicPrivacyParking : public QObject
{
    Q_OBJECT

private slots:
    // Only plug-ins a bound source reaches are parked, by status; history-invalidated only when it
    // was parked before under the same connection and token.
    void parking_data()
    {
        QTest::addColumn<std::uint32_t>("status");
        QTest::addColumn<bool>("parkedBefore");
        QTest::addColumn<std::uint32_t>("tokenNow");
        QTest::addColumn<bool>("parked");
        for (std::uint32_t status : {1u, 2u, 3u})
            QTest::addRow("status %u", status) << status << false << kToken << true;
        QTest::newRow("crashed") << 4u << false << kToken << false;
        QTest::newRow("history invalidated, new") << 10u << false << kToken << false;
        QTest::newRow("history invalidated, parked before") << 10u << true << kToken << true;
        // The table was filled under token 40 and is asked under 41, so the earlier parking no
        // longer counts and only fx-mix stays.
        QTest::newRow("history invalidated, another token") << 10u << true << kToken + 1 << false;
    }
    void parking()
    {
        QFETCH(std::uint32_t, status);
        QFETCH(bool, parkedBefore);
        QFETCH(std::uint32_t, tokenNow);
        QFETCH(bool, parked);
        MicPrivacyParking parking;
        const QSet<std::uint64_t> bound{fnv1a64(u"source-mic")};
        std::vector<HostedPluginFacts> instances{instance(QStringLiteral("fx-music"), 1), instance(QStringLiteral("fx-mix"), 1),
                                                 instance(QStringLiteral("fx-off"), 1)};
        if (parkedBefore) {
            instances.push_back(instance(kMicPlugin, 1));
            // A graph of its own, so that the second park starts from a fresh one whatever this
            // call does to it.
            zolv::session::GraphSpec first = graph();
            parking.park(&first, bound, instances, kGeneration, kToken);
            // The microphone's facts were pushed last, so back() is fx-mic; pushing anything after
            // it would change the wrong plug-in.
            instances.back().status = status;
        } else {
            instances.push_back(instance(kMicPlugin, status));
        }
        zolv::session::GraphSpec spec = graph();
        parking.park(&spec, bound, instances, kGeneration, tokenNow);
        // The rows vary only fx-mic, so fx-mix is expected in each of them. fx-music is left out
        // because its source is not bound.
        QStringList expected{QStringLiteral("fx-mix")};
        if (parked)
            expected.prepend(kMicPlugin);
        QCOMPARE(parkedIds(parking), expected);

        // A graph that could not be built empties the table.
        parking.park(nullptr, bound, instances, kGeneration, tokenNow);
        // At least fx-mix was parked just before, so an empty table here shows that the null graph
        // cleared it.
        QVERIFY(parking.parked().empty());
    }

    void unmute_data()
    {
        QTest::addColumn<HostedPluginFacts>("now");
        QTest::addColumn<std::uint64_t>("generationNow");
        QTest::addColumn<bool>("allowed");
        QTest::addColumn<QStringList>("recover");
        QTest::newRow("still ready") << instance(kMicPlugin, 1) << kGeneration << true << QStringList();
        // Same status as the two worker rows below, but still worker 7, the one parked, so the
        // unmute is refused.
        QTest::newRow("crashed") << instance(kMicPlugin, 4) << kGeneration << false << QStringList();
        QTest::newRow("history invalidated") << instance(kMicPlugin, 10) << kGeneration << true << QStringList{kMicPlugin};
        QTest::newRow("history invalidated after a reconnect") << instance(kMicPlugin, 10) << kGeneration + 1 << false
                                                               << QStringList();
        // Status and generation equal those of the recoverable row; the added state key alone
        // turns the answer into a refusal.
        HostedPluginFacts changed = instance(kMicPlugin, 10);
        changed.effect.insert(QStringLiteral("state"), QStringLiteral("other"));
        QTest::newRow("effect changed") << changed << kGeneration << false << QStringList();
        QTest::newRow("worker replaced") << instance(kMicPlugin, 4, 8) << kGeneration << true << QStringList();
        QTest::newRow("worker gone") << instance(kMicPlugin, 4, 0) << kGeneration << true << QStringList();
    }
    void unmute()
    {
        QFETCH(HostedPluginFacts, now);
        QFETCH(std::uint64_t, generationNow);
        QFETCH(bool, allowed);
        QFETCH(QStringList, recover);
        MicPrivacyParking parking;
        zolv::session::GraphSpec spec = graph();
        // Parked while ready, with facts for fx-mic alone, so the verdict, the list and the
        // refusal all hang on one plug-in.
        parking.park(&spec, {fnv1a64(u"source-mic")}, {instance(kMicPlugin, 1)}, kGeneration, kToken);
        QStringList list;
        QString refusal;
        QCOMPARE(parking.recoveryList({now}, generationNow, kToken, list, refusal), allowed);
        QCOMPARE(list, recover);
        // An allowed unmute must leave the refusal empty, and a refused one must name the plug-in
        // by its id.
        QCOMPARE(refusal, allowed ? QString() : QStringLiteral("麦克风插件需要明确恢复，未解除静音：") + kMicPlugin);
    }
};

} // namespace test_mic_privacy_parking

QTEST_GUILESS_MAIN(test_mic_privacy_parking::TestMicPrivacyParking)
#include "test_mic_privacy_parking.moc"
