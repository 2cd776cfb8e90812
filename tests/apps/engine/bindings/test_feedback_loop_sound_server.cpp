// The ZolvEngine executable on a private sound server whose microphone is a remap source over the
// monitor of a sink ("micfeed", a common virtual microphone): a mix played into that sink comes back
// through the microphone, directly or through a loopback module, and "start" refuses it with the
// loop's text; a sink nothing records is allowed. The server's graph is read by the engine itself; this test only lays it out with pactl.
//
// The server world is a parameter (ZOLV_TEST_SERVER_WORLD, "pulseaudio" unless told otherwise);
// only the private PulseAudio world exists so far.

#include "apps/engine/control/control_test_client.h"
#include "fixtures/home_engine.h"
#include "fixtures/pulse_route_desk.h"
#include "fixtures/server_engine.h"
#include "fixtures/takeover_desk.h"
#include "fixtures/test_services.h"

#include <QScopeGuard>
#include <QTest>

namespace test_feedback_loop_sound_server {

using fixture::sinkId;
using fixture::sourceId;

namespace {

const QString kEnginePath = QStringLiteral(ZOLV_ENGINE_PATH);
const QString kSocketName = QStringLiteral("Zolv.Engine.v1.feedback-loop-server");
const QString kLoop = QStringLiteral("已识别虚拟端点回送环路；请先移除回传发送或配置 Mix-minus");

} // namespace

class TestFeedbackLoopSoundServer : public QObject
{
    Q_OBJECT

    zolv::testing::PulseRouteDesk m_desk;

private slots:
    void initTestCase()
    {
        QVERIFY(QFileInfo(kEnginePath).isExecutable());
        if (qEnvironmentVariable("ZOLV_TEST_SERVER_WORLD", QStringLiteral("pulseaudio")) != QLatin1String("pulseaudio"))
            QSKIP("only the private PulseAudio world is laid out for this test");
        // micfeed (with device facts) and the microphone, a remap source over its monitor.
        fixture::addTakeoverSinks(m_desk);
        QString error;
        if (!m_desk.start(error))
            ZOLV_SKIP_WITHOUT_SERVICE(error);
    }

    void startRefusesALoopThroughTheServer_data()
    {
        QTest::addColumn<QString>("liveSink");
        QTest::addColumn<QString>("module"); // loaded for the row, empty: none
        QTest::addColumn<QString>("refusal");
        QTest::newRow("live on the sink the remap microphone records") << QStringLiteral("micfeed") << QString() << kLoop;
        QTest::newRow("live on a plain null sink nothing records") << QStringLiteral("stream") << QString() << QString();
        QTest::newRow("live on the headphones") << QStringLiteral("headphones") << QString() << QString();
        // One step further: a loopback plays the live sink's monitor into the microphone's sink.
        QTest::newRow("live on a sink a loopback carries to the microphone")
            << QStringLiteral("stream") << QStringLiteral("module-loopback source=stream.monitor sink=micfeed") << kLoop;
        QTest::newRow("a loopback from elsewhere")
            << QStringLiteral("stream") << QStringLiteral("module-loopback source=system.monitor sink=micfeed") << QString();
    }

    void startRefusesALoopThroughTheServer()
    {
        QFETCH(QString, liveSink);
        QFETCH(QString, module);
        QFETCH(QString, refusal);
        QString moduleIndex;
        if (!module.isEmpty()) {
            QVERIFY(m_desk.server.pactl(QStringList{QStringLiteral("load-module")} + module.split(u' '), &moduleIndex));
            moduleIndex = moduleIndex.trimmed();
        }
        const auto unload = qScopeGuard([&] {
            if (!moduleIndex.isEmpty())
                m_desk.server.pactl({QStringLiteral("unload-module"), moduleIndex});
        });
        fixture::HomeEngine home{{}, kSocketName};
        QVERIFY(home.prepare());
        std::unique_ptr<QProcess> engine = home.start(m_desk.server.address());
        std::unique_ptr<ControlTestClient> client = home.connect();
        QVERIFY(client);
        const QJsonObject arguments{{QStringLiteral("input"), sourceId(QStringLiteral("microphone"))},
                                    {QStringLiteral("monitor"), sinkId(QStringLiteral("speakers"))},
                                    {QStringLiteral("output"), sinkId(liveSink)}};
        const QStringList waiting{QStringLiteral("所选输入设备当前不可用"),
                                  QStringLiteral("所选输出设备或声道当前不可用，请检查连接并重新选择")};
        QJsonObject reply;
        int id = 1;
        ControlTestClient::spinUntil(
            [&] {
                reply = client->request(id++, QStringLiteral("start"), arguments);
                return reply.value(QStringLiteral("code")) != QJsonValue(QStringLiteral("device_inventory_pending"))
                    && !waiting.contains(reply.value(QStringLiteral("error")).toString());
            },
            fixture::kTakeoverWaitMs);
        QCOMPARE(reply.value(QStringLiteral("error")).toString(), refusal);
        QCOMPARE(reply.value(QStringLiteral("ok")).toBool(), refusal.isEmpty());
        client.reset();
        fixture::HomeEngine::stop(*engine);
    }
};

} // namespace test_feedback_loop_sound_server

QTEST_GUILESS_MAIN(test_feedback_loop_sound_server::TestFeedbackLoopSoundServer)
#include "test_feedback_loop_sound_server.moc"
