// Output bindings and the preview level over the real control socket of the ZolvEngine executable,
// in isolated test storage over a simulated world (headphones and speakers that keep WAV copies, a
// microphone playing a 1 kHz tone), read back from what each endpoint played.

#include "fixtures/engine_program_world.h"

#include <QJsonDocument>
#include <QTest>

#include <algorithm>
#include <cmath>

namespace test_engine_routing_program {

using fixture::worldEndpointId;

namespace {

const QString kEnginePath = QStringLiteral(ZOLV_ENGINE_PATH);
// Past the buffered frames, the change's block and the monitor volume's 240-frame ramp.
constexpr std::size_t kSettle = 4800;
// Levels are read over stretches of 50 ms (50 whole periods of the tone).
constexpr std::size_t kWindow = 2400;
constexpr std::size_t kWindows = 64;

QByteArray text(const QJsonObject &reply)
{
    return QJsonDocument(reply).toJson(QJsonDocument::Compact);
}

double decibels(double ratio)
{
    return 20.0 * std::log10(ratio);
}

} // namespace

class TestEngineRoutingProgram : public QObject
{
    Q_OBJECT

private:
    fixture::EngineProgramWorld m_world;
    fixture::WavCopy m_headphones;
    fixture::WavCopy m_speakers;

    // The tone's level on the headphones once everything asked before has settled: the median of
    // the clean 50 ms stretches (the tone's pitch exactly) among the next 64. A loaded machine makes
    // the simulated devices drop or repeat frames now and then, which a stretch's pitch shows.
    double settledLevel() const
    {
        std::size_t from = m_headphones.playedByNow() + kSettle;
        // A burst of lost frames can spoil a whole stretch of windows: the next ones are read then.
        for (int attempt = 0; attempt < 10; ++attempt, from += kWindows * kWindow) {
            if (!m_headphones.stretchAt(from, kWindows * kWindow)) {
                qWarning("the headphones played %zu frames, frame %zu not reached", m_headphones.playedFrames(),
                         from + kWindows * kWindow);
                return -1.0;
            }
            const std::vector<float> samples = m_headphones.samples();
            std::vector<double> levels;
            for (std::size_t window = 0; window < kWindows; ++window) {
                const fixture::Stretch stretch = fixture::measure(samples, from + window * kWindow, kWindow);
                if (std::fabs(stretch.crossingHz - fixture::kToneHz) < 5.0)
                    levels.push_back(stretch.rms);
            }
            if (levels.size() >= 8) {
                std::nth_element(levels.begin(), levels.begin() + levels.size() / 2, levels.end());
                return levels[levels.size() / 2];
            }
            const fixture::Stretch whole = fixture::measure(samples, from, kWindows * kWindow);
            qWarning("frames %zu-%zu: %zu of %zu stretches at the tone's pitch (the whole: %.1f Hz, rms %f)", from,
                     from + kWindows * kWindow, levels.size(), kWindows, whole.crossingHz, whole.rms);
        }
        return -1.0;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(QFileInfo(kEnginePath).isExecutable());
        QVERIFY(m_world.describe({QStringLiteral("headphones"), QStringLiteral("speakers")}, fixture::kToneHz, 0.5));
        m_headphones = fixture::WavCopy(m_world.wavOf(QStringLiteral("headphones")));
        m_speakers = fixture::WavCopy(m_world.wavOf(QStringLiteral("speakers")));
    }

