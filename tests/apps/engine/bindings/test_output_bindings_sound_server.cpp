// Output bindings of the engine program on a private sound server with a two-channel and a
// four-channel sink: channels 2/3 are refused on the first, and bound on the second while audio
// runs, where the live mix then plays into that sink's rear pair as a playback stream of its own.

#include "fixtures/goertzel.h"
#include "fixtures/pulse_test_world.h"
#include "fixtures/test_services.h"
#include "fixtures/tone_measure.h"
#include "fixtures/server_engine.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QElapsedTimer>
#include <QTest>

#include <limits>

namespace test_output_bindings_sound_server {

namespace {

using fixture::ServerEngine;
using fixture::sinkId;
using zolv::testing::PulseTestWorld;

constexpr double kToneHz = 1000.0;
constexpr float kToneAmplitude = 0.25f;

QJsonObject upperPair(const QString &endpointId)
{
    return QJsonObject{{"mixId", "mix-live"}, {"endpointId", endpointId}, {"left", 2}, {"right", 3}, {"replace", false}};
}

QString text(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// "sessionBind" asked again while the inventory has not listed the sink yet.
QJsonObject bind(ServerEngine &engine, ControlTestClient &client, const QJsonObject &arguments)
{
    QJsonObject reply;
    ControlTestClient::spinUntil(
        [&] {
            reply = client.request(engine.nextId++, "sessionBind", arguments);
            return reply.value("code") != QJsonValue("device_inventory_pending")
                && reply.value("code") != QJsonValue("lifecycle_busy")
                && reply.value("error") != QJsonValue(QStringLiteral("所选输出设备当前不可用"));
        },
        20000);
    return reply;
}

// The server's index of a sink, -1 when it lists none of that name.
int sinkIndex(PulseTestWorld &world, const QString &name)
{
    QString listing;
    if (!world.server().pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sinks")}, &listing))
        return -1;
    for (const QString &line : listing.split(QLatin1Char('\n'))) {
        const QStringList fields = line.split(QLatin1Char('\t'));
        if (fields.size() > 1 && fields.at(1) == name)
            return fields.at(0).toInt();
    }
    return -1;
}

// Playback streams the server plays into the sink of this index.
int streamsInto(PulseTestWorld &world, int sink)
{
    QString listing;
    if (!world.server().pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sink-inputs")}, &listing))
        return -1;
    int count = 0;
    for (const QString &line : listing.split(QLatin1Char('\n'))) {
        const QStringList fields = line.split(QLatin1Char('\t'));
        count += fields.size() > 1 && fields.at(1).toInt() == sink ? 1 : 0;
    }
    return count;
}

} // namespace

class TestOutputBindingsSoundServer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY(QFileInfo(QStringLiteral(ZOLV_ENGINE_PATH)).isExecutable()); }

    void upperChannelsNeedFourChannels()
    {
        PulseTestWorld world;
        world.server().addModule(QStringLiteral("module-null-sink sink_name=stereo_out channels=2 rate=48000"));
        world.server().addModule(QStringLiteral(
            "module-null-sink sink_name=quad_out channels=4 rate=48000 channel_map=front-left,front-right,rear-left,rear-right"));
        // What the sink plays on its rear pair, as a stereo source a recorder can take.
        world.server().addModule(QStringLiteral(
            "module-remap-source source_name=quad_rear master=quad_out.monitor channels=2 "
            "master_channel_map=rear-left,rear-right channel_map=front-left,front-right remix=no"));
        QString reason;
        if (!world.start(reason))
            ZOLV_SKIP_WITHOUT_SERVICE(reason);
        QVERIFY(world.startFeeding(QStringLiteral("micfeed"),
                                   zolv::testing::stereoSine(kToneHz, kToneAmplitude, 120 * PulseTestWorld::kRate)));

        ServerEngine engine;
        QVERIFY2(engine.start(world.server().address(), reason), qPrintable(reason));
        std::unique_ptr<ControlTestClient> client = engine.connect();
        QVERIFY(client);
        const QJsonObject refused = bind(engine, *client, upperPair(sinkId("stereo_out")));
        QCOMPARE(refused.value("ok"), QJsonValue(false));
        QCOMPARE(refused.value("error").toString(), QStringLiteral("所选输出没有该声道对"));

        const QJsonObject started = engine.startAudio(*client);
        QVERIFY2(started.value("ok").toBool(), qPrintable(text(started)));
        const int quad = sinkIndex(world, QStringLiteral("quad_out"));
        QVERIFY(quad >= 0);
        QCOMPARE(streamsInto(world, quad), 0);

        const QJsonObject bound = bind(engine, *client, upperPair(sinkId("quad_out")));
        QVERIFY2(bound.value("ok").toBool(), qPrintable(text(bound)));
        QVERIFY(ControlTestClient::spinUntil([&] { return streamsInto(world, quad) == 1; }, 20000));

        // The microphone's tone, through the live mix, on the rear pair: the new stream's first
        // moments may still be silence on a busy machine, so a second's level is read until the
        // tone is there (the median of its 100 ms windows) or 20 s have passed.
        double level = -std::numeric_limits<double>::infinity();
        QElapsedTimer listening;
        listening.start();
        while (level <= -40.0 && listening.elapsed() < 20000) {
            QVERIFY(world.startRecording(QStringLiteral("quad_rear")));
            QVERIFY(ControlTestClient::spinUntil(
                [&] { return world.recordedFrames() > std::size_t(3 * PulseTestWorld::kRate / 2); }, 20000));
            const std::vector<float> samples = world.stopRecording();
            const std::size_t frames = samples.size() / 2;
            level = fixture::toneLevelDb(samples, frames - std::size_t(PulseTestWorld::kRate), frames, kToneHz);
        }
        QVERIFY2(level > -40.0, qPrintable(QStringLiteral("tone at %1 dBFS").arg(level)));

        QCOMPARE(client->request(engine.nextId++, "shutdown").value("ok"), QJsonValue(true));
        QVERIFY(engine.process.state() == QProcess::NotRunning || engine.process.waitForFinished(20000));
    }
};

} // namespace test_output_bindings_sound_server

QTEST_GUILESS_MAIN(test_output_bindings_sound_server::TestOutputBindingsSoundServer)
#include "test_output_bindings_sound_server.moc"
