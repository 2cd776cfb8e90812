// The installer launcher and its script: which packages it hands on, and the script's own steps
// (wait for the program to exit, prove the package, open it with the desktop's opener or start the
// program again) with stand-ins for the opener and the program.

#include "apps/desktop/update/update_installer.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <memory>

namespace test_update_installer {

using zolv::desktop::UpdateInstallerCommand;
using zolv::desktop::UpdateInstallerRun;

namespace {

constexpr int kMarkerWaitMs = 10000;

// Replaces whatever the file held, since WriteOnly truncates. A failed open and a short write both
// give false.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Gives an empty array both for an empty file and for one that cannot be opened, so existence has
// to be checked separately.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A process of the test that stands for the program the script waits for.
struct Parent
{
    QProcess process;
    // Returns once the process runs, so that processId() is valid right after. `seconds` goes to
    // sleep as text and may be a fraction such as "0.3".
    bool start(const QString &seconds)
    {
        process.start(QStringLiteral("sleep"), {seconds});
        return process.waitForStarted();
    }
    // Ends and reaps a sleep that is still running, such as the 30 second one, so that none
    // outlives its case.
    ~Parent()
    {
        process.kill();
        process.waitForFinished();
    }
};

} // namespace

// Qt Test calls init() and cleanup() around each data row, so every row works on its own folder,
// package and markers, and no ".ran" file carries over.
class TestUpdateInstaller : public QObject
{
    Q_OBJECT

private:
    // Held by pointer so that init() can make a fresh folder and cleanup() delete it with all its
    // contents.
    std::unique_ptr<QTemporaryDir> m_folder;
    QString m_package;
    // The raw 32 bytes of the SHA-256, not hex text.
    QByteArray m_digest;

    QString path(const QString &name) const { return m_folder->filePath(name); }

    // An executable stand-in that records its first argument (or just that it ran) and exits with `code`.
    QString standIn(const QString &name, int code) const
    {
        const QString program = path(name);
        writeFile(program, QStringLiteral("#!/bin/sh\nprintf '%s' \"$1\" > '%1.ran'\nexit %2\n").arg(program).arg(code).toUtf8());
        // Without the execute permission the script could not be started as a program.
        QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return program;
    }

    UpdateInstallerRun run(qint64 parentPid, int openerCode = 0, int waitMs = 5000) const
    {
        UpdateInstallerRun run;
        run.opener = standIn(QStringLiteral("opener"), openerCode);
        run.application = standIn(QStringLiteral("zolv"), 0);
        run.parentPid = parentPid;
        run.parentWaitMs = waitMs;
        return run;
    }

private slots:
    void init()
    {
        m_folder = std::make_unique<QTemporaryDir>();
        QVERIFY(m_folder->isValid());
        m_package = path(QStringLiteral("Zolv-update-1.0.13-0123456789ab.deb"));
        // The "content" case later writes the same number of bytes, so there only the digest can
        // tell the two packages apart.
        const QByteArray content(70000, 'p');
        QVERIFY(writeFile(m_package, content));
        m_digest = QCryptographicHash::hash(content, QCryptographicHash::Sha256);
    }

    void cleanup() { m_folder.reset(); }

    void launcherHandsOnOnlyAProvedDebianPackage_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("package") << "package" << true;
        QTest::newRow("link to the package") << "link" << false;
        QTest::newRow("missing file") << "missing" << false;
        QTest::newRow("folder") << "folder" << false;
        QTest::newRow("digest of 31 bytes") << "short digest" << false;
        QTest::newRow("digest as hex text") << "hex digest" << false;
        QTest::newRow("suffix DEB") << "DEB" << false;
        QTest::newRow("suffix exe") << "exe" << false;
        QTest::newRow("suffix msi") << "msi" << false;
        QTest::newRow("no opener on PATH") << "no opener" << false;
    }

