// Input bindings of the engine program on a private sound server with a two-channel and a
// four-channel input: channels 2/3 are refused on the first and bound on the second, and after a
// restart the binding is back under the input's inventory id.

#include "fixtures/pulse_test_world.h"
#include "fixtures/server_engine.h"
#include "fixtures/test_services.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSettings>
#include <QTest>

namespace test_input_bindings_sound_server {

namespace {

using fixture::ServerEngine;
using fixture::sourceId;
using zolv::testing::PulseTestWorld;

// Channels count from zero, so 2/3 is the third and fourth. The same object serves as the request
// and as the binding expected in the stored settings.
QJsonObject upperPair(const QString &endpointId)
{
    return QJsonObject{{"sourceId", "source-mic"}, {"endpointId", endpointId}, {"left", 2}, {"right", 3}};
}

// "sourceInputBind" asked again while the inventory has not listed the input yet.
QJsonObject bind(ServerEngine &engine, ControlTestClient &client, const QJsonObject &arguments)
{
    // Declared outside the loop so that the last reply is returned even when the wait runs out;
    // the caller then sees the refusal that was still standing.
    QJsonObject reply;
    ControlTestClient::spinUntil(
        [&] {
            // If the engine no longer answers, the reply stays empty. An empty reply matches
            // neither of the two waiting refusals, so the wait ends at once instead of lasting 20
            // seconds.
            reply = engine.answers(client, QString()) ? client.request(engine.nextId++, "sourceInputBind", arguments) : QJsonObject();
            return reply.value("code") != QJsonValue("device_inventory_pending")
                && reply.value("error") != QJsonValue(QStringLiteral("请选择当前可用的输入设备"));
        },
        20000);
    return reply;
}

// Puts the whole reply into the message of a failed check, including fields the check did not ask
// for.
QString text(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

} // namespace

class TestInputBindingsSoundServer : public QObject
{
    Q_OBJECT

private slots:
    // A failure here keeps Qt Test from running the test below, so a missing program is reported
    // as such and not as a failed connection.
    void initTestCase() { QVERIFY(QFileInfo(QStringLiteral(ZOLV_ENGINE_PATH)).isExecutable()); }

    // Binds in a first engine, carries its settings file into a fresh root and starts a second
    // engine there. Only the file can bring the binding across.
    void upperChannelsNeedFourChannels()
    {
        PulseTestWorld world;
        world.server().addModule(QStringLiteral("module-null-source source_name=stereo_in channels=2 rate=48000"));
        // The upper pair is rear-left and rear-right here. The two-channel source above has no
        // channels at these numbers.
        world.server().addModule(QStringLiteral(
            "module-null-source source_name=quad_in channels=4 rate=48000 channel_map=front-left,front-right,rear-left,rear-right"));
        QString reason;
        if (!world.start(reason))
            ZOLV_SKIP_WITHOUT_SERVICE(reason);

        // The next start, from a new isolated root with the stored settings.
        QTemporaryDir nextRoot;
        // The same path relative to the root as in the copy below, so the second engine finds the
        // file where it keeps its settings.
        const QString settingsFile = nextRoot.filePath(QStringLiteral("ui/settings-user/Zolv/Engine.ini"));
        // QFile::copy does not create directories, so the folder has to be there beforehand.
        QVERIFY(QDir().mkpath(QFileInfo(settingsFile).path()));
        {
            // The block ends the first engine and its client before the second one starts.
            ServerEngine engine;
            QVERIFY2(engine.start(world.server().address(), reason), qPrintable(reason));
            std::unique_ptr<ControlTestClient> client = engine.connect();
            QVERIFY(client);
            // bind() asks again until the input is listed, so this refusal is about the channels
            // and not about an input still missing.
            const QJsonObject refused = bind(engine, *client, upperPair(sourceId("stereo_in")));
            QCOMPARE(refused.value("ok"), QJsonValue(false));
            QCOMPARE(refused.value("error").toString(), QStringLiteral("所选输入没有该声道"));
            const QJsonObject bound = bind(engine, *client, upperPair(sourceId("quad_in")));
            QVERIFY2(bound.value("ok").toBool(), qPrintable(text(bound)));
            // An orderly end comes before the copy, so the engine has finished with its settings
            // by then.
            QCOMPARE(client->request(engine.nextId++, "shutdown").value("ok"), QJsonValue(true));
            // waitForFinished() returns false for a process that has already ended, so the state
            // is asked first.
            QVERIFY(engine.process.state() == QProcess::NotRunning || engine.process.waitForFinished(20000));
            // Has to happen inside the block, since the temporary root belongs to the engine
            // object and goes with it.
            QVERIFY(QFile::copy(engine.root.filePath(QStringLiteral("ui/settings-user/Zolv/Engine.ini")), settingsFile));
        }

        ServerEngine restarted;
        // Must be set before start(), which would otherwise not use the prepared root.
        restarted.rootPath = nextRoot.path();
        {
            // Closed again before the engine opens the same file. The expected id is built from
            // its literal native name, which pins the stored form independently of sourceId().
            QSettings stored(settingsFile, QSettings::IniFormat);
            QCOMPARE(QJsonDocument::fromJson(stored.value("devices/inputBindingsV1").toByteArray()).array(),
                     QJsonArray{upperPair(QString::fromLatin1(QByteArray("pulse:source:quad_in").toBase64()))});
        }
        QVERIFY2(restarted.start(world.server().address(), reason), qPrintable(reason));
        std::unique_ptr<ControlTestClient> client = restarted.connect();
        QVERIFY(client);
        // No bind request is sent to this engine: the binding must already be in the first state
        // it reports.
        const QJsonObject state = client->firstState().value("state").toObject();
        QVERIFY2(state.value("error").toString().isEmpty(), qPrintable(state.value("error").toString()));
        const QJsonArray bindings = state.value("sourceBindings").toArray();
        QCOMPARE(bindings.size(), 1);
        const QJsonObject binding = bindings.first().toObject();
        QCOMPARE(binding.value("sourceId").toString(), QStringLiteral("source-mic"));
        // The id is also the one the inventory uses, so a client can match the binding to a listed
        // input.
        QCOMPARE(binding.value("endpointId").toString(), sourceId("quad_in"));
        QCOMPARE(binding.value("left"), QJsonValue(2));
        QCOMPARE(binding.value("right"), QJsonValue(3));
        QCOMPARE(client->request(restarted.nextId++, "shutdown").value("ok"), QJsonValue(true));
        QVERIFY(restarted.process.state() == QProcess::NotRunning || restarted.process.waitForFinished(20000));
    }
};

} // namespace test_input_bindings_sound_server

QTEST_GUILESS_MAIN(test_input_bindings_sound_server::TestInputBindingsSoundServer)
#include "test_input_bindings_sound_server.moc"
