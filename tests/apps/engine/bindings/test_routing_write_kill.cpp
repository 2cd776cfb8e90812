// A routing writer killed with SIGKILL at random moments (the seed is printed; ZOLV_TEST_SEED
// repeats a run): after every kill the INI file parses and holds the nine keys of one round, never
// a mix of two; without the marker that round completed. The lock file the dead writer may leave
// blocks neither the next writer nor a store of this process.

#include "apps/engine/bindings/routing_settings_write.h"
#include "apps/engine/seams/settings_store.h"

#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

namespace test_routing_write_kill {

using namespace zolv::engine;

namespace {

constexpr int kRounds = 50;

} // namespace

class TestRoutingWriteKill : public QObject
{
    Q_OBJECT

private slots:
    void killedWriterLeavesOneRound()
    {
        const quint32 seed = qEnvironmentVariableIsSet("ZOLV_TEST_SEED") ? quint32(qEnvironmentVariableIntValue("ZOLV_TEST_SEED"))
                                                                         : QRandomGenerator::system()->generate();
        qInfo("routing write kill seed %u", seed);
        QRandomGenerator random(seed);
        QTemporaryDir directory;
        const QString path = directory.filePath(QStringLiteral("Engine.conf"));
        const QStringList keys = routingSaveKeys(QStringLiteral("workspace"));
        {
            SettingsStore seedStore(path);
            SettingsBatch values;
            for (const QString &key : keys)
                values.insert(key, QStringLiteral("round-0"));
            QString error;
            QVERIFY(writeSettingsWithPendingMarker(seedStore, values, false, error));
        }

        qint64 lastRound = 0;
        int markedKills = 0;
        int leftLocks = 0;
        for (int kill = 0; kill < kRounds; ++kill) {
            QProcess writer;
            writer.start(QStringLiteral(ROUTING_WRITE_CHILD_PATH), {path});
            QVERIFY(writer.waitForStarted(10000));
            // Its first round written: the lock file of the writer killed before did not hold it.
            QVERIFY2(writer.waitForReadyRead(10000), qPrintable(QStringLiteral("state %1 exit %2 %3").arg(int(writer.state())).arg(writer.exitCode()).arg(QString::fromLocal8Bit(writer.readAllStandardError()))));
            QThread::usleep(random.bounded(200u, 30000u));
            writer.kill();
            QVERIFY(writer.waitForFinished(10000));
            QCOMPARE(writer.exitStatus(), QProcess::CrashExit);

            QSettings file(path, QSettings::IniFormat);
            QCOMPARE(file.status(), QSettings::NoError);
            const QString tag = file.value(keys.first()).toString();
            for (const QString &key : keys)
                QVERIFY2(file.value(key).toString() == tag,
                         qPrintable(QStringLiteral("kill %1: %2 holds %3, %4 holds %5")
                                        .arg(kill)
                                        .arg(keys.first(), tag, key, file.value(key).toString())));
            QVERIFY(tag.startsWith(QStringLiteral("round-")));
            const qint64 round = tag.section(u'-', 1).toLongLong();
            QVERIFY(round >= lastRound);
            lastRound = round;
            if (file.contains(kRoutingWritePendingKey))
                ++markedKills;
            else
                QVERIFY(round > 0);
            if (QFile::exists(path + QStringLiteral(".lock")))
                ++leftLocks;
        }
        qInfo("rounds written %lld, kills with the marker set %d, lock files left %d", lastRound, markedKills, leftLocks);
        QVERIFY(lastRound > 0);

        // Whatever the last writer left, a store of this process completes a write.
        SettingsStore store(path);
        QString error;
        QVERIFY(writeSettingsWithPendingMarker(store, {{keys.first(), QStringLiteral("round-final")}}, false, error));
        QSettings file(path, QSettings::IniFormat);
        QCOMPARE(file.value(keys.first()).toString(), QStringLiteral("round-final"));
        QVERIFY(!file.contains(kRoutingWritePendingKey));
    }
};

} // namespace test_routing_write_kill

QTEST_GUILESS_MAIN(test_routing_write_kill::TestRoutingWriteKill)
#include "test_routing_write_kill.moc"
