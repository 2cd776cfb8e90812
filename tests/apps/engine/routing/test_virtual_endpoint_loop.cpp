// The refusal of loops through recorded endpoints: a mix played into a virtual slot or a recording
// cable whose recording side an input captures, and whose source reaches that mix again, directly
// or through other mixes. A slot's recording side is matched in any letter case, a cable's exactly.
#include "apps/engine/routing/virtual_endpoint_loop.h"

#include "core/session/common/string_hash.h"
#include "core/session/graph/graph_spec.h"

#include <QMap>
#include <QTest>

namespace test_virtual_endpoint_loop {

using namespace zolv;
using engine::virtualEndpointLoop;

using Sends = QList<QPair<QString, QString>>;

namespace {

// Gives an endpoint id the encoded form used in bindings and inventory entries: "{cable-in}"
// becomes the base64 of its UTF-8 bytes. Slot ids such as "zolv-endpoint:live" are passed on plain
// and never go through here.
QString base64(const QString &id)
{
    return QString::fromLatin1(id.toUtf8().toBase64());
}

// Sources "source-mic" and "source-music" on channels of their own; `sends` as channel → mix.
session::GraphSpec graph(const Sends &sends)
{
    // The graph holds 64-bit hashes where the bindings hold text, so each id here must be hashed
    // from the exact string the bindings use, or nothing would match.
    session::GraphSpec spec;
    for (const char *key : {"mic", "music"}) {
        const std::uint64_t source = session::fnv1a64(QStringLiteral("source-") + QLatin1String(key));
        spec.sources.push_back({source, false});
        session::GraphChannel channel;
        channel.id = session::fnv1a64(QStringLiteral("channel-") + QLatin1String(key));
        channel.sourceIds = {source};
        spec.channels.push_back(channel);
    }
    // Only these three mixes exist, which is what makes "mix-gone" unknown to the session.
    for (const char *mix : {"mix-monitor", "mix-live", "mix-capture"}) {
        session::GraphMix record;
        record.id = session::fnv1a64(QString::fromLatin1(mix));
        spec.mixes.push_back(record);
    }
    // Sends are added without checking their ends, so a row can send to a mix that has no record
    // in the spec.
    for (const auto &[channel, mix] : sends) {
        session::GraphSend send;
        send.channelId = session::fnv1a64(channel);
        send.mixId = session::fnv1a64(mix);
        spec.sends.push_back(send);
    }
    return spec;
}

// The endpoint id is taken as given: a slot id stays plain, and a caller that means a cable
// encodes it first.
QJsonObject output(const char *mixId, const QString &endpointId)
{
    return {{"id", QStringLiteral("binding-") + QLatin1String(mixId)}, {"mixId", mixId}, {"endpointId", endpointId},
            {"left", 0}, {"right", 1}};
}

// Unlike output(), this encodes the endpoint id itself, so callers pass the native id.
QJsonObject input(const char *sourceId, const QString &recorded)
{
    return {{"sourceId", sourceId}, {"endpointId", base64(recorded)}, {"left", 0}, {"right", 1}};
}

const QString kLiveSource = QStringLiteral("pulse:source:zolv_live");
const QString kMix2Source = QStringLiteral("pulse:source:zolv_mix2");

} // namespace

class TestVirtualEndpointLoop : public QObject
{
    Q_OBJECT

private slots:
    // Each row runs loops() once. The column names and types must match its QFETCH lines.
    void loops_data()
    {
        QTest::addColumn<QJsonArray>("inputs");
        QTest::addColumn<QJsonArray>("outputs");
        QTest::addColumn<Sends>("sends");
        QTest::addColumn<QStringList>("recorders"); // what records live, mix2 … mix5
        QTest::addColumn<bool>("loop");
        const Sends micToLive{{"channel-mic", "mix-live"}};
        // The position is the slot number: live is 0 and mix2 is 1. An empty entry stands for a
        // slot with no recording side.
        const QStringList recorders{kLiveSource, kMix2Source, "", "", ""};

        QTest::newRow("the microphone records the live slot it feeds")
            << QJsonArray{input("source-mic", kLiveSource)} << QJsonArray{output("mix-live", "zolv-endpoint:live")}
            << micToLive << recorders << true;
        // The upper case is applied before the encoding, so the two base64 texts differ by more
        // than case; the ids can match only once decoded.
        QTest::newRow("a slot in another letter case")
            << QJsonArray{input("source-mic", kLiveSource.toUpper())} << QJsonArray{output("mix-live", "zolv-endpoint:live")}
            << micToLive << recorders << true;
        // The microphone still records the live slot, but its channel reaches only mix-capture,
        // which has no output here, so the chain ends there.
        QTest::newRow("the source sent to another mix")
            << QJsonArray{input("source-mic", kLiveSource)} << QJsonArray{output("mix-live", "zolv-endpoint:live")}
            << Sends{{"channel-mic", "mix-capture"}} << recorders << false;
        QTest::newRow("another slot recorded")
            << QJsonArray{input("source-mic", kMix2Source)} << QJsonArray{output("mix-live", "zolv-endpoint:live")}
            << micToLive << recorders << false;
        // The input still names the live source, but slot 0 reports an empty string, so nothing
        // ties that input to the slot.
        QTest::newRow("the slot not there")
            << QJsonArray{input("source-mic", kLiveSource)} << QJsonArray{output("mix-live", "zolv-endpoint:live")}
            << micToLive << QStringList{"", kMix2Source, "", "", ""} << false;
        // Send and output agree on "mix-gone", so only its absence from the graph's mixes keeps
        // this from being a loop.
        QTest::newRow("a mix the session does not have")
            << QJsonArray{input("source-mic", kLiveSource)} << QJsonArray{output("mix-gone", "zolv-endpoint:live")}
            << Sends{{"channel-mic", "mix-gone"}} << recorders << false;
        // Live plays into mix2's slot, whose recording feeds capture; capture plays into the live
        // slot, whose recording feeds live.
        const Sends crossed{{"channel-mic", "mix-live"}, {"channel-music", "mix-capture"}};
        const QJsonArray crossedOutputs{output("mix-live", "zolv-endpoint:mix2"), output("mix-capture", "zolv-endpoint:live")};
        QTest::newRow("a loop through two mixes")
            << QJsonArray{input("source-music", kMix2Source), input("source-mic", kLiveSource)} << crossedOutputs
            << crossed << recorders << true;
        // Live reaches capture through mix2's slot and the music source, but no input records the
        // live slot that capture plays into, so the path never returns.
        QTest::newRow("one way through two mixes")
            << QJsonArray{input("source-music", kMix2Source)} << crossedOutputs << crossed << recorders << false;
    }
    void loops()
    {
        QFETCH(QJsonArray, inputs);
        QFETCH(QJsonArray, outputs);
        // The Sends alias is needed here: the comma inside the written-out type would split the
        // macro's arguments.
        QFETCH(Sends, sends);
        QFETCH(QStringList, recorders);
        QFETCH(bool, loop);
        // The inventory is empty, so these rows rest on the slot lookup alone. QStringList::value
        // gives an empty string for a slot outside the list.
        QCOMPARE(virtualEndpointLoop(inputs, outputs, graph(sends), QJsonObject(), [&](int slot) { return recorders.value(slot); }),
                 loop);
    }

