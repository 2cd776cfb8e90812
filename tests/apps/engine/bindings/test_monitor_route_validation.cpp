// The routing safety check: one row per refusal, feedback loops through recorded endpoints (two
// mixes, three mixes, a mix-minus that passes), the letter-case rules of slot and cable ids and a
// slot the transport has not discovered.

#include "apps/engine/bindings/monitor_route_validation.h"
#include "core/session/document/default_session_document.h"
#include "core/session/document/session_records.h"
#include "core/session/document/session_validation.h"
#include "core/session/graph/graph_spec.h"

#include <QJsonArray>
#include <QTest>

namespace test_monitor_route_validation {

using namespace zolv::engine;

// The arguments of one call of the check and the refusal expected from it. Rows fill the members
// by position, so their order must not change without changing every row.
struct RouteCase {
    QJsonArray inputs;
    QJsonArray outputs;
    QJsonObject preview;
    QJsonObject document;
    QString slotLive; // the transport's recording endpoint of the live slot, empty when undiscovered
    QString refusal;  // empty: the routes pass
};

} // namespace test_monitor_route_validation

// Needed to carry the struct through a test column, and placed in the global namespace because the
// macro specialises a template there.
Q_DECLARE_METATYPE(test_monitor_route_validation::RouteCase)

namespace test_monitor_route_validation {

namespace {

// Blocked inputs and outputs give this text, a blocked preview the next one, so the two must not
// be merged.
const QString kBlockedAudio = QStringLiteral("Zolv 设备配置冲突，已拒绝音频路由");
const QString kBlockedMonitor = QStringLiteral("Zolv 设备配置冲突，已拒绝监听路由");
// Meant for the preview; the text after it is for an output of the monitor mix. Both refuse a
// cable even when nothing records it.
const QString kPreviewOnCable = QStringLiteral("系统录音线缆不能作为耳机监听或独立监听，请选择实际耳机输出");
const QString kMonitorOnCable = QStringLiteral("系统录音线缆不能作为耳机监听，请选择实际耳机输出");
const QString kLoop = QStringLiteral("已识别虚拟端点回送环路；请先移除回传发送或配置 Mix-minus");

QString base64(const QString &text)
{
    return QString::fromLatin1(text.toUtf8().toBase64());
}

// Takes the plain recording id and encodes it, because inputs are bound by the base64 of their
// native id while an output names its recording side in plain text. The check has to decode one to
// compare the two.
QJsonObject inputOn(const QString &sourceId, const QString &recordedId)
{
    return {{"sourceId", sourceId}, {"endpointId", base64(recordedId)}, {"left", 0}, {"right", 1}};
}

// Unlike inputOn, it leaves the endpoint id as given: cables and the slot are named directly, and
// rows with a sink of the sound server encode the id themselves.
QJsonObject outputOn(const QString &id, const QString &mixId, const QString &endpointId)
{
    return {{"id", id}, {"mixId", mixId}, {"endpointId", endpointId}, {"left", 0}, {"right", 1}};
}

// A non-empty recording id is what makes an output a cable; by default an entry has none and is
// not blocked.
QJsonObject entry(const QString &id, const QString &recording = {}, bool blocked = false)
{
    return {{"id", id}, {"recordingEndpointNativeId", recording}, {"routingBlocked", blocked}};
}

// An entry with its native id, as the sound server's inventory lists it.
QJsonObject serverEntry(const QString &nativeId)
{
    // The recording id stays empty, so a loop through such an entry can be found only through
    // serverRecordings.
    QJsonObject listed = entry(base64(nativeId));
    listed.insert("nativeId", nativeId);
    return listed;
}

// Speakers, headphones, three loop-back cables (each recorded as "<name>-rec"), a blocked output, a
// blocked input and an output listed twice; and from a sound server two sinks without a recording
// side of their own, one of them recorded by a filter source (a remap microphone over its monitor).
QJsonObject inventory()
{
    const QJsonObject remapMicrophone = serverEntry("pulse:source:microphone");
    // serverRecordings leads from a source to the sinks it records, with native ids on both sides
    // and not the base64 ids of the lists.
    return {{"serverRecordings", QJsonObject{{"pulse:source:microphone", QJsonArray{"pulse:sink:micfeed"}}}},
            {"outputs", QJsonArray{entry("speakers"), entry("headphones"), entry("cable-a", "cable-a-rec"),
                                   entry("cable-b", "cable-b-rec"), entry("cable-c", "cable-c-rec"),
                                   entry("blocked-out", {}, true), entry("twice", "twice-rec"), entry("twice", "twice-rec"),
                                   serverEntry("pulse:sink:micfeed"), serverEntry("pulse:sink:plain")}},
            {"inputs", QJsonArray{entry(base64("cable-a-rec")), entry("blocked-in", {}, true), remapMicrophone,
                                  serverEntry("pulse:source:usb-mic")}}};
}

// The default document with its sends replaced: each pair sends a channel's source to a mix.
QJsonObject documentWithSends(const QList<QPair<QString, QString>> &sends)
{
    // The default sends are dropped, so a row's loop or its absence comes from the pairs alone.
    QJsonObject document = zolv::session::defaultSessionDocument();
    QJsonArray list;
    for (const auto &[channel, mix] : sends) {
        // The pair {"music", "live"} becomes the send "send-music-live" from channel-music to
        // mix-live. The id holds both names, so two different pairs do not collide.
        QJsonObject send = zolv::session::makeSendRecord(QStringLiteral("send-") + channel + u'-' + mix);
        send.insert("channelId", QStringLiteral("channel-") + channel);
        send.insert("mixId", QStringLiteral("mix-") + mix);
        list.append(send);
    }
    document.insert("sends", list);
    return document;
}

} // namespace

class TestMonitorRouteValidation : public QObject
{
    Q_OBJECT

private slots:
    // A loop is a path from a mix to its output, to the source recording that output, through the
    // source's sends and back to the same mix. Take away one link and the routes pass, which is
    // what the rows beside each refused loop do.
    void routes_data()
    {
        QTest::addColumn<RouteCase>("route");
        const QJsonObject plain = zolv::session::defaultSessionDocument();
        // Holds capital letters on purpose, so that the lower-case form in the first slot row
        // really differs from it.
        const QString slot = QStringLiteral("{0.0.1.00000000}.{LIVE-SLOT}");
        const QJsonObject speakers{{"endpointId", "speakers"}, {"left", 0}, {"right", 1}};

        QTest::newRow("nothing bound") << RouteCase{{}, {}, {}, plain, slot, {}};
        // The binding has no channels, yet it is the blocked device that is reported.
        QTest::newRow("blocked input") << RouteCase{{QJsonObject{{"sourceId", "source-mic"}, {"endpointId", "blocked-in"}}},
                                                    {}, {}, plain, slot, kBlockedAudio};
        QTest::newRow("blocked output") << RouteCase{{}, {outputOn("binding-live", "mix-live", "blocked-out")}, {}, plain, slot,
                                                     kBlockedAudio};
        QTest::newRow("blocked preview") << RouteCase{{}, {}, {{"endpointId", "blocked-out"}}, plain, slot, kBlockedMonitor};
        QJsonObject broken = plain;
        // Makes the default document invalid in one place, leaving the rest of it intact.
        broken.insert("schema", 4);
        QString brokenMessage;
        zolv::session::GraphSpec ignored;
        // The expected text is taken from the document check itself, so the row proves that its
        // message is passed on unchanged. This line also makes sure that the document is refused
        // with a text at all.
        QVERIFY(!zolv::session::validateSessionDocument(broken, ignored, brokenMessage) && !brokenMessage.isEmpty());
        QTest::newRow("document refused") << RouteCase{{}, {}, {}, broken, slot, brokenMessage};
        // No mix plays into the cable and no source records it, so there is no loop here: being a
        // cable is reason enough.
        QTest::newRow("preview on a cable nobody uses") << RouteCase{{}, {}, {{"endpointId", "cable-a"}}, plain, slot, kPreviewOnCable};
        QTest::newRow("preview on speakers") << RouteCase{{}, {}, speakers, plain, slot, {}};
        // The refusal depends on the mix: other rows play mix-live into the same cable and are
        // refused only for a loop.
        QTest::newRow("monitor on a cable, no input") << RouteCase{{}, {outputOn("binding-monitor", "mix-monitor", "cable-a")},
                                                                   {}, plain, slot, kMonitorOnCable};

        // The live slot plays mix-live; the music source records the slot.
        const QJsonArray liveOnSlot{outputOn("binding-live", "mix-live", "zolv-endpoint:live")};
        // mix-live plays into the slot, source-music records it and is sent to mix-live. The input
        // names the slot in lower case, and the match must still be found.
        QTest::newRow("slot recorded back into its own mix")
            << RouteCase{{inputOn("source-music", slot.toLower())}, liveOnSlot, {}, documentWithSends({{"music", "live"}}), slot, kLoop};
        // The source still records the slot but is sent to mix-monitor only. mix-live does not get
        // its own sound back, so the path ends there.
        QTest::newRow("slot recorded into another mix: mix-minus")
            << RouteCase{{inputOn("source-music", slot)}, liveOnSlot, {}, documentWithSends({{"music", "monitor"}}), slot, {}};
        // Without a recording endpoint from the transport nothing ties the input to the slot, so
        // the same bindings as in a loop pass.
        QTest::newRow("slot not discovered")
            << RouteCase{{inputOn("source-music", slot)}, liveOnSlot, {}, documentWithSends({{"music", "live"}}), QString(), {}};
        // An output whose mix is not in the document plays nothing, so no path starts from it.
        QTest::newRow("slot bound to no mix of the document")
            << RouteCase{{inputOn("source-music", slot)}, {outputOn("binding-live", "mix-gone", "zolv-endpoint:live")}, {},
                         documentWithSends({{"music", "live"}}), slot, {}};

        // Cables match their recording id exactly.
        const QJsonArray liveOnCable{outputOn("binding-live", "mix-live", "cable-a")};
        QTest::newRow("cable recorded back, exact id")
            << RouteCase{{inputOn("source-music", "cable-a-rec")}, liveOnCable, {}, documentWithSends({{"music", "live"}}), slot, kLoop};
        // The same bindings as in the row above except for the capitals, and they pass: ignoring
        // letter case is a rule for slots and does not extend to cables.
        QTest::newRow("cable id in another letter case")
            << RouteCase{{inputOn("source-music", "CABLE-A-REC")}, liveOnCable, {}, documentWithSends({{"music", "live"}}), slot, {}};
        // With two entries under one id it is unclear which one is meant, so the output adds no
        // link even though the recording id matches.
        QTest::newRow("output listed twice takes no part")
            << RouteCase{{inputOn("source-music", "twice-rec")}, {outputOn("binding-live", "mix-live", "twice")}, {},
                         documentWithSends({{"music", "live"}}), slot, {}};

        // A sink that a filter source records (the server's graph, not a cable's own recording side).
        const QJsonArray liveOnMicFeed{outputOn("binding-live", "mix-live", base64("pulse:sink:micfeed"))};
        const QJsonObject musicToLive = documentWithSends({{"music", "live"}});
        // The input is no recording side of an output. The link comes from serverRecordings:
        // microphone records micfeed, which mix-live plays into.
        QTest::newRow("remap microphone records the live sink")
            << RouteCase{{inputOn("source-music", "pulse:source:microphone")}, liveOnMicFeed, {}, musicToLive, slot, kLoop};
        QTest::newRow("remap microphone sent to another mix: mix-minus")
            << RouteCase{{inputOn("source-music", "pulse:source:microphone")}, liveOnMicFeed, {},
                         documentWithSends({{"music", "monitor"}}), slot, {}};
        // usb-mic has no entry in serverRecordings, so it picks up nothing of the sink although
        // the mix plays there.
        QTest::newRow("a microphone of its own over that sink")
            << RouteCase{{inputOn("source-music", "pulse:source:usb-mic")}, liveOnMicFeed, {}, musicToLive, slot, {}};
        // The microphone records micfeed, not plain; that a source records some sink is not
        // enough, it must be the one the mix plays into.
        QTest::newRow("a plain sink nothing records")
            << RouteCase{{inputOn("source-music", "pulse:source:microphone")},
                         {outputOn("binding-live", "mix-live", base64("pulse:sink:plain"))}, {}, musicToLive, slot, {}};
        // micfeed has no recording id of its own, so the ban on cables for the monitor mix does
        // not apply. The refusal comes from the loop alone.
        QTest::newRow("monitor on a recorded sink is a loop, not a cable")
            << RouteCase{{inputOn("source-music", "pulse:source:microphone")},
                         {outputOn("binding-monitor", "mix-monitor", base64("pulse:sink:micfeed"))}, {},
                         documentWithSends({{"music", "monitor"}}), slot, kLoop};

        // A to B through one cable, B to A through another.
        const QJsonArray twoCables{outputOn("binding-a", "mix-monitor", "cable-a"), outputOn("binding-b", "mix-live", "cable-b")};
        // Each source records the other mix's cable: music hears mix-monitor through cable-a,
        // system hears mix-live through cable-b.
        const QJsonArray twoInputs{inputOn("source-music", "cable-a-rec"), inputOn("source-system", "cable-b-rec")};
        // mix-monitor, cable-a, music, mix-live, cable-b, system and back to mix-monitor. Neither
        // mix feeds itself directly, so the check has to follow more than one step.
        QTest::newRow("A to B to A") << RouteCase{twoInputs, twoCables, {},
                                                  documentWithSends({{"music", "live"}, {"system", "monitor"}}), slot, kLoop};
        // The send from system to mix-monitor is gone, so the path stops at system although both
        // cables are still recorded.
        QTest::newRow("A to B only") << RouteCase{twoInputs, twoCables, {}, documentWithSends({{"music", "live"}}), slot, {}};

        // monitor -> capture -> live -> monitor, one cable each.
        const QJsonArray threeInputs{inputOn("source-music", "cable-a-rec"), inputOn("source-system", "cable-b-rec"),
                                     inputOn("source-effects", "cable-c-rec")};
        // Two of the three links; the ring adds the third to a copy, so the open row and the
        // closed row differ in that one output.
        const QJsonArray chain{outputOn("binding-a", "mix-monitor", "cable-a"), outputOn("binding-b", "mix-capture", "cable-b")};
        QJsonArray ring = chain;
        ring.append(outputOn("binding-c", "mix-live", "cable-c"));
        const QJsonObject threeSends = documentWithSends({{"music", "capture"}, {"system", "live"}, {"effects", "monitor"}});
        // mix-monitor reaches mix-capture through music, that reaches mix-live through system, and
        // effects brings it back to mix-monitor.
        QTest::newRow("through three mixes") << RouteCase{threeInputs, ring, {}, threeSends, slot, kLoop};
        // All three sends remain, but mix-live plays into no cable, so effects has nothing of it
        // to carry back.
        QTest::newRow("three mixes, the ring open") << RouteCase{threeInputs, chain, {}, threeSends, slot, {}};
    }

