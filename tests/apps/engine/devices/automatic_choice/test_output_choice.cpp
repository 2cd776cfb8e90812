// The automatic monitor and live outputs, the USB interface output, whether an arriving
// interface takes the automatic monitor over, and whether a new plan only adds automatic
// outputs.

#include "apps/engine/devices/automatic_choice/output_choice.h"
#include "apps/engine/devices/classification/device_names.h"
#include "fixtures/inventory_entries.h"

#include <QTest>

namespace test_output_choice {

using namespace zolv::engine;
using namespace zolv::testing;

namespace {

// Carries no known role, so a choice made from a bare entry rests on its name and flags. Rows that
// need a role wrap it in withRole.
QJsonObject output(const QString &id, const QString &name)
{
    return endpoint(id, name);
}

// The default name passes the line output rule, which a role-less interface needs in order to be
// found. With the same flag but the name "Digital Output" it is not found.
QJsonObject duplexOutput(const QString &id, const QString &name = "Line Out 1/2")
{
    return with(output(id, name), R"({"usbDuplexOutput": true})");
}

// Both flags are set because the connection state only counts when the jack itself is known.
QJsonObject plugged(const QJsonObject &entry)
{
    return with(entry, R"({"jackKnown": true, "jackConnected": true})");
}

// A virtual cable's render side with its linked recording side.
QJsonObject cable(const QString &id, const QString &name)
{
    // The raw string is closed and reopened around the id, so the id "c1" gives
    // "recordingEndpointNativeId": "rec-c1". A non-empty link is what makes the cable eligible for
    // the live output.
    return with(output(id, name), R"({"virtual": true, "recordingEndpointNativeId": "rec-)" + id + R"("})");
}

// Spelled out in full rather than built from the endpoint fixture. The non-empty native id
// matters: a slot with an empty one is not chosen.
QJsonObject liveSlot()
{
    return jsonValue(R"({"id": "zolv-endpoint:live", "name": "Zolv Live", "nativeId": "{slot-0}", "virtual": true,
        "isDefault": false, "deviceRole": "unknown", "roleKnown": false, "supportsEngineFormat": true,
        "engineFormat": {"sampleRate": 48000, "channels": 2, "sampleFormat": "Float32"}})").toObject();
}

// The own live device pair as discovery lists it: Base64 id, the identifier as native id.
QJsonArray ownLivePair(const QString &identifier)
{
    // Both sides share this one id, so the expected result of a pair row is the same whichever
    // side it is read from.
    const QString id = QString::fromLatin1(identifier.toUtf8().toBase64());
    const QJsonObject input = with(endpoint(id, "Zolv"), QStringLiteral(R"({"virtual": true, "nativeId": "%1"})").arg(identifier));
    // One arg() call fills both %1 places. The render side therefore names the identifier as its
    // own native id and as its recording side, which ties it to the input above.
    const QJsonObject render = with(endpoint(id, "Zolv"),
                                    QStringLiteral(R"({"virtual": true, "nativeId": "%1", "recordingEndpointNativeId": "%1"})")
                                        .arg(identifier));
    // The input comes first: the rows take at(0) for the input list and at(1) for the output list.
    return {input, render};
}

// The right channel follows the left one, so the default binding covers channels 0 and 1, and left
// = 2 gives the pair 2 and 3.
QJsonObject outputBinding(const QString &id, const QString &mixId, const QString &endpointId, int left = 0)
{
    return {{"id", id}, {"mixId", mixId}, {"endpointId", endpointId}, {"left", left}, {"right", left + 1}};
}

// Has the mix and the channels 0 and 1 that isDefaultMonitorBinding accepts. The endpoint is left
// to the caller, since the tests move it between devices.
QJsonObject monitorBinding(const QString &endpointId)
{
    return outputBinding("binding-monitor", "mix-monitor", endpointId);
}

} // namespace

