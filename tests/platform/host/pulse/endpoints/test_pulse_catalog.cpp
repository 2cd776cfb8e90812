/*
 * Checks the endpoint catalog against a private PulseAudio server whose null sinks and remapped
 * sources play the part of USB, Bluetooth and PCI devices. initTestCase starts the server,
 * connects the device list, builds the catalog on it and installs that as the host system, which
 * is where the adapter functions then find their endpoints. The tests share this one server and
 * run in the order they are declared. Some add streams and take them away again, and the last one
 * kills the server, so it has to stay last.
 */
#include "fixtures/pulse_test_world.h"
#include "fixtures/test_services.h"
#include "platform/adapters/application_scan.h"
#include "platform/adapters/endpoint_hardware_identity.h"
#include "platform/adapters/endpoint_roles.h"
#include "platform/host/pulse/endpoints/pulse_endpoint_catalog.h"

#include <pulse/pulseaudio.h>

#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTest>

#include <optional>

#include <csignal>

namespace test_pulse_catalog {

using namespace zolv::platform;
using namespace zolv::platform::host;
using namespace zolv::testing;

namespace {

QString text(std::u16string_view id)
{
    return QString::fromStdU16String(std::u16string(id));
}

// Devices besides the test world's own, each side of one device carrying the same bus facts.
const QString kUsbFacts = QStringLiteral("device.bus=usb device.vendor.id=046d device.product.id=0a44 "
                                         "device.serial=AB12 device.bus_path=pci-0000:00:14.0-usb-0:2:1.0");
// The address is the Bluetooth device's hardware fact. The identity test expects btmic, which
// carries it, to come out as the same device as the headset sink.
const QString kBluetoothFacts = QStringLiteral("device.bus=bluetooth device.string=00:11:22:33:44:55");

// Returns a copy of the first role with this id, or nothing when the adapters did not list the
// endpoint, so a missing row is told apart from one with default values.
std::optional<EndpointRole> roleOf(const EndpointRoles &roles, std::u16string_view id)
{
    for (const EndpointRole &role : roles) {
        if (role.id == id)
            return role;
    }
    return std::nullopt;
}

// Looks the endpoint up through the installed host system, so it works only after initTestCase.
// The marker text for a failed lookup keeps that case apart from an empty identity, which is a
// valid answer for a device without hardware behind it.
std::u16string identityOf(std::u16string_view id, EndpointFlow flow)
{
    EndpointEnumerator *enumerator = installedHostSystem().endpoints;
    std::unique_ptr<AudioEndpoint> endpoint;
    if (!enumerator || failed(enumerator->device(id, endpoint)))
        return u"(no endpoint)";
    return endpointHardwareIdentity(enumerator, endpoint.get(), id, flow, true);
}

// Gives the ids of the active endpoints of one direction. A failed enumeration gives an empty list
// and an endpoint that can't be read is left out, so callers check for the ids they expect.
std::vector<std::u16string> listed(EndpointEnumerator &catalog, EndpointFlow flow)
{
    std::vector<std::u16string> ids;
    std::unique_ptr<EndpointCollection> collection;
    std::uint32_t count = 0;
    if (failed(catalog.enumerate(flow, kDeviceStateActive, collection)) || failed(collection->count(count)))
        return ids;
    for (std::uint32_t index = 0; index < count; ++index) {
        std::unique_ptr<AudioEndpoint> endpoint;
        std::u16string id;
        if (succeeded(collection->item(index, endpoint)) && succeeded(endpoint->id(id)))
            ids.push_back(id);
    }
    return ids;
}

// The process ids of a device's sessions, as the catalog reads them now.
std::vector<std::uint32_t> sessionPidsOf(std::u16string_view id)
{
    // The endpoint is opened anew on each call, which lets QTRY loops see streams come and go. A
    // failure also gives an empty list, so waiting for a count rides out a failed read, but an
    // empty result alone doesn't prove that the sink has no sessions.
    std::vector<std::uint32_t> pids;
    EndpointEnumerator *enumerator = installedHostSystem().endpoints;
    std::unique_ptr<AudioEndpoint> endpoint;
    std::unique_ptr<AudioSessionList> sessions;
    int count = 0;
    // The order matters: each call fills the object that the next one uses, and the first failure
    // stops the chain.
    if (!enumerator || failed(enumerator->device(id, endpoint)) || failed(endpoint->sessions(sessions))
        || failed(sessions->count(count)))
        return pids;
    for (int index = 0; index < count; ++index) {
        std::unique_ptr<AudioSession> session;
        std::uint32_t pid = 0;
        if (succeeded(sessions->session(index, session)) && succeeded(session->processId(pid)))
            pids.push_back(pid);
    }
    return pids;
}

bool contains(const std::vector<std::u16string> &ids, std::u16string_view id)
{
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

} // namespace

class TestPulseCatalog : public QObject
{
    Q_OBJECT

private:
    // Members are destroyed in reverse order, so the catalog goes before the device list it was
    // built on, and both go before the world with its server.
    PulseTestWorld world;
    std::unique_ptr<PulseEndpointDevices> devices;
    std::unique_ptr<PulseEndpointCatalog> catalog;
    QTemporaryDir folder;

private slots:
    void initTestCase()
    {
        // The modules are added before the server is started. A remapped source names the monitor
        // of a sink as its master, so usbheadset has to come before usbmic.
        PulseAudioTestServer &server = world.server();
        server.addModule(QStringLiteral("module-null-sink sink_name=usbheadset rate=48000 "
                                        "sink_properties='device.description=UsbHeadset device.form_factor=headset %1'")
                             .arg(kUsbFacts));
        // A null sink has no microphone, so the capture side is made from the sink's monitor. The
        // shared bus facts are what make the two one USB device for the adapters.
        server.addModule(QStringLiteral("module-remap-source master=usbheadset.monitor source_name=usbmic "
                                        "source_properties='device.description=UsbMic device.form_factor=headset %1'")
                             .arg(kUsbFacts));
        // This device has a vendor, a product and a bus path but no serial, which covers the
        // identity that falls back to the path.
        server.addModule(QStringLiteral("module-null-sink sink_name=codec rate=48000 "
                                        "sink_properties='device.description=Codec device.form_factor=speaker "
                                        "device.bus=pci device.vendor.id=8086 device.product.id=a170 "
                                        "device.bus_path=pci-0000:00:1f.3'"));
        server.addModule(QStringLiteral("module-remap-source master=headset.monitor source_name=btmic "
                                        "source_properties='device.description=BtMic device.form_factor=headset %1'")
                             .arg(kBluetoothFacts));
        QString error;
        // A machine without a usable sound server skips these tests rather than failing them.
        if (!world.start(error))
            ZOLV_SKIP_WITHOUT_SERVICE(error);
        devices = std::make_unique<PulseEndpointDevices>();
        QVERIFY2(devices->connect(&error), qPrintable(error));
        catalog = std::make_unique<PulseEndpointCatalog>(*devices);
        // The catalog's host system is built from the one installed so far. From here on
        // endpointRoles(), the session listing and the helpers above read this server.
        installHostSystem(catalog->hostSystem(installedHostSystem()));
    }

