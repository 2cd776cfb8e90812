// The ZolvEngine executable on a private sound server with its own guardian processes: the user's
// "outputMuted" mutes the physical sinks (speakers and headphones, with device facts) through one
// guardian lease each, never the virtual cable; unmuting puts them back and leaves no journal.
// The next engine start after guardians and engine died holding the mutes gives the outputs back.
// What the server does is read with pactl.

#include "apps/engine/control/control_test_client.h"
#include "fixtures/home_engine.h"
#include "fixtures/pulse_route_desk.h"
#include "fixtures/server_engine.h"
#include "fixtures/test_services.h"

#include <QTemporaryDir>
#include <QElapsedTimer>
#include <QTest>

#include <csignal>

namespace test_engine_guardian_server {

using fixture::ServerEngine;

namespace {

const QString kEnginePath = QStringLiteral(ZOLV_ENGINE_PATH);
const QString kSocketName = QStringLiteral("Zolv.Engine.v1.guardian-server");

} // namespace

class TestEngineGuardianServer : public QObject
{
    Q_OBJECT

    zolv::testing::PulseRouteDesk m_desk;

    QString sinkMute(const QString &sink)
    {
        QString output;
        m_desk.server.pactl({QStringLiteral("get-sink-mute"), sink}, &output);
        return output.trimmed();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(QFileInfo(kEnginePath).isExecutable());
        QString error;
        if (!m_desk.start(error))
            ZOLV_SKIP_WITHOUT_SERVICE(error);
    }

    void outputMutedMutesThePhysicalSinks()
    {
        ServerEngine engine;
        QString error;
        QVERIFY2(engine.start(m_desk.server.address(), error), qPrintable(error));
        std::unique_ptr<ControlTestClient> client = engine.connect();
        QVERIFY(client);
        QVERIFY(client->request(engine.nextId++, QStringLiteral("set"), QJsonObject{{"path", "outputMuted"}, {"value", true}})
                    .value("ok").toBool());
        QTRY_COMPARE_WITH_TIMEOUT(sinkMute(QStringLiteral("speakers")), QStringLiteral("Mute: yes"), 15000);
        QTRY_COMPARE_WITH_TIMEOUT(sinkMute(QStringLiteral("headphones")), QStringLiteral("Mute: yes"), 15000);
        QCOMPARE(sinkMute(QStringLiteral("cable")), QStringLiteral("Mute: no"));
        const QJsonObject muted = ServerEngine::awaitState(*client, [](const QJsonObject &state) {
            const QJsonObject mute = state.value("windowsMonitorMute").toObject();
            return mute.value("requested").toBool() && !mute.value("pending").toBool();
        });
        QVERIFY2(!muted.isEmpty(), "the state never showed the mute active");
        QCOMPARE(muted.value("windowsMonitorMute").toObject().value("error").toString(), QString());
        const auto journalCount = [&engine] {
            return fixture::leaseJournalsBelow(engine.root.path()).size() + fixture::leaseJournalsBelow(engine.home.path()).size();
        };
        QCOMPARE(journalCount(), 2);

        QVERIFY(client->request(engine.nextId++, QStringLiteral("set"), QJsonObject{{"path", "outputMuted"}, {"value", false}})
                    .value("ok").toBool());
        QTRY_COMPARE_WITH_TIMEOUT(sinkMute(QStringLiteral("speakers")), QStringLiteral("Mute: no"), 15000);
        QTRY_COMPARE_WITH_TIMEOUT(sinkMute(QStringLiteral("headphones")), QStringLiteral("Mute: no"), 15000);
        QTRY_COMPARE_WITH_TIMEOUT(journalCount(), 0, 10000);
    }

    // Guardians that die holding their mutes leave the outputs muted, and the engine dies with them:
    // the next engine start rolls every monitor mute's journal back within 2 s. Both engines run in
    // one private home (an isolated storage root serves one run only).
    void nextStartUnmutesWhatDeadGuardiansHeld()
    {
        fixture::HomeEngine home{{}, kSocketName};
        QVERIFY(home.prepare());
        std::unique_ptr<QProcess> first = home.start(m_desk.server.address());
        QVERIFY(first->waitForStarted(5000));
        std::unique_ptr<ControlTestClient> connected = home.connect();
        QVERIFY(connected);
        ControlTestClient &client = *connected;
        QVERIFY(client.request(1, QStringLiteral("set"), QJsonObject{{"path", "outputMuted"}, {"value", true}})
                    .value("ok").toBool());
        QTRY_COMPARE_WITH_TIMEOUT(sinkMute(QStringLiteral("speakers")), QStringLiteral("Mute: yes"), 15000);
        QTRY_COMPARE_WITH_TIMEOUT(sinkMute(QStringLiteral("headphones")), QStringLiteral("Mute: yes"), 15000);
        QTRY_COMPARE_WITH_TIMEOUT(fixture::leaseJournalsBelow(home.home.path()).size(), 2, 5000);
        const QList<pid_t> guardians = fixture::guardiansOf(pid_t(first->processId()));
        QCOMPARE(guardians.size(), 2);
        for (const pid_t guardian : guardians)
            ::kill(guardian, SIGKILL);
        first->kill();
        QVERIFY(first->waitForFinished(5000));
        QTest::qWait(300);
        QCOMPARE(sinkMute(QStringLiteral("speakers")), QStringLiteral("Mute: yes"));  // nobody gave it back

        QElapsedTimer sinceStart;
        sinceStart.start();
        std::unique_ptr<QProcess> second = home.start(m_desk.server.address());
        // A journal goes once its mute is back: the sinks can be heard unmuted a moment before the
        // last journal is removed, and the 2 s are for both.
        while (sinceStart.elapsed() < 2000
               && (sinkMute(QStringLiteral("speakers")) != QLatin1String("Mute: no")
                   || sinkMute(QStringLiteral("headphones")) != QLatin1String("Mute: no")
                   || !fixture::leaseJournalsBelow(home.home.path()).isEmpty()))
            QTest::qWait(20);
        QCOMPARE(sinkMute(QStringLiteral("speakers")), QStringLiteral("Mute: no"));
        QCOMPARE(sinkMute(QStringLiteral("headphones")), QStringLiteral("Mute: no"));
        QCOMPARE(fixture::leaseJournalsBelow(home.home.path()), QStringList());
        fixture::HomeEngine::stop(*second);
    }
};

} // namespace test_engine_guardian_server

QTEST_GUILESS_MAIN(test_engine_guardian_server::TestEngineGuardianServer)
#include "test_engine_guardian_server.moc"
