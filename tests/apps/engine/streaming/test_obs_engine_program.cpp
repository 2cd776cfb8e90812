// The OBS check of the ZolvEngine executable over its control socket, against a scripted OBS in this
// process: the argument checks, a connection that authenticates and shows in the state push, the
// refresh reply and the disconnect.

#include "apps/engine/streaming/scripted_obs.h"
#include "fixtures/engine_program_world.h"

#include <QTest>

namespace test_obs_engine_program {

namespace {

const QString kEnginePath = QStringLiteral(ZOLV_ENGINE_PATH);

QJsonObject result(bool ok, const QString &error)
{
    return QJsonObject{{"ok", ok}, {"error", error}};
}

QJsonObject replyOf(QJsonObject ack)
{
    for (const char *key : {"type", "id", "engineInstance", "ownerGeneration", "faultEpoch"})
        ack.remove(QLatin1String(key));
    return ack;
}

} // namespace

class TestObsEngineProgram : public QObject
{
    Q_OBJECT

private:
    fixture::EngineProgramWorld m_world;
    std::unique_ptr<ControlTestClient> m_client;
    int m_id = 1;

    QJsonObject request(const QString &op, const QJsonObject &args = {})
    {
        return replyOf(m_client->request(m_id++, op, args));
    }

    // The "obs" report of the newest state push once `done` holds for it. A push that came before an
    // acknowledgement is passed over by the request that read it: wait only for what follows.
    bool awaitObs(const std::function<bool(const QJsonObject &)> &done, QJsonObject *last = nullptr)
    {
        QJsonObject obs;
        const bool seen = ControlTestClient::spinUntil(
            [&] {
                if (m_client->socket().bytesAvailable() > 0 || m_client->socket().waitForReadyRead(20)) {
                    const QJsonObject state = m_client->newestState();
                    if (state.contains("obs"))
                        obs = state.value("obs").toObject();
                }
                return done(obs);
            },
            10000);
        if (last)
            *last = obs;
        return seen;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(QFileInfo(kEnginePath).isExecutable());
        QVERIFY(m_world.describe({QStringLiteral("headphones")}, 1000.0, 0.5));
        m_client = std::make_unique<ControlTestClient>();
        QByteArray why;
        QVERIFY2(m_world.launch(kEnginePath, *m_client, &why), why.constData());
        QVERIFY(m_client->awaitFirstState());
    }

    void theFirstStateCarriesTheIdleReport()
    {
        const QJsonObject obs = m_client->firstState().value("state").toObject().value("obs").toObject();
        QCOMPARE(obs.size(), 22);
        QCOMPARE(obs.value("available"), QJsonValue(true));
        QCOMPARE(obs.value("readOnly"), QJsonValue(true));
        QCOMPARE(obs.value("authState"), QJsonValue("disconnected"));
        QCOMPARE(obs.value("port"), QJsonValue(4455));
        QCOMPARE(obs.value("expectedTrack"), QJsonValue(1));
    }

    void refusals_data()
    {
        QTest::addColumn<QString>("op");
        QTest::addColumn<QJsonObject>("args");
        QTest::addColumn<QString>("error");
        QTest::newRow("port 0") << "obsConnect" << QJsonObject{{"port", 0}} << QStringLiteral("OBS 端口或音轨无效");
        QTest::newRow("track text") << "obsConnect" << QJsonObject{{"expectedTrack", "1"}} << QStringLiteral("OBS 端口或音轨无效");
        QTest::newRow("key Port") << "obsConnect" << QJsonObject{{"Port", 1}} << QStringLiteral("不支持的 OBS 连接字段：Port");
        QTest::newRow("remember as text") << "obsConnect" << QJsonObject{{"rememberPassword", "true"}}
                                          << QStringLiteral("记住密码必须为布尔值");
        QTest::newRow("disconnect with arguments") << "obsDisconnect" << QJsonObject{{"now", true}}
                                                   << QStringLiteral("断开 OBS 不接受附加参数");
        QTest::newRow("refresh with arguments") << "obsRefresh" << QJsonObject{{"now", true}}
                                                << QStringLiteral("刷新 OBS 不接受附加参数");
    }

    void refusals()
    {
        QFETCH(QString, op);
        QFETCH(QJsonObject, args);
        QFETCH(QString, error);
        QCOMPARE(request(op, args), result(false, error));
    }

    void aConnectionShowsInTheStatePush()
    {
        fixture::ScriptedObs peer;
        QVERIFY(peer.listen());
        QCOMPARE(request("obsConnect", {{"port", peer.port()}, {"password", "pw"}, {"expectedDeviceId", "zolv_live.monitor"},
                                        {"expectedTrack", 2}}),
                 result(true, QString()));
        // The client reads the upgrade's answer before anything sent after it.
        QVERIFY(peer.waitForConnection());
        peer.hello(QJsonObject{{"salt", "salt"}, {"challenge", "challenge"}});
        QVERIFY(peer.waitForMessages(1));
        QVERIFY(peer.received.first().value("d").toObject().contains("authentication"));
        peer.identified();
        QVERIFY(peer.waitForMessages(2));
        QJsonObject obs;
        QVERIFY(awaitObs([](const QJsonObject &obs) { return obs.value("authState") == QJsonValue("authenticated"); }, &obs));
        QCOMPARE(obs.value("authenticated"), QJsonValue(true));
        QCOMPARE(obs.value("expectedTrack"), QJsonValue(2));
        QCOMPARE(peer.requestTypes(), QStringList{"GetVersion"});
        // The refresh before the version is answered sends its list request and answers with the report.
        const QJsonObject refreshed = request("obsRefresh");
        QCOMPARE(refreshed.value("ok"), QJsonValue(true));
        QCOMPARE(refreshed.value("obs").toObject().value("identified"), QJsonValue(true));
        QCOMPARE(refreshed.value("obs").toObject().size(), 22);
        QCOMPARE(request("obsDisconnect"), result(true, QString()));
        // Not identified, the refresh only answers with the report.
        obs = request("obsRefresh").value("obs").toObject();
        QCOMPARE(obs.value("authState"), QJsonValue("disconnected"));
        QCOMPARE(obs.value("port"), QJsonValue(peer.port()));
        QCOMPARE(obs.value("expectedDeviceId"), QJsonValue("zolv_live.monitor"));
    }
};

} // namespace test_obs_engine_program

QTEST_GUILESS_MAIN(test_obs_engine_program::TestObsEngineProgram)
#include "test_obs_engine_program.moc"
