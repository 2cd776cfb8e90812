// The library save survives a crash: a writer in another process saves 1 to 4 MiB libraries in a
// loop and is killed with SIGKILL at random moments; after each kill a fresh load finds one whole
// generation, and the next writer is not held up by the killed one's lock file.

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

namespace test_preset_library_crash {

namespace {

const QString kChild = QStringLiteral(PRESET_SAVE_CHILD_PATH);
constexpr int kRounds = 100;
constexpr int kWaitMs = 20000;

qint64 savedGeneration(const QByteArray &line)
{
    const QList<QByteArray> words = line.trimmed().split(' ');
    return words.size() == 3 && words.at(0) == "saved" ? words.at(1).toLongLong() : -1;
}

// The generation of the next "saved" line; -1 when the child ends or the wait runs out.
qint64 nextSaved(QProcess &child, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        if (child.canReadLine())
            return savedGeneration(child.readLine());
        if (child.state() == QProcess::NotRunning)
            return -1;
        child.waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime())));
    }
    return -1;
}

} // namespace

class TestPresetLibraryCrash : public QObject
{
    Q_OBJECT

private slots:
    void killedWritersLeaveOneWholeGeneration()
    {
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QString config = home.filePath(QStringLiteral("config"));
        QVERIFY(QDir().mkpath(config));
        QRandomGenerator random(20261228);
        qint64 lastSaved = -1;
        int killedMidSave = 0;
        QElapsedTimer clock;
        clock.start();
        for (int round = 0; round < kRounds; ++round) {
            QProcess writer;
            writer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            writer.start(kChild, {QStringLiteral("save"), config, QString::number(qint64(round) * 1000)});
            QVERIFY(writer.waitForStarted(kWaitMs));
            // The first save of each writer proves that the killed writer's lock does not hold it up.
            const qint64 first = nextSaved(writer, kWaitMs);
            QVERIFY2(first == qint64(round) * 1000, qPrintable(QStringLiteral("round %1: no first save").arg(round)));
            lastSaved = first;
            QTest::qSleep(int(random.bounded(300)));
            ::kill(pid_t(writer.processId()), SIGKILL);
            QVERIFY(writer.waitForFinished(kWaitMs));
            while (writer.canReadLine()) {
                const qint64 saved = savedGeneration(writer.readLine());
                if (saved >= 0)
                    lastSaved = saved;
            }

            QProcess checker;
            checker.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            checker.start(kChild, {QStringLiteral("check"), config});
            QVERIFY(checker.waitForFinished(kWaitMs));
            const QByteArray verdict = checker.readAllStandardOutput().trimmed();
            QVERIFY2(checker.exitCode() == 0, verdict.constData());
            const qint64 found = verdict.split(' ').value(1).toLongLong();
            // The stored generation is the last reported one, or the one being written when killed.
            QVERIFY2(found == lastSaved || found == lastSaved + 1, verdict.constData());
            if (found == lastSaved + 1)
                ++killedMidSave;
            if (round % 25 == 24)
                qInfo("round %d after %lld ms", round + 1, qlonglong(clock.elapsed()));
        }
        qInfo("%d of %d kills came after a write the writer had not reported yet", killedMidSave, kRounds);
    }
};

} // namespace test_preset_library_crash

QTEST_GUILESS_MAIN(test_preset_library_crash::TestPresetLibraryCrash)
#include "test_preset_library_crash.moc"
