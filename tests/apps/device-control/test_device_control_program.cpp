// The built device-control program: what it prints on standard output and standard error, the
// diagnostic file it leaves and its exit code, on a simulated machine and on a private sound server
// whose objects the test loads with pactl.
#include "fixtures/pulse_audio_server.h"
#include "platform/adapters/transport/endpoint_discovery.h"
#include "platform/host/host_system.h"
#include "platform/host/pulse/endpoints/pulse_endpoint_catalog.h"
#include "platform/host/pulse/endpoints/pulse_endpoint_devices.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace test_device_control_program {

namespace {

// Starts the built program as a child process and compares its bytes and exit code with literal
// expectations. Run carries one finished call's results from the helper that starts the process to
// the test slots. A call goes either to a simulated machine, described by a small JSON file, or to
// a sound server, and the server calls have none to reach until soundServerDevice starts one. That
// method then loads objects step by step and asks the program again after each change. The
// temporary folder is shared by the calls as working directory, so files left by one check are
// visible to the next.
struct Run {
    // Stays -1 when the process does not start, runs out of time or crashes, so none of the
    // expected codes, which are 0 or greater, can match by accident.
    int code = -1;
    QByteArray out;
    QByteArray err;
};

} // namespace

// Qt Test calls the private slots in the order they are declared. exactOutput must stay before
// soundServerDevice, because its rows for the server expect answers given while no server is
// running.
class TestDeviceControlProgram : public QObject
{
    Q_OBJECT

    QTemporaryDir m_folder;
    // Constructed without being started: until soundServerDevice calls start, run finds an empty
    // address and points the program at a socket that does not exist.
    zolv::testing::PulseAudioTestServer m_server;

    // A slot's sink and its source over the sink's monitor, both marked as the system's own.
    bool loadSlot(const QString &slot, bool withSource = true, const QString &sinkSuffix = QString())
    {
        // The suffix changes the object names but not the marker: slot "live" with suffix "_own"
        // gives the sink zolv_live_own and the source zolv_live_own_in, both still marked as slot
        // live.
        const QString sink = QStringLiteral("zolv_%1%2").arg(slot, sinkSuffix);
        if (!m_server.pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"), QStringLiteral("sink_name=") + sink,
                             QStringLiteral("sink_properties=zolv.endpoint.slot=") + slot}))
            return false;
        // The sink has to be loaded first, since the source names that sink's monitor as its
        // master. Without a source wanted, the loaded sink alone counts as success.
        return !withSource
            || m_server.pactl({QStringLiteral("load-module"), QStringLiteral("module-remap-source"),
                               QStringLiteral("master=%1.monitor").arg(sink), QStringLiteral("source_name=%1_in").arg(sink),
                               QStringLiteral("source_properties=zolv.endpoint.slot=") + slot});
    }

    // Takes the version from the line of pactl info that starts with "Server Version: ", whose
    // length is the 16 characters cut off. Returns an empty array when no such line is found,
    // which the caller has to check.
    QByteArray serverVersion()
    {
        QString info;
        m_server.pactl({QStringLiteral("info")}, &info);
        for (const QString &line : info.split(u'\n'))
            if (line.startsWith(QStringLiteral("Server Version: ")))
                return line.mid(16).trimmed().toLatin1();
        return {};
    }

    Run run(const QStringList &arguments, bool simulated)
    {
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        if (simulated) {
            // Written anew for each simulated call. The QFile lives only in this branch, so its
            // text is flushed and the file closed before the program starts.
            QFile world(m_folder.filePath(QStringLiteral("world.json")));
            if (world.open(QIODevice::WriteOnly | QIODevice::Truncate))
                world.write("{\"administrator\": false}");
            environment.insert(QStringLiteral("ZOLV_AUDIO_WORLD"), world.fileName());
        } else {
            // The child's environment is a copy of the test's own; a variable inherited from there
            // would otherwise reach the program in a call meant for the sound server.
            environment.remove(QStringLiteral("ZOLV_AUDIO_WORLD"));
        // The user's configuration stays out of the test.
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_folder.filePath(QStringLiteral("config")));
            // Without a server of the test's own, none answers.
            if (!m_server.address().isEmpty())
                environment.insert(QStringLiteral("PULSE_SERVER"), m_server.address());
            else
                environment.insert(QStringLiteral("PULSE_SERVER"), QStringLiteral("unix:") + m_folder.filePath(QStringLiteral("no-server")));
        }
        process.setProcessEnvironment(environment);
        // Relative paths in the arguments resolve here, which keeps files the program makes inside
        // the temporary folder; diagnosticFile looks for one of them there.
        process.setWorkingDirectory(m_folder.path());
        process.start(QStringLiteral(ZOLV_DEVICE_CONTROL_PATH), arguments);
        Run result;
        // False after 30 seconds and also when the program could not be started. The result then
        // keeps code -1 and empty output, and the QProcess destructor ends a child that is still
        // running.
        if (!process.waitForFinished(30000))
            return result;
        // QProcess gives a meaningful exit code only after a normal exit, so a crash is turned
        // into -1.
        result.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        result.out = process.readAllStandardOutput();
        result.err = process.readAllStandardError();
        return result;
    }