// Qt Test runs the private slots as tests. Where a slot has a partner with the suffix _data, it
// runs once per row of that table, so the columns must match the QFETCH names and types in the
// test. The choices are checked by endpoint id, and an empty id means that nothing was chosen.
class TestOutputChoice : public QObject
{
    Q_OBJECT

private slots:
    void usbDuplexOutput_data()
    {
        QTest::addColumn<QJsonArray>("outputs");
        QTest::addColumn<QString>("found");
        // Only the entry with the duplex flag is a candidate. The speakers neither win nor make
        // the result ambiguous.
        QTest::newRow("role-less line output") << QJsonArray{output("s", "Speakers"), duplexOutput("i")} << "i";
        // Two equally good interfaces give no result rather than the first one, so list order
        // cannot decide.
        QTest::newRow("two interfaces") << QJsonArray{duplexOutput("i"), duplexOutput("j")} << "";
        QTest::newRow("role-less digital output") << QJsonArray{duplexOutput("i", "Digital Output")} << "";
        // The preferred format is checked apart from the engine format: one preferred channel is
        // enough to rule the interface out.
        QTest::newRow("mono preferred format")
            << QJsonArray{with(duplexOutput("i"), R"({"preferredFormat": {"channels": 1}})")} << "";
        // A channel count must be a JSON number. The text "2" is refused, not converted.
        QTest::newRow("preferred channels as text")
            << QJsonArray{with(duplexOutput("i"), R"({"preferredFormat": {"channels": "2"}})")} << "";
        // A known role settles the matter before the name does: the same "Digital Output" is
        // refused above when it has no role.
        QTest::newRow("known headphones") << QJsonArray{withRole(duplexOutput("i", "Digital Output"), "headphones")} << "i";
        QTest::newRow("known microphone role") << QJsonArray{withRole(duplexOutput("i"), "microphone")} << "";
        // Null means that it is not known whether the entry is software, and only a definite false
        // will do.
        QTest::newRow("software enumeration unknown")
            << QJsonArray{with(duplexOutput("i"), R"({"softwareEnumerated": null})")} << "";
        // Unusable entries are dropped before counting. With "j" blocked, one candidate is left
        // and "i" is found, where two usable ones would give nothing.
        QTest::newRow("unusable one does not count against the other")
            << QJsonArray{with(duplexOutput("j"), R"({"routingBlocked": true})"), duplexOutput("i")} << "i";
    }

    void usbDuplexOutput()
    {
        QFETCH(QJsonArray, outputs);
        QFETCH(QString, found);
        QCOMPARE(findUsbDuplexOutput(inventory({}, outputs)), found);
    }

