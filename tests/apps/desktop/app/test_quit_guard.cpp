// The quit guard: a Quit event becomes the Backend's quit, the engine process is tracked from the
// state, and a session end passes only once that process has ended.

#include "apps/desktop/app/application_quit_guard.h"
#include "apps/desktop/backend/system/engine_process_identity.h"
#include "backend_link.h"

#include <QApplication>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace test_quit_guard {

using zolv::desktop::ApplicationQuitGuard;
using zolv::desktop::Backend;

namespace {

// A guard on a Backend connected to a running stand-in engine, its notices recorded.
struct GuardedEngine
{
    Link link;
    StandIn engine;
    std::unique_ptr<ApplicationQuitGuard> guard;
    QStringList notes;

    bool start()
    {
        if (!engine.start())
            return false;
        guard = std::make_unique<ApplicationQuitGuard>(qApp, &link.backend, engine.program);
        guard->setNotifier([this](const QString &text) { notes.append(text); });
        return link.connect({{QStringLiteral("enginePid"), double(engine.pid())}});
    }
};

} // namespace

class TestQuitGuard : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_home;

    static QJsonObject withPid(qint64 pid) { return {{QStringLiteral("enginePid"), double(pid)}}; }

private slots:
    void initTestCase()
    {
        QVERIFY(prepareBackendHome(m_home));
    }

    void quitEventBecomesTheBackendsQuit()
    {
        Backend backend;
        ApplicationQuitGuard guard(qApp, &backend, QString());
        QSignalSpy quits(&backend, &Backend::audioStopRequested);
        // A Quit event meant for another object is left alone.
        QObject other;
        QEvent elsewhere(QEvent::Quit);
        QCoreApplication::sendEvent(&other, &elsewhere);
        QCOMPARE(quits.count(), 0);
        QEvent quit(QEvent::Quit);
        QVERIFY(QCoreApplication::sendEvent(qApp, &quit));
        QCOMPARE(quits.count(), 1);
    }

    void engineIsTrackedFromTheState()
    {
        Link link;
        StandIn first;
        QVERIFY(first.start());
        ApplicationQuitGuard guard(qApp, &link.backend, first.program);
        QCOMPARE(guard.trackedPid(), 0);
        QVERIFY(link.connect(withPid(first.pid())));
        QCOMPARE(guard.trackedPid(), first.pid());
        const auto *identity = guard.identity();
        QVERIFY(identity && identity->isOpen());

        // The same running process keeps its identity; another pid opens a new one.
        link.peer.pushState(2, FakeEnginePeer::stateDocument(FakeEnginePeer::stoppedSafety(), withPid(first.pid())));
        QTRY_COMPARE(link.backend.stateRevision(), quint64(2));
        QCOMPARE(guard.identity(), identity);
        StandIn second;
        QVERIFY(second.start());
        link.peer.pushState(3, FakeEnginePeer::stateDocument(FakeEnginePeer::stoppedSafety(), withPid(second.pid())));
        QTRY_COMPARE(guard.trackedPid(), second.pid());
        // A pid that is not the engine's program leaves nothing tracked.
        link.peer.pushState(4, FakeEnginePeer::stateDocument(FakeEnginePeer::stoppedSafety(), withPid(QCoreApplication::applicationPid())));
        QTRY_COMPARE(guard.trackedPid(), 0);
        QVERIFY(!guard.identity());
    }

    void sessionEndPassesOnlyAfterTheEngineEnded()
    {
        GuardedEngine run;
        QVERIFY(run.start());
        run.engine.end();
        QVERIFY(run.guard->allowSessionEnd());
        QVERIFY(run.notes.isEmpty());
    }

    void sessionEndIsRefusedAndBecomesAQuit()
    {
        GuardedEngine run;
        QSignalSpy shown(&run.link.backend, &Backend::showMainRequested);
        QVERIFY(run.start());

        // A user's own quit that is cancelled changes nothing in the guard.
        emit run.link.backend.quitCancelled();
        QVERIFY(run.notes.isEmpty());

        QVERIFY(!run.guard->allowSessionEnd());
        QCOMPARE(run.notes, QStringList{QStringLiteral("系统的关机、注销或应用关闭请求已取消。Zolv 正在保存并退出；退出后请重试刚才的操作。")});
        // The quit starts after the session manager's call has returned.
        const QJsonObject request = run.link.peer.readRequest();
        QCOMPARE(request.value(QStringLiteral("op")).toString(), QStringLiteral("shutdown"));
        run.link.peer.acknowledge(request, {{QStringLiteral("ok"), false}, {QStringLiteral("error"), QStringLiteral("正在保存插件")}});
        QTRY_COMPARE(run.notes.size(), 2);
        QCOMPARE(run.notes.last(), QStringLiteral("系统请求已取消，Zolv 尚未退出：正在保存插件。请处理后重试。"));
        QCOMPARE(shown.count(), 1);
    }
};

} // namespace test_quit_guard

QTEST_MAIN(test_quit_guard::TestQuitGuard)
#include "test_quit_guard.moc"
