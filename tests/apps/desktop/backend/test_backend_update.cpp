// The update hand-over: the engine process identity it binds, the checks before it starts, the
// shutdown acknowledgement it needs, and the wait for that very engine process to end.

#include "apps/desktop/backend/system/engine_process_identity.h"
#include "backend_link.h"

#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace test_backend_update {

using zolv::desktop::Backend;
using zolv::desktop::EngineProcessIdentity;

namespace {

// Expected for the rows below whose pid is refused as a number. It differs from the text the
// identity test expects of open(), so the two refusals can be told apart.
const QString kInvalidPid = QStringLiteral("当前引擎进程身份无效，未准备安装更新。");

// Takes a QJsonValue and not an integer, so that a row can put 2.5 or 2147483648 into the state as
// it would stand on the wire.
QJsonObject withPid(const QJsonValue &pid)
{
    return QJsonObject{{QStringLiteral("enginePid"), pid}};
}

} // namespace

// Tests the identity alone, then the hand-over built on it. The hand-over is followed through
// updatePhase(): 0 at rest, 1 once the shutdown request is out, 2 once it is acknowledged with the
// state saved, 3 once the engine process has ended, 4 after completeUpdate(true). A failure on the
// way goes back to 0. Each test makes its own Link and StandIn, so no phase or process carries
// over.
class TestBackendUpdate : public QObject
{
    Q_OBJECT

private:
    // A member, so that the directory outlives all the tests; QTemporaryDir removes it when the
    // test object goes.
    QTemporaryDir m_home;

    // A Backend whose engine program is the stand-in, connected with the stand-in's pid in its state.
    bool connectWithStandIn(Link &link, StandIn &standIn, const QJsonValue &pid = QJsonValue(QJsonValue::Undefined))
    {
        // The process has to run before its pid can be put into the state below.
        if (!standIn.start())
            return false;
        link.backend.setEngineLaunch({standIn.program, {}});
        return link.connect(withPid(pid.isUndefined() ? QJsonValue(double(standIn.pid())) : pid));
    }

private slots:
    void initTestCase()
    {
        // A failure here makes Qt Test skip the tests, so none of them runs without the prepared
        // home.
        QVERIFY(prepareBackendHome(m_home));
    }

    // Each refused row spoils one side, the pid or the expected program, and leaves the other as
    // in the row that opens. A refusal can then be traced to that side.
    void identityBindsOnlyTheRunningExpectedProcess_data()
    {
        QTest::addColumn<QString>("pidKind");
        QTest::addColumn<QString>("expectedKind");
        QTest::addColumn<bool>("opens");
        QTest::newRow("running stand-in") << "stand-in" << "stand-in" << true;
        QTest::newRow("pid 0") << "0" << "stand-in" << false;
        QTest::newRow("pid 1") << "1" << "stand-in" << false;
        QTest::newRow("own pid") << "own" << "stand-in" << false;
        // 2^31, one more than the largest signed 32-bit number, 2147483647. Narrowed without a
        // check it would turn negative.
        QTest::newRow("pid above 31 bits") << "2147483648" << "stand-in" << false;
        QTest::newRow("another executable") << "stand-in" << "other" << false;
        QTest::newRow("missing executable") << "stand-in" << "missing" << false;
        QTest::newRow("file not executable") << "stand-in" << "plain" << false;
        QTest::newRow("ended process") << "ended" << "stand-in" << false;
    }

