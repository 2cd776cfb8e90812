#include "fixtures/pulse_test_world.h"
#include "fixtures/test_services.h"
#include "platform/host/pulse/endpoints/pulse_endpoint_devices.h"
#include "platform/host/pulse/virtual_devices/pulse_slot_sinks_memo.h"

#include <QProcess>
#include <QScopeGuard>
#include <QThread>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace test_pulse_endpoints {

using namespace zolv::platform::host;
using namespace zolv::testing;

namespace {

const std::u16string kSpeakers = u"pulse:sink:speakers";
const std::u16string kHeadset = u"pulse:sink:headset";
const std::u16string kMicrophone = u"pulse:source:microphone";
const std::u16string kSpeakersMonitor = u"pulse:source:speakers.monitor";

QString text(std::u16string_view id)
{
    return QString::fromStdU16String(std::u16string(id));
}

std::optional<EndpointDescription> find(const std::vector<EndpointDescription> &endpoints, std::u16string_view id)
{
    const auto found = std::find_if(endpoints.begin(), endpoints.end(),
                                    [id](const EndpointDescription &endpoint) { return endpoint.id == id; });
    return found == endpoints.end() ? std::nullopt : std::optional(*found);
}

// Every notification as one line of text, in the order they came.
class RecordingObserver final : public EndpointObserver
{
public:
    void endpointAdded(const EndpointDescription &endpoint) override { note(QStringLiteral("added ") + text(endpoint.id)); }
    void endpointRemoved(std::u16string_view id) override { note(QStringLiteral("removed ") + text(id)); }
    void endpointStateChanged(std::u16string_view id, std::uint32_t state) override
    {
        note(QStringLiteral("state %1 %2").arg(text(id)).arg(state));
    }
    void defaultEndpointChanged(EndpointFlow flow, std::uint32_t role, std::u16string_view id) override
    {
        note(QStringLiteral("default %1 %2 %3").arg(flow == EndpointFlow::Render ? "render" : "capture").arg(role).arg(text(id)));
    }
    void endpointVolumeChanged(std::u16string_view id, float volume, bool muted) override
    {
        note(QStringLiteral("volume %1 %2 %3").arg(text(id)).arg(double(volume), 0, 'f', 2).arg(muted ? "muted" : "on"));
    }
    void sessionCreated(std::u16string_view id, std::uint32_t pid) override
    {
        note(QStringLiteral("session %1 %2").arg(text(id)).arg(pid));
    }

    QStringList lines() const
    {
        const std::lock_guard lock(m_mutex);
        return m_lines;
    }
    bool saw(const QString &line) const { return lines().contains(line); }
    void clear()
    {
        const std::lock_guard lock(m_mutex);
        m_lines.clear();
    }

private:
    void note(const QString &line)
    {
        const std::lock_guard lock(m_mutex);
        m_lines << line;
    }
    mutable std::mutex m_mutex;
    QStringList m_lines;
};

} // namespace

class TestPulseEndpoints : public QObject
{
    Q_OBJECT

private:
    PulseTestWorld world;
    std::unique_ptr<PulseEndpointDevices> devices;

private slots:
    void initTestCase()
    {
        QString error;
        if (!world.start(error))
            ZOLV_SKIP_WITHOUT_SERVICE(error);
        devices = std::make_unique<PulseEndpointDevices>();
        QVERIFY2(devices->connect(&error), qPrintable(error));
    }

