/*
 * Runs route session code against a real sound server started for the test, with pactl and test
 * players acting as the outside world. One desk and one set of pulse objects are built before the
 * first test and shared by the rest, while sessions are opened per test and reach those objects
 * through endpoints(). The desk is reset after each test, so a test may move the default sink or
 * change mutes and levels freely. Server events arrive on their own schedule, so checks that
 * depend on them poll or wait before comparing.
 */
#include "fixtures/installed_host_system.h"
#include "fixtures/pulse_route_desk.h"
#include "fixtures/test_services.h"
#include "platform/host/pulse/endpoints/pulse_endpoint_catalog.h"
#include "platform/host/pulse/endpoints/pulse_endpoint_devices.h"
#include "platform/host/pulse/routing/pulse_application_defaults.h"
#include "platform/host/pulse/routing/pulse_route_endpoints.h"
#include "platform/route_guardian/native/application_render_defaults.h"
#include "platform/route_guardian/native/default_playback_switch.h"
#include "platform/route_guardian/native/native_route_session.h"
#include "platform/route_guardian/native/spare_loopback_check.h"

#include <QJsonArray>
#include <QTest>

#include <functional>
#include <unistd.h>

namespace test_native_route_session_pulse {

using namespace zolv::platform::host;
using namespace zolv::platform::route_guardian;
using namespace zolv::testing;

namespace {

const QByteArray kSpeakers = QByteArrayLiteral("pulse:sink:speakers");
const QByteArray kHeadphones = QByteArrayLiteral("pulse:sink:headphones");
const QByteArray kCable = QByteArrayLiteral("pulse:sink:cable");

// Waits up to five seconds for `condition`.
bool eventually(const std::function<bool()> &condition)
{
    // 500 rounds of 10 ms make the five seconds. The wait goes through QTest::qWait, which keeps
    // processing Qt events, so a condition fed by queued events can still come true.
    for (int i = 0; i < 500 && !condition(); ++i)
        QTest::qWait(10);
    // Evaluated once more after the loop, so a change during the last 10 ms still counts. The
    // condition therefore has to tolerate repeated calls.
    return condition();
}

} // namespace

// The native route session, the spare loopback check, the own render preferences and the default
// switch on a private sound server: roles collapse to the one default sink, mutes are sink mutes,
// and what changed is read back with pactl.
class TestNativeRouteSessionPulse : public QObject
{
    Q_OBJECT

private:
    // Declared before the objects that talk to its server, so it is destroyed after them.
    PulseRouteDesk desk;
    // The catalog, the routes and the policy are all built on this object by reference, so it has
    // to outlive them.
    std::unique_ptr<PulseEndpointDevices> devices;
    std::unique_ptr<PulseEndpointCatalog> catalog;
    std::unique_ptr<PulseRouteEndpoints> routes;
    std::unique_ptr<PulseApplicationDefaults> policy;
    std::unique_ptr<InstalledHostSystem> installed;

    // The struct carries raw pointers into the fixture's objects, so a session made from it must
    // not outlive cleanupTestCase. The test sessions are locals and end with their test.
    NativeEndpoints endpoints() { return {routes.get(), catalog.get(), devices.get(), &realServices()}; }

private slots:
    void initTestCase()
    {
        QString error;
        // Without a running server none of the tests has anything to talk to, so the start error
        // goes to the skip macro before a connection is tried. A failed connection to a started
        // server is a test failure instead.
        if (!desk.start(error))
            ZOLV_SKIP_WITHOUT_SERVICE(error);
        devices = desk.connectDevices(error);
        QVERIFY2(devices, qPrintable(error));
        catalog = std::make_unique<PulseEndpointCatalog>(*devices);
        routes = std::make_unique<PulseRouteEndpoints>(*devices);
        policy = std::make_unique<PulseApplicationDefaults>(*devices);
        // Starts from the installed host system and replaces only the parts named here with the
        // pulse ones. clearApplicationRenderDefaults takes no endpoints argument, unlike the
        // session and the default switch, which are handed theirs.
        HostSystem system = catalog->hostSystem(installedHostSystem());
        system.routeEndpoints = routes.get();
        system.policy = policy.get();
        installed = std::make_unique<InstalledHostSystem>(system);
    }

