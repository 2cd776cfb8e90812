// The state sections as the Runtime builds them: over the seam fakes before any audio, and over its
// own device work on a simulated machine whose microphone plays a 1 kHz stereo sine at -23 dBFS into
// a mix with an empty chain, a unity send and no limiter.

#include "../runtime/bound_runtime.h"

#include "apps/engine/device_work/audio_device_control.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

#include <cmath>

using namespace zolv::engine;
using fixture::BoundRuntime;
using fixture::headphonePlan;

namespace {

QJsonObject section(const QJsonObject &state, const char *path)
{
    QJsonValue value = state;
    for (const QString &key : QString::fromLatin1(path).split(u'/'))
        value = value.toObject().value(key);
    return value.toObject();
}

QJsonObject firstEntry(const QJsonObject &state, const char *key)
{
    return state.value(QLatin1String(key)).toArray().at(0).toObject();
}

// Every chain emptied, unit gains, no mix protection: the monitor mix hears the microphone as it is.
QJsonObject plainSession(QJsonObject document)
{
    for (const char *kind : {"channels", "sends", "mixes"}) {
        QJsonArray elements = document.value(QLatin1String(kind)).toArray();
        for (qsizetype k = 0; k < elements.size(); ++k) {
            QJsonObject element = elements.at(k).toObject();
            element.insert(QStringLiteral("effects"), QJsonArray());
            element.insert(QStringLiteral("gainDb"), 0.0);
            if (element.contains(QStringLiteral("protection"))) {
                QJsonObject protection = element.value(QStringLiteral("protection")).toObject();
                protection.insert(QStringLiteral("enabled"), false);
                element.insert(QStringLiteral("protection"), protection);
            }
            elements.replace(k, element);
        }
        document.insert(QLatin1String(kind), elements);
    }
    return document;
}

bool near(const QJsonValue &value, double expected, double tolerance)
{
    return value.isDouble() && std::fabs(value.toDouble() - expected) <= tolerance;
}

} // namespace

class TestRuntimeStateSections : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_directory;
    BoundRuntime m_bound;

    Runtime &startPlainSession()
    {
        m_bound.microphoneAmplitude = std::pow(10.0, -23.0 / 20.0);
        // The plan's bindings are the configured ones as well.
        Runtime &runtime = m_bound.make(m_directory.path(), {}, [](QSettings &stored) {
            const auto compact = [](const QJsonArray &array) {
                return QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact));
            };
            stored.setValue(QStringLiteral("devices/bindingsV1"), compact(headphonePlan().outputs));
            stored.setValue(QStringLiteral("panelScenes/inputBindingsV1/workspace"), compact(headphonePlan().inputs));
        });
        QString error;
        const bool applied = runtime.applySessionGraph(plainSession(runtime.sessionDocument()), error);
        if (!applied)
            qWarning("session refused: %s", qPrintable(error));
        if (applied && !runtime.beginAudioDeviceStart(headphonePlan(), error))
            qWarning("start refused: %s", qPrintable(error));
        return runtime;
    }