    // Sinks render, sources capture; names, form factors and identities from the device
    // properties; a monitor is listed only as the loopback of its sink.
    void endpointsDescribeTheServersDevices()
    {
        const std::vector<EndpointDescription> endpoints = devices->endpoints();
        const auto speakers = find(endpoints, kSpeakers);
        QVERIFY(speakers);
        QCOMPARE(speakers->flow, EndpointFlow::Render);
        QCOMPARE(speakers->state, 1u);
        QCOMPARE(speakers->friendlyName, QStringLiteral("Speakers"));
        QCOMPARE(speakers->sampleRate, 48000u);
        QVERIFY(speakers->isFloat);
        QVERIFY(!speakers->hardwareIdentity.startsWith(QStringLiteral("BT:")));
        QVERIFY(!speakers->hardwareIdentity.isEmpty());

        const auto headset = find(endpoints, kHeadset);
        QVERIFY(headset);
        QCOMPARE(headset->formFactor, kFormFactorHeadset);
        QCOMPARE(headset->hardwareIdentity, QStringLiteral("BT:00:11:22:33:44:55"));
        QCOMPARE(devices->hardwareIdentity(kHeadset), QStringLiteral("BT:00:11:22:33:44:55"));
        // PipeWire's null sinks run its graph's 32-bit float whatever format they were loaded with.
        QCOMPARE(headset->isFloat, world.server().onPipeWire());

        const auto microphone = find(endpoints, kMicrophone);
        QVERIFY(microphone);
        QCOMPARE(microphone->flow, EndpointFlow::Capture);
        QCOMPARE(microphone->formFactor, kFormFactorMicrophone);
        QCOMPARE(microphone->friendlyName, QStringLiteral("Microphone"));
        QVERIFY(!microphone->loopbackOnly);

        const auto monitor = find(endpoints, kSpeakersMonitor);
        QVERIFY(monitor);
        QCOMPARE(monitor->flow, EndpointFlow::Capture);
        QVERIFY(monitor->loopbackOnly);
        QCOMPARE(monitor->loopbackOf, kSpeakers);
        // Every monitor is marked, none is offered as a microphone.
        for (const EndpointDescription &endpoint : endpoints)
            QCOMPARE(endpoint.loopbackOnly, text(endpoint.id).endsWith(QStringLiteral(".monitor")));
        QCOMPARE(devices->getDevice(u"pulse:sink:nothing"), E_ELEMENT_NOT_FOUND);
    }

