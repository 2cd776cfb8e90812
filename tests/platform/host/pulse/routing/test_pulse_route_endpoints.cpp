#include "fixtures/pulse_route_desk.h"
#include "fixtures/recording_volume_listener.h"
#include "fixtures/test_services.h"
#include "platform/host/pulse/routing/pulse_application_defaults.h"
#include "platform/host/pulse/routing/pulse_route_endpoints.h"

#include <QTest>

#include <thread>

namespace test_pulse_route_endpoints {

using namespace zolv::platform::host;
using namespace zolv::testing;

namespace {

const std::u16string kSpeakers = u"pulse:sink:speakers";
const std::u16string kHeadphones = u"pulse:sink:headphones";
const std::u16string kCable = u"pulse:sink:cable";

} // namespace

// The route endpoints and the per-application render defaults on a private server laid out as a
// small desktop (PulseRouteDesk). What the tests check is read with pactl, outside the code under
// test.
class TestPulseRouteEndpoints : public QObject
{
    Q_OBJECT

private:
    PulseRouteDesk desk;
    PulseAudioTestServer &server = desk.server;
    std::unique_ptr<PulseEndpointDevices> devices;
    std::unique_ptr<PulseRouteEndpoints> endpoints;

private slots:
    void initTestCase()
    {
        QString error;
        if (!desk.start(error))
            ZOLV_SKIP_WITHOUT_SERVICE(error);
        devices = desk.connectDevices(error);
        QVERIFY2(devices, qPrintable(error));
        endpoints = std::make_unique<PulseRouteEndpoints>(*devices);
    }

    void cleanup() { desk.reset(); }

    // Every role reads the one default sink and every set sets it: the players that follow the
    // default move along, a player on an explicit sink stays.
    void everyRoleIsTheOneDefaultSink()
    {
        for (std::uint32_t role = 0; role < 3; ++role) {
            std::u16string id;
            QCOMPARE(endpoints->renderDefault(role, id), S_OK);
            QCOMPARE(QString::fromStdU16String(id), QString::fromStdU16String(kSpeakers));
        }
        const qint64 follower = desk.startPlayer(QStringLiteral("follower"));
        const qint64 pinned = desk.startPlayer(QStringLiteral("pinned"), QStringLiteral("cable"));
        QVERIFY(follower && pinned);
        QCOMPARE(desk.sinkOfPlayer(follower), QStringLiteral("speakers"));

        QCOMPARE(endpoints->setRenderDefault(0, kHeadphones), S_OK);
        QCOMPARE(desk.defaultSink(), QStringLiteral("headphones"));
        for (std::uint32_t role = 0; role < 3; ++role) {
            std::u16string id;
            QCOMPARE(endpoints->renderDefault(role, id), S_OK);
            QCOMPARE(QString::fromStdU16String(id), QString::fromStdU16String(kHeadphones));
        }
        QVERIFY(desk.playerReaches(follower, QStringLiteral("headphones")));
        QCOMPARE(desk.sinkOfPlayer(pinned), QStringLiteral("cable"));

        // A default changed outside reads back at once; the communications role sets it too.
        QVERIFY(server.pactl({QStringLiteral("set-default-sink"), QStringLiteral("cable")}));
        std::u16string id;
        QCOMPARE(endpoints->renderDefault(1, id), S_OK);
        QCOMPARE(QString::fromStdU16String(id), QString::fromStdU16String(kCable));
        QCOMPARE(endpoints->setRenderDefault(2, kSpeakers), S_OK);
        QCOMPARE(desk.defaultSink(), QStringLiteral("speakers"));

        QCOMPARE(endpoints->setRenderDefault(3, kHeadphones), E_INVALIDARG);
        QCOMPARE(endpoints->renderDefault(3, id), E_INVALIDARG);
        QCOMPARE(endpoints->setRenderDefault(0, u"pulse:sink:missing"), E_ELEMENT_NOT_FOUND);
        QCOMPARE(endpoints->setRenderDefault(0, u"pulse:source:speakers.monitor"), E_INVALIDARG);
        QCOMPARE(desk.defaultSink(), QStringLiteral("speakers"));

        std::uint32_t state = 0;
        EndpointFlow flow = EndpointFlow::Capture;
        QCOMPARE(endpoints->endpointState(kCable, state, flow), S_OK);
        QCOMPARE(state, 1u);
        QCOMPARE(flow, EndpointFlow::Render);
        QCOMPARE(endpoints->endpointState(u"pulse:source:cable.monitor", state, flow), S_OK);
        QCOMPARE(flow, EndpointFlow::Capture);
        QCOMPARE(endpoints->endpointState(u"pulse:sink:missing", state, flow), E_ELEMENT_NOT_FOUND);
    }

