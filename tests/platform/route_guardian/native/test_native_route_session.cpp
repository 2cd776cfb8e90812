/*
 * Runs native route sessions against a simulated machine and compares two things: the trail the
 * session records and the state the machine ends up in. A session call leaves a step name, an
 * HRESULT text and an error text behind, and the tests compare them literally, so a step that is
 * renamed or moved in the session shows up here. Outside interference comes from one-shot faults,
 * from hooks after a set, or from direct calls to `audio` and `routes`. The timing test also
 * changes process-wide state, the environment and standard error, and puts it back.
 */
#include "native_machine.h"
#include "platform/route_guardian/native/guardian_event_context.h"
#include "platform/route_guardian/native/native_route_session.h"

#include <QJsonArray>
#include <QTest>

#include <cstdio>
#include <unistd.h>

namespace test_native_route_session {

using namespace zolv::platform::host;
using namespace zolv::platform::route_guardian;
using namespace zolv::testing;

namespace {

// An empty record gives an empty object, because last() must not be called on an empty array.
QJsonObject lastOperation(const NativeRouteSession &session)
{
    return session.operations().isEmpty() ? QJsonObject() : session.operations().last().toObject();
}

// The watched speakers with `channels` channel levels.
auto speakersWithChannels(std::size_t channels)
{
    // Captures the count by value, since the returned function runs after this call has ended.
    return [channels](std::vector<SimEndpoint> &endpoints) {
        endpointNamed(endpoints, u"pci-speakers").channelVolumes.assign(channels, 0.5f);
    };
}

// Standard error of the calls made by `body`, as the process wrote it.
QByteArray standardErrorOf(const std::function<void()> &body)
{
    // Text still buffered from before has to reach the real standard error, or it would end up in
    // the capture.
    std::fflush(stderr);
    // Keeps the real standard error reachable while descriptor 2 points at the temporary file.
    // Swapping the descriptor also catches output that does not go through `stderr`.
    const int saved = ::dup(2);
    std::FILE *capture = std::tmpfile();
    ::dup2(::fileno(capture), 2);
    // Must return normally, because descriptor 2 is put back by the lines after it.
    body();
    // Flushed before descriptor 2 is put back, so that the last lines of `body` land in the
    // capture.
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    // The duplicated descriptor shares its file position with `capture`, so after the writes that
    // position is at the end and reading has to start over.
    std::rewind(capture);
    QByteArray written;
    char buffer[4096];
    for (std::size_t read; (read = std::fread(buffer, 1, sizeof buffer, capture)) > 0;)
        written.append(buffer, qsizetype(read));
    // Closing also deletes the file, as tmpfile promises.
    std::fclose(capture);
    return written;
}

} // namespace

// The session's open, reads and sets on a simulated machine, judged by the step record and by what
// the machine holds afterwards.
class TestNativeRouteSession : public QObject
{
    Q_OBJECT

private slots:
    void watchedOpenTakesAtMost64Channels_data()
    {
        QTest::addColumn<int>("channels");
        QTest::addColumn<bool>("opens");
        QTest::newRow("64") << 64 << true;
        QTest::newRow("65") << 65 << false;
    }
    void watchedOpenTakesAtMost64Channels()
    {
        QFETCH(int, channels);
        QFETCH(bool, opens);
        NativeMachine machine(speakersWithChannels(std::size_t(channels)));
        NativeRouteSession session(machine.endpoints());
        // The second argument asks for a watched open, the third marks the endpoint as a physical
        // spare; muteSetsKeepOwnership shows the difference between the two.
        QCOMPARE(session.open(renderIdUtf8(u"pci-speakers"), true, false), opens);
        // The observer exists after the failed open as well, so it can be asked about ownership in
        // both branches.
        QVERIFY(session.observer());
        const QJsonObject diagnostics = session.diagnostics();
        if (opens) {
            QCOMPARE(session.lastStep(), QStringLiteral("open.callback-register"));
            QCOMPARE(session.hresult(), QStringLiteral("0x00000000"));
            QVERIFY(session.observer()->muteOwned()); // not muted at open
            QCOMPARE(diagnostics.value("callback").toObject().value("muteOwned"), QJsonValue(true));
        } else {
            // The step differs from the successful case and the HRESULT stays empty: too many
            // channels are turned down by a check that reports no system error code.
            QCOMPARE(session.lastStep(), QStringLiteral("open.callback-initialize"));
            QCOMPARE(session.nativeError(), QStringLiteral("Mute/volume snapshot changed or a snapshot API failed"));
            QCOMPARE(session.hresult(), QString());
            QVERIFY(!session.observer()->muteOwned());
        }
        // The step trail of the open, in order.
        QStringList steps;
        for (const QJsonValue &step : diagnostics.value("operations").toArray())
            steps << step.toObject().value("step").toString();
        // Both rows share the first six steps. The mute state has been read before the snapshot
        // fails, which is why observedMute is known in either case.
        QStringList expected{"open.enumerator", "open.policy", "open.device", "open.flow", "available.device", "mute.read"};
        expected << (opens ? "open.callback-register" : "open.callback-initialize");
        QCOMPARE(steps, expected);
        QCOMPARE(diagnostics.value("observedMute"), QJsonValue(false));
        // Stays -1 as long as no default has been read; after readAllDefaults another test finds 2
        // here.
        QCOMPARE(diagnostics.value("observedRole"), QJsonValue(-1));
    }