    // QTest calls this after every test function. rolesShareTheDefaultSink and
    // switchMovesTheDefaultSink leave headphones as the default and calibrationOnAMutedSinkFails
    // leaves it muted, so later tests depend on this reset.
    void cleanup() { desk.reset(); }

    void cleanupTestCase()
    {
        // Taken down in reverse order of construction: the installed system holds raw pointers to
        // the routes and the policy, and those and the catalog hold on to the devices, which
        // therefore go last.
        installed.reset();
        policy.reset();
        routes.reset();
        catalog.reset();
        devices.reset();
    }

    // Every role reads the one default sink; a set of the console role moves it, with the players
    // that follow it, and every role reads the new one. A player on an explicit sink stays.
    void rolesShareTheDefaultSink()
    {
        NativeRouteSession session(endpoints());
        QVERIFY(session.open(kSpeakers, false, false));
        std::array<QByteArray, 3> all;
        QVERIFY(session.readAllDefaults(all));
        QCOMPARE(all, (std::array<QByteArray, 3>{kSpeakers, kSpeakers, kSpeakers}));
        // Both players start before the default moves. The follower names no sink and so goes with
        // the default, while the pinned one names cable.
        const qint64 follower = desk.startPlayer(QStringLiteral("follower"));
        const qint64 pinned = desk.startPlayer(QStringLiteral("pinned"), QStringLiteral("cable"));
        QVERIFY(follower && pinned);

        QVERIFY(session.setDefault(0, kHeadphones));
        // The last recorded step of a successful set is a read of role 0, so the set ends by
        // reading the default back.
        QCOMPARE(session.lastStep(), QStringLiteral("default.read.0"));
        QCOMPARE(desk.defaultSink(), QStringLiteral("headphones"));
        QVERIFY(desk.playerReaches(follower, QStringLiteral("headphones")));
        QCOMPARE(desk.sinkOfPlayer(pinned), QStringLiteral("cable"));
        QVERIFY(session.readAllDefaults(all));
        QCOMPARE(all, (std::array<QByteArray, 3>{kHeadphones, kHeadphones, kHeadphones}));

        // A sink that does not exist is stopped at the availability step, before the default is
        // touched. 0x80070490 is the HRESULT form of the Win32 error "element not found".
        QVERIFY(!session.setDefault(0, QByteArrayLiteral("pulse:sink:missing")));
        QCOMPARE(session.lastStep(), QStringLiteral("available.device"));
        QCOMPARE(session.hresult(), QStringLiteral("0x80070490"));
        // A sink's monitor is a source, which is a capture endpoint, so it is refused as a default
        // for playback. The check after it shows that neither refused set moved the default.
        QVERIFY(!session.setDefault(1, QByteArrayLiteral("pulse:source:speakers.monitor")));
        QCOMPARE(session.nativeError(), QStringLiteral("Endpoint is not render"));
        QCOMPARE(desk.defaultSink(), QStringLiteral("headphones"));
    }