private slots:
    // An empty errStart demands that standard error is empty; any other value is just the
    // beginning that standard error must have.
    void exactOutput_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("simulated");
        QTest::addColumn<int>("code");
        QTest::addColumn<QByteArray>("out");
        QTest::addColumn<QByteArray>("errStart");
        QTest::newRow("usage") << QStringList{} << true << 2 << QByteArray() << QByteArray("Usage: ZolvDeviceControl inspect [--json] | ");
        QTest::newRow("installer contract") << QStringList{"installer-contract"} << true << 0 << QByteArray("1\n") << QByteArray();
        QTest::newRow("json self-test") << QStringList{"self-test-json"} << false << 0
                                        << QByteArray("{\"roundTrip\":\"\\\"\\\\\\u000a\\u8f7b\"}\n") << QByteArray();
        QTest::newRow("slot self-test") << QStringList{"self-test-endpoint-slots", "--vb-cable"} << false << 0
                                        << QByteArray("VB-CABLE endpoint slot mapping PASS\n") << QByteArray();
        // x.inf is never created here, so the refusal with code 2 must come ahead of the
        // missing-file failure with code 5 that the last row expects.
        QTest::newRow("cable install") << QStringList{"install", "x.inf", "--vb-cable"} << true << 2 << QByteArray()
                                       << QByteArray("VB-CABLE requires scoped create; global driver updates are refused.\n");
        // No server runs yet, and still the expected code is 2, not the 5 of a failed connection:
        // the refusal must not depend on reaching a server.
        QTest::newRow("packages on the server") << QStringList{"verify", "x.inf"} << false << 2 << QByteArray()
                                                << QByteArray("Driver packages and VB-CABLE are not used with the sound server; Zolv's own virtual endpoints take their place.\n");
        QTest::newRow("the cable on the server") << QStringList{"--vb-cable", "inspect"} << false << 2 << QByteArray()
                                                 << QByteArray("Driver packages and VB-CABLE are not used with the sound server; Zolv's own virtual endpoints take their place.\n");
        // Win32 error 2 is "file not found"; the simulated machine has to report it in the same
        // words and number.
        QTest::newRow("missing INF") << QStringList{"verify", "absent.inf"} << true << 5 << QByteArray()
                                     << QByteArray("Windows device operation failed during resolve driver INF path; Win32 error=2\n");
    }

    void exactOutput()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, simulated);
        QFETCH(int, code);
        QFETCH(QByteArray, out);
        QFETCH(QByteArray, errStart);
        const Run result = run(arguments, simulated);
        QCOMPARE(result.out, out);
        // Every text starts with an empty one, so startsWith would accept any error output here;
        // the empty case needs an exact comparison.
        if (errStart.isEmpty())
            QCOMPARE(result.err, QByteArray());
        else
            QVERIFY2(result.err.startsWith(errStart), result.err.constData());
        QCOMPARE(result.code, code);
    }

    // The system's own objects on the server make up one root device: present while any is loaded,
    // running once every slot has its sink and its source over that sink's monitor.
    void soundServerDevice()
    {
        // Runs before the server is started. The check below stops at "error=", leaving the number
        // that follows open.
        const Run absent = run({QStringLiteral("inspect")}, false);
        QCOMPARE(absent.code, 5);
        QVERIFY2(absent.err.startsWith("Sound server operation failed during connect to the sound server; error="), absent.err.constData());
        QVERIFY(absent.out.isEmpty());

        QString error;
        QVERIFY2(m_server.start(error), qPrintable(error));
        QCOMPARE(run({QStringLiteral("inspect")}, false).out, QByteArray("Zolv root audio devices: 0\n"));
        // Named like one, without the marker: nothing.
        QVERIFY(m_server.pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"), QStringLiteral("sink_name=zolv_live")}));
        QCOMPARE(run({QStringLiteral("inspect"), QStringLiteral("--json")}, false).out, QByteArray("{\"deviceCount\":0,\"devices\":[]}\n"));

        const QByteArray version = serverVersion();
        // An empty version would go into the expected JSON and could match a program that failed
        // to read it as well.
        QVERIFY(!version.isEmpty());
        // Builds the exact inventory line for one device, with the status fields changing together
        // with running. The four backslashes in the source are two in the JSON and one in the
        // identifier, ROOT\ZOLVVIRTUALAUDIOV1\0000, which is passed to endpoint-state further
        // down.
        const auto document = [&](bool running) {
            return QByteArray("{\"deviceCount\":1,\"devices\":[{\"instanceId\":\"ROOT\\\\ZOLVVIRTUALAUDIOV1\\\\0000\",\"running\":")
                + (running ? "true,\"statusAvailable\":true,\"statusResult\":0,\"statusFlags\":8,\"problemCode\":0"
                           : "false,\"statusAvailable\":true,\"statusResult\":0,\"statusFlags\":1024,\"problemCode\":10")
                + ",\"driverVersion\":\"" + version + "\",\"driverInf\":\"\"}]}\n";
        };
        // The unmarked sink loaded above already holds the name zolv_live, hence the suffix. It
        // also shows that the slot is known by its marker and not by an exact name.
        QVERIFY(loadSlot(QStringLiteral("live"), true, QStringLiteral("_own")));
        QCOMPARE(run({QStringLiteral("inspect")}, false).out, QByteArray("Zolv root audio devices: 1\n"));
        QCOMPARE(run({QStringLiteral("inspect"), QStringLiteral("--json")}, false).out, document(false));
        for (const QString &slot : {QStringLiteral("mix2"), QStringLiteral("mix3"), QStringLiteral("mix4")})
            QVERIFY(loadSlot(slot));
        // The last slot's sink without its source: still a failed start.
        QVERIFY(loadSlot(QStringLiteral("mix5"), false));
        // Five sinks but four sources at this point: one missing source is enough to keep the
        // device from running.
        QCOMPARE(run({QStringLiteral("inspect"), QStringLiteral("--json")}, false).out, document(false));
        // Loaded directly because loadSlot would load the sink a second time. The names are those
        // loadSlot would have given.
        QVERIFY(m_server.pactl({QStringLiteral("load-module"), QStringLiteral("module-remap-source"), QStringLiteral("master=zolv_mix5.monitor"),
                                QStringLiteral("source_name=zolv_mix5_in"), QStringLiteral("source_properties=zolv.endpoint.slot=mix5")}));
        const Run ready = run({QStringLiteral("inspect"), QStringLiteral("--json")}, false);
        QCOMPARE(ready.out, document(true));
        QCOMPARE(ready.code, 0);

        // The snapshot lists the five sources by their slots; the server has no application-input or
        // return endpoint, so the five make it complete.
        const Run snapshot = run({QStringLiteral("endpoint-state"), QStringLiteral("ROOT\\ZOLVVIRTUALAUDIOV1\\0000")}, false);
        QCOMPARE(snapshot.code, 0);
        const QJsonObject state = QJsonDocument::fromJson(snapshot.out).object();
        QCOMPARE(state.value(QStringLiteral("complete")), QJsonValue(true));
        // Compared as a QJsonValue because toBool would turn a missing key into false and let it
        // pass.
        QCOMPARE(state.value(QStringLiteral("duplicate")), QJsonValue(false));
        const QJsonArray endpoints = state.value(QStringLiteral("endpoints")).toArray();
        const QStringList sources{"zolv_live_own_in", "zolv_mix2_in", "zolv_mix3_in", "zolv_mix4_in", "zolv_mix5_in"};
        const QStringList references{"ZolvTopologyLive", "ZolvTopologyMix2", "ZolvTopologyMix3", "ZolvTopologyMix4", "ZolvTopologyMix5"};
        // Has to precede the loop: a failed QCOMPARE leaves the method, so the indexing below
        // never goes past the end of a shorter array.
        QCOMPARE(endpoints.size(), 5);
        for (int i = 0; i < 5; ++i) {
            const QJsonObject entry = endpoints[i].toObject();
            // Slots count from 1 in the snapshot and from 0 in the two lists: live is slot 1 at
            // index 0, mix5 is slot 5 at index 4.
            QCOMPARE(entry.value(QStringLiteral("slot")).toInt(), i + 1);
            QCOMPARE(entry.value(QStringLiteral("flow")).toString(), QStringLiteral("capture"));
            QCOMPARE(entry.value(QStringLiteral("endpointId")).toString(), QStringLiteral("pulse:source:") + sources[i]);
            QCOMPARE(entry.value(QStringLiteral("reference")).toString(), references[i]);
        }
        // The engine's slot discovery over the server's catalog finds the same sources.
        {
            // From here to the end of the block the discovery runs inside the test's own process,
            // not in the program.
            zolv::platform::host::PulseEndpointDevices devices{zolv::platform::host::PulseEndpointDevices::Options()};
            QVERIFY(devices.connect());
            const zolv::platform::host::PulseEndpointCatalog catalog(devices);
            const zolv::platform::host::HostSystem previous = zolv::platform::host::installedHostSystem();
            zolv::platform::host::installHostSystem(catalog.hostSystem(previous));
            zolv::platform::DiscoveredIds endpointIds, topologyIds;
            zolv::platform::discoverSlots(endpointIds, topologyIds);
            // Restored before the comparisons, since a failing QCOMPARE returns at once and would
            // leave the replacement installed after the catalog and its devices are gone.
            zolv::platform::host::installHostSystem(previous);
            for (int i = 0; i < 5; ++i) {
                QCOMPARE(QString::fromStdU16String(endpointIds[i]), QStringLiteral("pulse:source:") + sources[i]);
                // Ties the two paths together: the identifier found by discovery must be the one
                // the program printed in its snapshot.
                QCOMPARE(QString::fromStdU16String(topologyIds[i]), endpoints[i].toObject().value(QStringLiteral("topologyId")).toString());
            }
        }
        // The defaults are the server's default sink and source.
        QVERIFY(m_server.pactl({QStringLiteral("set-default-sink"), QStringLiteral("test")}));
        // Neither test nor testloop is loaded in this method, so the started server must already
        // have both.
        QVERIFY(m_server.pactl({QStringLiteral("set-default-source"), QStringLiteral("testloop")}));
        const Run defaults = run({QStringLiteral("default-state")}, false);
        QCOMPARE(defaults.code, 0);
        QByteArray expected("{\"schemaVersion\":1,\"defaults\":[");
        // The server has one default sink and one default source, so the three roles of a flow
        // repeat the same endpoint, six entries in all. The sum flow + role is 0 just for the
        // first entry, which therefore gets no comma.
        for (int flow = 0; flow < 2; ++flow)
            for (int role = 0; role < 3; ++role)
                expected += QByteArray(flow + role ? "," : "") + "{\"flow\":\"" + (flow ? "capture" : "render") + "\",\"role\":"
                    + QByteArray::number(role) + ",\"endpointId\":\"" + (flow ? "pulse:source:testloop" : "pulse:sink:test") + "\"}";
        QCOMPARE(defaults.out, expected + "]}\n");
        // A second source on a slot, over another sink's monitor: no longer running.
        QVERIFY(m_server.pactl({QStringLiteral("load-module"), QStringLiteral("module-remap-source"), QStringLiteral("master=zolv_live.monitor"),
                                QStringLiteral("source_name=zolv_stray"), QStringLiteral("source_properties=zolv.endpoint.slot=mix2")}));
        // mix2 still has its correct pair; the additional marked source alone takes the device out
        // of the running state.
        QCOMPARE(run({QStringLiteral("inspect"), QStringLiteral("--json")}, false).out, document(false));
        m_server.stop();
    }

    void diagnosticFile()
    {
        const QString file = m_folder.filePath(QStringLiteral("diagnostic.txt"));
        const Run inspected = run({QStringLiteral("inspect"), QStringLiteral("--diagnostic"), file}, true);
        QCOMPARE(inspected.out, QByteArray("Zolv root audio devices: 0\n"));
        QCOMPARE(inspected.code, 0);
        QFile written(file);
        QVERIFY(written.open(QIODevice::ReadOnly));
        // The command ended with code 0 and the file still holds the starting text, so inspect
        // does not replace it on success.
        QCOMPARE(written.readAll(), QByteArray("Zolv device helper started; operation has not completed."));
        written.close();
        // A missing path: exit code 2 and nothing written anywhere.
        QVERIFY(QFile::remove(file));
        const Run refused = run({QStringLiteral("installer-contract"), QStringLiteral("--diagnostic")}, true);
        QCOMPARE(refused.code, 2);
        QVERIFY(refused.out.isEmpty() && refused.err.isEmpty());
        // The exact list depends on the earlier diagnostic file having been removed, and on the
        // next check, which leaves a file in this folder, coming afterwards. Subfolders are not
        // listed.
        QCOMPARE(QDir(m_folder.path()).entryList(QDir::Files), QStringList{QStringLiteral("world.json")});
        // The argument after the option is the path, whatever it is; the kind stays the own device.
        const Run taken = run({QStringLiteral("--diagnostic"), QStringLiteral("--vb-cable"), QStringLiteral("self-test-endpoint-slots")}, true);
        // With the option taken as a cable request the line would begin with "VB-CABLE endpoint",
        // as in the slot self-test row of exactOutput_data.
        QCOMPARE(taken.out, QByteArray("Endpoint slot mapping PASS\n"));
        QFile named(m_folder.filePath(QStringLiteral("--vb-cable")));
        QVERIFY(named.open(QIODevice::ReadOnly));
        QCOMPARE(named.readAll(), QByteArray("Zolv device helper started; operation has not completed."));
    }
};

} // namespace test_device_control_program

// Runs the slots under a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(test_device_control_program::TestDeviceControlProgram)
#include "test_device_control_program.moc"