    void muteFlipDuringOpenFailsTheSnapshot()
    {
        NativeMachine machine;
        // The speakers change their mute state right after one read, so a later read during the
        // same open disagrees with the first. The session fails at the step and with the text of
        // the 65-channel case.
        machine.audio->flipMuteAfterNextRead(renderId(u"pci-speakers"));
        NativeRouteSession session(machine.endpoints());
        QVERIFY(!session.open(renderIdUtf8(u"pci-speakers"), true, false));
        QCOMPARE(session.lastStep(), QStringLiteral("open.callback-initialize"));
        QCOMPARE(session.nativeError(), QStringLiteral("Mute/volume snapshot changed or a snapshot API failed"));
    }

    void openOfWhatIsNoActiveRender_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<quint32>("state");
        QTest::addColumn<QString>("step");
        QTest::addColumn<QString>("hresult");
        QTest::addColumn<QString>("message");
        // An inactive state fails a check of the session's own, so the state is in the message and
        // the HRESULT is empty. The unknown id fails earlier, in a call that returns an HRESULT.
        QTest::newRow("disabled") << "pci-speakers" << 2u << "available.state" << "" << "Endpoint state=2";
        QTest::newRow("not present") << "pci-speakers" << 4u << "available.state" << "" << "Endpoint state=4";
        QTest::newRow("unplugged") << "pci-speakers" << 8u << "available.state" << "" << "Endpoint state=8";
        QTest::newRow("unknown") << "nowhere" << 1u << "open.device" << "0x80070490" << "Native HRESULT failed";
    }
    void openOfWhatIsNoActiveRender()
    {
        QFETCH(QString, name);
        QFETCH(quint32, state);
        QFETCH(QString, step);
        QFETCH(QString, hresult);
        QFETCH(QString, message);
        // Changes the speakers in all rows; for "nowhere" the value 1 has no bearing on the
        // result, since that id does not exist.
        NativeMachine machine([state](std::vector<SimEndpoint> &endpoints) { endpointNamed(endpoints, u"pci-speakers").state = state; });
        NativeRouteSession session(machine.endpoints());
        const QByteArray id = renderIdUtf8(name.toStdU16String().c_str());
        QVERIFY(!session.open(id, true, false));
        QCOMPARE(session.lastStep(), step);
        QCOMPARE(session.hresult(), hresult);
        QCOMPARE(session.nativeError(), message);
        QCOMPARE(session.endpointId(), id); // kept though the open failed
        // The plain open does not ask for availability; the session's own question does.
        NativeRouteSession plain(machine.endpoints());
        // A plain open of a disabled, absent or unplugged endpoint succeeds, so a successful open
        // does not show that the endpoint can play. It fails just for the unknown id.
        QCOMPARE(plain.open(id, false, false), name != "nowhere");
        QVERIFY(!plain.isAvailableRender(id));
        QCOMPARE(plain.nativeError(), message);
    }

