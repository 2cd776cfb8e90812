// The automatic microphone choice after device changes: which USB input is preferred, what an
// automatic first choice remembers, and which new inventories propose a new microphone binding.

#include "apps/engine/devices/automatic_choice/input_selection.h"
#include "fixtures/inventory_entries.h"

#include <QTest>

namespace test_input_selection {

using namespace zolv::engine;
using namespace zolv::testing;

namespace {

// The bus is pasted into the JSON text as it stands, so it must hold no quotes or backslashes. An
// empty string still leaves the key present, unlike the row below that removes it.
QJsonObject onBus(const QJsonObject &input, const QString &bus)
{
    return with(input, QStringLiteral(R"({"physicalInputBus": "%1"})").arg(bus));
}

// Not a default input: tests wrap the result in asDefault where the default flag matters.
QJsonObject microphone(const QString &id, const QString &bus)
{
    return onBus(withRole(endpoint(id, "Device " + id, 1), "microphone"), bus);
}

// Differs from a microphone in its role, which lets the rows tell apart what wins by role and what
// wins by being duplex.
QJsonObject lineInput(const QString &id, const QString &bus)
{
    return onBus(withRole(endpoint(id, "Device " + id), "line-level"), bus);
}

// Sets the flag only and leaves the bus alone. The bus has to be given separately, because the
// flag counts for nothing on an input that is not on the usb bus.
QJsonObject duplexInput(const QJsonObject &input)
{
    return with(input, R"({"usbDuplexInput": true})");
}

// Results are compared with this object as a whole, so a proposal must also carry left 0 and right
// 0, not just the right endpoint.
QJsonObject inputBinding(const QString &sourceId, const QString &endpointId)
{
    return {{"sourceId", sourceId}, {"endpointId", endpointId}, {"left", 0}, {"right", 0}};
}

// An initialised routing whose microphone source "source-mic" is bound to endpointId, and a
// second device source "source-guitar" bound to guitarEndpoint when that is not empty.
RoutingBindingsSnapshot routedSnapshot(const QString &endpointId, const QString &guitarEndpoint = {})
{
    // bindingsUsable stays at its default here. The tests that expect a proposal depend on that
    // default leaving the gate open.
    RoutingBindingsSnapshot snapshot;
    snapshot.routingInitialized = true;
    // Only source-mic feeds a channel. source-guitar is a device source as well, but no channel
    // lists it, so it must not be taken for the microphone.
    snapshot.sessionDocument = jsonValue(R"({
        "sources": [{"id": "source-mic", "kind": "device"}, {"id": "source-guitar", "kind": "device"}],
        "channels": [{"id": "channel-mic", "sourceIds": ["source-mic"]}],
        "mixes": [{"id": "mix-monitor"}, {"id": "mix-live"}]})").toObject();
    snapshot.inputBindings.append(inputBinding("source-mic", endpointId));
    if (!guitarEndpoint.isEmpty())
        snapshot.inputBindings.append(inputBinding("source-guitar", guitarEndpoint));
    return snapshot;
}

} // namespace

