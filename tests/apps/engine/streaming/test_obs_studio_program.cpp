// The engine executable's OBS check against Debian's OBS Studio 29 under Xvfb, through the engine's
// control socket: the password is checked by OBS itself, and its obs-websocket 5.1 lists inputs
// without UUIDs (those came with 5.4), which the check reports instead of guessing.

#include "apps/engine/streaming/obs_studio_under_xvfb.h"
#include "fixtures/engine_program_world.h"
#include "fixtures/test_services.h"

#include <QTcpServer>
#include <QTest>

namespace test_obs_studio_program {

namespace {

// Starts OBS Studio on a private display, launches the engine program and asks it over the control
// socket to connect to OBS. The reply to that request acknowledges it; the outcome arrives later
// in the "obs" object of a state push, which awaitReport waits for. The display, OBS, engine and
// client are set up once and shared, so both tests talk to the same engine through one running
// request id.
const QString kEnginePath = QStringLiteral(ZOLV_ENGINE_PATH);

// Listening without a port number lets the system pick a free one. The listener closes on return,
// which leaves the port for OBS to bind.
int freePort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost);
    return server.serverPort();
}

} // namespace

class TestObsStudioProgram : public QObject
{
    Q_OBJECT

private:
    fixture::ObsStudioUnderXvfb m_obs;
    fixture::EngineProgramWorld m_world;
    std::unique_ptr<ControlTestClient> m_client;
    int m_id = 1;
    int m_port = 0;

    // The report of the newest state push once `done` holds for it.
    bool awaitReport(const std::function<bool(const QJsonObject &)> &done, QJsonObject &report)
    {
        // The condition is tested on every pass, also before any push has come, so it must be
        // false for an empty object. After a timeout the report still holds the last state seen,
        // which the callers print.
        return ControlTestClient::spinUntil(
            [&] {
                if (m_client->socket().bytesAvailable() > 0 || m_client->socket().waitForReadyRead(20)) {
                    const QJsonObject state = m_client->newestState();
                    // A push without an "obs" object leaves the previous report in place.
                    if (state.contains(QStringLiteral("obs")))
                        report = state.value(QStringLiteral("obs")).toObject();
                }
                return done(report);
            },
            15000);
    }

private slots:
    void initTestCase()
    {
        QString why;
        if (!m_obs.startDisplay(why))
            ZOLV_SKIP_WITHOUT_SERVICE(why);
        m_port = freePort();
        if (!m_obs.startObs(m_port, QStringLiteral("zolv-obs-pw")))
            QSKIP("OBS Studio did not open its WebSocket port within 30 s");
        QVERIFY(m_world.describe({QStringLiteral("headphones")}, 1000.0, 0.5));
        m_client = std::make_unique<ControlTestClient>();
        QByteArray engineWhy;
        QVERIFY2(m_world.launch(kEnginePath, *m_client, &engineWhy), engineWhy.constData());
    }

    void theRightPasswordAuthenticates()
    {
        QJsonObject reply = m_client->request(m_id++, QStringLiteral("obsConnect"),
                                              QJsonObject{{"port", m_port}, {"password", "zolv-obs-pw"}, {"expectedDeviceId", "zolv_live.monitor"}});
        QCOMPARE(reply.value("ok"), QJsonValue(true));
        QJsonObject report;
        QVERIFY2(awaitReport([](const QJsonObject &obs) { return !obs.value("error").toString().isEmpty(); }, report),
                 qPrintable(QJsonDocument(report).toJson()));
        QCOMPARE(report.value("authState"), QJsonValue("authenticated"));
        QCOMPARE(report.value("authenticationRequired"), QJsonValue(true));
        QCOMPARE(report.value("obsVersion"), QJsonValue("29.0.2"));
        // Authentication succeeded and an error is set all the same: the inputs came without
        // UUIDs, so the list below stays empty.
        QCOMPARE(report.value("error"), QJsonValue("OBS 未返回唯一输入 UUID，无法核对持久来源"));
        QCOMPARE(report.value("inputs").toArray(), QJsonArray());
    }

    void aWrongPasswordIsRefusedByObs()
    {
        QJsonObject reply = m_client->request(m_id++, QStringLiteral("obsConnect"), QJsonObject{{"port", m_port}, {"password", "wrong"}});
        // The request is accepted even with a wrong password; the refusal shows up in the pushed
        // authState.
        QCOMPARE(reply.value("ok"), QJsonValue(true));
        QJsonObject report;
        QVERIFY2(awaitReport([](const QJsonObject &obs) { return obs.value("authState") == QJsonValue("failed"); }, report),
                 qPrintable(QJsonDocument(report).toJson()));
        QCOMPARE(report.value("error"), QJsonValue("OBS 鉴权失败，请检查密码"));
    }

    void cleanupTestCase() { m_obs.stop(); }
};

} // namespace test_obs_studio_program

QTEST_GUILESS_MAIN(test_obs_studio_program::TestObsStudioProgram)
#include "test_obs_studio_program.moc"