    void cleanupTestCase()
    {
        // Puts back a host system with just the process part, so that no global reference to the
        // catalog outlives this object.
        installHostSystem({installedHostSystem().processes});
    }

    // Sinks are listed for render, sources for capture; monitors are found by id, never listed.
    void enumerationFollowsTheServer()
    {
        const auto render = listed(*catalog, EndpointFlow::Render);
        const auto capture = listed(*catalog, EndpointFlow::Capture);
        for (const auto id : {u"pulse:sink:speakers", u"pulse:sink:headset", u"pulse:sink:usbheadset", u"pulse:sink:codec"})
            QVERIFY2(contains(render, id), qPrintable(text(id)));
        for (const auto id : {u"pulse:source:microphone", u"pulse:source:usbmic", u"pulse:source:btmic"})
            QVERIFY2(contains(capture, id), qPrintable(text(id)));
        for (const auto &id : capture)
            QVERIFY2(!text(id).endsWith(QStringLiteral(".monitor")), qPrintable(text(id)));
        QVERIFY(!contains(render, u"pulse:source:microphone"));

        std::unique_ptr<AudioEndpoint> monitor;
        // Lookup by id is wider than the listing: the monitor opens although enumeration leaves it
        // out. It counts as capture, since it is recorded from, even though it belongs to a sink.
        QCOMPARE(catalog->device(u"pulse:source:speakers.monitor", monitor), S_OK);
        EndpointFlow flow{};
        QCOMPARE(monitor->flow(flow), S_OK);
        QCOMPARE(flow, EndpointFlow::Capture);
        std::unique_ptr<AudioEndpoint> missing;
        QCOMPARE(catalog->device(u"pulse:sink:nothing", missing), E_ELEMENT_NOT_FOUND);

        // Properties as the adapters read them; null sinks have no ports, so no jack to ask.
        std::unique_ptr<AudioEndpoint> headset;
        QCOMPARE(catalog->device(u"pulse:sink:headset", headset), S_OK);
        PropertyValue value;
        QCOMPARE(headset->property(EndpointProperty::FriendlyName, value), S_OK);
        QCOMPARE(value.type, PropertyValue::Type::String);
        QCOMPARE(text(value.text), QStringLiteral("Headset"));
        // The same value object is filled again, so its type is checked before the number is read.
        QCOMPARE(headset->property(EndpointProperty::FormFactor, value), S_OK);
        QCOMPARE(value.type, PropertyValue::Type::UInt32);
        QCOMPARE(value.number, 5u);
        std::uint32_t state = 0;
        QCOMPARE(headset->state(state), S_OK);
        QCOMPARE(state, kDeviceStateActive);
        JackDescription jack;
        QCOMPARE(headset->jack(jack), E_NOINTERFACE);
    }