    // A recording cable's recording side is the one inventory entry's, matched exactly; an output
    // listed twice takes part in no loop.
    void cables_data()
    {
        QTest::addColumn<QString>("recorded");
        QTest::addColumn<int>("listings");
        QTest::addColumn<bool>("loop");
        QTest::newRow("the cable's recording side") << QStringLiteral("{cable-out}") << 1 << true;
        QTest::newRow("in another letter case") << QStringLiteral("{CABLE-OUT}") << 1 << false;
        QTest::newRow("the cable listed twice") << QStringLiteral("{cable-out}") << 2 << false;
    }
    void cables()
    {
        QFETCH(QString, recorded);
        QFETCH(int, listings);
        QFETCH(bool, loop);
        // The cable's own id is encoded while its recording side is a plain native id, so the
        // input's encoded endpoint must be decoded before the two are compared.
        const QJsonObject cable{{"id", base64("{cable-in}")}, {"recordingEndpointNativeId", "{cable-out}"}};
        QJsonArray outputs;
        for (int i = 0; i < listings; ++i)
            outputs.append(cable);
        // The reverse of loops(): the recording side comes from the inventory, and no slot lookup
        // is supplied.
        QCOMPARE(virtualEndpointLoop(QJsonArray{input("source-mic", recorded)}, QJsonArray{output("mix-live", base64("{cable-in}"))},
                                     graph({{"channel-mic", "mix-live"}}), QJsonObject{{"outputs", outputs}}, {}),
                 loop);
    }
};

} // namespace test_virtual_endpoint_loop

QTEST_GUILESS_MAIN(test_virtual_endpoint_loop::TestVirtualEndpointLoop)
#include "test_virtual_endpoint_loop.moc"
