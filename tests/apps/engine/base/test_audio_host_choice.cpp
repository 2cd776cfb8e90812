#include "apps/engine/base/audio_host_choice.h"
#include "apps/engine/seams/runtime_seams.h"
#include "fixtures/pulse_test_world.h"
#include "fixtures/test_services.h"
#include "platform/adapters/process_identity.h"
#include "platform/host/audio/interfaces/audio_loopback.h"
#include "platform/host/audio/sim_platform/sim_platform_facts.h"
#include "platform/host/audio/sim_world/sim_audio_world.h"
#include "platform/host/host_system.h"
#include "platform/host/pulse/endpoints/pulse_endpoint_devices.h"

#include <QFile>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

namespace test_audio_host_choice {

using namespace zolv::engine;
using namespace zolv::platform::host;

class TestAudioHostChoice : public QObject
{
    Q_OBJECT

private slots:
    void requestsFromOptionOrEnvironment_data()
    {
        QTest::addColumn<QString>("option");
        QTest::addColumn<QByteArray>("environment");
        QTest::addColumn<QString>("requested");
        QTest::newRow("option") << QStringLiteral("Server") << QByteArray("simulated") << QStringLiteral("server");
        QTest::newRow("environment") << QString() << QByteArray("simulated") << QStringLiteral("simulated");
        QTest::newRow("unknown is automatic") << QStringLiteral("wasapi") << QByteArray() << QString();
        QTest::newRow("nothing is automatic") << QString() << QByteArray() << QString();
    }
    void requestsFromOptionOrEnvironment()
    {
        QFETCH(QString, option);
        QFETCH(QByteArray, environment);
        QFETCH(QString, requested);
        qputenv("ZOLV_AUDIO_HOST", environment);
        QCOMPARE(requestedAudioHost(option), requested);
        qunsetenv("ZOLV_AUDIO_HOST");
    }

    // A server that answers is taken unless the run is isolated or the simulated world is forced;
    // without one the engine runs on the simulated world and says why.
    void choosesTheServerWhenOneAnswers()
    {
        zolv::testing::PulseTestWorld world;
        QString error;
        if (!world.start(error))
            ZOLV_SKIP_WITHOUT_SERVICE(error);
        const auto automatic = chooseAudioHost(QString(), false, realServices());
        QCOMPARE(automatic->kind, AudioHostChoice::Kind::SoundServer);
        QVERIFY(automatic->directory);
        QCOMPARE(automatic->devices->getDevice(u"pulse:sink:speakers"), S_OK);
        QCOMPARE(automatic->stateField().value(u"kind").toString(), QStringLiteral("soundServer"));

        // Installed, the server is also what the platform adapters read; a later choice takes
        // its services out of the host system again.
        installAudioHostChoice(chooseAudioHost(QString(), false, realServices()));
        const HostSystem installed = installedHostSystem();
        QVERIFY(installed.endpoints && installed.deviceNodes && installed.loopback);
        QVERIFY(installed.processes);
        std::unique_ptr<AudioEndpoint> speakers;
        QCOMPARE(installed.endpoints->device(u"pulse:sink:speakers", speakers), S_OK);
        std::unique_ptr<AudioClient> looped;
        QCOMPARE(installed.loopback->activateEndpointLoopback(u"pulse:sink:speakers", looped), S_OK);
        // The server captures each program's playback by itself, whatever the system version.
        QVERIFY(zolv::platform::processLoopbackSupported());
        installAudioHostChoice(chooseAudioHost(QStringLiteral("simulated"), false, realServices()));
        QVERIFY(!installedHostSystem().endpoints && !installedHostSystem().deviceNodes && !installedHostSystem().loopback);
        QVERIFY(!zolv::platform::processLoopbackSupported());
        QCOMPARE(installedHostSystem().processes, installed.processes);
        installAudioHostChoice(nullptr);

        for (const auto &[requested, isolated] : {std::pair{QString(), true}, {QStringLiteral("simulated"), false}}) {
            const auto simulated = chooseAudioHost(requested, isolated, realServices());
            QCOMPARE(simulated->kind, AudioHostChoice::Kind::Simulated);
            QVERIFY(dynamic_cast<SimAudioWorld *>(simulated->devices.get()));
            QVERIFY(simulated->soundServerMissing.isEmpty());
        }
        // Forced in isolated storage, the server is used.
        QCOMPARE(chooseAudioHost(QStringLiteral("server"), true, realServices())->kind, AudioHostChoice::Kind::SoundServer);
        // A described world is a test's: the simulated one, with the description's endpoints.
        QTemporaryDir folder;
        QFile description(folder.filePath(QStringLiteral("world.json")));
        QVERIFY(description.open(QIODevice::WriteOnly));
        description.write(R"({"endpoints": [{"id": "described"}]})");
        description.close();
        qputenv("ZOLV_AUDIO_WORLD", QFile::encodeName(description.fileName()));
        const auto described = chooseAudioHost(QString(), false, realServices());
        qunsetenv("ZOLV_AUDIO_WORLD");
        QCOMPARE(described->kind, AudioHostChoice::Kind::Simulated);
        QCOMPARE(described->devices->getDevice(u"described"), S_OK);

        // A server that is there but does not answer in time stays the choice, read as not
        // answering, and is taken once a connection gets through.
        QVERIFY(world.server().pause());
        const auto slow = chooseAudioHost(QStringLiteral("server"), false, realServices(), 500);
        QVERIFY(world.server().resume());
        QCOMPARE(slow->kind, AudioHostChoice::Kind::SoundServer);
        QVERIFY(slow->server && !slow->server->connected());
        QCOMPARE(slow->stateField().value(u"kind").toString(), QStringLiteral("soundServer"));
        // The state's texts are the users' own, in Chinese like the rest of the state.
        QCOMPARE(slow->stateField().value(u"soundServerMissing").toString(),
                 QStringLiteral("声音服务器已断开，音频将在其恢复后继续"));
        QVERIFY(slow->server->connect());
        QCOMPARE(slow->devices->getDevice(u"pulse:sink:speakers"), S_OK);
        QVERIFY(slow->stateField().value(u"soundServerMissing").toString().isEmpty());

        world.server().stop();
        for (const QString &requested : {QString(), QStringLiteral("server")}) {
            const auto missing = chooseAudioHost(requested, false, realServices(), 500);
            QCOMPARE(missing->kind, AudioHostChoice::Kind::Simulated);
            QCOMPARE(missing->soundServerMissing, QStringLiteral("没有找到可用的声音服务器，音频未连接系统设备"));
            QVERIFY(dynamic_cast<SimAudioWorld *>(missing->devices.get()));
            QCOMPARE(missing->stateField().value(u"kind").toString(), QStringLiteral("simulated"));
            QCOMPARE(missing->stateField().value(u"soundServerMissing").toString(), missing->soundServerMissing);
        }
    }

