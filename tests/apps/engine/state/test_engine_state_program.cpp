// The state sections as ZolvEngine pushes them over its real control socket, in isolated test
// storage over a simulated world: headphones and a microphone playing a 1 kHz stereo sine at
// -23 dBFS. Start, panic and stop are read back from the pushed states.

#include "fixtures/engine_program_world.h"
#include "state_document_keys.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

#include <cmath>
#include <functional>

namespace {

// Launches the engine, drives it with JSON requests through one client, and judges it only by the
// state documents it pushes back. Acknowledgements and pushes arrive on the same stream, so both
// reading helpers of the test class store each state they meet in a shared newest-state field, and
// the assertions read that field. The steps form one sequence (launch, start, panic, stop,
// shutdown), each relying on the engine being where the previous one left it.
const QString kEnginePath = QStringLiteral(ZOLV_ENGINE_PATH);

using fixture::worldEndpointId;

// A missing "audioSafety" or "reasons" yields an empty array, the same as a state with nothing
// holding the outputs. A check for emptiness therefore needs a second check that the section is
// really there.
QJsonArray reasonsOf(const QJsonObject &state)
{
    return state.value(QStringLiteral("audioSafety")).toObject().value(QStringLiteral("reasons")).toArray();
}

} // namespace

class TestEngineStateProgram : public QObject
{
    Q_OBJECT

private:
    // Declared before the client, so the client is destroyed first.
    fixture::EngineProgramWorld m_world;
    ControlTestClient m_client;
    QJsonObject m_state; // the newest pushed state
    // Raised for every request, so a retried start gets a new id and a late answer to an earlier
    // try is not mistaken for its own.
    int m_id = 1;

    // Reads pushes until one satisfies the test, within the patience.
    bool pushedStateWhere(const std::function<bool(const QJsonObject &)> &wanted, int patienceMs = 20000)
    {
        // The predicate sees only pushes read from here on, not the state already held. On a
        // timeout m_state keeps the last push read, which the callers print as the failure
        // message. The time is checked between reads, so the last read may run past the patience.
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < patienceMs) {
            const QJsonObject message = m_client.readMessage(1000);
            if (message.value(QStringLiteral("type")) != QLatin1String("state"))
                continue;
            m_state = message.value(QStringLiteral("state")).toObject();
            if (wanted(m_state))
                return true;
        }
        return false;
    }

    // A request whose acknowledgement is read among the pushes, which are kept.
    QJsonObject request(const QString &op, const QJsonObject &args = {})
    {
        const int id = m_id++;
        m_client.write(m_client.requestLine(id, op, args.isEmpty() ? QJsonValue(QJsonValue::Undefined) : QJsonValue(args)));
        // Bounds the number of messages read, so a steady stream of pushes without an
        // acknowledgement cannot keep the test here forever. Messages that are neither a state nor
        // the answer to this id are dropped.
        for (int k = 0; k < 1000; ++k) {
            const QJsonObject message = m_client.readMessage();
            // An empty message ends the wait, and the empty object returned has no "ok", so the
            // caller's check on it fails.
            if (message.isEmpty())
                return {};
            if (message.value(QStringLiteral("type")) == QLatin1String("state"))
                m_state = message.value(QStringLiteral("state")).toObject();
            else if (message.value(QStringLiteral("id")) == QJsonValue(id))
                return message;
        }
        return {};
    }