    void identityBindsOnlyTheRunningExpectedProcess()
    {
        QFETCH(QString, pidKind);
        QFETCH(QString, expectedKind);
        QFETCH(bool, opens);
        StandIn standIn;
        QVERIFY(standIn.start());
        // Gives 0 for the named kinds, which the branches below replace. The numeric rows match no
        // branch and keep the parsed value.
        qint64 pid = pidKind.toLongLong();
        if (pidKind == QLatin1String("stand-in"))
            pid = standIn.pid();
        else if (pidKind == QLatin1String("own"))
            pid = QCoreApplication::applicationPid();
        else if (pidKind == QLatin1String("ended")) {
            // Read before the process is ended, so that the row holds the number of a process that
            // did run.
            pid = standIn.pid();
            standIn.end();
        }
        QString expected = standIn.program;
        if (expectedKind == QLatin1String("other"))
            expected = QStandardPaths::findExecutable(QStringLiteral("true"));
        else if (expectedKind == QLatin1String("missing"))
            expected = m_home.filePath(QStringLiteral("missing"));
        else if (expectedKind == QLatin1String("plain"))
            expected = QFINDTESTDATA("test_backend_update.cpp");

        EngineProcessIdentity identity;
        QString error;
        // Both the result and isOpen() are compared: a refused open must also leave the object
        // closed.
        QCOMPARE(identity.open(pid, expected, &error), opens);
        QCOMPARE(identity.isOpen(), opens);
        if (!opens) {
            QCOMPARE(error, QStringLiteral("无法确认原音频引擎进程身份，未准备安装更新。"));
            return;
        }
        QVERIFY(identity.creationTime() != 0);
        QCOMPARE(identity.run(), EngineProcessIdentity::Run::Running);
        // Once open it stays bound to that process, and sees it end.
        QVERIFY(!identity.open(pid, expected, &error));
        standIn.end();
        QCOMPARE(identity.run(), EngineProcessIdentity::Run::Ended);
    }

    // The whole road: shutdown acknowledged with the state saved, the engine ends, the installer runs.
    void handOverWaitsForTheEngineToEnd()
    {
        Link link;
        StandIn standIn;
        QVERIFY(connectWithStandIn(link, standIn));
        // Both spies stand before the first call, so an early signal would be counted too.
        QSignalSpy prepared(&link.backend, &Backend::updatePrepared);
        QSignalSpy exits(&link.backend, &Backend::exitRequested);
        QVERIFY2(link.backend.prepareForUpdate(), qPrintable(link.backend.error()));
        QCOMPARE(link.backend.updatePhase(), 1u);
        // Asking again during the hand-over succeeds without a second request: the empty read
        // further down shows that one shutdown line went out.
        QVERIFY(link.backend.prepareForUpdate());
        // Nothing else goes out meanwhile.
        QCOMPARE(link.backend.command(QStringLiteral("devices")), quint64(0));
        const QJsonObject request = link.peer.readRequest();
        QCOMPARE(request.value(QStringLiteral("op")).toString(), QStringLiteral("shutdown"));
        QVERIFY(link.peer.readLine(200).isEmpty());
        link.peer.acknowledge(request, {{QStringLiteral("ok"), true}, {QStringLiteral("stateSaved"), true}});
        QTRY_COMPARE(link.backend.updatePhase(), 2u);
        // Too early, as the engine still runs: the call must leave phase 2 as it is and request no
        // exit.
        link.backend.completeUpdate(true);
        QCOMPARE(link.backend.updatePhase(), 2u);
        // Time for a wrong signal to show. The acknowledgement alone must not count as the
        // engine's end.
        QTest::qWait(200);
        QCOMPARE(prepared.count(), 0);

        standIn.end();
        QTRY_COMPARE(prepared.count(), 1);
        QCOMPARE(link.backend.updatePhase(), 3u);
        // The engine's end does not yet close the program; the exit is requested once
        // completeUpdate(true) reports the installer.
        QCOMPARE(exits.count(), 0);
        link.backend.completeUpdate(true);
        QCOMPARE(link.backend.updatePhase(), 4u);
        QCOMPARE(exits.count(), 1);
    }