    // What the adapters make of the server's devices: roles from the form factors, the server's
    // own devices as software, one USB device with both sides, and the identities behind them.
    void adaptersReadTheServersDevices()
    {
        const EndpointRoles roles = endpointRoles();
        struct Expected {
            const char16_t *id;
            bool capture;
            int role;
            bool software;
            bool usbDuplex;
            int inputBus;
        };
        // The columns are capture, role, software, USB duplex and input bus. The USB pair is
        // marked duplex on both sides, but the input bus is set on the capture side alone: usbmic
        // has 2, usbheadset 0. The world's microphone is the one row that counts as software.
        const Expected table[] = {
            {u"pulse:source:microphone", true, 1, true, false, 0},
            {u"pulse:source:usbmic", true, 1, false, true, 2},
            {u"pulse:source:btmic", true, 1, false, false, 0},
            {u"pulse:sink:speakers", false, 0, false, false, 0}, // a bus, no form factor
            {u"pulse:sink:headset", false, 2, false, false, 0},
            {u"pulse:sink:usbheadset", false, 2, false, true, 0},
            {u"pulse:sink:codec", false, 3, false, false, 0},
        };
        for (const Expected &row : table) {
            const auto role = roleOf(roles, row.id);
            QVERIFY2(role, qPrintable(text(row.id)));
            QCOMPARE(role->capture, row.capture);
            QCOMPARE(role->role, row.role);
            QCOMPARE(role->softwareEnumerated, row.software);
            QCOMPARE(role->usbDuplex, row.usbDuplex);
            QCOMPARE(role->physicalInputBus, row.inputBus);
            QVERIFY(!role->virtualCable);
            // None of these devices has ports, so nothing is known about a jack.
            QVERIFY(!role->jackKnown);
        }
        for (const EndpointRole &role : roles)
            QVERIFY2(!text(role.id).endsWith(QStringLiteral(".monitor")), qPrintable(text(role.id)));

        // Both sides of one device share one identity; the server's own devices have none.
        const std::u16string usb = identityOf(u"pulse:sink:usbheadset", EndpointFlow::Render);
        // Built from vendor 046d and product 0a44 in upper case, followed by the serial AB12.
        QCOMPARE(text(usb), QStringLiteral("USB\\VID_046D&PID_0A44\\AB12"));
        QCOMPARE(text(identityOf(u"pulse:source:usbmic", EndpointFlow::Capture)), text(usb));
        // With no serial, the last part is the bus path without its pci- prefix and in upper case:
        // pci-0000:00:1f.3 becomes 0000:00:1F.3.
        QCOMPARE(text(identityOf(u"pulse:sink:codec", EndpointFlow::Render)),
                 QStringLiteral("PCI\\VEN_8086&DEV_A170\\0000:00:1F.3"));
        const std::u16string bluetooth = identityOf(u"pulse:sink:headset", EndpointFlow::Render);
        // Only the prefix is fixed here; the next check compares the rest by requiring the same
        // text for the other side of the device.
        QVERIFY2(text(bluetooth).startsWith(QStringLiteral("BT:{")), qPrintable(text(bluetooth)));
        QCOMPARE(text(identityOf(u"pulse:source:btmic", EndpointFlow::Capture)), text(bluetooth));
        // The speakers carry only a bus: a device of their own, apart from the codec.
        const QString speakers = text(identityOf(u"pulse:sink:speakers", EndpointFlow::Render));
        // Checked first because an empty identity would also differ from the codec's and let the
        // next line pass for the wrong reason.
        QVERIFY(!speakers.isEmpty());
        QVERIFY(speakers != text(identityOf(u"pulse:sink:codec", EndpointFlow::Render)));
        QCOMPARE(text(identityOf(u"pulse:source:microphone", EndpointFlow::Capture)), QString());
    }

