// The ends of a tuning run that only a device can cause, on the ZolvEngine executable over a
// simulated world at 10 ms device periods: a microphone that stops delivering and one whose packets
// stop for 100 ms every second with room for only 20 ms of what was heard meanwhile. The engine
// resets a stalled or broken input lane, which releases the calibration capture, so both end the
// run at once with the drop text (never after the 15 s a capture that never fills is given: that
// limit is the tuning control's own, tested in process). A steady microphone beside them runs its
// whole capture and gets the capture's own verdict. None leaves the session changed.

#include "fixtures/engine_program_world.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

namespace test_tuning_on_world {

namespace {

const QString kEnginePath = QStringLiteral(ZOLV_ENGINE_PATH);
const QString kDropText = QStringLiteral("分析输入出现丢帧或设备重缓冲，本次不生成参数；请待输入稳定后重试。");
// Far beyond the time a reset takes, within the 15 s a capture is given.
constexpr int kEndPatienceMs = 10000;
// The 8 s capture and its check on a loaded machine.
constexpr int kCapturePatienceMs = 60000;

QString text(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

} // namespace

class TestTuningOnWorld : public QObject
{
    Q_OBJECT

    fixture::EngineProgramWorld m_world;
    int m_id = 1;
    QJsonObject m_lastState;

    void note(const QJsonObject &message)
    {
        if (message.value(QStringLiteral("type")) == QLatin1String("state"))
            m_lastState = message.value(QStringLiteral("state")).toObject();
    }

    QJsonObject ask(ControlTestClient &client, const QString &op, const QJsonObject &args = {})
    {
        client.write(client.requestLine(m_id++, op, args));
        for (;;) {
            const QJsonObject message = client.readMessage();
            if (message.isEmpty() || message.value(QStringLiteral("type")) == QLatin1String("ack"))
                return message;
            note(message);
        }
    }

    QJsonObject settled(ControlTestClient &client, const QString &op, const QJsonObject &args = {})
    {
        QJsonObject reply;
        ControlTestClient::spinUntil(
            [&] {
                reply = ask(client, op, args);
                return reply.value(QStringLiteral("code")) != QJsonValue(QStringLiteral("lifecycle_busy"));
            },
            20000);
        return reply;
    }

    QJsonObject tuning() const { return m_lastState.value(QStringLiteral("tuning")).toObject(); }

    // The input's own count of breaks in what it was delivered.
    double inputBreaks() const
    {
        const QJsonObject input = m_lastState.value(QStringLiteral("audioIo")).toObject().value(QStringLiteral("input")).toObject();
        return input.value(QStringLiteral("discontinuities")).toDouble() + input.value(QStringLiteral("rebufferCount")).toDouble();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(QFileInfo(kEnginePath).isExecutable());
        QVERIFY(m_world.describe({QStringLiteral("headphones")}, fixture::kToneHz, 0.1));
    }

    void aDeviceEndsTheRun_data()
    {
        QTest::addColumn<QJsonObject>("microphone");
        // Whether the device's own faults end the run (else the capture runs to its verdict).
        QTest::addColumn<bool>("dropped");
        // Held for far longer than the test runs: not one packet after the start.
        QTest::newRow("steady")
            << QJsonObject{{QStringLiteral("source"), QStringLiteral("sine")}, {QStringLiteral("amplitude"), 0.1}} << false;
        QTest::newRow("nothing delivered")
            << QJsonObject{{QStringLiteral("source"), QStringLiteral("sine")}, {QStringLiteral("amplitude"), 0.1},
                           {QStringLiteral("gapEvery"), 1}, {QStringLiteral("gapPeriods"), 10000000}}
            << true;
        // 100 ms held every second, with room for 20 ms of what was heard meanwhile: the rest is
        // lost, and the capture with it.
        QTest::newRow("frames lost")
            << QJsonObject{{QStringLiteral("source"), QStringLiteral("sine")}, {QStringLiteral("amplitude"), 0.1},
                           {QStringLiteral("gapEvery"), 100}, {QStringLiteral("gapPeriods"), 10},
                           {QStringLiteral("backlogFrames"), 960}}
            << true;
    }

    void aDeviceEndsTheRun()
    {
        QFETCH(QJsonObject, microphone);
        QFETCH(bool, dropped);
        QVERIFY(m_world.describeMicrophone(microphone));
        ControlTestClient client;
        QByteArray failure;
        QVERIFY2(m_world.launch(kEnginePath, client, &failure), failure.constData());
        const QJsonObject started = fixture::EngineProgramWorld::startAudio(
            client, m_id,
            QJsonObject{{QStringLiteral("input"), fixture::worldEndpointId("mic")},
                        {QStringLiteral("monitor"), fixture::worldEndpointId("headphones")}});
        QVERIFY2(started.value(QStringLiteral("ok")).toBool(), qPrintable(text(started)));
        QVERIFY(ControlTestClient::spinUntil(
            [&] {
                note(client.readMessage(100));
                return m_lastState.value(QStringLiteral("running")) == QJsonValue(true);
            },
            20000));
        const QJsonObject before = settled(client, QStringLiteral("sessionSnapshot"));
        QVERIFY(before.value(QStringLiteral("ok")).toBool());

        const double breaksBefore = inputBreaks();
        QElapsedTimer sinceRequest;
        sinceRequest.start();
        const QJsonObject run = settled(client, QStringLiteral("tuningStart"),
                                        {{QStringLiteral("channelId"), QStringLiteral("channel-mic")},
                                         {QStringLiteral("sourceId"), QStringLiteral("source-mic")}});
        QVERIFY2(run.value(QStringLiteral("ok")).toBool(), qPrintable(text(run)));
        QVERIFY(ControlTestClient::spinUntil(
            [&] {
                note(client.readMessage(100));
                return tuning().value(QStringLiteral("status")) == QJsonValue(QStringLiteral("failed")) || client.hasEnded();
            },
            dropped ? kEndPatienceMs : kCapturePatienceMs));
        const qint64 endedAfterMs = sinceRequest.elapsed();
        const QString message = tuning().value(QStringLiteral("message")).toString();
        if (dropped) {
            QCOMPARE(message, kDropText);
        } else {
            // A loaded host can stall the simulated device too: then the input counted the break.
            QVERIFY2(message != kDropText || inputBreaks() > breaksBefore, qPrintable(message));
            QVERIFY2(!message.isEmpty(), qPrintable(text(tuning())));
        }
        qInfo("the run ended %lld ms after its request", endedAfterMs);
        const QJsonObject after = ask(client, QStringLiteral("sessionSnapshot"));
        QCOMPARE(after.value(QStringLiteral("document")), before.value(QStringLiteral("document")));
        QCOMPARE(after.value(QStringLiteral("revision")), before.value(QStringLiteral("revision")));
        QCOMPARE(ask(client, QStringLiteral("shutdown")).value(QStringLiteral("ok")), QJsonValue(true));
        QVERIFY(m_world.engine().state() == QProcess::NotRunning || m_world.engine().waitForFinished(20000));
    }
};

} // namespace test_tuning_on_world

QTEST_GUILESS_MAIN(test_tuning_on_world::TestTuningOnWorld)
#include "test_tuning_on_world.moc"
