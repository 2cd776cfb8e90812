// The desktop program's command line: options in their order, the one-shot probes and the
// single-instance lock.

#include "apps/desktop/app/desktop_run.h"

#include <QDir>
#include <QElapsedTimer>
#include <QLockFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

namespace test_desktop_program {

namespace {

// The path is fixed at build time by a macro that must expand to a string literal, so each test
// starts the program as built.
const QString kProgramPath = QStringLiteral(ZOLV_DESKTOP_PATH);

} // namespace

// Runs the program as a separate process and judges it by its exit code, its output and, for the
// signal test, the time it takes to leave.
class TestDesktopProgram : public QObject
{
    Q_OBJECT

private:
    // Shared by every run of this class, so the lock file taken by a test lies in the same home
    // that the started program uses.
    QTemporaryDir m_home;

    DesktopRunResult run(const QStringList &arguments) const
    {
        return runDesktopProgram(kProgramPath, m_home.path(), arguments, 30000);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(prepareDesktopHome(m_home.path()));
    }

    void helpListsTheOptionsInOrder()
    {
        const DesktopRunResult result = run({QStringLiteral("--help")});
        QCOMPARE(result.exitCode, 0);
        const QStringList options{"--help", "--version", "--microphone-permission", "--request-microphone", "--update-tls-self-test",
                                  "--screenshot <path>", "--smoke", "--isolated-test-settings", "--theme <theme>", "--size <size>",
                                  "--native-quit-after <milliseconds>", "--exit-after <milliseconds>", "--dialog <name>", "--compact",
                                  "--floating-mini"};
        // Each search starts at the previous hit and must land strictly beyond it; only while that
        // position is still 0 may a hit at 0 count. With one option found at 40, the next passes
        // at 75, while a missing one gives -1 and fails.
        qsizetype at = 0;
        for (const QString &option : options) {
            const qsizetype found = result.out.indexOf(option.toLatin1(), at);
            QVERIFY2(found > at || (at == 0 && found >= 0), qPrintable(option));
            at = found;
        }
        QVERIFY(result.out.contains("Gracefully exit after milliseconds"));
    }

    void probesAnswerAndLeave_data()
    {
        QTest::addColumn<QString>("option");
        QTest::addColumn<QByteArray>("output");
        // The output is compared whole, newline included, so one extra line from a probe fails its
        // row.
        QTest::newRow("version") << "--version" << QByteArray("Zolv 1.0.12\n");
        QTest::newRow("tls") << "--update-tls-self-test" << QByteArray("Zolv update HTTPS backend: ready (openssl)\n");
        QTest::newRow("microphone") << "--microphone-permission" << QByteArray("Microphone permission: granted\n");
        QTest::newRow("microphone request") << "--request-microphone" << QByteArray("Microphone permission: granted\n");
    }

    void probesAnswerAndLeave()
    {
        QFETCH(QString, option);
        QFETCH(QByteArray, output);
        const DesktopRunResult result = run({option});
        QCOMPARE(result.exitCode, 0);
        QCOMPARE(result.out, output);
    }

    void unknownOptionEndsWithOne()
    {
        QCOMPARE(run({QStringLiteral("--bogus")}).exitCode, 1);
    }

    // A termination signal becomes the application's quit request and so the orderly quit: without an
    // engine that waits for one (8 s) and then ends with 0, not by the signal.
    void terminationSignalQuitsInOrder()
    {
        // Started directly rather than through run(), because the signal needs the process id
        // while the program is still running.
        QProcess program;
        program.setProcessEnvironment(desktopEnvironment(m_home.path()));
        program.start(kProgramPath, {QStringLiteral("--smoke"), QStringLiteral("--isolated-test-settings")});
        QVERIFY(program.waitForStarted());
        QByteArray errors;
        // The text can arrive in pieces, so each poll appends to what was read before. Waiting for
        // the first frame keeps the signal from arriving during startup.
        QTRY_VERIFY_WITH_TIMEOUT((errors += program.readAllStandardError()).contains("Zolv first frame"), 60000);
        QElapsedTimer sinceSignal;
        sinceSignal.start();
        QCOMPARE(::kill(pid_t(program.processId()), SIGTERM), 0);
        QVERIFY(program.waitForFinished(30000));
        errors += program.readAllStandardError();
        // A process ended by the signal itself would report CrashExit here.
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 0);
        // The bound sits one second below the 8 s wait: 8050 ms passes, while 300 ms would mean
        // that the wait was skipped.
        QVERIFY2(sinceSignal.elapsed() >= 7000, qPrintable(QString::number(sinceSignal.elapsed())));
        QVERIFY2(!errors.contains("Zolv termination signals"), errors.constData());
    }

    void secondInstanceLeavesSilentlyWithTwo()
    {
        const QString configuration = m_home.filePath(QStringLiteral("config/Zolv/Zolv"));
        // QLockFile does not create missing folders, so the folder has to exist before the lock is
        // tried.
        QVERIFY(QDir().mkpath(configuration));
        QLockFile held(configuration + QStringLiteral("/desktop.lock"));
        // Taken without waiting and kept until the function returns, so both runs below meet a
        // held lock.
        QVERIFY(held.tryLock(0));
        const DesktopRunResult result = run({});
        QCOMPARE(result.exitCode, 2);
        QCOMPARE(result.out, QByteArray());
        // A smoke run takes no lock and loads its window beside the running instance.
        QCOMPARE(run({QStringLiteral("--smoke"), QStringLiteral("--exit-after"), QStringLiteral("1000")}).exitCode, 0);
    }
};

} // namespace test_desktop_program

QTEST_GUILESS_MAIN(test_desktop_program::TestDesktopProgram)
#include "test_desktop_program.moc"