    // A playback stream on a sink is one of its sessions, with the player's process id; another
    // sink does not list it, and it goes with its player.
    void sessionsAreTheClientStreams()
    {
        QProcess player;
        // /dev/zero never ends, so the stream stays on the sink until the player is killed.
        player.start(QStringLiteral("pacat"), {QStringLiteral("--playback"), QStringLiteral("--device=codec"),
                                               QStringLiteral("--raw"), QStringLiteral("/dev/zero")});
        QVERIFY(player.waitForStarted());
        const auto pid = std::uint32_t(player.processId());
        // Pairs each session's process id with its state. A session that can't give both is left
        // out, and a failure on the way gives an empty list, which the QTRY loops below simply try
        // again.
        const auto sessionsOf = [&](const char16_t *id) {
            std::vector<std::pair<std::uint32_t, SessionState>> found;
            std::unique_ptr<AudioEndpoint> endpoint;
            std::unique_ptr<AudioSessionList> sessions;
            int count = 0;
            if (failed(catalog->device(id, endpoint)) || failed(endpoint->sessions(sessions))
                || failed(sessions->count(count)))
                return found;
            for (int index = 0; index < count; ++index) {
                std::unique_ptr<AudioSession> session;
                std::uint32_t sessionPid = 0;
                SessionState state{};
                if (succeeded(sessions->session(index, session)) && succeeded(session->processId(sessionPid))
                    && succeeded(session->state(state)))
                    found.emplace_back(sessionPid, state);
            }
            return found;
        };
        const std::pair<std::uint32_t, SessionState> playing{pid, SessionState::Active};
        // The stream appears some time after the process has started, hence the wait. Comparing
        // whole lists also requires that this is the sink's one session.
        QTRY_VERIFY(sessionsOf(u"pulse:sink:codec") == std::vector{playing});
        QVERIFY(sessionsOf(u"pulse:sink:speakers").empty());
        player.kill();
        player.waitForFinished();
        // The server drops the stream only after it notices that the client has gone, so this
        // waits as well.
        QTRY_VERIFY(sessionsOf(u"pulse:sink:codec").empty());
    }