// Qt Test runs a slot ending in _data first, then the slot of the same name once per row. The
// devices are plain JSON, so no audio hardware is involved.
class TestInputSelection : public QObject
{
    Q_OBJECT

private slots:
    // An empty preferred value means that no input is chosen.
    void preferredUsbInput_data()
    {
        QTest::addColumn<QJsonArray>("inputs");
        QTest::addColumn<QString>("preferred");
        const QJsonObject builtIn = asDefault(microphone("builtin", "onboard"));
        const QJsonObject webcam = microphone("webcam", "usb-camera");
        const QJsonObject interfaceInput = duplexInput(lineInput("interface", "usb"));
        // The webcam sits on the usb-camera bus and does not count against the interface, whereas
        // a microphone on the plain usb bus does, as a later row shows.
        QTest::newRow("duplex interface beats the default built-in microphone")
            << QJsonArray{builtIn, webcam, interfaceInput} << "interface";
        // The empty bus is neither onboard nor USB, so the interface loses its priority and
        // builtin wins as the only default.
        QTest::newRow("an input of another bus leaves only the single default")
            << QJsonArray{builtIn, interfaceInput, microphone("bluetooth", "")} << "builtin";
        // Here the key is removed altogether. No input is the default, so nothing is left to
        // decide and the result is empty.
        QTest::newRow("missing bus counts as another bus")
            << QJsonArray{microphone("a", "onboard"), interfaceInput, with(microphone("b", "x"), "{}", {"physicalInputBus"})}
            << "";
        QTest::newRow("two USB microphones, one default")
            << QJsonArray{microphone("usb1", "usb"), asDefault(microphone("usb2", "usb"))} << "usb2";
        // Being the default is not enough for a lone USB microphone: the result is empty, while
        // the row above picks usb2 from two.
        QTest::newRow("one USB microphone only") << QJsonArray{asDefault(microphone("usb1", "usb"))} << "";
        QTest::newRow("two duplex interfaces, none default")
            << QJsonArray{interfaceInput, duplexInput(lineInput("second", "usb"))} << "";
        QTest::newRow("two duplex interfaces, one default")
            << QJsonArray{interfaceInput, asDefault(duplexInput(lineInput("second", "usb")))} << "second";
        // If the blocked microphone were counted, it would be a plain USB input beside the
        // interface, and the default builtin would win instead.
        QTest::newRow("ineligible inputs are not counted")
            << QJsonArray{builtIn, interfaceInput, with(microphone("blocked", "usb"), R"({"routingBlocked": true})")}
            << "interface";
        // A plain USB microphone beside the interface is another external input: only a single
        // default decides then.
        QTest::newRow("duplex interface and a plain USB microphone, no default")
            << QJsonArray{interfaceInput, microphone("usbmic", "usb")} << "";
        QTest::newRow("duplex interface and a plain USB microphone, the microphone default")
            << QJsonArray{interfaceInput, asDefault(microphone("usbmic", "usb"))} << "usbmic";
        // The built-in microphone is the default and is still not returned, so the result does not
        // simply fall back to the default input.
        QTest::newRow("duplex flag needs the usb bus")
            << QJsonArray{duplexInput(lineInput("odd", "onboard")), builtIn} << "";
    }

    void preferredUsbInput()
    {
        QFETCH(QJsonArray, inputs);
        QFETCH(QString, preferred);
        QCOMPARE(choosePreferredUsbInput(inputs), preferred);
    }

    void automaticChoiceWatchesPlainUsbInputs()
    {
        // One input per reason to be left out: builtin is not on USB, interface is already duplex,
        // and unusable lacks the engine format. Only usb remains to be watched.
        const QJsonObject devices = inventory({asDefault(microphone("builtin", "onboard")), microphone("usb", "usb"),
                                               duplexInput(lineInput("interface", "usb")),
                                               with(microphone("unusable", "usb"), R"({"supportsEngineFormat": false})")});
        const RoutingBindingsSnapshot snapshot = routedSnapshot("builtin");
        const DeviceWorkSets watched = watchAutomaticInputChoice(snapshot, devices, "builtin");
        QCOMPARE(watched.watchedBinding, inputBinding("source-mic", "builtin"));
        QCOMPARE(watched.watchedUsbInputIds, QSet<QString>{"usb"});
        QVERIFY(watched.pendingArrivalIds.isEmpty());

        // The chosen id must be the endpoint the microphone source is bound to. The snapshot binds
        // builtin, so both usb and the empty id give empty sets.
        QCOMPARE(watchAutomaticInputChoice(snapshot, devices, "usb"), DeviceWorkSets());
        QCOMPARE(watchAutomaticInputChoice(snapshot, devices, ""), DeviceWorkSets());
    }