    // The endpoints' own mute set is notified with its context; pactl's mute is an outside change,
    // its volume change a change of volume alone; a player starting (the sink's state changes, its
    // volume does not) is no notification. Notifications come on the library's thread.
    void muteAndVolumeNotifications()
    {
        auto listener = std::make_shared<RecordingVolumeListener>();
        std::uint64_t handle = 0;
        QCOMPARE(endpoints->watchVolume(kSpeakers, listener, handle), S_OK);
        const auto unwatch = qScopeGuard([&] { endpoints->unwatchVolume(handle); });
        const QUuid guardian = QUuid::createUuid();

        QCOMPARE(endpoints->setMute(kSpeakers, true, guardian), S_OK);
        bool muted = false;
        QCOMPARE(endpoints->mute(kSpeakers, muted), S_OK);
        QVERIFY(muted);
        QString sinks;
        QVERIFY(server.pactl({QStringLiteral("list"), QStringLiteral("sinks")}, &sinks));
        QVERIFY(listingEntry(sinks, QStringLiteral("Sink #"), QStringLiteral("Name: speakers")).contains(QStringLiteral("Mute: yes")));
        QCOMPARE(endpoints->setMute(kSpeakers, true, guardian), S_FALSE);
        QVERIFY(listener->waitFor(1));

        QVERIFY(server.pactl({QStringLiteral("set-sink-mute"), QStringLiteral("speakers"), QStringLiteral("0")}));
        QVERIFY(listener->waitFor(2));
        QVERIFY(server.pactl({QStringLiteral("set-sink-volume"), QStringLiteral("speakers"), QStringLiteral("50%"),
                              QStringLiteral("25%")}));
        QVERIFY(listener->waitFor(3));
        QVERIFY(desk.startPlayer(QStringLiteral("nothing")));
        QTest::qWait(500);

        const std::vector<VolumeNotification> heard = listener->taken();
        QCOMPARE(heard.size(), std::size_t(3));
        QCOMPARE(heard[0].context, guardian);
        QCOMPARE(heard[0].volume, (VolumeSnapshot{true, 1.0f, {1.0f, 1.0f}}));
        QVERIFY(heard[1].context.isNull());
        QCOMPARE(heard[1].volume, (VolumeSnapshot{false, 1.0f, {1.0f, 1.0f}}));
        QVERIFY(heard[2].context.isNull());
        QCOMPARE(heard[2].volume, (VolumeSnapshot{false, 0.5f, {0.5f, 0.25f}}));
        for (const std::thread::id thread : listener->threads())
            QVERIFY(thread != std::this_thread::get_id());
        VolumeSnapshot snapshot;
        QCOMPARE(endpoints->volume(kSpeakers, snapshot), S_OK);
        QCOMPARE(snapshot, heard[2].volume);

        // An outside mute to the state the endpoints last asked for is no longer theirs once it
        // was seen.
        QVERIFY(server.pactl({QStringLiteral("set-sink-mute"), QStringLiteral("speakers"), QStringLiteral("1")}));
        QVERIFY(listener->waitFor(4));
        QVERIFY(listener->taken()[3].context.isNull());

        endpoints->unwatchVolume(handle);
        QCOMPARE(endpoints->setMute(kSpeakers, false, guardian), S_OK);
        QTest::qWait(300);
        QCOMPARE(listener->taken().size(), std::size_t(4));
        QCOMPARE(endpoints->mute(u"pulse:source:speakers.monitor", muted), E_INVALIDARG);
        QCOMPARE(endpoints->mute(u"pulse:sink:missing", muted), E_ELEMENT_NOT_FOUND);
    }