    // The program's default-playback switch runs on the route endpoints of the chosen world: the
    // server's default sink moves; the simulated world's defaults move; with no world chosen there
    // is nothing to switch.
    void switchRunsOnTheChosenWorld()
    {
        zolv::testing::PulseTestWorld world;
        QString error;
        if (!world.start(error))
            ZOLV_SKIP_WITHOUT_SERVICE(error);
        QVERIFY(world.server().pactl({QStringLiteral("set-default-sink"), QStringLiteral("speakers")}));
        RuntimeSeams seams;
        seams.completeWithDefaults();
        QVERIFY(!seams.guardians->switchWindowsDefaultPlayback(QStringLiteral("pulse:sink:headset"), error));
        QCOMPARE(error, QStringLiteral("无法初始化播放输出切换"));

        installAudioHostChoice(chooseAudioHost(QStringLiteral("server"), false, realServices()));
        QVERIFY(installedHostSystem().routeEndpoints && installedHostSystem().policy);
        QVERIFY2(seams.guardians->switchWindowsDefaultPlayback(QStringLiteral("pulse:sink:headset"), error), qPrintable(error));
        QString info;
        QVERIFY(world.server().pactl({QStringLiteral("info")}, &info));
        QCOMPARE(QRegularExpression(QStringLiteral("Default Sink: (\\S+)")).match(info).captured(1), QStringLiteral("headset"));

        QTemporaryDir folder;
        QFile description(folder.filePath(QStringLiteral("world.json")));
        QVERIFY(description.open(QIODevice::WriteOnly));
        description.write(R"({"endpoints": [{"id": "first", "facts": {"isDefault": true}}, {"id": "second"}]})");
        description.close();
        qputenv("ZOLV_AUDIO_WORLD", QFile::encodeName(description.fileName()));
        installAudioHostChoice(chooseAudioHost(QString(), false, realServices()));
        qunsetenv("ZOLV_AUDIO_WORLD");
        // The program's device discovery gives the adapters the same machine.
        QVERIFY(installSimulatedPlatform(QJsonDocument::fromJson(R"({"endpoints": [{"id": "first"}, {"id": "second"}]})").object(),
                                         &error));
        RouteEndpoints *simulated = installedHostSystem().routeEndpoints;
        QVERIFY(simulated);
        std::u16string id;
        QCOMPARE(simulated->renderDefault(1, id), S_OK);
        QCOMPARE(id, u"first");
        QVERIFY2(seams.guardians->switchWindowsDefaultPlayback(QStringLiteral("second"), error), qPrintable(error));
        for (const std::uint32_t role : {0u, 1u}) {
            QCOMPARE(simulated->renderDefault(role, id), S_OK);
            QCOMPARE(id, u"second");
        }
        installAudioHostChoice(nullptr);
        QVERIFY(!installedHostSystem().routeEndpoints && !installedHostSystem().policy);
    }
};

} // namespace test_audio_host_choice

QTEST_GUILESS_MAIN(test_audio_host_choice::TestAudioHostChoice)
#include "test_audio_host_choice.moc"
