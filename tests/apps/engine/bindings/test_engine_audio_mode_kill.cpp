// The ZolvEngine executable in isolated test storage, killed with SIGKILL while it stores a run of
// "audioMode" changes (the seed is printed; ZOLV_TEST_SEED repeats a run), then started again: the
// file holds one completed mode and the engine starts with it, or the marker is left, the engine
// says so, refuses "start" and leaves the file as it found it.

#include "fixtures/isolated_engine_root.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QRandomGenerator>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <memory>

namespace test_engine_audio_mode_kill {

namespace {

using fixture::fileBytes;
using fixture::writeFile;
using IsolatedRoot = fixture::IsolatedEngineRoot;

const QString kInterrupted = QStringLiteral("上次设备绑定保存未完成，已保留配置并关闭自动启动");
constexpr int kRounds = 8;
constexpr int kChanges = 300;

QString stateAudioMode(const QJsonObject &firstState)
{
    return firstState.value(QStringLiteral("state")).toObject().value(QStringLiteral("audioMode")).toString();
}

} // namespace

class TestEngineAudioModeKill : public QObject
{
    Q_OBJECT

private slots:
    void killedDuringModeChanges()
    {
        const quint32 seed = qEnvironmentVariableIsSet("ZOLV_TEST_SEED") ? quint32(qEnvironmentVariableIntValue("ZOLV_TEST_SEED"))
                                                                         : QRandomGenerator::system()->generate();
        qInfo("engine audio mode kill seed %u", seed);
        QRandomGenerator random(seed);

        // The settings a first start leaves, which every round begins with.
        QByteArray baseline;
        {
            IsolatedRoot first;
            auto engine = first.start();
            QVERIFY(engine);
            auto client = first.connect(*engine);
            QVERIFY2(client, engine->readAllStandardError().constData());
            QCOMPARE(client->request(1, QStringLiteral("shutdown")).value(QStringLiteral("ok")), QJsonValue(true));
            QVERIFY(engine->state() == QProcess::NotRunning || engine->waitForFinished(20000));
            baseline = fileBytes(first.settingsFile);
            QVERIFY(!baseline.isEmpty());
        }

        int completed = 0;
        int interrupted = 0;
        for (int round = 0; round < kRounds; ++round) {
            IsolatedRoot isolated;
            QVERIFY(writeFile(isolated.settingsFile, baseline));
            auto engine = isolated.start();
            QVERIFY(engine);
            auto client = isolated.connect(*engine);
            QVERIFY2(client, engine->readAllStandardError().constData());
            QByteArray burst;
            for (int change = 0; change < kChanges; ++change) {
                const QString mode = change % 2 ? QStringLiteral("shared") : QStringLiteral("exclusive-low-latency");
                burst += client->requestLine(change + 1, QStringLiteral("audioMode"), QJsonObject{{QStringLiteral("mode"), mode}});
            }
            client->write(burst);
            client->socket().flush();
            // Some acknowledgements first, so the kill finds the engine inside the run of writes.
            QVERIFY(fixture::killAfterAcknowledgements(*engine, *client, int(random.bounded(1u, 40u)), random));
            client.reset();

            QSettings stored(isolated.settingsFile, QSettings::IniFormat);
            QCOMPARE(stored.status(), QSettings::NoError);
            const bool marked = stored.contains(QStringLiteral("devices/routingWritePendingV1"));
            const QString storedMode = stored.value(QStringLiteral("devices/audioMode")).toString();
            if (!marked)
                QVERIFY2(storedMode == QLatin1String("shared") || storedMode == QLatin1String("exclusive-low-latency"),
                         qPrintable(storedMode));
            const QByteArray killedBytes = fileBytes(isolated.settingsFile);

            // An isolated root serves one run: the restart takes the file into a new one.
            IsolatedRoot restarted;
            QVERIFY(writeFile(restarted.settingsFile, killedBytes));
            engine = restarted.start();
            QVERIFY(engine);
            client = restarted.connect(*engine);
            QVERIFY2(client, engine->readAllStandardError().constData());
            const QJsonObject state = client->firstState().value(QStringLiteral("state")).toObject();
            if (marked) {
                ++interrupted;
                QCOMPARE(state.value(QStringLiteral("error")).toString(), kInterrupted);
                // A start asked while the devices are still being discovered is refused for that
                // first; the refusal this round is about comes once they are known.
                bool discovered = state.value(QStringLiteral("deviceDiscovery")).toObject().value(QStringLiteral("ready")).toBool();
                QVERIFY(ControlTestClient::spinUntil([&] {
                    const QJsonObject message = client->readMessage(200);
                    discovered = discovered
                        || message.value(QStringLiteral("state")).toObject().value(QStringLiteral("deviceDiscovery")).toObject().value(QStringLiteral("ready")).toBool();
                    return discovered;
                }, 20000));
                const QJsonObject start = client->request(1, QStringLiteral("start"));
                QCOMPARE(start.value(QStringLiteral("ok")), QJsonValue(false));
                QCOMPARE(start.value(QStringLiteral("error")).toString(), kInterrupted);
                QCOMPARE(fileBytes(restarted.settingsFile), killedBytes);
            } else {
                ++completed;
                QCOMPARE(stateAudioMode(client->firstState()), storedMode);
            }
            QCOMPARE(client->request(2, QStringLiteral("shutdown")).value(QStringLiteral("ok")), QJsonValue(true));
            QVERIFY(engine->state() == QProcess::NotRunning || engine->waitForFinished(20000));
            if (marked)
                QCOMPARE(fileBytes(restarted.settingsFile), killedBytes);
        }
        qInfo("rounds with a completed mode %d, with the marker left %d", completed, interrupted);
    }
};

} // namespace test_engine_audio_mode_kill

QTEST_GUILESS_MAIN(test_engine_audio_mode_kill::TestEngineAudioModeKill)
#include "test_engine_audio_mode_kill.moc"