    // A set that no notification confirmed (nothing watched the sink then) is forgotten after a
    // second: a later outside change to the same state is not taken for it.
    void unconfirmedOwnSetExpires()
    {
        const QUuid guardian = QUuid::createUuid();
        QCOMPARE(endpoints->setMute(kSpeakers, true, guardian), S_OK);
        QTest::qWait(1200);
        auto listener = std::make_shared<RecordingVolumeListener>();
        std::uint64_t handle = 0;
        QCOMPARE(endpoints->watchVolume(kSpeakers, listener, handle), S_OK);
        const auto unwatch = qScopeGuard([&] { endpoints->unwatchVolume(handle); });
        // Each change is seen before the next is made: two quick changes may be read back as one
        // state, and the sink's state is all a notification reports.
        QVERIFY(server.pactl({QStringLiteral("set-sink-mute"), QStringLiteral("speakers"), QStringLiteral("0")}));
        QVERIFY(listener->waitFor(1));
        QVERIFY(server.pactl({QStringLiteral("set-sink-mute"), QStringLiteral("speakers"), QStringLiteral("1")}));
        QVERIFY(listener->waitFor(2));
        const std::vector<VolumeNotification> heard = listener->taken();
        QVERIFY(!heard[0].volume.muted);
        QVERIFY(heard[1].volume.muted);
        QVERIFY(heard[1].context.isNull());
    }

    // A process's render preference is its application's stream-restore device, for every role;
    // clearing it keeps the entry's volume and mute and moves no open stream. A process without a
    // client, or a server without the extension, has no audio identity.
    void applicationPreferenceReadAndCleared()
    {
        PulseApplicationDefaults defaults(*devices);
        std::unique_ptr<AudioPolicyFactory> factory;
        QCOMPARE(defaults.activateFactory(QUuid::createUuid(), factory), E_NOINTERFACE);
        QCOMPARE(defaults.activateFactory(kAudioPolicyFactoryId, factory), S_OK);

        const qint64 player = desk.startPlayer(QStringLiteral("zolvplayer"));
        QVERIFY(player);
        std::u16string preference = u"unread";
        QCOMPARE(factory->getPreference(std::uint32_t(player), 0, 0, preference), S_OK);
        QVERIFY(preference.empty());
        // The user moves the player and sets its volume and mute: the server keeps all three.
        const QString index = QString::number(desk.sinkInputOf(player));
        QVERIFY(server.pactl({QStringLiteral("move-sink-input"), index, QStringLiteral("headphones")}));
        QVERIFY(server.pactl({QStringLiteral("set-sink-input-volume"), index, QStringLiteral("40%")}));
        QVERIFY(server.pactl({QStringLiteral("set-sink-input-mute"), index, QStringLiteral("1")}));
        QTest::qWait(200);
        for (const std::uint32_t role : {0u, 1u}) {
            QCOMPARE(factory->getPreference(std::uint32_t(player), 0, role, preference), S_OK);
            QCOMPARE(QString::fromStdU16String(preference), QString::fromStdU16String(kHeadphones));
        }

        QCOMPARE(factory->setPreference(std::uint32_t(player), 0, 0, nullptr), S_OK);
        for (const std::uint32_t role : {0u, 1u}) {
            QCOMPARE(factory->getPreference(std::uint32_t(player), 0, role, preference), S_OK);
            QVERIFY(preference.empty());
        }
        QCOMPARE(factory->setPreference(std::uint32_t(player), 0, 1, nullptr), S_OK); // nothing left to clear
        QCOMPARE(factory->setPreference(std::uint32_t(player), 0, 0, &kCable), E_NOTIMPL);
        QCOMPARE(desk.sinkOfPlayer(player), QStringLiteral("headphones"));
        // A new stream of the application plays where the default is, at the kept volume and mute.
        const qint64 next = desk.startPlayer(QStringLiteral("zolvplayer"));
        QVERIFY(next);
        QCOMPARE(desk.sinkOfPlayer(next), QStringLiteral("speakers"));
        const QString entry = desk.sinkInputEntry(next);
        QVERIFY2(entry.contains(QStringLiteral("Mute: yes")), qPrintable(entry));
        QVERIFY2(entry.contains(QStringLiteral(" 40%")), qPrintable(entry));

        QCOMPARE(factory->getPreference(0x7ffffff0u, 0, 0, preference), E_INVALIDARG);
        QCOMPARE(factory->setPreference(0x7ffffff0u, 0, 0, nullptr), E_INVALIDARG);
        QCOMPARE(factory->getPreference(std::uint32_t(player), 1, 0, preference), E_INVALIDARG);
        QVERIFY(server.pactl({QStringLiteral("unload-module"), QStringLiteral("module-stream-restore")}));
        QCOMPARE(factory->getPreference(std::uint32_t(player), 0, 0, preference), E_INVALIDARG);
        QCOMPARE(factory->getPreference(std::uint32_t(player), 0, 1, preference), E_INVALIDARG);
    }
};

} // namespace test_pulse_route_endpoints

QTEST_GUILESS_MAIN(test_pulse_route_endpoints::TestPulseRouteEndpoints)
#include "test_pulse_route_endpoints.moc"