    void recoveryProposals_data()
    {
        QTest::addColumn<QJsonArray>("previousInputs");
        QTest::addColumn<QJsonArray>("newInputs");
        QTest::addColumn<QStringList>("watchedUsb");
        QTest::addColumn<bool>("watchBinding");
        QTest::addColumn<QString>("proposal");

        const QJsonObject builtIn = asDefault(microphone("builtin", "onboard"));
        const QStringList none;
        QTest::newRow("a USB microphone arrives")
            << QJsonArray{builtIn} << QJsonArray{builtIn, microphone("usb", "usb")} << none << false << "usb";
        QTest::newRow("an input present all along never takes over")
            << QJsonArray{builtIn, microphone("usb", "usb")} << QJsonArray{builtIn, microphone("usb", "usb")}
            << none << false << "";
        // Nothing ranks one of the two above the other, so neither is proposed rather than an
        // arbitrary one.
        QTest::newRow("two equal microphones arrive")
            << QJsonArray{builtIn} << QJsonArray{builtIn, microphone("a", "bluetooth"), microphone("b", "bluetooth")}
            << none << false << "";
        // The built-in microphone loses its default flag in the new inventory, which leaves b as
        // the single default among the arrivals.
        QTest::newRow("one of two new microphones is default")
            << QJsonArray{builtIn}
            << QJsonArray{microphone("builtin", "onboard"), microphone("a", "bluetooth"), asDefault(microphone("b", "bluetooth"))}
            << none << false << "b";
        QTest::newRow("microphone beats a line input arriving with it")
            << QJsonArray{builtIn} << QJsonArray{builtIn, lineInput("line", "onboard"), microphone("mic", "onboard")}
            << none << false << "mic";
        QTest::newRow("a new duplex interface beats a new built-in microphone")
            << QJsonArray{builtIn}
            << QJsonArray{builtIn, microphone("second", "onboard"), duplexInput(lineInput("interface", "usb"))}
            << none << false << "interface";
        // The id is listed in both inventories, so comparing ids alone would miss this arrival;
        // only jackConnected changes.
        QTest::newRow("a jack plugged in counts as an arrival")
            << QJsonArray{builtIn, with(microphone("jack", "onboard"), R"({"jackKnown": true, "jackConnected": false})")}
            << QJsonArray{builtIn, with(microphone("jack", "onboard"), R"({"jackKnown": true, "jackConnected": true})")}
            << none << false << "jack";
        // The input was present before and is no arrival. It is proposed because its id is
        // watched, it has turned duplex, and the watched binding is still the current one.
        QTest::newRow("a watched USB input showing as duplex")
            << QJsonArray{builtIn, lineInput("usb", "usb")} << QJsonArray{builtIn, duplexInput(lineInput("usb", "usb"))}
            << QStringList{"usb"} << true << "usb";
        QTest::newRow("a watched duplex input needs the automatic binding")
            << QJsonArray{builtIn, lineInput("usb", "usb")} << QJsonArray{builtIn, duplexInput(lineInput("usb", "usb"))}
            << QStringList{"usb"} << false << "";
        // The test binds guitar to source-guitar, so this otherwise ordinary arrival is already
        // taken.
        QTest::newRow("an input another source uses is never proposed")
            << QJsonArray{builtIn} << QJsonArray{builtIn, microphone("guitar", "usb")} << none << false << "";
        // builtin counts as new against an empty list, but the microphone source is already bound
        // to it.
        QTest::newRow("the microphone's own input is no proposal")
            << QJsonArray{} << QJsonArray{builtIn} << none << false << "";
    }

    void recoveryProposals()
    {
        QFETCH(QJsonArray, previousInputs);
        QFETCH(QJsonArray, newInputs);
        QFETCH(QStringList, watchedUsb);
        QFETCH(bool, watchBinding);
        QFETCH(QString, proposal);
        const RoutingBindingsSnapshot snapshot = routedSnapshot("builtin", "guitar");
        DeviceWorkSets sets;
        sets.watchedUsbInputIds = QSet<QString>(watchedUsb.begin(), watchedUsb.end());
        // Must equal the microphone binding in the snapshot, since it stands for an automatic
        // choice that is still in place.
        if (watchBinding)
            sets.watchedBinding = inputBinding("source-mic", "builtin");
        const QJsonObject proposed = recoverMicrophoneBinding(snapshot, snapshot.inputBindings, inventory(previousInputs),
                                                              inventory(newInputs), sets, QJsonObject());
        // No proposal is an empty object, not a binding with an empty endpoint.
        if (proposal.isEmpty())
            QCOMPARE(proposed, QJsonObject());
        else
            QCOMPARE(proposed, inputBinding("source-mic", proposal));
    }