    void acknowledgementWithoutSavedStateCancels_data()
    {
        QTest::addColumn<QJsonObject>("answer");
        QTest::addColumn<QString>("error");
        const QString unsaved = QStringLiteral("未确认保存最新设置，更新安装已取消。");
        // The number 1 is not the boolean true, so it does not confirm the save.
        QTest::newRow("saved as a number") << QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("stateSaved"), 1}} << unsaved;
        QTest::newRow("not saved") << QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("stateSaved"), false}} << unsaved;
        // Here both flags are true and the warning alone cancels; its text becomes the error.
        QTest::newRow("saved with a warning")
            << QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("stateSaved"), true}, {QStringLiteral("warning"), QStringLiteral("部分插件未保存")}}
            << QStringLiteral("部分插件未保存");
        QTest::newRow("failed") << QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), QStringLiteral("正在保存")}}
                                << QStringLiteral("正在保存");
    }

    void acknowledgementWithoutSavedStateCancels()
    {
        QFETCH(QJsonObject, answer);
        QFETCH(QString, error);
        Link link;
        StandIn standIn;
        QVERIFY(connectWithStandIn(link, standIn));
        QSignalSpy failed(&link.backend, &Backend::updatePreparationFailed);
        QSignalSpy cancelled(&link.backend, &Backend::quitCancelled);
        QVERIFY(link.backend.prepareForUpdate());
        link.peer.acknowledge(link.peer.readRequest(), answer);
        QTRY_COMPARE(failed.count(), 1);
        QCOMPARE(failed.first().first().toString(), error);
        QCOMPARE(cancelled.count(), 1);
        QCOMPARE(link.backend.updatePhase(), 0u);
        QCOMPARE(link.backend.error(), error);
        // The program is usable again.
        QVERIFY(link.backend.command(QStringLiteral("devices")) != 0);
    }

    void handOverRefusesToStart_data()
    {
        QTest::addColumn<QJsonValue>("pid");
        QTest::addColumn<QString>("pendingOp");
        QTest::addColumn<QString>("error");
        QTest::newRow("pid 1") << QJsonValue(1) << QString() << kInvalidPid;
        QTest::newRow("pid 0") << QJsonValue(0) << QString() << kInvalidPid;
        QTest::newRow("fractional pid") << QJsonValue(2.5) << QString() << kInvalidPid;
        QTest::newRow("pid above 31 bits") << QJsonValue(2147483648.0) << QString() << kInvalidPid;
        QTest::newRow("pending set") << QJsonValue(QJsonValue::Undefined) << QStringLiteral("set") << QStringLiteral("当前操作尚未确认，请稍后更新。");
        QTest::newRow("pending devices is harmless") << QJsonValue(QJsonValue::Undefined) << QStringLiteral("devices") << QString();
    }

    void handOverRefusesToStart()
    {
        QFETCH(QJsonValue, pid);
        QFETCH(QString, pendingOp);
        QFETCH(QString, error);
        Link link;
        StandIn standIn;
        QVERIFY(connectWithStandIn(link, standIn, pid));
        if (!pendingOp.isEmpty()) {
            QVERIFY(link.backend.command(pendingOp, {{QStringLiteral("path"), QStringLiteral("levels.x")}, {QStringLiteral("value"), 1}}) != 0);
            // Taken off the wire but not answered, so the command is still pending when the update
            // is asked for.
            link.peer.readRequest();
        }
        QSignalSpy failed(&link.backend, &Backend::updatePreparationFailed);
        // An empty expected error marks the row in which the hand-over may start.
        QCOMPARE(link.backend.prepareForUpdate(), error.isEmpty());
        if (error.isEmpty()) {
            QCOMPARE(link.backend.updatePhase(), 1u);
            return;
        }
        // Compared without waiting: the refusal is signalled before prepareForUpdate() returns.
        QCOMPARE(failed.count(), 1);
        QCOMPARE(link.backend.error(), error);
        QCOMPARE(link.backend.updatePhase(), 0u);
    }

    void reconnectionCancelsEvenASuccessfulAcknowledgement()
    {
        Link link;
        StandIn standIn;
        QVERIFY(connectWithStandIn(link, standIn));
        QSignalSpy failed(&link.backend, &Backend::updatePreparationFailed);
        QVERIFY(link.backend.prepareForUpdate());
        // The shutdown is read and left unanswered; the lost connection by itself has to end the
        // hand-over, although the engine process still runs.
        link.peer.readRequest();
        link.peer.dropClient();
        QTRY_COMPARE(failed.count(), 1);
        QCOMPARE(link.backend.updatePhase(), 0u);
    }
};

} // namespace test_backend_update

// No test here opens a window, so a QCoreApplication with its event loop is enough.
QTEST_GUILESS_MAIN(test_backend_update::TestBackendUpdate)
#include "test_backend_update.moc"
