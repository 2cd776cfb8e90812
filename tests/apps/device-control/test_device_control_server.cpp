// The device-control program's virtual recording endpoints on a private sound server: `ensure` from
// each state the server can be in (nothing of the system's, every slot right, a slot broken,
// duplicated or outdated, a foreign object with one of its names, module loading refused, no
// server) and `remove`, judged by the server's own module, sink and source listings through pactl.
#include "fixtures/pulse_audio_server.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

namespace test_device_control_server {

namespace {

struct Run {
    int code = -1;
    QByteArray out;
    QByteArray err;
};

const QStringList kSlots{"live", "mix2", "mix3", "mix4", "mix5"};

QString description(int slot)
{
    return slot == 0 ? QStringLiteral("Zolv Live · 通用录音端点") : QStringLiteral("Zolv Mix %1 · 通用录音端点").arg(slot + 1);
}

} // namespace

class TestDeviceControlServer : public QObject
{
    Q_OBJECT

    QTemporaryDir m_folder;
    std::unique_ptr<zolv::testing::PulseAudioTestServer> m_server;

    Run run(const QStringList &arguments, const QString &address)
    {
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("ZOLV_AUDIO_WORLD"));
        // The user's configuration stays out of the test.
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_folder.filePath(QStringLiteral("config")));
        environment.insert(QStringLiteral("PULSE_SERVER"), address);
        process.setProcessEnvironment(environment);
        process.setWorkingDirectory(m_folder.path());
        process.start(QStringLiteral(ZOLV_DEVICE_CONTROL_PATH), arguments);
        Run result;
        if (!process.waitForFinished(60000))
            return result;
        result.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        result.out = process.readAllStandardOutput();
        result.err = process.readAllStandardError();
        return result;
    }

    Run run(const QStringList &arguments) { return run(arguments, m_server->address()); }

    QString pactl(const QStringList &arguments)
    {
        QString output;
        if (!m_server->pactl(arguments, &output))
            return QStringLiteral("pactl failed: ") + output;
        return output;
    }

    // The short listings of modules, sinks and sources without their state column: what a change
    // of the server shows.
    QString listings()
    {
        QString all;
        for (const QString &kind : {QStringLiteral("modules"), QStringLiteral("sinks"), QStringLiteral("sources")}) {
            for (const QString &line : pactl({QStringLiteral("list"), QStringLiteral("short"), kind}).split(u'\n')) {
                QStringList columns = line.split(u'\t');
                if (kind != QLatin1String("modules") && columns.size() > 4)
                    columns.removeLast(); // the state column
                all += columns.join(u'\t') + u'\n';
            }
        }
        return all;
    }

    int moduleOf(const QString &pattern)
    {
        for (const QString &line : pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("modules")}).split(u'\n'))
            if (line.contains(pattern))
                return line.section(u'\t', 0, 0).toInt();
        return -1;
    }

    int count(const QString &kind, const QString &name)
    {
        int found = 0;
        for (const QString &line : pactl({QStringLiteral("list"), QStringLiteral("short"), kind}).split(u'\n'))
            found += line.section(u'\t', 1, 1) == name ? 1 : 0;
        return found;
    }

    // Every slot's sink and source listed once, with the slot's description.
    void expectFiveSlots()
    {
        const QString sinks = pactl({QStringLiteral("list"), QStringLiteral("sinks")});
        const QString sources = pactl({QStringLiteral("list"), QStringLiteral("sources")});
        for (int slot = 0; slot < 5; ++slot) {
            QCOMPARE(count(QStringLiteral("sinks"), QStringLiteral("zolv_%1_sink").arg(kSlots[slot])), 1);
            QCOMPARE(count(QStringLiteral("sources"), QStringLiteral("zolv_%1").arg(kSlots[slot])), 1);
            QCOMPARE(sinks.count(QStringLiteral("Description: ") + description(slot) + u'\n'), 1);
            QCOMPARE(sources.count(QStringLiteral("Description: ") + description(slot) + u'\n'), 1);
        }
        // The short listing's format column: every slot's sink runs float32le, 2 channels, 48000 Hz.
        int floatSinks = 0;
        for (const QString &line : pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sinks")}).split(u'\n'))
            floatSinks += line.section(u'\t', 1, 1).startsWith(QStringLiteral("zolv_"))
                && line.section(u'\t', 3, 3) == QLatin1String("float32le 2ch 48000Hz");
        QCOMPARE(floatSinks, 5);
    }

    bool startServer(const QStringList &options = {})
    {
        m_server = std::make_unique<zolv::testing::PulseAudioTestServer>();
        for (const QString &option : options)
            m_server->addOption(option);
        QString error;
        if (!m_server->start(error)) {
            qWarning("%s", qPrintable(error));
            return false;
        }
        return true;
    }

private slots:
    void init() { QVERIFY(startServer()); }
    void cleanup() { m_server.reset(); }

    // Nothing of the system's: ten modules and the receipt; a second run changes nothing; remove
    // gives the server back as it was.
    void ensureCreatesThenChangesNothingThenRemoves()
    {
        const QString before = listings();
        const QString defaults = pactl({QStringLiteral("info")}).section(QStringLiteral("Default Sink"), 1);
        const QString diagnostic = m_folder.filePath(QStringLiteral("diagnostic.txt"));
        const Run created = run({QStringLiteral("ensure"), QStringLiteral("--diagnostic"), diagnostic});
        QCOMPARE(created.err, QByteArray());
        QCOMPARE(created.out, QByteArray("{\"schemaVersion\":1,\"createdInstanceId\":\"ROOT\\\\ZOLVVIRTUALAUDIOV1\\\\0000\",\"rebootRequired\":false}\n"));
        QCOMPARE(created.code, 0);
        expectFiveSlots();
        QFile file(diagnostic);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY2(QRegularExpression(QStringLiteral("^Ready: Zolv virtual recording endpoints are listed with their names; verified in \\d+ ms\\.$"))
                     .match(QString::fromUtf8(file.readAll())).hasMatch(), "the ready line");
        QCOMPARE(pactl({QStringLiteral("info")}).section(QStringLiteral("Default Sink"), 1), defaults);
        const QByteArray inventory = run({QStringLiteral("inspect"), QStringLiteral("--json")}).out;
        QVERIFY2(inventory.contains("\"running\":true,\"statusAvailable\":true,\"statusResult\":0,\"statusFlags\":8"), inventory.constData());

        const QString ready = listings();
        const Run again = run({QStringLiteral("ensure")});
        QCOMPARE(again.out, QByteArray("Zolv device is ready; optional endpoint display changes were checked. No driver changes were made.\n"));
        QCOMPARE(again.code, 0);
        QCOMPARE(listings(), ready);

        // A sink of the user's own described like a slot's short name stays through remove.
        QVERIFY(!pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"), QStringLiteral("sink_name=mine"),
                        QStringLiteral("sink_properties=device.description=Zolv")}).startsWith(QStringLiteral("pactl failed")));
        const QString withMine = listings();
        const Run removed = run({QStringLiteral("remove")});
        QCOMPARE(removed.out, QByteArray("Zolv root audio device removed.\n"));
        QCOMPARE(removed.code, 0);
        QCOMPARE(count(QStringLiteral("sinks"), QStringLiteral("mine")), 1);
        QVERIFY(!withMine.isEmpty());
        QVERIFY(pactl({QStringLiteral("unload-module"), QString::number(moduleOf(QStringLiteral("sink_name=mine")))}).isEmpty());
        QCOMPARE(listings(), before);
        const Run absent = run({QStringLiteral("remove")});
        QCOMPARE(absent.out, QByteArray("Zolv root audio device is already absent.\n"));
        QCOMPARE(absent.code, 0);
    }

    // Broken slots: a source unloaded, an outdated description, a second pair on one slot. The
    // repair keeps the lower module, and a program recording from a reloaded source records from
    // it again afterwards.
    void ensureRepairsBrokenSlots()
    {
        QCOMPARE(run({QStringLiteral("ensure")}).code, 0);
        QVERIFY(pactl({QStringLiteral("unload-module"), QString::number(moduleOf(QStringLiteral("source_name=zolv_mix3 ")))}).isEmpty());
        // mix4 outdated: its pair loaded again with an older description.
        QVERIFY(pactl({QStringLiteral("unload-module"), QString::number(moduleOf(QStringLiteral("source_name=zolv_mix4 ")))}).isEmpty());
        QVERIFY(pactl({QStringLiteral("unload-module"), QString::number(moduleOf(QStringLiteral("sink_name=zolv_mix4_sink ")))}).isEmpty());
        pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"), QStringLiteral("sink_name=zolv_mix4_sink"),
               QStringLiteral("sink_properties=\"device.description='Zolv Mix 4' zolv.endpoint.slot=mix4\"")});
        // A second live pair under other names.
        pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"), QStringLiteral("sink_name=zolv_live_sink2"),
               QStringLiteral("sink_properties=\"device.description='Zolv Live · 通用录音端点' zolv.endpoint.slot=live\"")});
        const int firstLive = moduleOf(QStringLiteral("sink_name=zolv_live_sink "));
        QProcess recorder;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("PULSE_SERVER"), m_server->address());
        recorder.setProcessEnvironment(environment);
        recorder.start(QStringLiteral("parecord"), {QStringLiteral("--device=zolv_mix2"), QStringLiteral("/dev/null")});
        QVERIFY(recorder.waitForStarted());
        // The recording program's stream, the one with a client (the remap sources' own streams,
        // which read the sinks' monitors, belong to their modules).
        const auto recording = [&] {
            for (const QString &line : pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("source-outputs")}).split(u'\n'))
                if (!line.isEmpty() && line.section(u'\t', 2, 2) != QLatin1String("-"))
                    return line.section(u'\t', 0, 0);
            return QString();
        };
        QTRY_VERIFY(!recording().isEmpty());
        const auto recordedSource = [&] {
            for (const QString &line : pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("source-outputs")}).split(u'\n'))
                if (line.section(u'\t', 0, 0) == recording())
                    return line.section(u'\t', 1, 1);
            return QString();
        };
        const auto sourceIndex = [&](const QString &name) {
            for (const QString &line : pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sources")}).split(u'\n'))
                if (line.section(u'\t', 1, 1) == name)
                    return line.section(u'\t', 0, 0);
            return QStringLiteral("absent");
        };
        // mix2's source outdated too, while it is recorded from.
        QVERIFY(pactl({QStringLiteral("unload-module"), QString::number(moduleOf(QStringLiteral("source_name=zolv_mix2 ")))}).isEmpty());
        pactl({QStringLiteral("load-module"), QStringLiteral("module-remap-source"), QStringLiteral("master=zolv_mix2_sink.monitor"),
               QStringLiteral("source_name=zolv_mix2"), QStringLiteral("source_properties=\"device.description=Old zolv.endpoint.slot=mix2\"")});
        // PipeWire's session manager links a moved stream after the answer, and may still be
        // moving it to the default source: ensure must find it on the old source.
        QElapsedTimer moving;
        moving.start();
        while (recordedSource() != sourceIndex(QStringLiteral("zolv_mix2")) && moving.elapsed() < 10000) {
            QVERIFY(pactl({QStringLiteral("move-source-output"), recording(), QStringLiteral("zolv_mix2")}).isEmpty());
            QTest::qWait(300);
        }
        QCOMPARE(recordedSource(), sourceIndex(QStringLiteral("zolv_mix2")));

        const Run repaired = run({QStringLiteral("ensure")});
        QCOMPARE(repaired.err, QByteArray());
        QCOMPARE(repaired.out, QByteArray("One running Zolv root device is ready; duplicate devices were removed if present.\n"));
        QCOMPARE(repaired.code, 0);
        expectFiveSlots();
        QCOMPARE(moduleOf(QStringLiteral("sink_name=zolv_live_sink ")), firstLive);
        QCOMPARE(count(QStringLiteral("sinks"), QStringLiteral("zolv_live_sink2")), 0);
        QCOMPARE(recordedSource(), sourceIndex(QStringLiteral("zolv_mix2")));
        recorder.kill();
        QVERIFY(recorder.waitForFinished());
    }

    // --persist: the drop-in and its guarded include; a server started on the script has the five
    // slots and ensure there changes nothing; persisted but not loaded is a device that is not
    // present; remove takes the drop-in and only the added lines, through a symbolic link.
    void persistBringsThemBackAtLogin()
    {
        if (m_server->onPipeWire())
            QSKIP("PulseAudio's default.pa and its include; on PipeWire the pipewire-pulse drop-in is checked instead");
        const QString config = m_folder.filePath(QStringLiteral("config"));
        QDir(config).removeRecursively();
        const QString dotfiles = m_folder.filePath(QStringLiteral("dotfiles"));
        QVERIFY(QDir().mkpath(dotfiles) && QDir().mkpath(config + QStringLiteral("/pulse")));
        const QByteArray userScript(".include /etc/pulse/default.pa\nload-module module-null-sink sink_name=mine\n");
        QFile user(dotfiles + QStringLiteral("/default.pa"));
        QVERIFY(user.open(QIODevice::WriteOnly));
        user.write(userScript);
        user.close();
        QVERIFY(QFile::link(user.fileName(), config + QStringLiteral("/pulse/default.pa")));

        const Run persisted = run({QStringLiteral("ensure"), QStringLiteral("--persist")});
        QCOMPARE(persisted.code, 0);
        const QString script = config + QStringLiteral("/pulse/zolv-virtual-endpoints.pa");
        QFile scriptFile(script);
        QVERIFY(scriptFile.open(QIODevice::ReadOnly));
        const QByteArray scriptText = scriptFile.readAll();
        QCOMPARE(scriptText.count("\nload-module "), 10);
        QVERIFY(scriptText.contains("\n.nofail\n"));
        QVERIFY(QFileInfo(config + QStringLiteral("/pulse/default.pa")).isSymLink());
        QVERIFY(user.open(QIODevice::ReadOnly));
        const QByteArray withInclude = user.readAll();
        user.close();
        QVERIFY(withInclude.startsWith(userScript));
        QCOMPARE(withInclude.count(".include " + script.toUtf8() + '\n'), 1);
        QVERIFY(withInclude.contains(".ifexists " + script.toUtf8() + "\n.include " + script.toUtf8() + "\n.endif\n"));
        const QByteArray inventory = run({QStringLiteral("inspect"), QStringLiteral("--json")}).out;
        QVERIFY2(inventory.contains("\"driverInf\":\"zolv-virtual-endpoints.pa\""), inventory.constData());

        // A second server started on the script, as the next login would.
        auto second = std::make_unique<zolv::testing::PulseAudioTestServer>();
        second->addOption(QStringLiteral("-F"));
        second->addOption(script);
        QString error;
        QVERIFY2(second->start(error), qPrintable(error));
        std::swap(m_server, second);
        second.reset();
        expectFiveSlots();
        const QString atLogin = listings();
        QCOMPARE(run({QStringLiteral("ensure")}).out,
                 QByteArray("Zolv device is ready; optional endpoint display changes were checked. No driver changes were made.\n"));
        QCOMPARE(listings(), atLogin);

        // Persisted but not loaded: known, not present.
        for (const QString &kind : {QStringLiteral("source_name=zolv_"), QStringLiteral("sink_name=zolv_")})
            for (int module = moduleOf(kind); module >= 0; module = moduleOf(kind))
                QVERIFY(pactl({QStringLiteral("unload-module"), QString::number(module)}).isEmpty());
        QCOMPARE(run({QStringLiteral("inspect")}).out, QByteArray("Zolv root audio devices: 0\n"));
        const QByteArray known = run({QStringLiteral("inspect"), QStringLiteral("--json")}).out;
        QVERIFY2(known.contains("\"running\":false,\"statusAvailable\":false,\"statusResult\":13"), known.constData());

        const Run removed = run({QStringLiteral("remove")});
        QCOMPARE(removed.out, QByteArray("Zolv root audio device removed.\n"));
        QVERIFY(!QFileInfo::exists(script));
        QVERIFY(user.open(QIODevice::ReadOnly));
        QCOMPARE(user.readAll(), userScript);
        user.close();
        QCOMPARE(run({QStringLiteral("remove")}).out, QByteArray("Zolv root audio device is already absent.\n"));

        // Without a default.pa of the user's, the one made loads the system's script first and goes again.
        QVERIFY(QFile::remove(config + QStringLiteral("/pulse/default.pa")));
        QCOMPARE(run({QStringLiteral("ensure"), QStringLiteral("--persist")}).code, 0);
        QFile made(config + QStringLiteral("/pulse/default.pa"));
        QVERIFY(made.open(QIODevice::ReadOnly));
        QVERIFY(made.readAll().contains("\n.include /etc/pulse/default.pa\n.ifexists "));
        made.close();
        QCOMPARE(run({QStringLiteral("remove")}).code, 0);
        QVERIFY(!QFileInfo::exists(made.fileName()));
    }

    // --persist on PipeWire: the pipewire-pulse drop-in with the ten modules; a second PipeWire
    // world started on the same configuration (the next login) has the five slots and ensure there
    // changes nothing; remove takes the drop-in away and the modules with it.
    void persistBringsThemBackAtLoginOnPipeWire()
    {
        if (!m_server->onPipeWire())
            QSKIP("PipeWire's pipewire-pulse drop-in; the PulseAudio run checks default.pa's include");
        const QString config = m_folder.filePath(QStringLiteral("config"));
        QDir(config).removeRecursively();
        const Run persisted = run({QStringLiteral("ensure"), QStringLiteral("--persist")});
        QCOMPARE(persisted.err, QByteArray());
        QCOMPARE(persisted.code, 0);
        const QString dropIn = config + QStringLiteral("/pipewire/pipewire-pulse.conf.d/zolv-virtual-endpoints.conf");
        QFile dropInFile(dropIn);
        QVERIFY(dropInFile.open(QIODevice::ReadOnly));
        const QByteArray dropInText = dropInFile.readAll();
        QCOMPARE(dropInText.count("{ cmd = \"load-module\" args = \"module-"), 10);
        QVERIFY(!QFileInfo::exists(config + QStringLiteral("/pulse/default.pa")));
        const QByteArray inventory = run({QStringLiteral("inspect"), QStringLiteral("--json")}).out;
        QVERIFY2(inventory.contains("\"running\":true,\"statusAvailable\":true,\"statusResult\":0,\"statusFlags\":8"), inventory.constData());
        QVERIFY2(inventory.contains("\"driverInf\":\"zolv-virtual-endpoints.conf\""), inventory.constData());

        // The next login: a second world on the same configuration folder.
        auto second = std::make_unique<zolv::testing::PulseAudioTestServer>();
        second->setPipeWireConfigHome(config);
        QString error;
        QVERIFY2(second->start(error), qPrintable(error));
        std::swap(m_server, second);
        second.reset();
        QTRY_COMPARE(count(QStringLiteral("sources"), QStringLiteral("zolv_mix5")), 1);
        expectFiveSlots();
        const QString atLogin = listings();
        const Run again = run({QStringLiteral("ensure")});
        QCOMPARE(again.out, QByteArray("Zolv device is ready; optional endpoint display changes were checked. No driver changes were made.\n"));
        QCOMPARE(again.code, 0);
        QCOMPARE(listings(), atLogin);

        const Run removed = run({QStringLiteral("remove")});
        QCOMPARE(removed.out, QByteArray("Zolv root audio device removed.\n"));
        QVERIFY(!QFileInfo::exists(dropIn));
        QCOMPARE(count(QStringLiteral("sinks"), QStringLiteral("zolv_live_sink")), 0);
        QCOMPARE(count(QStringLiteral("sources"), QStringLiteral("zolv_live")), 0);
        QCOMPARE(run({QStringLiteral("remove")}).out, QByteArray("Zolv root audio device is already absent.\n"));
    }

    // A server that forbids loading modules: refused, nothing changed.
    void ensureRefusedModuleLoading()
    {
        if (m_server->onPipeWire())
            QSKIP("pipewire-pulse 0.3.65 has no setting that forbids loading modules");
        QVERIFY(startServer({QStringLiteral("--disallow-module-loading")}));
        const QString locked = listings();
        const Run refused = run({QStringLiteral("ensure")});
        QCOMPARE(refused.err, QByteArray("The sound server does not let this user load modules.\n"));
        QCOMPARE(refused.code, 3);
        QCOMPARE(listings(), locked);
    }

    // What the system owns is a slot's marker on a null sink or a remap source of the right module:
    // a user's remap sink carrying the marker is neither taken nor unloaded nor counted; a foreign
    // object with a slot's description alone is a clash (exit 4); a slot source over another
    // sink's monitor is repaired.
    void ownershipIsTheModuleAndTheMarker_data()
    {
        QTest::addColumn<QString>("arrangement");
        QTest::newRow("a user's remap sink with a slot marker") << QStringLiteral("marked remap sink");
        QTest::newRow("a foreign sink with a slot's description") << QStringLiteral("description clash");
        QTest::newRow("a slot source over the wrong master") << QStringLiteral("wrong master");
    }
    void ownershipIsTheModuleAndTheMarker()
    {
        QFETCH(QString, arrangement);
        QVERIFY(!pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"), QStringLiteral("sink_name=user_out"),
                        QStringLiteral("rate=48000")})
                     .startsWith(QStringLiteral("pactl failed")));
        if (arrangement == QLatin1String("marked remap sink")) {
            QCOMPARE(run({QStringLiteral("ensure")}).code, 0);
            const QByteArray counted = run({QStringLiteral("inspect")}).out;
            QVERIFY(!pactl({QStringLiteral("load-module"), QStringLiteral("module-remap-sink"), QStringLiteral("sink_name=user_remap"),
                            QStringLiteral("master=user_out"),
                            QStringLiteral("sink_properties=\"device.description=Mine zolv.endpoint.slot=mix3\"")})
                         .startsWith(QStringLiteral("pactl failed")));
            const int remap = moduleOf(QStringLiteral("sink_name=user_remap "));
            QVERIFY(remap >= 0);
            const QString before = listings();
            const Run again = run({QStringLiteral("ensure")});
            QCOMPARE(again.code, 0);
            QCOMPARE(listings(), before);
            QCOMPARE(run({QStringLiteral("inspect")}).out, counted);
            QCOMPARE(run({QStringLiteral("remove")}).code, 0);
            QCOMPARE(moduleOf(QStringLiteral("sink_name=user_remap ")), remap);
            QCOMPARE(count(QStringLiteral("sinks"), QStringLiteral("zolv_mix3_sink")), 0);
        } else if (arrangement == QLatin1String("description clash")) {
            QVERIFY(!pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"), QStringLiteral("sink_name=user_live"),
                            QStringLiteral("sink_properties=\"device.description='%1'\"").arg(description(0))})
                         .startsWith(QStringLiteral("pactl failed")));
            const QString foreign = listings();
            const Run clash = run({QStringLiteral("ensure")});
            QCOMPARE(clash.code, 4);
            QCOMPARE(listings(), foreign);
        } else {
            QCOMPARE(run({QStringLiteral("ensure")}).code, 0);
            QVERIFY(pactl({QStringLiteral("unload-module"), QString::number(moduleOf(QStringLiteral("source_name=zolv_mix2 ")))}).isEmpty());
            QVERIFY(!pactl({QStringLiteral("load-module"), QStringLiteral("module-remap-source"), QStringLiteral("master=user_out.monitor"),
                            QStringLiteral("source_name=zolv_mix2"),
                            QStringLiteral("source_properties=\"device.description='%1' zolv.endpoint.slot=mix2\"").arg(description(1))})
                         .startsWith(QStringLiteral("pactl failed")));
            QCOMPARE(run({QStringLiteral("ensure")}).code, 0);
            expectFiveSlots();
            QVERIFY(moduleOf(QStringLiteral("master=user_out.monitor")) < 0);
            QVERIFY(moduleOf(QStringLiteral("master=zolv_mix2_sink.monitor")) >= 0);
        }
    }

    // Refusals that change nothing: a foreign sink under a slot's name, no server.
    void ensureRefusals()
    {
        QVERIFY(!pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"), QStringLiteral("sink_name=zolv_live")})
                     .startsWith(QStringLiteral("pactl failed")));
        const QString foreign = listings();
        const Run clash = run({QStringLiteral("ensure")});
        QCOMPARE(clash.err, QByteArray("A sound-server device that Zolv did not create uses a Zolv endpoint name; nothing was changed.\n"));
        QCOMPARE(clash.code, 4);
        QCOMPARE(listings(), foreign);
        QCOMPARE(run({QStringLiteral("remove")}).out, QByteArray("Zolv root audio device is already absent.\n"));
        QCOMPARE(listings(), foreign);

        const Run none = run({QStringLiteral("ensure")}, QStringLiteral("unix:") + m_folder.filePath(QStringLiteral("no-server")));
        QVERIFY2(none.err.startsWith("Sound server operation failed during connect to the sound server; error="), none.err.constData());
        QCOMPARE(none.code, 5);
    }
};

} // namespace test_device_control_server

QTEST_GUILESS_MAIN(test_device_control_server::TestDeviceControlServer)
#include "test_device_control_server.moc"