    // The server's device name alone, as Qt's device lists give it, names the one device that has
    // it.
    void aDeviceNameAloneNamesItsDevice()
    {
        std::unique_ptr<AudioClient> client;
        QCOMPARE(devices->activate(u"speakers", client), S_OK);
        WaveFormatPtr format;
        QCOMPARE(client->mixFormat(format), S_OK);
        QVERIFY(isFloatFormat(*format));
        QCOMPARE(devices->activate(u"headset", client), S_OK);
        QCOMPARE(client->mixFormat(format), S_OK);
        QCOMPARE(isFloatFormat(*format), world.server().onPipeWire()); // as above
        QCOMPARE(devices->getDevice(u"microphone"), S_OK);
        QCOMPARE(devices->getDevice(u"speakers.monitor"), S_OK);
        QCOMPARE(devices->getDevice(u"nothing"), E_ELEMENT_NOT_FOUND);
        QCOMPARE(devices->getDevice(u""), E_ELEMENT_NOT_FOUND);

        QString sink, source;
        QVERIFY(world.server().pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
                                      QStringLiteral("sink_name=twin")},
                                     &sink));
        QVERIFY(world.server().pactl({QStringLiteral("load-module"), QStringLiteral("module-remap-source"),
                                      QStringLiteral("source_name=twin"), QStringLiteral("master=twin.monitor")},
                                     &source));
        if (world.server().onPipeWire()) {
            world.server().pactl({QStringLiteral("unload-module"), source.trimmed()});
            world.server().pactl({QStringLiteral("unload-module"), sink.trimmed()});
            QSKIP("PipeWire's pulse server lets a sink and a source share a name: no second \"twin\" is renamed");
        }
        // The server keeps one name per device across sinks and sources: the second "twin" is renamed.
        QTRY_COMPARE(devices->getDevice(u"pulse:source:twin.2"), S_OK);
        QCOMPARE(devices->hardwareIdentity(u"twin"), QStringLiteral("SW:twin"));
        QCOMPARE(devices->hardwareIdentity(u"twin.2"), QStringLiteral("SW:twin.2"));
        QVERIFY(world.server().pactl({QStringLiteral("unload-module"), source.trimmed()}));
        QVERIFY(world.server().pactl({QStringLiteral("unload-module"), sink.trimmed()}));
    }

    // The server's default sink and source are the default of all three roles; a monitor made the
    // default source is no default microphone.
    void defaultsFollowTheServer()
    {
        std::u16string id;
        for (std::uint32_t role = 0; role < 3; ++role) {
            QCOMPARE(devices->defaultEndpoint(EndpointFlow::Render, role, id), S_OK);
            QCOMPARE(text(id), text(kSpeakers));
            QCOMPARE(devices->defaultEndpoint(EndpointFlow::Capture, role, id), S_OK);
            QCOMPARE(text(id), text(kMicrophone));
        }
        QVERIFY(world.server().pactl({QStringLiteral("set-default-sink"), QStringLiteral("headset")}));
        QTRY_VERIFY(succeeded(devices->defaultEndpoint(EndpointFlow::Render, 1, id)) && id == kHeadset);
        QVERIFY(world.server().pactl({QStringLiteral("set-default-source"), QStringLiteral("speakers.monitor")}));
        QTRY_COMPARE(devices->defaultEndpoint(EndpointFlow::Capture, 2, id), E_ELEMENT_NOT_FOUND);
        QVERIFY(world.server().pactl({QStringLiteral("set-default-sink"), QStringLiteral("speakers")}));
        QVERIFY(world.server().pactl({QStringLiteral("set-default-source"), QStringLiteral("microphone")}));
        QTRY_VERIFY(succeeded(devices->defaultEndpoint(EndpointFlow::Capture, 0, id)) && id == kMicrophone);
    }

    // A sink loaded and unloaded while observed: it arrives and leaves with its monitor, its
    // default and its volume and mute changes are told, and the observer hears nothing once removed.
    void changesArriveAsNotifications()
    {
        RecordingObserver observer;
        devices->addObserver(&observer);
        // A failed check returns early: the observer must not outlive its registration.
        const auto unregister = qScopeGuard([&] { devices->removeObserver(&observer); });
        QString module;
        QVERIFY(world.server().pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
                                      QStringLiteral("sink_name=arrival")},
                                     &module));
        QTRY_VERIFY(observer.saw(QStringLiteral("added pulse:sink:arrival")));
        QTRY_VERIFY(observer.saw(QStringLiteral("added pulse:source:arrival.monitor")));

        QVERIFY(world.server().pactl({QStringLiteral("set-default-sink"), QStringLiteral("arrival")}));
        for (int role = 0; role < 3; ++role)
            QTRY_VERIFY(observer.saw(QStringLiteral("default render %1 pulse:sink:arrival").arg(role)));

        QCOMPARE(devices->setVolume(u"pulse:sink:arrival", 0.5f), S_OK);
        QTRY_VERIFY(observer.saw(QStringLiteral("volume pulse:sink:arrival 0.50 on")));
        QCOMPARE(devices->setMute(u"pulse:sink:arrival", true), S_OK);
        QTRY_VERIFY(observer.saw(QStringLiteral("volume pulse:sink:arrival 0.50 muted")));
        QCOMPARE(devices->setVolume(u"pulse:sink:arrival", 1.5f), E_INVALIDARG);

        QVERIFY(world.server().pactl({QStringLiteral("unload-module"), module}));
        QTRY_VERIFY(observer.saw(QStringLiteral("removed pulse:sink:arrival")));
        QTRY_VERIFY(observer.saw(QStringLiteral("removed pulse:source:arrival.monitor")));
        // The server falls back to another sink as its default, told after the sink has gone (the
        // sink's other notifications may come before or after it).
        const auto defaultAfterRemoval = [&] {
            const QStringList lines = observer.lines();
            QString told;
            for (qsizetype i = lines.indexOf(QStringLiteral("removed pulse:sink:arrival")) + 1; i > 0 && i < lines.size(); ++i)
                if (lines[i].startsWith(QStringLiteral("default render 2 pulse:sink:")))
                    told = lines[i];
            return told;
        };
        QTRY_VERIFY(!defaultAfterRemoval().isEmpty());
        QVERIFY2(!defaultAfterRemoval().endsWith(QStringLiteral("arrival")), qPrintable(defaultAfterRemoval()));
        QVERIFY(world.server().pactl({QStringLiteral("set-default-sink"), QStringLiteral("speakers")}));

        devices->removeObserver(&observer);
        observer.clear();
        QVERIFY(world.server().pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
                                      QStringLiteral("sink_name=unheard")},
                                     &module));
        QTRY_VERIFY(succeeded(devices->getDevice(u"pulse:sink:unheard")));
        QVERIFY(observer.lines().isEmpty());
        QVERIFY(world.server().pactl({QStringLiteral("unload-module"), module}));
    }

    // A player that opens a playback stream is a new session on its sink, told once per stream;
    // a record stream, or the same stream moved to another sink, is none.
    void playbackStreamsArriveAsSessions()
    {
        RecordingObserver observer;
        devices->addObserver(&observer);
        const auto unregister = qScopeGuard([&] { devices->removeObserver(&observer); });
        const auto sessionLines = [&] {
            QStringList found;
            for (const QString &line : observer.lines())
                if (line.startsWith(QStringLiteral("session ")))
                    found << line;
            return found;
        };
        QProcess recorder;
        recorder.start(QStringLiteral("parec"), {QStringLiteral("--device=speakers.monitor"), QStringLiteral("--raw")});
        QVERIFY(recorder.waitForStarted());
        QProcess player;
        player.start(QStringLiteral("pacat"), {QStringLiteral("--playback"), QStringLiteral("--device=headset"),
                                               QStringLiteral("--raw"), QStringLiteral("/dev/zero")});
        QVERIFY(player.waitForStarted());
        const QString expected = QStringLiteral("session pulse:sink:headset %1").arg(player.processId());
        QTRY_COMPARE(sessionLines(), QStringList{expected});

        QString index;
        QTRY_VERIFY(world.server().pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sink-inputs")}, &index)
                    && !index.trimmed().isEmpty());
        QVERIFY(world.server().pactl({QStringLiteral("move-sink-input"), index.section(QLatin1Char('\t'), 0, 0).trimmed(),
                                      QStringLiteral("speakers")}));
        QTest::qWait(300);
        QCOMPARE(sessionLines(), QStringList{expected});
        player.kill();
        recorder.kill();
        player.waitForFinished();
        recorder.waitForFinished();
    }

    // Devices that go while the library's thread is inside one of their notifications wait for it
    // to return: it still uses them (their observer list, their mutex).
    void devicesGoneDuringANotificationWaitForIt()
    {
        struct SlowObserver final : EndpointObserver {
            std::atomic<bool> entered{false};
            std::atomic<bool> returned{false};
            void sessionCreated(std::u16string_view, std::uint32_t) override
            {
                if (entered.exchange(true))
                    return;
                QThread::msleep(300);
                returned.store(true);
            }
        } observer;
        auto doomed = std::make_unique<PulseEndpointDevices>();
        QString error;
        QVERIFY2(doomed->connect(&error), qPrintable(error));
        doomed->addObserver(&observer);
        QProcess player;
        player.start(QStringLiteral("pacat"), {QStringLiteral("--playback"), QStringLiteral("--device=headset"),
                                               QStringLiteral("--raw"), QStringLiteral("/dev/zero")});
        QVERIFY(player.waitForStarted());
        const auto stopPlayer = qScopeGuard([&] {
            player.kill();
            player.waitForFinished();
        });
        QTRY_VERIFY(observer.entered.load());
        doomed.reset();
        QVERIFY(observer.returned.load());
    }

    // The slot sinks the memo gives follow the server: a slot's sink and source loaded, then the
    // source unloaded; while nothing changes it answers without working them out again.
    void slotSinksFollowTheServer()
    {
        PulseSlotSinksMemo memo;
        const auto live = [&] { return text(memo.find(*devices).slotSinks[0]); };
        const auto sameAsAfresh = [&] {
            const PulseSlotSinks kept = memo.find(*devices);
            const PulseSlotSinks fresh = findPulseSlotSinks(*devices);
            return kept.slotSinks == fresh.slotSinks && kept.ownSinks == fresh.ownSinks;
        };
        // Asked twice with no change told in between (the server may still tell of one after a
        // load: then it is asked again), the second answer is the kept one.
        const auto keptWhileUnchanged = [&] {
            const std::shared_ptr<PulseConnection> connection = devices->liveConnection();
            for (int attempt = 0; attempt < 100; ++attempt) {
                const std::uint64_t before = connection->deviceRevision();
                memo.find(*devices);
                if (connection->deviceRevision() != before)
                    continue;
                const std::uint64_t builds = memo.builds();
                memo.find(*devices);
                if (connection->deviceRevision() == before)
                    return memo.builds() == builds;
            }
            return false;
        };
        QCOMPARE(live(), QString());
        QVERIFY(keptWhileUnchanged());

        QString sink, source;
        QVERIFY(world.server().pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
                                      QStringLiteral("sink_name=memo_live_sink"),
                                      QStringLiteral("sink_properties=zolv.endpoint.slot=live")},
                                     &sink));
        const auto unloadSink = qScopeGuard([&] { world.server().pactl({QStringLiteral("unload-module"), sink.trimmed()}); });
        QTRY_VERIFY(succeeded(devices->getDevice(u"pulse:sink:memo_live_sink")));
        QTRY_VERIFY(!memo.find(*devices).ownSinks.empty());
        QCOMPARE(live(), QString());
        QVERIFY(world.server().pactl({QStringLiteral("load-module"), QStringLiteral("module-remap-source"),
                                      QStringLiteral("source_name=memo_live"), QStringLiteral("master=memo_live_sink.monitor"),
                                      QStringLiteral("source_properties=zolv.endpoint.slot=live")},
                                     &source));
        QTRY_COMPARE(live(), QStringLiteral("pulse:sink:memo_live_sink"));
        QVERIFY(sameAsAfresh());
        QVERIFY(keptWhileUnchanged());

        QVERIFY(world.server().pactl({QStringLiteral("unload-module"), source.trimmed()}));
        QTRY_COMPARE(live(), QString());
        QVERIFY(sameAsAfresh());
        QCOMPARE(memo.find(*devices).ownSinks.size(), std::size_t(1));
    }

    // A server that goes away takes every endpoint with it; its successor brings them back.
    void serverLossRemovesAndReturnsEndpoints()
    {
        RecordingObserver observer;
        devices->addObserver(&observer);
        // A failed check returns early: the observer must not outlive its registration.
        const auto unregister = qScopeGuard([&] { devices->removeObserver(&observer); });
        world.server().kill();
        QTRY_VERIFY(observer.saw(QStringLiteral("removed pulse:sink:speakers")));
        // One change tells every removal, one after another: the test may look in between.
        QTRY_VERIFY(observer.saw(QStringLiteral("removed pulse:source:microphone")));
        std::u16string id;
        QCOMPARE(devices->defaultEndpoint(EndpointFlow::Render, 0, id), AUDCLNT_E_SERVICE_NOT_RUNNING);
        QString error;
        QVERIFY2(world.start(error), qPrintable(error));
        // Asked for its endpoints, the service connects again (at most once a second).
        QTRY_VERIFY_WITH_TIMEOUT(!devices->endpoints().empty(), 10000);
        QVERIFY2(observer.saw(QStringLiteral("added pulse:sink:speakers")), qPrintable(observer.lines().join(u'|')));
        devices->removeObserver(&observer);
    }
};

} // namespace test_pulse_endpoints

QTEST_GUILESS_MAIN(test_pulse_endpoints::TestPulseEndpoints)
#include "test_pulse_endpoints.moc"