private slots:
    void initTestCase() { qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_directory.path())); }
    void cleanup() { m_bound.reset(); }

    // Before any audio the sections are there and say so: stopped, every binding offline, no meters.
    void sectionsBeforeAudio()
    {
        Runtime &runtime = m_bound.make(m_directory.path());
        const QJsonObject state = runtime.buildStateSnapshot();
        const QJsonObject safety = state.value(QStringLiteral("audioSafety")).toObject();
        QCOMPARE(safety.value(QStringLiteral("lifecycle")), QJsonValue(QStringLiteral("stopped")));
        QCOMPARE(safety.value(QStringLiteral("reasons")), QJsonValue(QJsonArray{QStringLiteral("stopped")}));
        QCOMPARE(safety.value(QStringLiteral("engineInstance")), QJsonValue(runtime.engineInstance()));
        QCOMPARE(safety.value(QStringLiteral("startupDeclarationReady")), QJsonValue(true));
        QVERIFY(safety.value(QStringLiteral("deviceWork")).toObject().contains(QStringLiteral("workers")));
        QCOMPARE(state.value(QStringLiteral("sourceBindings")), QJsonValue(QJsonArray()));
        QCOMPARE(state.value(QStringLiteral("preparedEffects")), QJsonValue(QJsonArray()));
        QCOMPARE(state.value(QStringLiteral("duckTelemetry")), QJsonValue(QJsonObject()));
        const QJsonObject meters = state.value(QStringLiteral("sessionMeters")).toObject();
        QCOMPARE(meters.value(QStringLiteral("frame")), QJsonValue(QStringLiteral("0")));
        // One member per mix of the session, none available.
        const QJsonArray mixes = runtime.sessionDocument().value(QStringLiteral("mixes")).toArray();
        QCOMPARE(meters.value(QStringLiteral("mixes")).toObject().size(), mixes.size());
        for (const QJsonValue &mix : mixes) {
            const QJsonObject member =
                meters.value(QStringLiteral("mixes")).toObject().value(mix.toObject().value(QStringLiteral("id")).toString()).toObject();
            QCOMPARE(member.value(QStringLiteral("available")), QJsonValue(false));
        }
    }

    // The monitor mix of a -23 dBFS stereo sine reads -23 LUFS momentary, short-term and integrated;
    // the bindings of the running session are online.
    void loudnessAndBindingsWhileRunning()
    {
        Runtime &runtime = startPlainSession();
        QJsonObject loudness;
        QJsonObject state;
        // A block the loaded machine drops reaches the meter as silence and can only lower a reading.
        // Momentary and short-term are windows: wait for one in which both read the tone itself.
        double quietestMomentary = 0.0;
        QTRY_VERIFY2_WITH_TIMEOUT(
            [&] {
                state = runtime.buildStateSnapshot();
                loudness = section(state, "sessionMeters/mixes/mix-monitor/loudness");
                if (!loudness.value(QStringLiteral("momentaryReady")).toBool())
                    return false;
                quietestMomentary = std::min(quietestMomentary, loudness.value(QStringLiteral("momentaryLufs")).toDouble());
                return loudness.value(QStringLiteral("shortTermReady")).toBool()
                    && loudness.value(QStringLiteral("integratedReady")).toBool()
                    && near(loudness.value(QStringLiteral("momentaryLufs")), -23.0, 0.1)
                    && near(loudness.value(QStringLiteral("shortTermLufs")), -23.0, 0.1);
            }(),
            QJsonDocument(loudness).toJson().constData(), 60000);
        // The integrated loudness keeps every block since the start: exact when none was dropped.
        // After drops it is lower, never higher, and climbs back as clean blocks add up.
        QJsonValue integrated = loudness.value(QStringLiteral("integratedLufs"));
        if (quietestMomentary >= -23.1) {
            QVERIFY2(near(integrated, -23.0, 0.1), QJsonDocument(loudness).toJson().constData());
        } else if (!QTest::qWaitFor(
                       [&] {
                           integrated = section(runtime.buildStateSnapshot(), "sessionMeters/mixes/mix-monitor/loudness")
                                            .value(QStringLiteral("integratedLufs"));
                           return near(integrated, -23.0, 0.1);
                       },
                       30000)) {
            qInfo("dropped blocks (momentary down to %.2f LUFS): integrated %.3f LUFS", quietestMomentary,
                  integrated.toDouble());
            QVERIFY2(integrated.isDouble() && integrated.toDouble() <= -22.9 && integrated.toDouble() >= -24.0,
                     QJsonDocument(loudness).toJson().constData());
        }
        QCOMPARE(loudness.value(QStringLiteral("available")), QJsonValue(true));
        const QJsonObject mix = section(state, "sessionMeters/mixes/mix-monitor");
        QCOMPARE(mix.value(QStringLiteral("available")), QJsonValue(true));
        QVERIFY(mix.value(QStringLiteral("peak")).toArray().at(0).toDouble() > 0.05);

        const QJsonObject safety = state.value(QStringLiteral("audioSafety")).toObject();
        QCOMPARE(safety.value(QStringLiteral("lifecycle")), QJsonValue(QStringLiteral("running")));
        QCOMPARE(safety.value(QStringLiteral("reasons")), QJsonValue(QJsonArray()));
        const QJsonObject monitor = firstEntry(state, "sessionBindings");
        QCOMPARE(monitor.value(QStringLiteral("id")), QJsonValue(QStringLiteral("binding-monitor")));
        QCOMPARE(monitor.value(QStringLiteral("online")), QJsonValue(true));
        QCOMPARE(monitor.value(QStringLiteral("localMonitor")), QJsonValue(true));
        QCOMPARE(state.value(QStringLiteral("previewSelection")).toObject().value(QStringLiteral("online")), QJsonValue(true));
        QCOMPARE(firstEntry(state, "sourceBindings").value(QStringLiteral("online")), QJsonValue(true));
    }

    // Unplugged, the microphone's binding goes offline and its meters read zero.
    void unpluggedInputGoesOfflineWithZeroMeters()
    {
        Runtime &runtime = startPlainSession();
        const auto micPeak = [&](const QJsonObject &state) {
            const QJsonArray peak = section(state, "sessionMeters/sources/source-mic").value(QStringLiteral("peak")).toArray();
            return std::max(peak.at(0).toDouble(), peak.at(1).toDouble());
        };
        const auto channelPeak = [&](const QJsonObject &state) {
            const QJsonArray peak = section(state, "sessionMeters/channels/channel-mic").value(QStringLiteral("peak")).toArray();
            return std::max(peak.at(0).toDouble(), peak.at(1).toDouble());
        };
        QJsonObject state;
        QTRY_VERIFY2_WITH_TIMEOUT((state = runtime.buildStateSnapshot(),
                                   firstEntry(state, "sourceBindings").value(QStringLiteral("online")).toBool()
                                       && micPeak(state) > 0.02 && channelPeak(state) > 0.02),
                                  (QJsonDocument(state.value(QStringLiteral("sourceBindings")).toArray()).toJson()
                                   + QJsonDocument(section(state, "sessionMeters/sources")).toJson()
                                   + QJsonDocument(section(state, "sessionMeters/channels")).toJson()).constData(),
                                  20000);

        QElapsedTimer sinceUnplug;
        m_bound.world->unplug(u"mic");
        sinceUnplug.start();
        // The levels follow the device at once; "online" follows the engine's own report of the lost
        // path. The patience is generous for a loaded machine; the times taken are reported.
        qint64 offlineAt = -1;
        qint64 silentAt = -1;
        while (sinceUnplug.elapsed() < 10000 && (offlineAt < 0 || silentAt < 0)) {
            state = runtime.buildStateSnapshot();
            if (offlineAt < 0 && !firstEntry(state, "sourceBindings").value(QStringLiteral("online")).toBool())
                offlineAt = sinceUnplug.elapsed();
            if (silentAt < 0 && micPeak(state) == 0.0 && channelPeak(state) == 0.0)
                silentAt = sinceUnplug.elapsed();
            QTest::qWait(5);
        }
        qInfo("after the unplug: meters zero at %lld ms, offline at %lld ms", silentAt, offlineAt);
        QVERIFY2(silentAt >= 0 && offlineAt >= 0,
                 QJsonDocument(section(state, "sessionMeters/sources/source-mic")).toJson().constData());
        const QJsonObject mic = section(state, "sessionMeters/sources/source-mic");
        QCOMPARE(mic.value(QStringLiteral("online")), QJsonValue(false));
        QCOMPARE(mic.value(QStringLiteral("status")).toObject().value(QStringLiteral("connected")), QJsonValue(false));
    }
};

QTEST_GUILESS_MAIN(TestRuntimeStateSections)
#include "test_runtime_state_sections.moc"
