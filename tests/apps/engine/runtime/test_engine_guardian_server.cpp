// The ZolvEngine executable on a private sound server with its own guardian processes: the user's
// "outputMuted" mutes the physical sinks (speakers and headphones, with device facts) through one
// guardian lease each, never the virtual cable; unmuting puts them back and leaves no journal.
// What the server does is read with pactl.

#include "apps/engine/control/control_test_client.h"
#include "fixtures/pulse_route_desk.h"
#include "fixtures/server_engine.h"

#include <QDirIterator>
#include <QTest>

namespace test_engine_guardian_server {

using fixture::ServerEngine;

namespace {

const QString kEnginePath = QStringLiteral(ZOLV_ENGINE_PATH);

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

    static QStringList journals(const QString &folder)
    {
        QStringList found;
        QDirIterator files(folder, {QStringLiteral("system-route-lease.json")}, QDir::Files, QDirIterator::Subdirectories);
        while (files.hasNext())
            found.append(files.next());
        return found;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(QFileInfo(kEnginePath).isExecutable());
        QString error;
        if (!m_desk.start(error))
            QSKIP(qPrintable(error));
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
        QCOMPARE(journals(engine.root.path()).size() + journals(engine.home.path()).size(), 2);

        QVERIFY(client->request(engine.nextId++, QStringLiteral("set"), QJsonObject{{"path", "outputMuted"}, {"value", false}})
                    .value("ok").toBool());
        QTRY_COMPARE_WITH_TIMEOUT(sinkMute(QStringLiteral("speakers")), QStringLiteral("Mute: no"), 15000);
        QTRY_COMPARE_WITH_TIMEOUT(sinkMute(QStringLiteral("headphones")), QStringLiteral("Mute: no"), 15000);
        QTRY_COMPARE_WITH_TIMEOUT(journals(engine.root.path()).size() + journals(engine.home.path()).size(), 0, 10000);
    }
};

} // namespace test_engine_guardian_server

QTEST_GUILESS_MAIN(test_engine_guardian_server::TestEngineGuardianServer)
#include "test_engine_guardian_server.moc"