    void captureEndpointEndsTheOpenAtItsFlow()
    {
        NativeMachine machine;
        NativeRouteSession session(machine.endpoints());
        QVERIFY(!session.open(QByteArrayLiteral("{0.0.1.00000000}.{usb-mic}"), false, false));
        // A capture endpoint is found, but the open ends at the flow step with no error text; the
        // step name is what tells the reason.
        QCOMPARE(session.lastStep(), QStringLiteral("open.flow"));
        QCOMPARE(session.nativeError(), QString());
        bool muted = false;
        // The open stopped before there was a volume interface, so mute reads and sets on this
        // session are refused without touching the endpoint.
        QVERIFY(!session.readMute(muted));
        QCOMPARE(session.nativeError(), QStringLiteral("Volume interface is unavailable"));
        QVERIFY(!session.setMute(true));
        QCOMPARE(session.lastStep(), QStringLiteral("mute.set"));
        QVERIFY(!session.isAvailableRender(QByteArrayLiteral("{0.0.1.00000000}.{usb-mic}")));
        QCOMPARE(session.nativeError(), QStringLiteral("Endpoint is not render"));
        // An empty id gets a step of its own, available.id, and is not reported as an unknown
        // endpoint.
        QVERIFY(!session.isAvailableRender({}));
        QCOMPARE(lastOperation(session).value("step"), QJsonValue("available.id"));
        QCOMPARE(session.nativeError(), QStringLiteral("Empty endpoint ID"));
    }

    void defaultsReadAndSetWithOneReadback()
    {
        NativeMachine machine;
        NativeRouteSession session(machine.endpoints());
        QVERIFY(session.open(renderIdUtf8(u"usb-phones"), false, false));

        // Baselines for the two refused calls below: they may add to the step record but must not
        // reach the machine.
        const int readsBefore = machine.audio->calls(SimCall::RenderDefault);
        const qsizetype recorded = session.operations().size();
        QByteArray id;
        // Roles run from 0 to 2, so 3 is the first invalid one. It is refused before any system
        // call: one step is recorded, the HRESULT is empty and the read count does not move.
        QVERIFY(!session.readDefault(3, id));
        QCOMPARE(session.lastStep(), QStringLiteral("default.read.role"));
        QCOMPARE(session.nativeError(), QStringLiteral("Invalid playback role"));
        QCOMPARE(session.hresult(), QString());
        QCOMPARE(session.operations().size(), recorded + 1);
        QVERIFY(!session.setDefault(3, renderIdUtf8(u"usb-phones")));
        QCOMPARE(session.lastStep(), QStringLiteral("default.set.role"));
        QCOMPARE(machine.audio->calls(SimCall::RenderDefault), readsBefore);
        QCOMPARE(machine.routes->defaultSets(0) + machine.routes->defaultSets(1) + machine.routes->defaultSets(2), 0);

        std::array<QByteArray, 3> all;
        // Reads the roles in the order 0, 1, 2, which leaves 2 as the observed role.
        QVERIFY(session.readAllDefaults(all));
        QCOMPARE(all, (std::array<QByteArray, 3>{renderIdUtf8(u"pci-speakers"), renderIdUtf8(u"pci-speakers"),
                                                  renderIdUtf8(u"pci-speakers")}));
        QCOMPARE(session.diagnostics().value("observedRole"), QJsonValue(2));

        QVERIFY(session.setDefault(0, renderIdUtf8(u"usb-phones")));
        // The last step is a read, not the set: setDefault succeeds only once the readback names
        // the requested endpoint.
        QCOMPARE(session.lastStep(), QStringLiteral("default.read.0"));
        QCOMPARE(machine.defaultOf(0), renderId(u"usb-phones"));
        QCOMPARE(machine.defaultOf(1), renderId(u"pci-speakers"));

        // The system reports another endpoint after the set: the change stays, the set fails.
        machine.routes->showOnNextRead(1, renderId(u"bt-a2dp"));
        QVERIFY(!session.setDefault(1, renderIdUtf8(u"usb-phones")));
        QCOMPARE(session.lastStep(), QStringLiteral("default.set.1.readback"));
        QCOMPARE(session.nativeError(), QStringLiteral("Default readback differs from requested endpoint"));
        QCOMPARE(machine.defaultOf(1), renderId(u"usb-phones"));
        // One set and no more: a differing readback is neither retried nor rolled back, so after
        // this failure the caller has to expect that the default did move.
        QCOMPARE(machine.routes->defaultSets(1), 1);

        machine.audio->failNext(SimCall::SetRenderDefault, E_ACCESSDENIED);
        QVERIFY(!session.setDefault(2, renderIdUtf8(u"usb-phones")));
        // A refused set ends at its own step and no readback follows, unlike the case above, whose
        // step ends in ".readback".
        QCOMPARE(session.lastStep(), QStringLiteral("default.set.2"));
        QCOMPARE(session.hresult(), QStringLiteral("0x80070005"));
        QCOMPARE(session.nativeError(), QStringLiteral("Native HRESULT failed"));

        // Role 2 now has no default. Reading it is an error rather than an empty id, and it fails
        // readAllDefaults although roles 0 and 1 are still readable.
        machine.routes->changeDefault(2, {});
        QVERIFY(!session.readDefault(2, id));
        QCOMPARE(session.lastStep(), QStringLiteral("default.read.2"));
        QCOMPARE(session.hresult(), QStringLiteral("0x80070490"));
        QVERIFY(!session.readAllDefaults(all));
    }