    // Each row is decided by a different step of the headphones choice.
    void headphonesChoice_data()
    {
        // The number in a row name is the step that decides it. Earlier steps must find nothing or
        // tie in that row, so changing an entry can move the row to another step without the test
        // failing.
        QTest::addColumn<QJsonArray>("outputs");
        QTest::addColumn<QString>("chosen");
        // Both the default and of known role, so it wins the speaker step on its own wherever no
        // earlier step decides.
        const QJsonObject speakers = asDefault(withRole(output("spk", "Speakers"), "speakers"));
        // As known headphones "sw" would win at step 3. It is removed before any step runs, which
        // leaves the speakers.
        QTest::newRow("1: software outputs are left out")
            << QJsonArray{with(withRole(output("sw", "Headphones"), "headphones"), R"({"softwareEnumerated": true})"),
                          speakers}
            << "spk";
        // Known headphones are present too, so the row fails if steps 2 and 3 change places.
        QTest::newRow("2: the USB interface first")
            << QJsonArray{withRole(output("hp", "Headphones"), "headphones"), duplexOutput("usb")} << "usb";
        QTest::newRow("3: known headphones beat default speakers")
            << QJsonArray{speakers, withRole(output("hp", "Headphones"), "headphones")} << "hp";
        QTest::newRow("3: the default of two known headphones")
            << QJsonArray{withRole(output("hp1", "A"), "headphones"), asDefault(withRole(output("hp2", "B"), "headphones"))}
            << "hp2";
        // Neither known pair is the default, so the known roles tie. The names "A" and "B" say
        // nothing, which leaves "named" as the only match by name.
        QTest::newRow("3: headphones by name when the known ones tie")
            << QJsonArray{withRole(output("hp1", "A"), "headphones"), withRole(output("hp2", "B"), "headphones"),
                          output("named", "Headphones (USB)")}
            << "named";
        // Two outputs are marked default here, and only "jack" has a jack that is known and
        // connected. That breaks the tie that "other" would otherwise cause.
        QTest::newRow("4: the single plugged default")
            << QJsonArray{withRole(output("hp1", "A"), "headphones"), withRole(output("hp2", "B"), "headphones"),
                          asDefault(output("other", "Out B")), asDefault(plugged(output("jack", "Realtime Out")))}
            << "jack";
        // The default wins although "s1" is listed first.
        QTest::newRow("5: the only default speaker")
            << QJsonArray{withRole(output("s1", "Out A"), "speakers"), speakers} << "spk";
        // Unlike the headphones step, a tie between speakers does not pass to the next step: the
        // first in list order is taken.
        QTest::newRow("5: the first of two default speakers")
            << QJsonArray{asDefault(output("s1", "Speakers 1")), asDefault(output("s2", "Speakers 2"))} << "s1";
        QTest::newRow("5: the first of two speakers")
            << QJsonArray{output("s1", "Speakers 1"), output("s2", "Speakers 2")} << "s1";
        // The name starts with "Speakers", but the mixer model token keeps it from counting as a
        // speaker, so the line-level role decides.
        QTest::newRow("5: no speakers of a mixer interface, 6: line-level instead")
            << QJsonArray{output("mixer", "Speakers (" + desktopMixerModelTokens().first() + ")"),
                          withRole(output("line", "Out"), "line-level")}
            << "line";
        // The name fits neither headphones nor speakers and no role is known. It is chosen only
        // because nothing else is usable.
        QTest::newRow("7: the single usable output") << QJsonArray{output("only", "Monitor Out")} << "only";
        QTest::newRow("7: two usable outputs, one default")
            << QJsonArray{output("a", "Out A"), asDefault(output("b", "Out B"))} << "b";
        // With neither output marked default there is no ground for a choice, and the result stays
        // empty.
        QTest::newRow("7: two usable outputs, none default") << QJsonArray{output("a", "Out A"), output("b", "Out B")} << "";
        // Even a fitting name does not help a virtual output, as usability is checked first.
        QTest::newRow("nothing usable") << QJsonArray{with(output("v", "Headphones"), R"({"virtual": true})")} << "";
    }

    void headphonesChoice()
    {
        QFETCH(QJsonArray, outputs);
        QFETCH(QString, chosen);
        QCOMPARE(chooseHeadphonesEndpoint(inventory({}, outputs)), chosen);
    }