    void previewLevelAndBindingsReachTheEndpoints()
    {
        ControlTestClient client;
        QByteArray why;
        QVERIFY2(m_world.launch(kEnginePath, client, &why), why.constData());
        int id = 1;
        QJsonObject reply = fixture::EngineProgramWorld::startAudio(
            client, id, QJsonObject{{"input", worldEndpointId("mic")}, {"monitor", worldEndpointId("headphones")}});
        QVERIFY2(reply.value("ok").toBool(), text(reply));
        QVERIFY(m_headphones.toneAfter(0));

        // Without the monitor's voice chain and the noise gate the tone keeps one level ("set").
        for (const char *path : {"monitor.voice.enabled", "microphoneNoiseGate"}) {
            reply = client.request(id++, "set", QJsonObject{{"path", path}, {"value", false}});
            QVERIFY2(reply.value("ok").toBool(), text(reply));
        }
        // The stored preview gain of a fresh installation is 0.8; -20 dB is 0.1 of full level.
        const double before = settledLevel();
        QVERIFY2(before > 0.01, qPrintable(QString::number(before)));
        reply = client.request(id++, "previewGain", QJsonObject{{"gainDb", -20}});
        QVERIFY2(reply.value("ok").toBool(), text(reply));
        const double quieter = settledLevel();
        QVERIFY2(quieter > 0.0, "no settled level at -20 dB");
        QVERIFY2(std::fabs(decibels(quieter / before) - decibels(0.1 / 0.8)) < 0.5,
                 qPrintable(QString::number(decibels(quieter / before))));
        reply = client.request(id++, "previewGain", QJsonObject{{"gainDb", QJsonValue()}});
        QVERIFY2(reply.value("ok").toBool(), text(reply));
        QVERIFY(m_headphones.silentAfter(m_headphones.playedByNow() + kSettle));
        reply = client.request(id++, "previewGain", QJsonObject{{"gainDb", 0}});
        QVERIFY2(reply.value("ok").toBool(), text(reply));
        const double full = settledLevel();
        QVERIFY2(full > 0.0, "no settled level at 0 dB");
        QVERIFY2(std::fabs(decibels(full / before) - decibels(1.0 / 0.8)) < 0.5, qPrintable(QString::number(decibels(full / before))));

        // The live mix goes to the speakers as well.
        reply = client.request(id++, "sessionBind",
                               QJsonObject{{"endpointId", worldEndpointId("speakers")}, {"left", 0}, {"mixId", "mix-live"},
                                           {"replace", false}, {"right", 1}});
        QVERIFY2(reply.value("ok").toBool(), text(reply));
        QVERIFY(reply.value("startupRouting").isObject());
        QVERIFY(m_speakers.toneAfter(0));

        // The speakers' pair plays the live mix: the monitor takes it only when asked to.
        reply = client.request(id++, "monitorSelect", QJsonObject{{"endpointId", worldEndpointId("speakers")}});
        QCOMPARE(reply.value("code"), QJsonValue("bindingConflict"));
        QCOMPARE(reply.value("existing").toObject().value("mixId"), QJsonValue("mix-live"));
        QCOMPARE(reply.value("existing").toObject().value("endpointId"), QJsonValue(worldEndpointId("speakers")));
        reply = client.request(id++, "monitorSelect", QJsonObject{{"endpointId", worldEndpointId("speakers")}, {"replace", true}});
        QVERIFY2(reply.value("ok").toBool(), text(reply));
        // The headphones no longer play: their stream closed, or whatever still arrives is silent.
        const std::size_t headphonesFrom = m_headphones.playedByNow() + kSettle;
        QVERIFY(ControlTestClient::spinUntil([&] { return m_headphones.closed(); }, 20000)
                || m_headphones.silentAfter(headphonesFrom));
        QVERIFY(m_speakers.toneAfter(m_speakers.playedByNow()));
        // What the speakers play now is the monitor: the preview level silences it.
        reply = client.request(id++, "previewGain", QJsonObject{{"gainDb", QJsonValue()}});
        QVERIFY2(reply.value("ok").toBool(), text(reply));
        QVERIFY(m_speakers.silentAfter(m_speakers.playedByNow() + kSettle));

        QCOMPARE(client.request(id++, "stop").value("ok"), QJsonValue(true));
        QCOMPARE(client.request(id++, "shutdown").value("ok"), QJsonValue(true));
        QVERIFY(m_world.engine().state() == QProcess::NotRunning || m_world.engine().waitForFinished(20000));
        QCOMPARE(m_world.engine().exitCode(), 0);
    }
};

} // namespace test_engine_routing_program

QTEST_GUILESS_MAIN(test_engine_routing_program::TestEngineRoutingProgram)
#include "test_engine_routing_program.moc"
