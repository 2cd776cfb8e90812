// The built device-control program: what it prints on standard output and standard error, the
// diagnostic file it leaves and its exit code, on a simulated machine and on the sound server.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace test_device_control_program {

namespace {

struct Run {
    int code = -1;
    QByteArray out;
    QByteArray err;
};

} // namespace

class TestDeviceControlProgram : public QObject
{
    Q_OBJECT

    QTemporaryDir m_folder;

    Run run(const QStringList &arguments, bool simulated)
    {
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        if (simulated) {
            QFile world(m_folder.filePath(QStringLiteral("world.json")));
            if (world.open(QIODevice::WriteOnly | QIODevice::Truncate))
                world.write("{\"administrator\": false}");
            environment.insert(QStringLiteral("ZOLV_AUDIO_WORLD"), world.fileName());
        } else {
            environment.remove(QStringLiteral("ZOLV_AUDIO_WORLD"));
        }
        process.setProcessEnvironment(environment);
        process.setWorkingDirectory(m_folder.path());
        process.start(QStringLiteral(ZOLV_DEVICE_CONTROL_PATH), arguments);
        Run result;
        if (!process.waitForFinished(30000))
            return result;
        result.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        result.out = process.readAllStandardOutput();
        result.err = process.readAllStandardError();
        return result;
    }

private slots:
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
        QTest::newRow("cable install") << QStringList{"install", "x.inf", "--vb-cable"} << true << 2 << QByteArray()
                                       << QByteArray("VB-CABLE requires scoped create; global driver updates are refused.\n");
        QTest::newRow("packages on the server") << QStringList{"verify", "x.inf"} << false << 2 << QByteArray()
                                                << QByteArray("Driver packages and VB-CABLE are not used with the sound server; Zolv's own virtual endpoints take their place.\n");
        QTest::newRow("the cable on the server") << QStringList{"--vb-cable", "inspect"} << false << 2 << QByteArray()
                                                 << QByteArray("Driver packages and VB-CABLE are not used with the sound server; Zolv's own virtual endpoints take their place.\n");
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
        if (errStart.isEmpty())
            QCOMPARE(result.err, QByteArray());
        else
            QVERIFY2(result.err.startsWith(errStart), result.err.constData());
        QCOMPARE(result.code, code);
    }

    void diagnosticFile()
    {
        const QString file = m_folder.filePath(QStringLiteral("diagnostic.txt"));
        QCOMPARE(run({QStringLiteral("installer-contract"), QStringLiteral("--diagnostic"), file}, true).code, 0);
        QFile written(file);
        QVERIFY(written.open(QIODevice::ReadOnly));
        QCOMPARE(written.readAll(), QByteArray("Zolv device helper started; operation has not completed."));
        written.close();
        // A missing path: exit code 2 and nothing written anywhere.
        QVERIFY(QFile::remove(file));
        const Run refused = run({QStringLiteral("installer-contract"), QStringLiteral("--diagnostic")}, true);
        QCOMPARE(refused.code, 2);
        QVERIFY(refused.out.isEmpty() && refused.err.isEmpty());
        QCOMPARE(QDir(m_folder.path()).entryList(QDir::Files), QStringList{QStringLiteral("world.json")});
        // The argument after the option is the path, whatever it is; the kind stays the own device.
        const Run taken = run({QStringLiteral("--diagnostic"), QStringLiteral("--vb-cable"), QStringLiteral("self-test-endpoint-slots")}, true);
        QCOMPARE(taken.out, QByteArray("Endpoint slot mapping PASS\n"));
        QFile named(m_folder.filePath(QStringLiteral("--vb-cable")));
        QVERIFY(named.open(QIODevice::ReadOnly));
        QCOMPARE(named.readAll(), QByteArray("Zolv device helper started; operation has not completed."));
    }
};

} // namespace test_device_control_program

QTEST_GUILESS_MAIN(test_device_control_program::TestDeviceControlProgram)
#include "test_device_control_program.moc"