    // A stream the server plays for no client process (a loopback module's) carries no pid: its
    // session reads pid 0, the application listing leaves it out, and it does not spoil the sink's
    // attribution; a player's stream on the same sink is listed with its pid.
    void streamsWithoutAProcess_data()
    {
        QTest::addColumn<bool>("withPlayer");
        QTest::addColumn<bool>("withLoopback");
        QTest::newRow("player alone") << true << false;
        QTest::newRow("no pid alone") << false << true;
        QTest::newRow("player beside no pid") << true << true;
    }
    void streamsWithoutAProcess()
    {
        QFETCH(bool, withPlayer);
        QFETCH(bool, withLoopback);
        // pactl prints the index of the module it loaded. It is kept as the number needed to
        // unload that module at the end of the row.
        QString output;
        if (withLoopback)
            QVERIFY2(world.server().pactl({QStringLiteral("load-module"), QStringLiteral("module-loopback"),
                                           QStringLiteral("source=usbmic"), QStringLiteral("sink=codec")},
                                          &output),
                     qPrintable(output));
        // Without a loopback the output is empty and this becomes 0, which is then not used.
        const int module = output.trimmed().toInt();
        QProcess player;
        std::uint32_t pid = 0;
        if (withPlayer) {
            player.start(QStringLiteral("pacat"), {QStringLiteral("--playback"), QStringLiteral("--device=codec"),
                                                   QStringLiteral("--raw"), QStringLiteral("/dev/zero")});
            QVERIFY(player.waitForStarted());
            pid = std::uint32_t(player.processId());
        }
        const std::size_t streams = (withPlayer ? 1 : 0) + (withLoopback ? 1 : 0);
        std::vector<std::uint32_t> pids;
        // The assignment inside the condition leaves the last list read in pids, so the checks
        // below use the same reading that had the right count.
        QTRY_VERIFY_WITH_TIMEOUT((pids = sessionPidsOf(u"pulse:sink:codec")).size() == streams, 10000);
        // Sessions may come in either order. Sorted, pid 0 is first, which matches the order in
        // which expected is filled.
        std::sort(pids.begin(), pids.end());
        std::vector<std::uint32_t> expected;
        if (withLoopback)
            expected.push_back(0);
        if (withPlayer)
            expected.push_back(pid);
        QCOMPARE(pids, expected);

        std::vector<std::u16string> attributed;
        bool complete = false;
        // Besides the sessions, the call reports which endpoints it could attribute and whether
        // the listing was complete. Both are checked because an entry left out on purpose must not
        // look like a failed read.
        const std::vector<AudioSessionEntry> sessions = listApplicationAudioSessions(true, {}, &attributed, &complete);
        std::vector<std::uint32_t> listed;
        for (const AudioSessionEntry &entry : sessions)
            if (entry.endpointId == u"pulse:sink:codec")
                listed.push_back(entry.pid);
        // With both streams the catalog has {0, pid} and this listing just {pid}. With the
        // loopback alone the listing is empty, yet the codec still has to be among the attributed
        // endpoints.
        QCOMPARE(listed, withPlayer ? std::vector<std::uint32_t>{pid} : std::vector<std::uint32_t>{});
        QVERIFY(complete);
        QVERIFY(contains(attributed, u"pulse:sink:codec"));

        if (withPlayer) {
            player.kill();
            player.waitForFinished();
        }
        if (withLoopback)
            QVERIFY(world.server().pactl({QStringLiteral("unload-module"), QString::number(module)}));
        // The sink has to be empty again before the next row, which counts its streams from
        // nothing.
        QTRY_VERIFY_WITH_TIMEOUT(sessionPidsOf(u"pulse:sink:codec").empty(), 10000);
    }

    // The port facts of a device the server lists: the active port's availability decides between
    // active and unplugged, and gives the jack its presence. (Null sinks have no ports, so this is
    // read from listings made here.)
    void portsGiveStateAndJack_data()
    {
        QTest::addColumn<int>("ports");
        QTest::addColumn<int>("available");
        QTest::addColumn<uint>("state");
        QTest::addColumn<bool>("known");
        QTest::addColumn<bool>("plugged");
        // State 1 is active and 8 is unplugged. With no ports there is no active port to read, so
        // the -1 is never used.
        QTest::newRow("no ports") << 0 << -1 << 1u << false << false;
        // An availability the server doesn't know must not hide the device: it stays active, and
        // the jack is reported as unknown rather than as unplugged.
        QTest::newRow("unknown") << 1 << int(PA_PORT_AVAILABLE_UNKNOWN) << 1u << false << false;
        QTest::newRow("plugged") << 2 << int(PA_PORT_AVAILABLE_YES) << 1u << true << true;
        QTest::newRow("unplugged") << 1 << int(PA_PORT_AVAILABLE_NO) << 8u << true << false;
    }
    void portsGiveStateAndJack()
    {
        QFETCH(int, ports);
        QFETCH(int, available);
        QFETCH(uint, state);
        QFETCH(bool, known);
        QFETCH(bool, plugged);
        pa_sink_port_info port{};
        port.name = const_cast<char *>("analog-output-headphones");
        port.available = available;
        // Both entries point to one port, and n_ports says how many of them count. The row with
        // two ports thus needs no second port object.
        pa_sink_port_info *list[] = {&port, &port};
        pa_sink_info sink{};
        sink.name = "jacked";
        sink.description = "Jacked";
        sink.sample_spec = {PA_SAMPLE_FLOAT32LE, 48000, 2};
        pa_channel_map_init_stereo(&sink.channel_map);
        sink.monitor_source = PA_INVALID_INDEX;
        sink.n_ports = std::uint32_t(ports);
        sink.ports = ports ? list : nullptr;
        sink.active_port = ports ? &port : nullptr;
        // This flag is what makes the hardwareMute check below true; the source further down keeps
        // its flags at zero and has to read false.
        sink.flags = PA_SINK_HW_MUTE_CTRL;
        const PulseDevice device = describeSink(sink);
        QCOMPARE(device.endpoint.state, state);
        QCOMPARE(device.facts.ports, std::uint32_t(ports));
        QCOMPARE(device.facts.activePortKnown, known);
        QCOMPARE(device.facts.activePortAvailable, plugged);
        QVERIFY(device.facts.hardwareMute);

        pa_source_port_info sourcePort{};
        sourcePort.available = available;
        pa_source_info source{};
        source.name = "jackedmic";
        source.sample_spec = sink.sample_spec;
        source.channel_map = sink.channel_map;
        // Index 0 can be a real sink, so the zeroed field would mark this source as a monitor. The
        // invalid index says that it is none, and loopbackOnly has to come out false.
        source.monitor_of_sink = PA_INVALID_INDEX;
        source.n_ports = std::uint32_t(ports);
        // The active port decides state and jack for a source just as it does for a sink, so the
        // same row values are expected from both functions.
        source.active_port = ports ? &sourcePort : nullptr;
        const PulseDevice microphone = describeSource(source);
        QCOMPARE(microphone.endpoint.state, state);
        QCOMPARE(microphone.facts.activePortKnown, known);
        QCOMPARE(microphone.facts.activePortAvailable, plugged);
        QVERIFY(!microphone.facts.hardwareMute);
        QVERIFY(!microphone.endpoint.loopbackOnly);
    }