    // Each kind spoils one thing and leaves the rest valid, so a refusal can be traced to that one
    // condition. "package" and "no opener" match no branch below and keep the good package and
    // digest.
    void launcherHandsOnOnlyAProvedDebianPackage()
    {
        QFETCH(QString, kind);
        QFETCH(bool, accepted);
        QString package = m_package;
        QByteArray digest = m_digest;
        if (kind == QLatin1String("link")) {
            package = path(QStringLiteral("link.deb"));
            QVERIFY(QFile::link(m_package, package));
        } else if (kind == QLatin1String("missing")) {
            package = path(QStringLiteral("missing.deb"));
        } else if (kind == QLatin1String("folder")) {
            package = path(QStringLiteral("folder.deb"));
            // The folder carries the .deb suffix, so its name alone gives no reason to refuse it.
            QVERIFY(QDir().mkpath(package));
        } else if (kind == QLatin1String("short digest")) {
            // 32 bytes become 31.
            digest.chop(1);
        } else if (kind == QLatin1String("hex digest")) {
            // 32 bytes become 64 characters: the right digest in the wrong form.
            digest = digest.toHex();
        } else if (kind.size() == 3) {
            package = path(QStringLiteral("Zolv-update.") + kind);
            // A copy with the same bytes still matches the digest; only the suffix (DEB, exe, msi)
            // differs.
            QVERIFY(QFile::copy(m_package, package));
        }
        Parent parent;
        // Long enough for the check below that the opener has not run while the parent lives.
        QVERIFY(parent.start(QStringLiteral("0.3")));
        UpdateInstallerRun how = run(parent.process.processId());
        if (kind == QLatin1String("no opener"))
            how.opener.clear();
        QCOMPARE(zolv::desktop::launchUpdateInstaller(package, digest, how), accepted);
        // This check sees only the package and the digest, so it accepts the "no opener" case that
        // the launcher refuses.
        QCOMPARE(zolv::desktop::isInstallablePackage(package, digest), accepted || kind == QLatin1String("no opener"));
        if (!accepted)
            return;
        // Detached, it waits for the parent and then opens the package.
        QVERIFY(!QFile::exists(how.opener + QStringLiteral(".ran")));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(how.opener + QStringLiteral(".ran")), kMarkerWaitMs);
        QCOMPARE(parent.process.state(), QProcess::NotRunning);
        // Polled because the shell creates the marker before printf fills it; right after it
        // appears it may still be empty.
        QTRY_COMPARE(readFile(how.opener + QStringLiteral(".ran")), QDir::toNativeSeparators(package).toUtf8());
        QVERIFY(!QFile::exists(how.application + QStringLiteral(".ran")));
    }

    void commandCarriesTheHandOver()
    {
        // The command is only built here, never run, so 4242 need not be a real process.
        UpdateInstallerRun how = run(4242);
        const UpdateInstallerCommand command = zolv::desktop::updateInstallerCommand(m_package, m_digest, how);
        QCOMPARE(command.program, QStringLiteral("/bin/sh"));
        QCOMPARE(command.arguments.value(0), QStringLiteral("-c"));
        // After "-c" come the script text, its $0 and then $1, so index 3 is the script's first
        // parameter: the wait in milliseconds, here the default of run().
        QCOMPARE(command.arguments.value(3), QStringLiteral("5000"));
        QCOMPARE(command.environment.value(QStringLiteral("ZOLV_UPDATE_PARENT")), QStringLiteral("4242"));
        QCOMPARE(command.environment.value(QStringLiteral("ZOLV_UPDATE_PACKAGE")), m_package);
        QCOMPARE(command.environment.value(QStringLiteral("ZOLV_UPDATE_DIGEST")), QString::fromLatin1(m_digest.toHex()));
        QCOMPARE(command.environment.value(QStringLiteral("ZOLV_UPDATE_APP")), how.application);
        QCOMPARE(command.environment.value(QStringLiteral("ZOLV_UPDATE_OPENER")), how.opener);
        // The system environment comes along (the opener needs the desktop session's variables).
        QCOMPARE(command.environment.value(QStringLiteral("PATH")), qEnvironmentVariable("PATH"));
        QCOMPARE(zolv::desktop::UpdateInstallerRun::kParentWaitMs, 20000);
    }

    // An empty `parentSeconds` means that the parent has ended before the script starts.
    // `restarted` is expected only where the parent is gone and the package was not opened
    // successfully.
    void scriptSteps_data()
    {
        QTest::addColumn<QString>("parentSeconds");
        QTest::addColumn<int>("waitMs");
        QTest::addColumn<QString>("change");
        QTest::addColumn<int>("openerCode");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<bool>("opened");
        QTest::addColumn<bool>("restarted");
        QTest::addColumn<QString>("error");
        QTest::newRow("parent exits, package opened") << "0.4" << 5000 << "" << 0 << 0 << true << false << "";
        QTest::newRow("parent already gone") << "" << 5000 << "" << 0 << 0 << true << false << "";
        QTest::newRow("digest in upper case") << "" << 5000 << "upper digest" << 0 << 0 << true << false << "";
        // The parent sleeps 30 s against a wait of 600 ms: the script gives up with 1 and starts
        // nothing, as the program is still running.
        QTest::newRow("parent outlives the wait") << "30" << 600 << "" << 0 << 1 << false << false << "";
        QTest::newRow("package changed") << "0.2" << 5000 << "content" << 0 << 1 << false << true << "Update package changed";
        QTest::newRow("package removed") << "" << 5000 << "removed" << 0 << 1 << false << true << "Update package changed";
        // The opener's 3 becomes the script's 1. Both markers appear, because the opener ran
        // before it failed.
        QTest::newRow("opener fails") << "" << 5000 << "" << 3 << 1 << true << true << "";
    }

    void scriptSteps()
    {
        QFETCH(QString, parentSeconds);
        QFETCH(int, waitMs);
        QFETCH(QString, change);
        QFETCH(int, openerCode);
        QFETCH(int, exitCode);
        QFETCH(bool, opened);
        QFETCH(bool, restarted);
        QFETCH(QString, error);
        Parent parent;
        QElapsedTimer sinceParentStart;
        // Started before the parent, so the measured time includes the parent's whole sleep.
        sinceParentStart.start();
        QVERIFY(parent.start(parentSeconds.isEmpty() ? QStringLiteral("0") : parentSeconds));
        // Read before the wait below, because processId() gives 0 once the process has finished.
        const qint64 pid = parent.process.processId();
        if (parentSeconds.isEmpty())
            QVERIFY(parent.process.waitForFinished());
        const UpdateInstallerRun how = run(pid, openerCode, waitMs);
        // Built while the package is still intact; the change comes afterwards, so it is the
        // script that has to notice it.
        UpdateInstallerCommand command = zolv::desktop::updateInstallerCommand(m_package, m_digest, how);
        if (change == QLatin1String("upper digest"))
            command.environment.insert(QStringLiteral("ZOLV_UPDATE_DIGEST"), QString::fromLatin1(m_digest.toHex().toUpper()));
        else if (change == QLatin1String("content"))
            QVERIFY(writeFile(m_package, QByteArray(70000, 'q')));
        else if (change == QLatin1String("removed"))
            QVERIFY(QFile::remove(m_package));

        QProcess script;
        script.setProcessEnvironment(command.environment);
        script.start(command.program, command.arguments);
        QVERIFY(script.waitForFinished(30000));
        // Checked first, since the exit code means nothing after a crash.
        QCOMPARE(script.exitStatus(), QProcess::NormalExit);
        QCOMPARE(script.exitCode(), exitCode);
        const QByteArray stderrText = script.readAllStandardError();
        if (!error.isEmpty())
            QVERIFY2(stderrText.contains(error.toUtf8()), stderrText.constData());
        // The script went on only once the parent had ended, or gave up after its wait.
        const double parentMs = parentSeconds.toDouble() * 1000;
        // The shorter of sleep and wait is the least time, with a tenth off for timer tolerance:
        // 0.4 s against 5000 ms asks for 360 ms, 30 s against 600 ms for 540 ms, a parent already
        // gone for 0.
        QVERIFY2(sinceParentStart.elapsed() >= std::min<double>(parentMs, waitMs) * 0.9, qPrintable(QString::number(sinceParentStart.elapsed())));
        if (restarted)
            QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(how.application + QStringLiteral(".ran")), kMarkerWaitMs);
        // Gives a program or opener started by mistake time to leave its marker before its absence
        // is checked.
        QTest::qWait(200);
        QCOMPARE(QFile::exists(how.application + QStringLiteral(".ran")), restarted);
        QCOMPARE(QFile::exists(how.opener + QStringLiteral(".ran")), opened);
        if (opened)
            QCOMPARE(readFile(how.opener + QStringLiteral(".ran")), m_package.toUtf8());
        // The package stays where it was: the desktop's installer reads it after the script ends.
        QCOMPARE(QFile::exists(m_package), change != QLatin1String("removed"));
    }
};

} // namespace test_update_installer

// Runs on a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(test_update_installer::TestUpdateInstaller)
#include "test_update_installer.moc"
