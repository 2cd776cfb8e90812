// A session end announced by an X11 session manager: the program, which cannot tell that its engine
// has saved, cancels the shutdown (through the interaction the manager grants it) and quits through
// its own quit road.

#include "apps/desktop/app/desktop_run.h"
#include "x11_session_manager.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace test_session_end {

namespace {

const QString kProgramPath = QStringLiteral(ZOLV_DESKTOP_PATH);
const QString kXvfbRun = QStringLiteral(ZOLV_XVFB_RUN);

} // namespace

class TestSessionEnd : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_home;

private slots:
    void initTestCase()
    {
        QVERIFY(prepareDesktopHome(m_home.path()));
    }

    void shutdownIsCancelledAndTheProgramQuits()
    {
        X11SessionManager manager;
        QVERIFY2(manager.error().isEmpty(), qPrintable(manager.error()));
        QProcess program;
        QProcessEnvironment environment = desktopEnvironment(m_home.path(), {{QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb")}});
        environment.insert(QStringLiteral("SESSION_MANAGER"), QString::fromLatin1(manager.address()));
        program.setProcessEnvironment(environment);
        program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // Session management belongs to the X11 platform: the program runs on a private X server.
        program.start(kXvfbRun, {kProgramPath, QStringLiteral("--smoke")});
        QVERIFY(program.waitForStarted());

        QVERIFY2(manager.pumpUntil([&] { return manager.registered(); }, 30000), "the program never registered");
        // Give the window time to come up before the session ends.
        manager.pumpUntil([] { return false; }, 500);
        manager.askShutdownSave();
        QVERIFY2(manager.pumpUntil([&] { return manager.interactionDone() || manager.saveDone(); }, 30000), "no answer to the save");
        QVERIFY(manager.interactionRequested());
        QVERIFY(manager.interactionDone());
        QVERIFY(manager.shutdownCancelled());

        // Without an engine the quit ends once its wait for the engine runs out.
        QVERIFY(manager.pumpUntil([&] { return program.state() == QProcess::NotRunning || program.waitForFinished(10); }, 30000));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 0);
    }
};

} // namespace test_session_end

QTEST_GUILESS_MAIN(test_session_end::TestSessionEnd)
#include "test_session_end.moc"