    // Inputs are a column here because the own pair counts only when both of its sides are listed.
    // The remaining rows leave the inputs empty and are decided by the outputs alone.
    void liveChoice_data()
    {
        QTest::addColumn<QJsonArray>("inputs");
        QTest::addColumn<QJsonArray>("outputs");
        QTest::addColumn<QString>("chosen");
        const QJsonArray pair = ownLivePair("io.zolv.live.v1");
        const QString pairId = pair.at(0).toObject().value("id").toString();
        const QJsonArray cablePair = ownLivePair("io.zolv.live.vbcable.v1");
        // The slot is listed ahead of the pair's render side, so the row also shows that list
        // order does not matter between the two.
        QTest::newRow("own pair beats the live slot") << QJsonArray{pair.at(0)} << QJsonArray{liveSlot(), pair.at(1)} << pairId;
        QTest::newRow("own pair on a cable") << QJsonArray{cablePair.at(0)} << QJsonArray{cablePair.at(1)}
                                             << cablePair.at(0).toObject().value("id").toString();
        // The render side alone is not enough, and the choice falls back to the live slot.
        QTest::newRow("own pair without its input") << QJsonArray{} << QJsonArray{pair.at(1), liveSlot()}
                                                    << "zolv-endpoint:live";
        QTest::newRow("own pair blocked")
            << QJsonArray{pair.at(0)} << QJsonArray{with(pair.at(1).toObject(), R"({"routingBlocked": true})")} << "";
        QTest::newRow("live slot") << QJsonArray{} << QJsonArray{output("hp", "Headphones"), liveSlot()}
                                   << "zolv-endpoint:live";
        QTest::newRow("live slot without native id")
            << QJsonArray{} << QJsonArray{with(liveSlot(), R"({"nativeId": ""})")} << "";
        // Two entries with the slot's id are ambiguous, so neither is used.
        QTest::newRow("live slot listed twice") << QJsonArray{} << QJsonArray{liveSlot(), liveSlot()} << "";
        // The name is weighed before the default flag: "c1" is the default and listed first, yet
        // "c2" wins.
        QTest::newRow("a cable named Zolv beats the default cable")
            << QJsonArray{} << QJsonArray{asDefault(cable("c1", "Cable A")), cable("c2", "Zolv")} << "c2";
        QTest::newRow("of two named Zolv the default")
            << QJsonArray{} << QJsonArray{cable("c1", "Zolv"), asDefault(cable("c2", "Zolv"))} << "c2";
        QTest::newRow("the default of two cables")
            << QJsonArray{} << QJsonArray{cable("c1", "Cable A"), asDefault(cable("c2", "Cable B"))} << "c2";
        // With no name and no default to go by, list order decides, so this choice does not end in
        // a tie.
        QTest::newRow("the first of two cables") << QJsonArray{} << QJsonArray{cable("c1", "Cable A"), cable("c2", "Cable B")}
                                                 << "c1";
        // The name would win, but a cable with no linked recording side is not a candidate at all.
        QTest::newRow("cable without recording side")
            << QJsonArray{} << QJsonArray{with(cable("c1", "Zolv"), R"({"recordingEndpointNativeId": ""})")} << "";
        QTest::newRow("mono cable") << QJsonArray{} << QJsonArray{with(cable("c1", "Zolv"), R"({"engineFormat": {"channels": 1}})")}
                                    << "";
        // The flag alone rules the cable out, whatever its engine format says.
        QTest::newRow("multichannel cable")
            << QJsonArray{} << QJsonArray{with(cable("c1", "Zolv 16"), R"({"cableMultichannel": true})")} << "";
        QTest::newRow("cable output name") << QJsonArray{} << QJsonArray{cable("c1", "CABLE Output (Virtual)")} << "";
        // A known speaker role rules out an ordinary cable. The next row shows the exception: the
        // name "Zolv" outweighs that role.
        QTest::newRow("speaker cable") << QJsonArray{} << QJsonArray{withRole(cable("c1", "Cable"), "speakers")} << "";
        QTest::newRow("speaker role named Zolv") << QJsonArray{} << QJsonArray{withRole(cable("c1", "Zolv"), "speakers")}
                                                 << "c1";
        QTest::newRow("physical outputs never") << QJsonArray{} << QJsonArray{output("hp", "Headphones")} << "";
    }

    // A remap microphone over a cable's monitor records what is played there: the cable is passed over.
    void liveChoicePassesOverARecordedCable_data()
    {
        QTest::addColumn<QJsonArray>("outputs");
        QTest::addColumn<QString>("chosen");
        // The native id matches the one listed under "serverRecordings" in the test, and that
        // match is what marks this cable as recorded.
        const QJsonObject recordedCable = with(cable("c1", "Zolv"), R"({"nativeId": "nat-c1"})");
        // The recorded cable has the preferred name, so "c2" can win only if recorded cables are
        // dropped before names are compared.
        QTest::newRow("another cable") << QJsonArray{recordedCable, with(cable("c2", "Cable B"), R"({"nativeId": "nat-c2"})")}
                                       << "c2";
        QTest::newRow("the only cable") << QJsonArray{recordedCable} << "";
    }

    void liveChoicePassesOverARecordedCable()
    {
        QFETCH(QJsonArray, outputs);
        QFETCH(QString, chosen);
        QJsonObject listed = inventory({}, outputs);
        // Maps a recording device to the native ids it records from. The choice must compare
        // against the listed native ids, not the endpoint id "c1".
        listed.insert("serverRecordings", QJsonObject{{"remap-mic", QJsonArray{"nat-c1"}}});
        QCOMPARE(chooseLiveEndpoint(listed), chosen);
        // Without the server's recording, the first cable is the one.
        QCOMPARE(chooseLiveEndpoint(inventory({}, outputs)), QStringLiteral("c1"));
    }

    void liveChoice()
    {
        QFETCH(QJsonArray, inputs);
        QFETCH(QJsonArray, outputs);
        QFETCH(QString, chosen);
        QCOMPARE(chooseLiveEndpoint(inventory(inputs, outputs)), chosen);
    }

