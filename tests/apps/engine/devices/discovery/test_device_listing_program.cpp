// The engine program's one-shot device modes, run as a program: "--list-devices" over simulated
// worlds (ZOLV_AUDIO_WORLD) against the golden inventories, with the ownership file next to a copy
// of the program, and "--probe-input" of an id no device has.

#include "fixtures/json_text.h"
#include "golden_cases.h"
#include "../../program/engine_run.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace test_device_listing_program {

using zolv::testing::prepareOwnershipFile;
using zolv::testing::writeFile;

using RunResult = fixture::EngineRun;

class TestDeviceListingProgram : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_home;
    QString m_program;

    QProcessEnvironment environment(const QString &worldFile = QString()) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), m_home.path());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), m_home.filePath(QStringLiteral("data")));
        // No sound server answers here: the device lists of a desktop never leak into a case.
        env.insert(QStringLiteral("PULSE_SERVER"), QStringLiteral("unix:") + m_home.filePath(QStringLiteral("no-server")));
        env.remove(QStringLiteral("ZOLV_TEST_ROOT"));
        env.remove(QStringLiteral("ZOLV_AUDIO_WORLD"));
        if (!worldFile.isEmpty())
            env.insert(QStringLiteral("ZOLV_AUDIO_WORLD"), worldFile);
        return env;
    }

    RunResult run(const QStringList &arguments, const QProcessEnvironment &env) const
    {
        return fixture::runEngine(m_program, arguments, env);
    }

    // One compact JSON object and a line feed, nothing else.
    static QJsonObject printedObject(const QByteArray &out)
    {
        if (!out.endsWith('\n') || out.count('\n') != 1)
            return {};
        const QJsonDocument document = QJsonDocument::fromJson(out);
        if (document.toJson(QJsonDocument::Compact) + '\n' != out)
            return {};
        return document.object();
    }

private slots:
    // The ownership file is read next to the program, so each run uses a copy of it.
    void initTestCase()
    {
        QVERIFY(m_home.isValid());
        m_program = m_home.filePath(QStringLiteral("program/ZolvEngine"));
        QVERIFY(QDir().mkpath(m_home.filePath(QStringLiteral("program"))));
        QVERIFY(QFile::copy(QStringLiteral(ZOLV_ENGINE_PATH), m_program));
    }

    void goldenInventories_data()
    {
        // The program always gathers its native facts.
        zolv::testing::addGoldenCaseRows(QStringLiteral(ZOLV_DISCOVERY_GOLDEN), false);
    }

    void goldenInventories()
    {
        QFETCH(QString, file);
        QFETCH(int, caseIndex);
        const QJsonObject golden = zolv::testing::jsonObjectFromFile(file);
        const QJsonObject goldenCase = golden.value("cases").toArray().at(caseIndex).toObject();
        const QString programFolder = m_home.filePath(QStringLiteral("program"));
        QVERIFY(QDir(programFolder + QStringLiteral("/installers")).removeRecursively());
        QFile::remove(programFolder + QStringLiteral("/ownership-target.json"));
        QVERIFY(prepareOwnershipFile(programFolder, goldenCase.value("ownershipFile").toObject()));
        const QString worldFile = m_home.filePath(QStringLiteral("world.json"));
        QVERIFY(writeFile(worldFile, QJsonDocument(golden.value("world").toObject()).toJson()));

        const RunResult result = run({QStringLiteral("--isolated-test-settings"), QStringLiteral("--list-devices")},
                                     environment(worldFile));
        QCOMPARE(result.exitCode, 0);
        QCOMPARE(result.err, QByteArray());
        QCOMPARE(printedObject(result.out), goldenCase.value("inventory").toObject());
    }

    // Listing comes first among the one-shot modes, before the process id is even read.
    void listingComesBeforeTheProcessProbe()
    {
        const RunResult result = run({QStringLiteral("--probe-external-process"), QStringLiteral("12a"), QStringLiteral("--list-devices")},
                                     environment());
        QCOMPARE(result.exitCode, 0);
        QCOMPARE(printedObject(result.out),
                 zolv::testing::jsonValue(R"({"inputs": [], "outputs": [], "endpointService": false})").toObject());
    }

    // An unusable world description is read as an empty world, never as the desktop's devices.
    void anUnreadableWorldListsNothing()
    {
        const QString worldFile = m_home.filePath(QStringLiteral("broken-world.json"));
        QVERIFY(writeFile(worldFile, "{\"endpoints\": ["));
        const RunResult result = run({QStringLiteral("--list-devices")}, environment(worldFile));
        QCOMPARE(result.exitCode, 0);
        QVERIFY2(result.err.contains("Audio world: the world description"), result.err.constData());
        QCOMPARE(printedObject(result.out),
                 zolv::testing::jsonValue(R"({"inputs": [], "outputs": [], "endpointService": false})").toObject());
    }

    void probingAnUnknownInput_data()
    {
        QTest::addColumn<QString>("deviceId");
        QTest::newRow("not Base64 of any id") << QStringLiteral("dev");
        QTest::newRow("empty") << QString();
    }

    // No device is opened; the result names only the request.
    void probingAnUnknownInput()
    {
        QFETCH(QString, deviceId);
        const RunResult result = run({QStringLiteral("--isolated-test-settings"), QStringLiteral("--probe-input"), deviceId},
                                     environment());
        QCOMPARE(result.exitCode, 1);
        const QJsonObject expected{{"ok", false},
                                   {"inputId", deviceId},
                                   {"outputOpened", false},
                                   {"recorded", false},
                                   {"error", QStringLiteral("指定输入设备不存在，未采集任何音频")}};
        QCOMPARE(printedObject(result.out), expected);
    }
};

} // namespace test_device_listing_program

QTEST_GUILESS_MAIN(test_device_listing_program::TestDeviceListingProgram)
#include "test_device_listing_program.moc"