    // A watched sink: the session's own sets are its own, pactl's mute is an outside mute change,
    // pactl's volume a volume-only change, and a player that starts is no change at all.
    void watchedSinkTellsWhoChangedIt()
    {
        NativeRouteSession session(endpoints());
        // The second argument asks for the watch: the session then has an observer and owns the
        // mute from the start, before it has set anything.
        QVERIFY(session.open(kSpeakers, true, false));
        VolumeObserver &observer = *session.observer();
        QVERIFY(observer.muteOwned());
        QVERIFY(session.setMute(true));
        // The notification comes back from the server after setMute has returned, so the counter
        // is polled. It has to be counted before pactl acts, or the ownership checks below would
        // not tell which change they follow.
        QVERIFY(eventually([&] { return observer.ownContextNotifications() == 1; }));
        QVERIFY(observer.muteOwned());
        QVERIFY(desk.server.pactl({QStringLiteral("set-sink-volume"), QStringLiteral("speakers"), QStringLiteral("60%")}));
        QVERIFY(eventually([&] { return observer.externalVolumeOnly() == 1; }));
        QVERIFY(observer.muteOwned());
        // Read only after the volume change has been counted, otherwise a late notification from
        // it would look like one caused by the newcomer.
        const std::uint32_t heard = observer.notifications();
        QVERIFY(desk.startPlayer(QStringLiteral("newcomer"), QStringLiteral("speakers")));
        // An absence cannot be polled for, so the test gives a possible notification 300 ms to
        // arrive and then compares the count.
        QTest::qWait(300);
        QCOMPARE(observer.notifications(), heard);
        // The session muted the sink above, so pactl's 0 really flips the state. That makes it an
        // outside mute change, which takes the ownership away.
        QVERIFY(desk.server.pactl({QStringLiteral("set-sink-mute"), QStringLiteral("speakers"), QStringLiteral("0")}));
        QVERIFY(eventually([&] { return observer.externalMuteChanges() == 1; }));
        QVERIFY(!observer.muteOwned());
        // Once ownership is lost the session refuses to mute again, so it does not override what
        // someone else chose. Unmuting is still allowed, as the next call shows.
        QVERIFY(!session.setMute(true));
        QCOMPARE(session.nativeError(), QStringLiteral("Callback relinquished mute ownership before SetMute"));
        QVERIFY(session.setMute(false)); // unchanged: the server answers S_FALSE
        // The set is the entry before the last one, because one more operation is recorded after
        // it.
        QCOMPARE(session.operations().at(session.operations().size() - 2).toObject().value("hresult"),
                 QJsonValue("0x00000001"));
        const QJsonObject callback = session.diagnostics().value("callback").toObject();
        // Both counts are still 1: the refused mute and the unchanged unmute produced no further
        // notification of either kind.
        QCOMPARE(callback.value("externalMuteChanges"), QJsonValue(1));
        QCOMPARE(callback.value("ownContextNotifications"), QJsonValue(1));
    }

    // Tells hardware sinks from a virtual one: speakers and headphones pass the identity or
    // physical check asked of them, the cable fails both.
    void physicalFacts()
    {
        NativeRouteSession session(endpoints());
        QVERIFY(session.open(kSpeakers, false, false));
        QVERIFY(session.hasHardwareIdentity(kSpeakers));
        QVERIFY(!session.hasHardwareIdentity(kCable));
        QVERIFY(session.isVerifiedPhysicalRender(kHeadphones));
        QVERIFY(!session.isVerifiedPhysicalRender(kCable));
        // Neither pair yields a usable spare, so both give 0: the cable has just failed the
        // physical checks, and the speakers cannot be the spare for themselves.
        QCOMPARE(classifyPhysicalSpare(endpoints(), kSpeakers, kCable), 0);
        QCOMPARE(classifyPhysicalSpare(endpoints(), kSpeakers, kSpeakers), 0);
    }

