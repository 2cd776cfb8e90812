// The Backend against the real engine program: it starts the engine, binds the first state, gets
// every command answered once, and finds a killed engine again.

#include "apps/desktop/backend/backend.h"
#include "apps/desktop/desktop_test_homes.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/stat.h>

namespace test_backend_engine {

using zolv::desktop::Backend;

namespace {

const QString kEnginePath = QStringLiteral(ZOLV_ENGINE_PATH);
constexpr int kEngineWaitMs = 30000;

bool processAlive(qint64 pid)
{
    // Signal 0 delivers nothing and only asks whether the process can be signalled. The test for a
    // positive pid matters, because kill takes 0 and negative numbers as process groups. A process
    // that has ended but is not yet reaped still counts as alive.
    return pid > 0 && ::kill(pid_t(pid), 0) == 0;
}

} // namespace

class TestBackendEngine : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_home;
    // Each engine seen is noted here, so that cleanupTestCase can end it even when a check fails
    // halfway through the test.
    QList<qint64> m_enginePids;

    qint64 enginePid(const Backend &backend)
    {
        // Read from the bound state, so call it after stateReady(); without the value the result
        // is 0 and nothing is noted.
        const qint64 pid = backend.stateValue(QStringLiteral("enginePid")).toLongLong();
        if (pid > 0 && !m_enginePids.contains(pid))
            m_enginePids.append(pid);
        return pid;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(QFileInfo(kEnginePath).isExecutable());
        QVERIFY(useEngineHome(m_home.path()));
    }

    void cleanupTestCase()
    {
        for (const qint64 pid : std::as_const(m_enginePids)) {
            if (processAlive(pid))
                ::kill(pid_t(pid), SIGKILL);
        }
    }

    void startsTheEngineAndFindsItAgainAfterItWasKilled()
    {
        Backend backend;
        // The name is a fixed prefix and the first 16 hex digits of the SHA-256 of the
        // configuration path, so another home gives another socket name.
        QCOMPARE(backend.engineSocketName(),
                 QStringLiteral("Zolv.Engine.v1.")
                     + QString::fromLatin1(QCryptographicHash::hash(m_home.filePath(QStringLiteral("config/Zolv/Zolv")).toUtf8(),
                                                                    QCryptographicHash::Sha256).toHex().left(16)));
        backend.setEngineLaunch({kEnginePath, {}});
        QList<QPair<quint64, QString>> finished;
        // All completions are kept, not just the latest, so that a command answered twice can be
        // noticed.
        connect(&backend, &Backend::commandFinished, this,
                [&](quint64 id, const QString &, bool ok, const QString &error, const QVariantMap &) {
                    finished.append({id, ok ? QStringLiteral("ok") : error});
                });

        backend.connectToEngine(true);
        QTRY_VERIFY_WITH_TIMEOUT(backend.stateReady(), kEngineWaitMs);
        QCOMPARE(backend.connectionGeneration(), quint64(1));
        QCOMPARE(backend.audioSafety().value(QStringLiteral("ownerGeneration")).toString(), QStringLiteral("1"));
        const qint64 firstEngine = enginePid(backend);
        QVERIFY(processAlive(firstEngine));

        // Ops the engine does not offer yet are refused, each answered exactly once.
        const quint64 id = backend.command(QStringLiteral("sessionErase"), {{QStringLiteral("a"), 1}});
        QVERIFY(id != 0);
        QTRY_VERIFY(std::any_of(finished.cbegin(), finished.cend(), [id](const auto &f) { return f.first == id; }));
        // The wait above ends at the first answer; this pause gives a second one time to arrive
        // before the count is taken.
        QTest::qWait(100);
        QCOMPARE(std::count_if(finished.cbegin(), finished.cend(), [id](const auto &f) { return f.first == id; }), 1);
        QVERIFY(!backend.error().isEmpty());

        QVERIFY(::kill(pid_t(firstEngine), SIGKILL) == 0);
        QTRY_VERIFY_WITH_TIMEOUT(!backend.connected(), kEngineWaitMs);
        // The generation moves on losing a connection as well as on gaining one: 1 after the first
        // connect, 2 after the kill, 3 once the next engine is bound.
        QCOMPARE(backend.connectionGeneration(), quint64(2));
        QTRY_VERIFY_WITH_TIMEOUT(backend.stateReady(), kEngineWaitMs);
        QCOMPARE(backend.connectionGeneration(), quint64(3));
        const qint64 secondEngine = enginePid(backend);
        // A different pid shows that the state comes from a new process and not from what was left
        // of the killed one.
        QVERIFY(secondEngine != firstEngine);
        QCOMPARE(backend.relaunchCount(), quint32(0));

        const quint64 shutdown = backend.command(QStringLiteral("shutdown"));
        QVERIFY(shutdown != 0);
        // Matches on the id alone, so either outcome ends the wait; what counts is that the answer
        // comes, and then that the process goes.
        QTRY_VERIFY_WITH_TIMEOUT(std::any_of(finished.cbegin(), finished.cend(), [shutdown](const auto &f) { return f.first == shutdown; }),
                                 kEngineWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(!processAlive(secondEngine), kEngineWaitMs);
    }
};

} // namespace test_backend_engine

QTEST_MAIN(test_backend_engine::TestBackendEngine)
#include "test_backend_engine.moc"