private slots:
    void initTestCase()
    {
        QVERIFY(QFileInfo(kEnginePath).isExecutable());
        // The last argument is the linear amplitude: 10^(-23/20) is about 0.071. The channel peak
        // checked further down depends on it.
        QVERIFY(m_world.describe({QStringLiteral("headphones")}, 1000.0, std::pow(10.0, -23.0 / 20.0)));
    }

    void pushedSectionsFollowStartPanicAndStop()
    {
        QByteArray failure;
        QVERIFY2(m_world.launch(kEnginePath, m_client, &failure), failure.constData());
        m_state = m_client.firstState().value(QStringLiteral("state")).toObject();
        QCOMPARE(reasonsOf(m_state), (QJsonArray{QStringLiteral("stopped")}));
        // Every pushed document has the same keys, the desktop's "running" among them.
        QVERIFY2(fixture::stateKeyMismatch(m_state).isEmpty(), qPrintable(fixture::stateKeyMismatch(m_state)));
        // Compared as a JSON value rather than through toBool(), which would also give false for a
        // missing key. The null latency below works the same way: null differs from undefined, so
        // the key has to be present.
        QCOMPARE(m_state.value(QStringLiteral("running")), QJsonValue(false));
        QCOMPARE(m_state.value(QStringLiteral("latencyMs")), QJsonValue(QJsonValue::Null));

        QJsonObject started;
        const QJsonObject startArguments{{QStringLiteral("input"), worldEndpointId("mic")},
                                         {QStringLiteral("monitor"), worldEndpointId("headphones")}};
        // Start is sent again while the engine answers that its device inventory is pending. Any
        // other answer ends the loop, a different error included, and the check of "ok" then
        // reports it.
        QVERIFY(ControlTestClient::spinUntil(
            [&] {
                started = request(QStringLiteral("start"), startArguments);
                return started.value(QStringLiteral("code")) != QJsonValue(QStringLiteral("device_inventory_pending"));
            },
            10000));
        QVERIFY2(started.value(QStringLiteral("ok")).toBool(), QJsonDocument(started).toJson().constData());
        // The start holds the outputs silent while it prepares, then nothing does.
        QVERIFY2(reasonsOf(m_state).contains(QStringLiteral("preparing"))
                     || pushedStateWhere([](const QJsonObject &state) {
                            return reasonsOf(state).contains(QStringLiteral("preparing"));
                        }),
                 QJsonDocument(m_state.value(QStringLiteral("audioSafety")).toObject()).toJson().constData());
        QVERIFY2(pushedStateWhere([](const QJsonObject &state) { return reasonsOf(state).isEmpty(); }),
                 QJsonDocument(m_state.value(QStringLiteral("audioSafety")).toObject()).toJson().constData());
        // Also rules out that the empty reasons came from a missing section, since this reads the
        // same push.
        QCOMPARE(m_state.value(QStringLiteral("audioSafety")).toObject().value(QStringLiteral("lifecycle")),
                 QJsonValue(QStringLiteral("running")));
        QVERIFY2(pushedStateWhere([](const QJsonObject &state) { return state.value(QStringLiteral("running")).toBool(); }),
                 "never running");
        QVERIFY2(fixture::stateKeyMismatch(m_state).isEmpty(), qPrintable(fixture::stateKeyMismatch(m_state)));

        // The monitor is heard on the headphones, and the microphone reaches the microphone's channel.
        // Nothing configures output or input bindings over the socket yet, so the preview selection
        // (which follows the monitor binding the engine applied) reports the monitor.
        QVERIFY2(pushedStateWhere([](const QJsonObject &state) {
                     const QJsonObject preview = state.value(QStringLiteral("previewSelection")).toObject();
                     return preview.value(QStringLiteral("online")).toBool()
                         && preview.value(QStringLiteral("endpointId")) == QJsonValue(worldEndpointId("headphones"));
                 }),
                 QJsonDocument(m_state.value(QStringLiteral("previewSelection")).toObject()).toJson().constData());
        QVERIFY2(pushedStateWhere([](const QJsonObject &state) {
                     const QJsonObject meters = state.value(QStringLiteral("sessionMeters")).toObject();
                     const QJsonObject channel =
                         meters.value(QStringLiteral("channels")).toObject().value(QStringLiteral("channel-mic")).toObject();
                     // All three conditions must hold in one push. The 0.03 floor is about -30.5
                     // dBFS, some 7.5 dB below the tone's 0.071, so the tone passes with room to
                     // spare while silence, or a missing peak read as 0, does not.
                     return meters.value(QStringLiteral("sources")).toObject().value(QStringLiteral("source-mic")).toObject()
                                .value(QStringLiteral("online")).toBool()
                         && channel.value(QStringLiteral("available")).toBool()
                         && channel.value(QStringLiteral("peak")).toArray().at(0).toDouble() > 0.03;
                 }),
                 QJsonDocument(m_state.value(QStringLiteral("sessionMeters")).toObject()).toJson().constData());

        // The monitor mix's loudness is measured: momentary first, as a finite LUFS value.
        QVERIFY2(pushedStateWhere([](const QJsonObject &state) {
                     const QJsonObject loudness = state.value(QStringLiteral("sessionMeters")).toObject()
                                                      .value(QStringLiteral("mixes")).toObject()
                                                      .value(QStringLiteral("mix-monitor")).toObject()
                                                      .value(QStringLiteral("loudness")).toObject();
                     // JSON has no infinity or NaN, so a number here is a finite one.
                     return loudness.value(QStringLiteral("available")).toBool()
                         && loudness.value(QStringLiteral("momentaryReady")).toBool()
                         && loudness.value(QStringLiteral("momentaryLufs")).isDouble();
                 }),
                 QJsonDocument(m_state.value(QStringLiteral("sessionMeters")).toObject()).toJson().constData());
        // The frame counter travels as a string. A missing or unparsable one converts to 0 and
        // fails here too.
        QVERIFY(m_state.value(QStringLiteral("sessionMeters")).toObject().value(QStringLiteral("frame")).toString().toULongLong() > 0);

        const QJsonObject panic = request(QStringLiteral("panic"));
        QVERIFY2(panic.value(QStringLiteral("ok")).toBool(), QJsonDocument(panic).toJson().constData());
        QVERIFY2(pushedStateWhere([](const QJsonObject &state) {
                     return reasonsOf(state).contains(QStringLiteral("user_panic"));
                 }),
                 QJsonDocument(m_state.value(QStringLiteral("audioSafety")).toObject()).toJson().constData());
        QCOMPARE(m_state.value(QStringLiteral("audioSafety")).toObject().value(QStringLiteral("userPanic")), QJsonValue(true));
        QVERIFY2(fixture::stateKeyMismatch(m_state).isEmpty(), qPrintable(fixture::stateKeyMismatch(m_state)));

        QCOMPARE(request(QStringLiteral("stop")).value(QStringLiteral("ok")), QJsonValue(true));
        // Stopped: no meters, nothing online.
        QVERIFY(pushedStateWhere([](const QJsonObject &state) {
            // Matches the string "0", so a missing counter does not pass for a reset one. Both
            // conditions are asked of the same push, and the preview check that follows reads that
            // push as well.
            return state.value(QStringLiteral("sessionMeters")).toObject().value(QStringLiteral("frame"))
                    == QJsonValue(QStringLiteral("0"))
                && state.value(QStringLiteral("audioSafety")).toObject().value(QStringLiteral("lifecycle"))
                    == QJsonValue(QStringLiteral("stopped"));
        }));
        QCOMPARE(m_state.value(QStringLiteral("previewSelection")).toObject().value(QStringLiteral("online")), QJsonValue(false));

        QCOMPARE(request(QStringLiteral("shutdown")).value(QStringLiteral("ok")), QJsonValue(true));
        // The exit code means something only once the process has ended, so the wait comes first.
        QVERIFY(m_world.engine().waitForFinished(20000));
        QCOMPARE(m_world.engine().exitCode(), 0);
    }
};

// Gives the test a core application without a GUI, so it needs no display.
QTEST_GUILESS_MAIN(TestEngineStateProgram)
#include "test_engine_state_program.moc"