    // A muted null sink's monitor is silent, so the calibration cannot pass on it: the check stays
    // the arbiter and refuses it.
    void calibrationOnAMutedSinkFails()
    {
        // Muted before the session opens, so the session finds the sink already in the state a
        // spare has.
        QVERIFY(desk.server.pactl({QStringLiteral("set-sink-mute"), QStringLiteral("headphones"), QStringLiteral("1")}));
        NativeRouteSession session(endpoints());
        QVERIFY(session.open(kHeadphones, true, true));
        GuardianLiveness liveness;
        // The engine counts as running and polling succeeds with no input, so the refusal can only
        // come from the calibration.
        liveness.engineRunning = [] { return true; };
        liveness.pollInput = [](QByteArray &, bool &) { return true; };
        QByteArray pending;
        bool ended = false;
        QVERIFY(!verifySpareLoopback(session, kHeadphones, liveness, pending, ended));
        QCOMPARE(session.lastStep(), QStringLiteral("spare.loopback"));
        QCOMPARE(session.nativeError(), QStringLiteral("Muted loopback did not reproduce the calibration signal"));
        // The failed check must leave the mute in place, so it is read back through the same
        // session.
        bool muted = false;
        QVERIFY(session.readMute(muted));
        QVERIFY(muted);
    }

    void ownRenderPreferences()
    {
        const qint64 player = desk.startPlayer(QStringLiteral("zolvlike"));
        QVERIFY(player);
        // Moving the running stream by hand leaves a preference for the player's application,
        // which the first clear below reports for roles 0 and 1.
        QVERIFY(desk.server.pactl({QStringLiteral("move-sink-input"), QString::number(desk.sinkInputOf(player)),
                                   QStringLiteral("cable")}));
        // Gives the server time to settle the move before the preferences are read.
        QTest::qWait(200);
        QString error;
        QJsonObject result;
        QVERIFY2(clearApplicationRenderDefaults(std::uint32_t(player), error, result), qPrintable(error));
        QCOMPARE(result, (QJsonObject{{"audioIdentityRegistered", true}, {"clearedRoles", QJsonArray{0, 1}}}));
        QCOMPARE(desk.sinkOfPlayer(player), QStringLiteral("cable")); // its open stream stays
        // The second clear finds nothing left, so it succeeds with an empty list: clearing twice
        // is not an error.
        QVERIFY(clearApplicationRenderDefaults(std::uint32_t(player), error, result));
        QCOMPARE(result.value("clearedRoles"), QJsonValue(QJsonArray()));
        // 0x7ffffff0 is 2147483632, far above any process id Linux hands out. An unknown process
        // is still a success, told apart only by audioIdentityRegistered being false.
        QVERIFY(clearApplicationRenderDefaults(0x7ffffff0u, error, result));
        QCOMPARE(result, (QJsonObject{{"audioIdentityRegistered", false}, {"clearedRoles", QJsonArray()}}));
    }

    // The engine's direct switch: the default sink moves, and the players that followed it.
    void switchMovesTheDefaultSink()
    {
        const qint64 follower = desk.startPlayer(QStringLiteral("follower"));
        QVERIFY(follower);
        // Filled beforehand so that the comparison below proves a successful switch empties the
        // error text.
        QString error = QStringLiteral("stale");
        QVERIFY2(switchWindowsDefaultPlayback(endpoints(), std::uint32_t(::getpid()), QString::fromUtf8(kHeadphones), error),
                 qPrintable(error));
        QCOMPARE(error, QString());
        QCOMPARE(desk.defaultSink(), QStringLiteral("headphones"));
        QVERIFY(desk.playerReaches(follower, QStringLiteral("headphones")));
        // Switching to the sink that is already the default succeeds too.
        QVERIFY(switchWindowsDefaultPlayback(endpoints(), std::uint32_t(::getpid()), QString::fromUtf8(kHeadphones), error));
        // A missing target fails with a message for the user, and the default stays where the
        // earlier switch put it.
        QVERIFY(!switchWindowsDefaultPlayback(endpoints(), std::uint32_t(::getpid()), QStringLiteral("pulse:sink:missing"), error));
        QCOMPARE(error, QStringLiteral("物理监听当前不可用，未更改系统输出"));
        QCOMPARE(desk.defaultSink(), QStringLiteral("headphones"));
    }
};

} // namespace test_native_route_session_pulse

QTEST_GUILESS_MAIN(test_native_route_session_pulse::TestNativeRouteSessionPulse)
#include "test_native_route_session_pulse.moc"