    // Every row runs against the same inventory; only the slot's recording endpoint varies among
    // the facts.
    void routes()
    {
        QFETCH(RouteCase, route);
        // Index 0 is the live slot. The others answer with an empty id and so count as not
        // discovered.
        const MonitorRouteFacts facts{inventory(), [&](int index) { return index == 0 ? route.slotLive : QString(); }};
        QString error;
        const bool accepted = validateMonitorRoutes(facts, route.inputs, route.outputs, route.document, route.preview, error);
        // Comparing the text first makes a failed row show which check spoke; a route that passes
        // must leave it empty.
        QCOMPARE(error, route.refusal);
        QCOMPARE(accepted, route.refusal.isEmpty());
    }

    // The lookup is by side: an output's block does not count for an input of the same id. An id
    // that is not listed, or an empty one, is not blocked.
    void blockedLookup()
    {
        const QJsonObject listed = inventory();
        QVERIFY(inventoryRoutingBlocked(listed, "blocked-out", EndpointSide::Output));
        QVERIFY(!inventoryRoutingBlocked(listed, "blocked-out", EndpointSide::Input));
        QVERIFY(inventoryRoutingBlocked(listed, "blocked-in", EndpointSide::Input));
        QVERIFY(!inventoryRoutingBlocked(listed, "nowhere", EndpointSide::Output));
        QVERIFY(!inventoryRoutingBlocked(listed, QString(), EndpointSide::Output));
    }
};

} // namespace test_monitor_route_validation

// Runs without display, sound server or transport, as inventory() and the slot function stand in
// for all of them.
QTEST_GUILESS_MAIN(test_monitor_route_validation::TestMonitorRouteValidation)
#include "test_monitor_route_validation.moc"