    // A private server that crashes is named in the test's log when it is stopped, with how it
    // ended; one that shuts down cleanly is not.
    void crashedServerIsReportedAtStop_data()
    {
        QTest::addColumn<int>("signal");
        QTest::addRow("crashed") << SIGSEGV;
        QTest::addRow("clean") << 0;
    }
    void crashedServerIsReportedAtStop()
    {
        QFETCH(int, signal);
        // start() points this process's clients at the new server; the world's stays theirs.
        const QByteArray worldServer = qgetenv("PULSE_SERVER");
        // Declared before the server, so it runs after the server's destructor, and also when a
        // check leaves the function early.
        const auto restore = qScopeGuard([&] { qputenv("PULSE_SERVER", worldServer); });
        PulseAudioTestServer server;
        QString error;
        QVERIFY2(server.start(error), qPrintable(error));
        // The process id goes into the pattern while the server is still running. For the crashed
        // row on Linux the expected text has signal 11.
        const QRegularExpression report(QStringLiteral("^the private sound server \\(process %1\\) ended by signal %2 before it stopped")
                                            .arg(server.processId())
                                            .arg(signal));
        // The row value 0 stands for no signal: that server is left running and simply stopped.
        if (signal != 0) {
            QCOMPARE(::kill(pid_t(server.processId()), signal), 0);
            // Has to be set before stop() writes the message. It also makes the test fail if the
            // message never comes, so it is the actual check of the crashed row.
            QTest::ignoreMessage(QtWarningMsg, report);
        } else {
            // Turns a report about a cleanly stopped server into a failure; otherwise a warning
            // would pass unnoticed.
            QTest::failOnWarning(QRegularExpression(QStringLiteral("^the private sound server")));
        }
        server.stop();
    }

    // Without a server nothing can be listed, and the catalog says why.
    void noServerNoCatalog()
    {
        // The shared server is gone after this, and nothing starts it again.
        world.server().kill();
        // The loss reaches the client through its connection some time after the kill, so the
        // error is asked for only once the device list knows about it.
        QTRY_VERIFY(!devices->connected());
        std::unique_ptr<EndpointCollection> collection;
        // The caller gets an error and not an empty list, so a missing server can be told apart
        // from a server without devices.
        QCOMPARE(catalog->enumerate(EndpointFlow::Render, kDeviceStateActive, collection),
                 AUDCLNT_E_SERVICE_NOT_RUNNING);
        QVERIFY(endpointRoles().empty());
    }
};

} // namespace test_pulse_catalog

QTEST_GUILESS_MAIN(test_pulse_catalog::TestPulseCatalog)
#include "test_pulse_catalog.moc"