    // An input that appears before it is eligible is remembered, and proposed in the first
    // inventory in which it is eligible.
    void pendingArrivalBecomesCandidateLater()
    {
        const RoutingBindingsSnapshot snapshot = routedSnapshot("builtin");
        const QJsonObject builtIn = asDefault(microphone("builtin", "onboard"));
        const QJsonObject notYet = with(microphone("usb", "usb"), R"({"supportsEngineFormat": false})");
        // The same sets go through both calls: the first call writes the pending id that the
        // second one reads.
        DeviceWorkSets sets;
        QCOMPARE(recoverMicrophoneBinding(snapshot, {}, inventory({builtIn}), inventory({builtIn, notYet}), sets, {}),
                 QJsonObject());
        QCOMPARE(sets.pendingArrivalIds, QSet<QString>{"usb"});
        // usb is already in the previous inventory here, so only the remembered id can still make
        // it a candidate.
        QCOMPARE(recoverMicrophoneBinding(snapshot, {}, inventory({builtIn, notYet}),
                                          inventory({builtIn, microphone("usb", "usb")}), sets, {}),
                 inputBinding("source-mic", "usb"));
        QVERIFY(sets.pendingArrivalIds.isEmpty());
        // Once proposed, the id has moved from the pending set to the watched USB inputs.
        QCOMPARE(sets.watchedUsbInputIds, QSet<QString>{"usb"});
    }

    // Each row breaks exactly one condition and keeps the other three, so a failing row names the
    // condition that was not honoured.
    void closedGateEmptiesTheWorkSets_data()
    {
        QTest::addColumn<bool>("initialized");
        QTest::addColumn<bool>("usable");
        QTest::addColumn<bool>("bound");
        QTest::addColumn<bool>("previousListed");
        QTest::newRow("routing not initialised") << false << true << true << true;
        QTest::newRow("bindings unusable") << true << false << true << true;
        QTest::newRow("microphone not bound") << true << true << false << true;
        QTest::newRow("no previous input list") << true << true << true << false;
    }

    void closedGateEmptiesTheWorkSets()
    {
        QFETCH(bool, initialized);
        QFETCH(bool, usable);
        QFETCH(bool, bound);
        QFETCH(bool, previousListed);
        RoutingBindingsSnapshot snapshot = routedSnapshot("builtin");
        snapshot.routingInitialized = initialized;
        snapshot.bindingsUsable = usable;
        if (!bound)
            snapshot.inputBindings = {};
        // The sets start filled, so the final comparison shows that a closed gate clears them and
        // does not merely leave them untouched.
        DeviceWorkSets sets{{"pending"}, {"watched"}, inputBinding("source-mic", "builtin")};
        // An inventory with an empty input list is not the same as one without any list. The last
        // row uses the second kind, which has outputs only.
        const QJsonObject previous = previousListed ? inventory({}) : QJsonObject{{"outputs", QJsonArray{}}};
        // The new USB microphone gives an open gate something to propose, so the empty result
        // comes from the closed gate.
        const QJsonObject arrived = inventory({microphone("builtin", "onboard"), microphone("usb", "usb")});
        QCOMPARE(recoverMicrophoneBinding(snapshot, {}, previous, arrived, sets, {}), QJsonObject());
        QCOMPARE(sets, DeviceWorkSets());
    }
};

} // namespace test_input_selection

// Runs the tests without a GUI application. The moc include after it is needed because the
// Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(test_input_selection::TestInputSelection)
#include "test_input_selection.moc"
