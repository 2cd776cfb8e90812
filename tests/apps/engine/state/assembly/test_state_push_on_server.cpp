// The ZolvEngine executable on a private sound server with audio running from the fed microphone,
// its state pushes read as raw lines over the real control socket: each line is Qt's compact text
// of the message it carries, the pushes keep bringing new readings, and every one carries the
// same effect catalog, the process-wide catalog as the session needs no placeholder.

#include "apps/engine/control/control_test_client.h"
#include "fixtures/pulse_test_world.h"
#include "fixtures/server_engine.h"
#include "fixtures/test_services.h"

#include "apps/engine/control/control_reply.h"
#include "core/session/effects/effect_catalog.h"

#include <QJsonDocument>
#include <QTest>

#include <memory>

namespace test_state_push_on_server {

using fixture::ServerEngine;
using zolv::testing::PulseTestWorld;

namespace {

constexpr int kPushesRead = 12;

QJsonObject stateOf(const QJsonObject &message)
{
    return message.value(QStringLiteral("state")).toObject();
}

double capturedPackets(const QJsonObject &state)
{
    return state.value(QStringLiteral("audioIo"))
        .toObject()
        .value(QStringLiteral("input"))
        .toObject()
        .value(QStringLiteral("capturePackets"))
        .toObject()
        .value(QStringLiteral("count"))
        .toDouble(-1.0);
}

} // namespace

class TestStatePushOnServer : public QObject
{
    Q_OBJECT

private slots:
    void pushesWhileAudioRuns()
    {
        PulseTestWorld world;
        QString reason;
        if (!world.start(reason))
            ZOLV_SKIP_WITHOUT_SERVICE(reason);
        QVERIFY(world.startFeeding(QStringLiteral("micfeed"), zolv::testing::stereoSine(1000.0, 0.25f, 60 * PulseTestWorld::kRate)));
        ServerEngine engine;
        QVERIFY2(engine.start(world.server().address(), reason), qPrintable(reason));
        std::unique_ptr<ControlTestClient> client = engine.connect();
        QVERIFY(client);
        const QJsonObject started = engine.startAudio(*client);
        QVERIFY2(started.value(QStringLiteral("ok")).toBool(), qPrintable(started.value(QStringLiteral("error")).toString()));
        QVERIFY(!ServerEngine::awaitState(*client, [](const QJsonObject &state) {
                     return state.value(QStringLiteral("running")).toBool();
                 }).isEmpty());

        QJsonObject catalog = zolv::session::effectCatalog();
        // The engine runs beside its plug-in worker program.
        catalog.insert(QStringLiteral("thirdPartyAvailable"), true);
        QList<QJsonObject> states;
        while (states.size() < kPushesRead) {
            const QByteArray line = client->readLine();
            QVERIFY2(!line.isEmpty(), "the pushes stopped");
            const QJsonObject message = QJsonDocument::fromJson(line).object();
            QVERIFY2(!message.isEmpty(), "a line that is no JSON object");
            if (message.value(QStringLiteral("type")) != QLatin1String("state"))
                continue;
            QVERIFY2(line == zolv::engine::controlLine(message), "a state line is not the compact text of its message");
            QCOMPARE(stateOf(message).value(QStringLiteral("effectCatalog")).toObject(), catalog);
            QVERIFY(stateOf(message).value(QStringLiteral("running")).toBool());
            states.append(stateOf(message));
        }
        // The readings move on from push to push. Only a forced push (a finished device discovery
        // pass, say) may repeat the one before it; the tick's pushes never do, so no two repeats
        // come in a row.
        for (qsizetype k = 1; k < states.size(); ++k) {
            QVERIFY2(capturedPackets(states.at(k)) >= capturedPackets(states.at(k - 1)), "the microphone's packet count went back");
            if (k >= 2)
                QVERIFY2(states.at(k) != states.at(k - 1) || states.at(k - 1) != states.at(k - 2), "two pushes in a row repeat the readings");
        }
        QVERIFY2(capturedPackets(states.last()) > capturedPackets(states.first()), "the readings did not move on");

        // A setting of one mix target reaches the pushes while audio runs; the other keeps its own.
        const double monitorMaster = states.last().value(QStringLiteral("monitor")).toObject().value(QStringLiteral("master")).toDouble();
        const QJsonObject set = client->request(engine.nextId++, QStringLiteral("set"),
                                                QJsonObject{{QStringLiteral("path"), QStringLiteral("live.master")},
                                                            {QStringLiteral("value"), 0.25}});
        QVERIFY2(set.value(QStringLiteral("ok")).toBool(), qPrintable(set.value(QStringLiteral("error")).toString()));
        const QJsonObject after = ServerEngine::awaitState(*client, [](const QJsonObject &state) {
            return state.value(QStringLiteral("live")).toObject().value(QStringLiteral("master")).toDouble() == 0.25;
        });
        QVERIFY2(!after.isEmpty(), "the live setting never reached a push");
        QCOMPARE(after.value(QStringLiteral("monitor")).toObject().value(QStringLiteral("master")).toDouble(), monitorMaster);
        QVERIFY(monitorMaster != 0.25);
        QVERIFY(engine.process.state() == QProcess::Running);
    }
};

} // namespace test_state_push_on_server

QTEST_GUILESS_MAIN(test_state_push_on_server::TestStatePushOnServer)
#include "test_state_push_on_server.moc"