    void verifiedPhysicalRender_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("physical");
        QTest::newRow("codec speakers") << "pci-speakers" << true;
        QTest::newRow("root-enumerated cable") << "cable-render" << false;
        QTest::newRow("root-enumerated mixer") << "vm-out6" << false;
        QTest::newRow("software device") << "swd-render" << false;
        // Verification is stricter than having a hardware identity: the headphones have one, see
        // ingressProbes, and they pass as a spare in physicalSpareClasses, yet they are not
        // verified here.
        QTest::newRow("no connector device") << "usb-phones" << false;
        QTest::newRow("unknown") << "nowhere" << false;
    }
    void verifiedPhysicalRender()
    {
        QFETCH(QString, name);
        QFETCH(bool, physical);
        NativeMachine machine;
        NativeRouteSession session(machine.endpoints());
        // The session is opened on the speakers in all rows; the question is about the id passed
        // in, not about the open endpoint.
        QVERIFY(session.open(renderIdUtf8(u"pci-speakers"), false, false));
        QCOMPARE(session.isVerifiedPhysicalRender(renderIdUtf8(name.toStdU16String().c_str())), physical);
    }

    void physicalSpareClasses_data()
    {
        QTest::addColumn<QString>("spare");
        QTest::addColumn<int>("communicationsDefault"); // 0 speakers, 1 the spare, 2 usb-line, -1 none
        QTest::addColumn<bool>("playing");
        // 2 is a spare that is free, 1 a spare that still has an audio session, 0 no usable spare.
        QTest::addColumn<int>("expected");
        QTest::newRow("idle usb spare") << "usb-phones" << 0 << false << 2;
        QTest::newRow("a role without a default") << "usb-phones" << -1 << false << 2;
        QTest::newRow("still playing") << "usb-phones" << 0 << true << 1;
        QTest::newRow("communications default") << "usb-phones" << 1 << false << 0;
        // The communications default is usb-line, another endpoint on the same USB device, and
        // that rules the headphones out just as being the default themselves does.
        QTest::newRow("default on the same hardware") << "usb-phones" << 2 << false << 0;
        QTest::newRow("monitor itself") << "pci-speakers" << 0 << false << 0;
        QTest::newRow("virtual cable") << "cable-render" << 0 << false << 0;
        QTest::newRow("no hardware mute") << "bt-a2dp" << 0 << false << 0;
        QTest::newRow("empty") << "" << 0 << false << 0;
    }
    void physicalSpareClasses()
    {
        QFETCH(QString, spare);
        QFETCH(int, communicationsDefault);
        QFETCH(bool, playing);
        QFETCH(int, expected);
        NativeMachine machine([playing](std::vector<SimEndpoint> &endpoints) {
            // One default-constructed session is enough to turn the expected class from 2 into 1.
            if (playing)
                endpointNamed(endpoints, u"usb-phones").facts.sessions.push_back(SimAudioSession{});
        });
        const std::u16string communications[] = {renderId(u"pci-speakers"), renderId(u"usb-phones"), renderId(u"usb-line")};
        // The column doubles as the index into the array, so -1 has to be caught before it is
        // used; it gives the role an empty default.
        machine.routes->changeDefault(2, communicationsDefault < 0 ? std::u16string() : communications[communicationsDefault]);
        // An empty name must stay an empty id; renderIdUtf8 would turn it into
        // "{0.0.0.00000000}.{}", which tests an unknown endpoint instead.
        const QByteArray spareId = spare.isEmpty() ? QByteArray() : renderIdUtf8(spare.toStdU16String().c_str());
        QCOMPARE(classifyPhysicalSpare(machine.endpoints(), renderIdUtf8(u"pci-speakers"), spareId), expected);
        // A monitor without hardware identity has no spare at all.
        QCOMPARE(classifyPhysicalSpare(machine.endpoints(), renderIdUtf8(u"cable-render"), renderIdUtf8(u"usb-phones")), 0);
    }

    void stepRecordKeepsTheLast64()
    {
        NativeMachine machine;
        NativeRouteSession session(machine.endpoints());
        // Steps 0 to 69 are recorded and 64 are kept, so the oldest 70 - 64 = 6 are dropped and
        // step.6 comes first.
        for (int step = 0; step < 70; ++step)
            session.recordStep(QStringLiteral("step.%1").arg(step), QString(), QString());
        QCOMPARE(session.operations().size(), 64);
        QCOMPARE(session.operations().first().toObject().value("step"), QJsonValue("step.6"));
        QCOMPARE(session.operations().last().toObject().value("step"), QJsonValue("step.69"));
        // A failing code is written as eight lower-case hex digits with the generic error text,
        // and the call returns false.
        QVERIFY(!session.checkHresult(hresultValue(0x8889000Au), QStringLiteral("x.call")));
        QCOMPARE(lastOperation(session),
                 (QJsonObject{{"step", "x.call"}, {"hresult", "0x8889000a"}, {"error", "Native HRESULT failed"}}));
        // S_FALSE is a success code although it is not zero: the check passes, the code is
        // recorded and the error stays empty.
        QVERIFY(session.checkHresult(S_FALSE, QStringLiteral("x.unchanged")));
        QCOMPARE(lastOperation(session), (QJsonObject{{"step", "x.unchanged"}, {"hresult", "0x00000001"}, {"error", ""}}));
        // The two added steps pushed two older ones out, so the limit holds for checkHresult as it
        // does for recordStep.
        QCOMPARE(session.operations().size(), 64);
        // Without a watched open there is no callback to describe, and the object is present but
        // empty.
        QCOMPARE(session.diagnostics().value("callback"), QJsonValue(QJsonObject()));
    }

    void timingLinesOnlyWithTheIntegerOne_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<int>("lines");
        QTest::newRow("1") << QByteArray("1") << 2;
        // "0x1" counts as 1, so the value is read as a number with its base prefix and not
        // compared as text; "2" shows that other numbers do not switch the lines on.
        QTest::newRow("0x1") << QByteArray("0x1") << 2;
        QTest::newRow("2") << QByteArray("2") << 0;
        QTest::newRow("yes") << QByteArray("yes") << 0;
        QTest::newRow("unset") << QByteArray() << 0;
    }
    void timingLinesOnlyWithTheIntegerOne()
    {
        QFETCH(QByteArray, value);
        QFETCH(int, lines);
        // A null array stands for the unset row and removes the variable; setting it to an empty
        // value would be another case.
        if (value.isNull())
            qunsetenv("ZOLV_STARTUP_TIMING");
        else
            qputenv("ZOLV_STARTUP_TIMING", value);
        NativeMachine machine;
        // The lines take their tick from the simulated clock, so 1234 ms shows up as tick=1234 and
        // the text can be compared exactly.
        machine.services.clock().advance(std::chrono::milliseconds(1234));
        NativeRouteSession session(machine.endpoints());
        const QByteArray written = standardErrorOf([&] {
            session.recordStep(QStringLiteral("first.step"), QString(), QString());
            session.checkHresult(S_OK, QStringLiteral("second.step"));
        });
        // Removed again so that tests run later in this process write no timing lines.
        qunsetenv("ZOLV_STARTUP_TIMING");
        QCOMPARE(int(written.count('\n')), lines);
        if (lines)
            QCOMPARE(written, QByteArray("ZolvGuardianNative tick=1234 step=first.step\n"
                                         "ZolvGuardianNative tick=1234 step=second.step\n"));
    }

    void muteSetsKeepOwnership()
    {
        // Gives the two endpoints opposite starts: speakers not muted at open are owned at once,
        // headphones already muted are not.
        NativeMachine machine([](std::vector<SimEndpoint> &endpoints) { endpointNamed(endpoints, u"usb-phones").muted = true; });
        const std::u16string speakers = renderId(u"pci-speakers");
        NativeRouteSession session(machine.endpoints());
        QVERIFY(session.open(renderIdUtf8(u"pci-speakers"), true, false));
        QVERIFY(session.observer()->muteOwned());

        // Someone else mutes it: a plain mute is refused, a plain unmute goes ahead and owns it.
        QCOMPARE(machine.audio->setEndpointMute(speakers, true, {}), S_OK);
        // The observer learns of the outside change through a notification, so it has to be
        // delivered before ownership is asked about.
        machine.routes->flushNotifications();
        QVERIFY(session.muteOwnershipLost());
        QVERIFY(!session.setMute(true));
        QCOMPARE(session.lastStep(), QStringLiteral("mute.set.ownership"));
        QCOMPARE(session.nativeError(), QStringLiteral("Callback relinquished mute ownership before SetMute"));
        // Unmuting is allowed without ownership and wins it back, which is what lets the
        // setMute(true) further down succeed.
        QVERIFY(session.setMute(false));
        QCOMPARE(session.lastStep(), QStringLiteral("mute.read"));
        QVERIFY(session.observer()->muteOwned());
        bool muted = true;
        QCOMPARE(machine.audio->endpointMute(speakers, muted), S_OK);
        QVERIFY(!muted);
        QVERIFY(session.setMute(true));
        machine.routes->flushNotifications();
        // One notification for the unmute and one for the mute after it. The refused mute made no
        // set, and the outside change is not counted as the session's own.
        QCOMPARE(session.observer()->ownContextNotifications(), 2u);
        QVERIFY(session.observer()->muteOwned());

        // The repair form belongs to a watched physical spare that is to be muted.
        bool changed = true;
        // Passing `changed` selects the repair form. This session is watched but was not opened as
        // a spare, so the repair is refused.
        QVERIFY(!session.setMute(true, &changed));
        QCOMPARE(session.nativeError(), QStringLiteral("Mute repair requires a watched physical spare"));
        NativeRouteSession spare(machine.endpoints());
        QVERIFY(spare.open(renderIdUtf8(u"usb-phones"), true, true));
        QVERIFY(!spare.observer()->muteOwned()); // muted at open
        // The spare is refused as well when asked to unmute: a repair can only mute.
        QVERIFY(!spare.setMute(false, &changed));
        QCOMPARE(spare.nativeError(), QStringLiteral("Mute repair requires a watched physical spare"));
        // Set to true first, so that the false found below must have been written by the call.
        changed = true;
        // The spare is already muted, so the repair succeeds without a set and does not claim a
        // mute that someone else made.
        QVERIFY(spare.repairMute(changed));
        QVERIFY(!changed);
        QVERIFY(!spare.observer()->muteOwned());
        QCOMPARE(spare.lastStep(), QStringLiteral("mute.read"));
        // Unmuted from outside, the repair mutes it again and owns that.
        QCOMPARE(machine.audio->setEndpointMute(renderId(u"usb-phones"), false, {}), S_OK);
        QVERIFY(spare.repairMute(changed));
        QVERIFY(changed);
        QVERIFY(spare.observer()->muteOwned());
        QCOMPARE(machine.audio->endpointMute(renderId(u"usb-phones"), muted), S_OK);
        QVERIFY(muted);

        // A set that someone else undoes before its readback fails there.
        machine.hooked->afterMuteSet = [&] { machine.audio->setEndpointMute(speakers, true, {}); };
        QVERIFY(!session.setMute(false));
        QCOMPARE(session.lastStep(), QStringLiteral("mute.set.readback"));
        QCOMPARE(session.nativeError(), QStringLiteral("Mute readback differs from requested state"));
        // Taken out before the next case, so that its failure comes from the refused set alone.
        machine.hooked->afterMuteSet = {};
        machine.audio->failNext(SimCall::SetEndpointMute, AUDCLNT_E_DEVICE_INVALIDATED);
        QVERIFY(!session.setMute(false));
        // The requested value is part of the step name, so a failed unmute can be told from a
        // failed mute in the record.
        QCOMPARE(session.lastStep(), QStringLiteral("mute.set.false"));
        QCOMPARE(session.hresult(), QStringLiteral("0x88890004"));
    }

    void ingressProbes()
    {
        NativeMachine machine;
        NativeRouteSession session(machine.endpoints());
        QVERIFY(session.open(renderIdUtf8(u"vm-out6"), false, false));
        QCOMPARE(session.ingressVirtualMixerTopology(), 10);
        // The expected identity has no "&MI_00" and another instance part than the parent node
        // given to usb-line in NativeMachine: it names the USB device, not one of its interfaces.
        QCOMPARE(session.hardwareIdentity(renderIdUtf8(u"usb-phones")), QByteArray("USB\\VID_0D8C&PID_0014\\5&1A2B3C4D&0&2"));
        QVERIFY(session.hasHardwareIdentity(renderIdUtf8(u"usb-line")));
        QVERIFY(!session.hasHardwareIdentity(renderIdUtf8(u"cable-render")));
        QList<QByteArray> active;
        QVERIFY(session.activeRenderEndpoints(active));
        QVERIFY(active.contains(renderIdUtf8(u"usb-phones")));
        // hdmi-off exists in the world but is left out, because the list holds active endpoints;
        // the switch test relies on the same endpoint as its unplugged target.
        QVERIFY(!active.contains(renderIdUtf8(u"hdmi-off")));
        const IngressPresence presence = session.probeIngress();
        QVERIFY(presence.deviceFound);
        QCOMPARE(presence.state, 1u);
        NativeRouteSession gone(machine.endpoints());
        // The result is ignored because the open is bound to fail. The session keeps the id, and
        // the probe then reports the endpoint as disconnected.
        gone.open(QByteArrayLiteral("{0.0.0.00000000}.{gone}"), false, false);
        QVERIFY(isDisconnected(gone.probeIngress()));
    }
};

} // namespace test_native_route_session

QTEST_GUILESS_MAIN(test_native_route_session::TestNativeRouteSession)
#include "test_native_route_session.moc"