    void defaultMonitorBinding()
    {
        QVERIFY(isDefaultMonitorBinding(monitorBinding("hp")));
        // JSON has a single number type, so 0.0 and 1.0 are the same channels as 0 and 1.
        QVERIFY(isDefaultMonitorBinding(with(monitorBinding("hp"), R"({"left": 0.0, "right": 1.0})")));
        QVERIFY(!isDefaultMonitorBinding(with(monitorBinding("hp"), R"({"right": 0})")));
        // Text is not taken as a channel number, even when it reads "0".
        QVERIFY(!isDefaultMonitorBinding(with(monitorBinding("hp"), R"({"left": "0"})")));
        QVERIFY(!isDefaultMonitorBinding(with(monitorBinding("hp"), R"({"mixId": "mix-live"})")));
    }

    // "configured" and "active" are separate columns because a conflict in either one stops the
    // move. An empty target means that the monitor stays where it is.
    void duplexMonitorTarget_data()
    {
        QTest::addColumn<QString>("automaticMonitor");
        QTest::addColumn<QJsonArray>("configured");
        QTest::addColumn<QJsonArray>("active");
        QTest::addColumn<QJsonObject>("preview");
        QTest::addColumn<QString>("target");
        const QJsonArray onHeadphones{monitorBinding("hp")};
        QTest::newRow("automatic monitor moves to the interface")
            << "hp" << onHeadphones << onHeadphones << QJsonObject() << "usb";
        QTest::newRow("no automatic monitor") << "" << onHeadphones << onHeadphones << QJsonObject() << "";
        // The automatic choice is "speakers" while the monitor sits on "hp". The mismatch is how a
        // user's own choice is recognised, and it is left alone.
        QTest::newRow("monitor chosen by the user") << "speakers" << onHeadphones << onHeadphones << QJsonObject() << "";
        // The configured binding still says "hp", but the running one is already on the interface,
        // so there is nothing to move.
        QTest::newRow("monitor already on the interface")
            << "hp" << onHeadphones << QJsonArray{monitorBinding("usb")} << QJsonObject() << "";
        QTest::newRow("a preview output is bound")
            << "hp" << onHeadphones << onHeadphones << QJsonObject{{"endpointId", "hp"}, {"left", 2}, {"right", 3}} << "";
        // Mix "mix-2" holds channels 0 and 1 of the interface, the very pair the monitor would
        // take.
        QTest::newRow("another mix uses the interface from channel 0")
            << "hp" << QJsonArray{monitorBinding("hp"), outputBinding("b2", "mix-2", "usb")} << onHeadphones
            << QJsonObject() << "";
        QTest::newRow("another mix uses the interface while running")
            << "hp" << onHeadphones << QJsonArray{monitorBinding("hp"), outputBinding("b2", "mix-2", "usb")}
            << QJsonObject() << "";
        // Here "mix-2" holds channels 2 and 3, so 0 and 1 are free and the move goes ahead.
        QTest::newRow("another mix on the interface's second pair")
            << "hp" << QJsonArray{monitorBinding("hp"), outputBinding("b2", "mix-2", "usb", 2)} << onHeadphones
            << QJsonObject() << "usb";
    }

    void duplexMonitorTarget()
    {
        QFETCH(QString, automaticMonitor);
        QFETCH(QJsonArray, configured);
        QFETCH(QJsonArray, active);
        QFETCH(QJsonObject, preview);
        QFETCH(QString, target);
        const QJsonObject devices = inventory({}, {withRole(output("hp", "Headphones"), "headphones"), duplexOutput("usb")});
        // The qualified name is needed: inside the class the plain name finds this test slot, not
        // the engine function.
        QCOMPARE(zolv::engine::duplexMonitorTarget(automaticMonitor, configured, active, preview, devices), target);
        // Each row runs again without the interface, and no target may come out, even in the rows
        // that expect "usb" above.
        QCOMPARE(zolv::engine::duplexMonitorTarget(automaticMonitor, configured, active, preview,
                                                   inventory({}, {withRole(output("hp", "Headphones"), "headphones")})),
                 QString());
    }

    // "requested" holds the bindings as asked for, "resolved" those the plan ends up with, and
    // "active" those already running. An addition is what is in "resolved" but not in "active".
    void automaticOutputAddition_data()
    {
        QTest::addColumn<QJsonArray>("requested");
        QTest::addColumn<QJsonArray>("resolved");
        QTest::addColumn<QJsonArray>("active");
        QTest::addColumn<bool>("automatic");
        const QJsonObject liveOnSlot = outputBinding("binding-live", "mix-live", "zolv-endpoint:live");
        // A symbolic id standing for whichever headphones are chosen. It resolves to "hp" with the
        // inventory used below, and asking for it is what makes the monitor automatic.
        const QJsonObject monitorOnDefault = monitorBinding("zolv-default:headphones");
        const QJsonObject monitorOnHeadphones = monitorBinding("hp");
        QTest::newRow("the live slot added") << QJsonArray{monitorOnHeadphones, liveOnSlot}
                                             << QJsonArray{monitorOnHeadphones, liveOnSlot}
                                             << QJsonArray{monitorOnHeadphones} << true;
        // The resolved list is in a different order from the requested one, so bindings must be
        // matched by content and not by position.
        QTest::newRow("the default headphones added")
            << QJsonArray{monitorOnDefault, liveOnSlot} << QJsonArray{liveOnSlot, monitorOnHeadphones}
            << QJsonArray{liveOnSlot} << true;
        QTest::newRow("nothing added") << QJsonArray{liveOnSlot} << QJsonArray{liveOnSlot} << QJsonArray{liveOnSlot}
                                       << false;
        // The running binding "b2" is absent from the resolved plan, so the plan takes something
        // away and is not a pure addition.
        QTest::newRow("an active binding dropped")
            << QJsonArray{liveOnSlot} << QJsonArray{liveOnSlot, monitorOnHeadphones}
            << QJsonArray{outputBinding("b2", "mix-2", "spk")} << false;
        // The live mix already plays on "spk". A second output for a mix that is routed does not
        // count as automatic.
        const QJsonObject liveOnSpeakers = outputBinding("binding-old", "mix-live", "spk");
        QTest::newRow("a mix that is already routed")
            << QJsonArray{liveOnSlot} << QJsonArray{liveOnSpeakers, liveOnSlot} << QJsonArray{liveOnSpeakers} << false;
        // The resolved bindings look like an automatic monitor. Only the request shows the
        // difference: it names "hp" directly instead of the default id.
        QTest::newRow("a monitor the user chose")
            << QJsonArray{monitorOnHeadphones} << QJsonArray{liveOnSlot, monitorOnHeadphones} << QJsonArray{liveOnSlot}
            << false;
        const QJsonObject liveOnRight = with(liveOnSlot, R"({"right": 3})");
        QTest::newRow("a live binding with right other than 1")
            << QJsonArray{liveOnRight} << QJsonArray{monitorOnHeadphones, liveOnRight} << QJsonArray{monitorOnHeadphones}
            << false;
        // Requested on the slot but resolved to "cable", so the added binding is not the automatic
        // live output.
        const QJsonObject liveOnCable = outputBinding("binding-live", "mix-live", "cable");
        QTest::newRow("a live binding moved off the slot")
            << QJsonArray{liveOnSlot} << QJsonArray{monitorOnHeadphones, liveOnCable} << QJsonArray{monitorOnHeadphones}
            << false;
        QTest::newRow("another mix added") << QJsonArray{outputBinding("b2", "mix-2", "spk")}
                                           << QJsonArray{liveOnSlot, outputBinding("b2", "mix-2", "spk")}
                                           << QJsonArray{liveOnSlot} << false;
    }

    void automaticOutputAddition()
    {
        QFETCH(QJsonArray, requested);
        QFETCH(QJsonArray, resolved);
        QFETCH(QJsonArray, active);
        QFETCH(bool, automatic);
        // Only the two lists the rows vary are filled in. The other plan fields keep their initial
        // values.
        StartupRoutingPlan plan;
        plan.outputs = resolved;
        plan.preferredOutputs = requested;
        const QJsonObject devices = inventory({}, {withRole(output("hp", "Headphones"), "headphones"), liveSlot(),
                                                   output("spk", "Speakers")});
        QCOMPARE(isAutomaticOutputAddition(plan, active, devices), automatic);
    }
};

} // namespace test_output_choice

// Supplies main() with a core application and no GUI. The .moc include after it is needed because
// the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(test_output_choice::TestOutputChoice)
#include "test_output_choice.moc"
