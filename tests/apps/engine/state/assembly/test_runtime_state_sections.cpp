// The state sections as the Runtime builds them: over the seam fakes before any audio, and over its
// own device work on a simulated machine whose microphone plays a 1 kHz stereo sine at -23 dBFS into
// a mix with an empty chain, a unity send and no limiter.

#include "../../runtime/bound_runtime.h"

#include "apps/engine/device_work/audio_device_control.h"
#include "state_document_keys.h"
#include "apps/engine/state/sections/effect_catalog_state.h"
#include "core/session/effects/effect_catalog.h"
#include "apps/engine/base/engine_limits.h"
#include "apps/engine/state/telemetry/effect_telemetry.h"
#include "core/audio/graph/process/analysis_probe.h"
#include "core/session/common/string_hash.h"
#include "core/session/effects/effect_record.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

#include <cmath>

namespace test_runtime_state_sections {

using namespace zolv::engine;
using fixture::BoundRuntime;
using fixture::headphonePlan;

namespace {

// Follows a slash-separated path one object at a time: "sessionMeters/mixes/mix-monitor/loudness"
// takes four steps. A key that is missing, or whose value is no object, yields an empty object
// instead of an error, so a mistyped path only shows up in the check made on the result. Keys that
// contain a slash cannot be reached this way.
QJsonObject section(const QJsonObject &state, const char *path)
{
    QJsonValue value = state;
    for (const QString &key : QString::fromLatin1(path).split(u'/'))
        value = value.toObject().value(key);
    return value.toObject();
}

// A missing or empty array gives an empty object, since reading a QJsonArray out of bounds returns
// an undefined value. Comparisons on the result then fail instead of crashing.
QJsonObject firstEntry(const QJsonObject &state, const char *key)
{
    return state.value(QLatin1String(key)).toArray().at(0).toObject();
}

// Every chain emptied, unit gains, no mix protection: the monitor mix hears the microphone as it is.
QJsonObject plainSession(QJsonObject document)
{
    // Qt's JSON values are copies, so each changed object has to be written back into its array
    // and each array into the document. A kind the document lacks ends up as an empty array.
    for (const char *kind : {"channels", "sends", "mixes"}) {
        QJsonArray elements = document.value(QLatin1String(kind)).toArray();
        for (qsizetype k = 0; k < elements.size(); ++k) {
            QJsonObject element = elements.at(k).toObject();
            element.insert(QStringLiteral("effects"), QJsonArray());
            element.insert(QStringLiteral("gainDb"), 0.0);
            // Only an element that already has protection settings is touched, so no element gains
            // a key it did not have. The other protection settings stay as they were.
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

// The catalog's entry count for a session: placeholders only for the types the session uses.
qsizetype effectCatalogCount(const QJsonObject &session)
{
    // Passing an empty session gives the count without placeholders, which the empty-session
    // scenario uses as its expected value.
    return zolv::engine::effectCatalogState(zolv::session::effectCatalog(), {}, session)
        .value(QStringLiteral("effects")).toArray().size();
}

bool near(const QJsonValue &value, double expected, double tolerance)
{
    return value.isDouble() && std::fabs(value.toDouble() - expected) <= tolerance;
}

} // namespace

// Each test makes its own Runtime through the shared fixture and reads it through state snapshots.
// A snapshot is a plain value, so a test keeps the one that met its condition and makes its
// further checks on that same document.
class TestRuntimeStateSections : public QObject
{
    Q_OBJECT

private:
    // Serves as the runtime directory for the whole test class, so it has to outlive every Runtime
    // made here.
    QTemporaryDir m_directory;
    BoundRuntime m_bound;

    // Returns as soon as the start has been requested, not once audio runs, so callers poll the
    // snapshot for what they need. A refused session or start is only logged here; the caller then
    // notices it through its own timeout. The amplitude and the stored settings go in with the
    // Runtime's creation, and the session is applied before the start.
    Runtime &startPlainSession(const QJsonArray &microphoneEffects = {})
    {
        // The amplitude is about 0.0708. Each channel's mean square is half its square, 0.0025,
        // and the two channels add up to 0.0050, which is -23 dB again. That is why a stereo sine
        // at this level is expected to read -23 LUFS.
        m_bound.microphoneAmplitude = std::pow(10.0, -23.0 / 20.0);
        // The plan's bindings are the configured ones as well.
        Runtime &runtime = m_bound.make({}, [](QSettings &stored) {
            // The settings hold each binding list as one string of compact JSON, not as a nested
            // settings value.
            const auto compact = [](const QJsonArray &array) {
                return QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact));
            };
            stored.setValue(QStringLiteral("devices/bindingsV1"), compact(headphonePlan().outputs));
            stored.setValue(QStringLiteral("panelScenes/inputBindingsV1/workspace"), compact(headphonePlan().inputs));
        });
        QString error;
        QJsonObject session = plainSession(runtime.sessionDocument());
        QJsonArray channels = session.value(QStringLiteral("channels")).toArray();
        for (qsizetype k = 0; k < channels.size(); ++k) {
            QJsonObject channel = channels.at(k).toObject();
            // The effects go in after plainSession, which would otherwise have emptied the chain
            // again. With the default argument the microphone keeps an empty chain.
            if (channel.value(QStringLiteral("id")) == QJsonValue(QStringLiteral("channel-mic")))
                channel.insert(QStringLiteral("effects"), microphoneEffects);
            channels.replace(k, channel);
        }
        session.insert(QStringLiteral("channels"), channels);
        // The start is attempted only when the session was accepted, so the error text belongs to
        // the step that the warning names.
        const bool applied = runtime.applySessionGraph(session, error);
        if (!applied)
            qWarning("session refused: %s", qPrintable(error));
        if (applied && !runtime.beginAudioDeviceStart(headphonePlan(), error))
            qWarning("start refused: %s", qPrintable(error));
        return runtime;
    }

private slots:
    // Set before the first test creates a Runtime, so that each of them sees the temporary
    // directory.
    void initTestCase() { qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_directory.path())); }
    // Qt Test calls this after each test function and each data row, failed ones included, so no
    // Runtime is carried into the next case.
    void cleanup() { m_bound.reset(); }

    // Before any audio the sections are there and say so: stopped, every binding offline, no meters.
    void sectionsBeforeAudio()
    {
        // No start is requested here, so the snapshot shows the sections as they are right after
        // creation.
        Runtime &runtime = m_bound.make();
        const QJsonObject state = runtime.buildStateSnapshot();
        const QJsonObject safety = state.value(QStringLiteral("audioSafety")).toObject();
        QCOMPARE(safety.value(QStringLiteral("lifecycle")), QJsonValue(QStringLiteral("stopped")));
        QCOMPARE(safety.value(QStringLiteral("reasons")), QJsonValue(QJsonArray{QStringLiteral("stopped")}));
        QCOMPARE(safety.value(QStringLiteral("engineInstance")), QJsonValue(runtime.engineInstance()));
        QCOMPARE(safety.value(QStringLiteral("startupDeclarationReady")), QJsonValue(true));
        QVERIFY(safety.value(QStringLiteral("deviceWork")).toObject().contains(QStringLiteral("workers")));
        // Comparing with an explicit empty array also proves that the key is present: a missing
        // key gives an undefined value, which does not equal an empty array. The empty object
        // expected for the duck telemetry works the same way.
        QCOMPARE(state.value(QStringLiteral("sourceBindings")), QJsonValue(QJsonArray()));
        QCOMPARE(state.value(QStringLiteral("preparedEffects")), QJsonValue(QJsonArray()));
        QCOMPARE(state.value(QStringLiteral("duckTelemetry")), QJsonValue(QJsonObject()));
        const QJsonObject meters = state.value(QStringLiteral("sessionMeters")).toObject();
        // The frame counter is text in the document, so a numeric 0 would not match.
        QCOMPARE(meters.value(QStringLiteral("frame")), QJsonValue(QStringLiteral("0")));
        // One member per mix of the session, none available.
        const QJsonArray mixes = runtime.sessionDocument().value(QStringLiteral("mixes")).toArray();
        QCOMPARE(meters.value(QStringLiteral("mixes")).toObject().size(), mixes.size());
        for (const QJsonValue &mix : mixes) {
            // A mix without a member gives an empty object whose "available" is undefined and not
            // false, so the comparison fails for it. Together with the equal sizes above, this
            // ties the meters to the session's own mix ids.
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
        // The lambda runs again on each retry and stores its snapshot in the outer variables. Once
        // the wait succeeds, they hold the very document in which both windows read the tone, and
        // the checks further down use it.
        QTRY_VERIFY2_WITH_TIMEOUT(
            [&] {
                state = runtime.buildStateSnapshot();
                loudness = section(state, "sessionMeters/mixes/mix-monitor/loudness");
                // Readings before the window is ready must stay out of the minimum below, or an
                // unfinished value would look like a dropped block.
                if (!loudness.value(QStringLiteral("momentaryReady")).toBool())
                    return false;
                // Starting from 0.0, the first negative reading replaces the initial value. From
                // then on this remembers the lowest momentary loudness any poll has seen, even
                // after the reading has recovered.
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
        // The limit is the 0.1 tolerance below -23. A lowest reading of -23.04 demands an exact
        // integrated value at once, while one of -24.6 counts as a drop and gives the integrated
        // value up to 30 seconds to recover.
        if (quietestMomentary >= -23.1) {
            QVERIFY2(near(integrated, -23.0, 0.1), QJsonDocument(loudness).toJson().constData());
        } else if (!QTest::qWaitFor(
                       [&] {
                           // Only the integrated value is refreshed here; the state and loudness
                           // from the first wait stay as they are for the checks below.
                           integrated = section(runtime.buildStateSnapshot(), "sessionMeters/mixes/mix-monitor/loudness")
                                            .value(QStringLiteral("integratedLufs"));
                           return near(integrated, -23.0, 0.1);
                       },
                       30000)) {
            qInfo("dropped blocks (momentary down to %.2f LUFS): integrated %.3f LUFS", quietestMomentary,
                  integrated.toDouble());
            // Last resort when the value has not recovered in time. The upper bound is the usual
            // tolerance, since drops cannot raise the loudness. The lower bound allows 1 dB of
            // loss, about a fifth of the mean energy, so a wrong gain larger than that still
            // fails.
            QVERIFY2(integrated.isDouble() && integrated.toDouble() <= -22.9 && integrated.toDouble() >= -24.0,
                     QJsonDocument(loudness).toJson().constData());
        }
        QCOMPARE(loudness.value(QStringLiteral("available")), QJsonValue(true));
        const QJsonObject mix = section(state, "sessionMeters/mixes/mix-monitor");
        QCOMPARE(mix.value(QStringLiteral("available")), QJsonValue(true));
        // The tone peaks at about 0.0708 and passes unity gains, so 0.05 leaves some margin while
        // still ruling out silence.
        QVERIFY(mix.value(QStringLiteral("peak")).toArray().at(0).toDouble() > 0.05);

        const QJsonObject safety = state.value(QStringLiteral("audioSafety")).toObject();
        QCOMPARE(safety.value(QStringLiteral("lifecycle")), QJsonValue(QStringLiteral("running")));
        QCOMPARE(safety.value(QStringLiteral("reasons")), QJsonValue(QJsonArray()));
        const QJsonObject monitor = firstEntry(state, "sessionBindings");
        // The id check makes sure that the first binding really is the monitor's before its flags
        // are judged.
        QCOMPARE(monitor.value(QStringLiteral("id")), QJsonValue(QStringLiteral("binding-monitor")));
        QCOMPARE(monitor.value(QStringLiteral("online")), QJsonValue(true));
        QCOMPARE(monitor.value(QStringLiteral("localMonitor")), QJsonValue(true));
        QCOMPARE(state.value(QStringLiteral("previewSelection")).toObject().value(QStringLiteral("online")), QJsonValue(true));
        QCOMPARE(firstEntry(state, "sourceBindings").value(QStringLiteral("online")), QJsonValue(true));
    }

    // An inspected adaptive equaliser on the microphone reports its live response and band levels
    // from the running engine: the 1 kHz tone fills the middle band.
    void adaptiveEqualizerLiveResponse()
    {
        const QString id = QStringLiteral("fx-adaptive");
        Runtime &runtime = startPlainSession(QJsonArray{zolv::session::makeEffectRecord(id, QStringLiteral("adaptiveeq"))});
        // Refused while the start is still under way ("lifecycle_busy"); a refusal changes nothing.
        QJsonObject inspected;
        // The comma expression sends the command anew on each retry and then tests the reply, so
        // the last reply is at hand for the failure message.
        QTRY_VERIFY2_WITH_TIMEOUT(
            (inspected = runtime.dispatchControlCommand(QStringLiteral("effectInspect"), QJsonObject{{QStringLiteral("id"), id}}, false),
             inspected.value(QStringLiteral("ok")).toBool()),
            QJsonDocument(inspected).toJson().constData(), 20000);
        QJsonObject telemetry;
        // Telemetry needs a processed block after the inspection was accepted, so it is polled too
        // and not expected in the first snapshot.
        QTRY_VERIFY2_WITH_TIMEOUT((telemetry = section(runtime.buildStateSnapshot(), "effectTelemetry").value(id).toObject(),
                                   telemetry.value(QStringLiteral("available")).toBool()),
                                  QJsonDocument(telemetry).toJson().constData(), 20000);
        QCOMPARE(telemetry.value(QStringLiteral("responseMode")), QJsonValue(QStringLiteral("adaptive-live")));
        const QJsonArray response = telemetry.value(QStringLiteral("response")).toArray();
        QCOMPARE(response.size(), 128);
        QCOMPARE(response.first().toObject().value(QStringLiteral("hz")).toDouble(), 20.0);
        for (const QJsonValue &point : response)
            QVERIFY(point.toObject().value(QStringLiteral("db")).isDouble());
        // Being available does not yet mean that the band levels have risen, so this waits for the
        // tone to show in the middle band before the bands are compared.
        QTRY_VERIFY2_WITH_TIMEOUT((telemetry = section(runtime.buildStateSnapshot(), "effectTelemetry").value(id).toObject(),
                                   telemetry.value(QStringLiteral("inputBandDb")).toArray().at(1).toDouble() > -60.0),
                                  QJsonDocument(telemetry).toJson().constData(), 20000);
        const QJsonArray input = telemetry.value(QStringLiteral("inputBandDb")).toArray();
        // An absent array would have read as 0.0 in the wait above and passed it; the size check
        // is what rules that out.
        QCOMPARE(input.size(), 3);
        // Comparing the bands with each other keeps the test independent of the exact level the
        // detector reports.
        QVERIFY2(input.at(1).toDouble() > input.at(0).toDouble() && input.at(1).toDouble() > input.at(2).toDouble(),
                 QJsonDocument(input).toJson().constData());
        QCOMPARE(telemetry.value(QStringLiteral("correctionDb")).toArray().size(), 3);
        QCOMPARE(telemetry.value(QStringLiteral("outputBandDb")).toArray().size(), 3);
    }

    // Every document carries exactly the same top-level keys, whatever the engine is doing:
    // "latencyMs" is always null and a missing part reports its defaults.
    void everyDocumentHasTheSameKeys_data()
    {
        QTest::addColumn<QString>("scenario");
        // The test body runs once per row. The first three names have their own branch there;
        // "audio running" and "emergency mute" share the last one, so a new name added here would
        // start audio as well unless it gets a branch.
        for (const char *scenario : {"no devices", "no audio", "empty session", "audio running", "emergency mute"})
            QTest::newRow(scenario) << QString::fromLatin1(scenario);
    }
    void everyDocumentHasTheSameKeys()
    {
        QFETCH(QString, scenario);
        QJsonObject state;
        if (scenario == QLatin1String("no devices")) {
            // This scenario uses its own bare fixture, which is gone at the end of the branch; the
            // snapshot is a value and remains usable for the common checks. It is taken right
            // after creation, while device discovery is still not ready.
            fixture::RuntimeOverFakes bare;
            state = bare.make(m_directory.path()).buildStateSnapshot();
            QCOMPARE(state.value(QStringLiteral("deviceDiscovery")).toObject().value(QStringLiteral("ready")), QJsonValue(false));
        } else if (scenario == QLatin1String("no audio")) {
            state = m_bound.make().buildStateSnapshot();
            QCOMPARE(state.value(QStringLiteral("running")), QJsonValue(false));
            QCOMPARE(section(state, "monitorSafety").value(QStringLiteral("policy")), QJsonValue(QStringLiteral("protect")));
            QCOMPARE(section(state, "liveOutputStatus").value(QStringLiteral("state")), QJsonValue(QStringLiteral("unbound")));
        } else if (scenario == QLatin1String("empty session")) {
            Runtime &runtime = m_bound.make();
            QJsonObject empty = runtime.sessionDocument();
            // No channels and no sends; a session keeps its mixes, each with an empty chain.
            for (const char *kind : {"channels", "sends"})
                empty.insert(QLatin1String(kind), QJsonArray());
            // plainSession runs after channels and sends were emptied, so what is left for it to
            // change is the mixes.
            empty = plainSession(empty);
            QString error;
            QVERIFY2(runtime.applySessionGraph(empty, error), qPrintable(error));
            state = runtime.buildStateSnapshot();
            QCOMPARE(state.value(QStringLiteral("busCount")).toInt(), empty.value(QStringLiteral("mixes")).toArray().size());
            // No effect is left in the session, so the catalog must have the same size as for an
            // empty session object, without any placeholder.
            QCOMPARE(section(state, "effectCatalog").value(QStringLiteral("effects")).toArray().size(),
                     effectCatalogCount(QJsonObject()));
        } else {
            Runtime &runtime = startPlainSession();
            // The start is still under way when startPlainSession returns, so the snapshot is
            // retaken until it reports running.
            QTRY_VERIFY_WITH_TIMEOUT((state = runtime.buildStateSnapshot(), state.value(QStringLiteral("running")).toBool()), 20000);
            QCOMPARE(section(state, "sessionCapabilities").value(QStringLiteral("active")), QJsonValue(true));
            QCOMPARE(section(state, "monitorSafety").value(QStringLiteral("available")), QJsonValue(true));
            if (scenario == QLatin1String("emergency mute")) {
                const QJsonObject reply = runtime.executeCommand(QStringLiteral("panic"), {});
                QVERIFY2(reply.value(QStringLiteral("ok")).toBool(), QJsonDocument(reply).toJson().constData());
                // The snapshot from the wait predates the panic, so a new one is needed for the
                // key check to cover the muted engine.
                state = runtime.buildStateSnapshot();
                QCOMPARE(section(state, "monitorSafety").value(QStringLiteral("copyWarning")), QJsonValue(false));
            }
        }
        // The helper returns a description of the difference, and an empty text means that the
        // keys match.
        QVERIFY2(fixture::stateKeyMismatch(state).isEmpty(), qPrintable(fixture::stateKeyMismatch(state)));
        // The null has to be written out: a missing key would give an undefined value, which
        // differs from null.
        QCOMPARE(state.value(QStringLiteral("latencyMs")), QJsonValue(QJsonValue::Null));
        QCOMPARE(state.value(QStringLiteral("protocolVersion")).toInt(), 2);
        QCOMPARE(state.value(QStringLiteral("mixerSchemaVersion")).toInt(), 5);
        // The isolated test mode offers no per-application capture, but a document may describe it.
        QCOMPARE(section(state, "sessionCapabilities").value(QStringLiteral("applicationCaptureMode")),
                 QJsonValue(QStringLiteral("unavailable")));
        QCOMPARE(section(state, "sessionDocumentCapabilities").value(QStringLiteral("applicationInputCount")).toInt(), 62);
    }

    // The largest document the engine can push still fits one control message, or every reconnect
    // would fail: a 1 MiB session, the full catalog with a placeholder per unknown type, large device
    // inventories and the full telemetry of an inspected resonance suppressor.
    void maximalStateFitsOneMessage()
    {
        Runtime &runtime = startPlainSession();
        QJsonObject state;
        // A real running document is the base, so the sections not enlarged below keep their
        // natural size. The enlarged ones are only put into this copy and are not applied to the
        // Runtime.
        QTRY_VERIFY_WITH_TIMEOUT((state = runtime.buildStateSnapshot(), state.value(QStringLiteral("running")).toBool()), 20000);

        constexpr qsizetype kSessionBytes = 1 << 20;
        QJsonObject session = runtime.sessionDocument();
        QJsonArray channels;
        // Each channel uses a different type, "missing.0" to "missing.63", because repeated types
        // would share a placeholder and make the catalog smaller.
        for (int k = 0; k < 64; ++k)
            channels.append(QJsonObject{{QStringLiteral("id"), QStringLiteral("channel-%1").arg(k)},
                                        {QStringLiteral("effects"), QJsonArray{QJsonObject{{QStringLiteral("type"), QStringLiteral("missing.%1").arg(k)}}}}});
        session.insert(QStringLiteral("channels"), channels);
        // The padding is measured before the notes are inserted. One 'n' is one byte of JSON text,
        // and the new member itself adds 11 bytes for its key, quotes, colon and comma, so the
        // session ends up at 1 MiB plus 11 bytes. The check below allows a few bytes less.
        session.insert(QStringLiteral("notes"), QString(kSessionBytes - QJsonDocument(session).toJson(QJsonDocument::Compact).size(), u'n'));
        QVERIFY(QJsonDocument(session).toJson(QJsonDocument::Compact).size() >= kSessionBytes - 16);
        state.insert(QStringLiteral("session"), session);
        // Built from the enlarged session, so the catalog contains the placeholders that belong to
        // its channels.
        state.insert(QStringLiteral("effectCatalog"), effectCatalogState(zolv::session::effectCatalog(), {}, session));

        QJsonArray inputs, outputs;
        // One entry takes roughly 300 bytes as compact JSON, so the 256 entries in both lists come
        // to nearly 80 kB.
        for (int k = 0; k < 128; ++k) {
            QJsonObject entry{{QStringLiteral("id"), QString(64, u'i') + QString::number(k)},
                              {QStringLiteral("nativeId"), QString(64, u'n') + QString::number(k)},
                              {QStringLiteral("name"), QString(128, u'd')},
                              {QStringLiteral("channels"), 8}};
            inputs.append(entry);
            outputs.append(entry);
        }
        state.insert(QStringLiteral("devices"), QJsonObject{{QStringLiteral("inputs"), inputs}, {QStringLiteral("outputs"), outputs}});

        // The probe is filled by hand to its full sample and bin counts instead of being captured,
        // so the size does not depend on what the engine happened to deliver.
        zolv::session::graph::AnalysisProbe record;
        record.effectKey = zolv::session::fnv1a64(QStringLiteral("fx-resonance"));
        record.matched = true;
        record.sampleCount = zolv::session::graph::kProbeSamples;
        record.envelopeCount = zolv::session::graph::kEnvelopeBins;
        // The long fractions are deliberate: the length of a number in JSON depends on its digits,
        // and round values would make the message look smaller than it can get.
        record.outputSamples.fill(0.123456789f);
        record.inputEnvelope.fill({-0.123456789f, 0.123456789f});
        record.outputEnvelope.fill({-0.123456789f, 0.123456789f});
        record.resonance.spectrumDb.fill(-12.3456789f);
        QJsonArray frequencies, levels;
        for (int k = 0; k < 1024; ++k) {
            // The last of the 1024 points lies at 20 + 1023 * 19.5 = 19968.5 Hz.
            frequencies.append(20.0 + k * 19.5);
            levels.append(-60.123456789);
        }
        EffectTelemetryInputs telemetry;
        telemetry.sessionDocument = QJsonObject{{QStringLiteral("mixes"), QJsonArray{QJsonObject{
            {QStringLiteral("effects"), QJsonArray{QJsonObject{{QStringLiteral("id"), QStringLiteral("fx-resonance")},
                                                               {QStringLiteral("type"), QStringLiteral("resonance")}}}}}}}};
        telemetry.inspectedEffectId = QStringLiteral("fx-resonance");
        telemetry.running = true;
        // Only a pointer is handed over, so the record has to stay alive until the report below
        // has been made.
        telemetry.record = &record;
        telemetry.analyzerReport = QJsonObject{{QStringLiteral("available"), true},
                                               {QStringLiteral("effectId"), QString::number(record.effectKey)},
                                               {QStringLiteral("frequencies"), frequencies},
                                               {QStringLiteral("inputDb"), levels},
                                               {QStringLiteral("outputDb"), levels}};
        EffectTelemetry effectTelemetry;
        const QJsonObject full = effectTelemetry.report(telemetry);
        // Guards the measurement: without the suppressor's own curves in the report, the message
        // would be smaller than the one this test is about.
        QVERIFY(full.value(QStringLiteral("fx-resonance")).toObject().contains(QStringLiteral("reductionCurveDb")));
        state.insert(QStringLiteral("effectTelemetry"), full);
        state.insert(QStringLiteral("spectrum"), telemetry.analyzerReport);

        // The inserts above must have replaced existing sections; a misspelt key would add a
        // member and leave the small original in place.
        QVERIFY2(fixture::stateKeyMismatch(state).isEmpty(), qPrintable(fixture::stateKeyMismatch(state)));
        // The size is that of the whole line as sent, with the envelope around the state and the
        // closing newline.
        const QByteArray message =
            QJsonDocument(QJsonObject{{QStringLiteral("type"), QStringLiteral("state")}, {QStringLiteral("revision"), 1},
                                      {QStringLiteral("state"), state}}).toJson(QJsonDocument::Compact) + '\n';
        qInfo("maximal state message: %lld bytes", qint64(message.size()));
        QVERIFY2(message.size() <= kMaxControlMessageBytes, QByteArray::number(message.size()).constData());
    }

    // Unplugged, the microphone's binding goes offline and its meters read zero.
    void unpluggedInputGoesOfflineWithZeroMeters()
    {
        Runtime &runtime = startPlainSession();
        // Takes the louder side, so a result of zero means that neither side shows a level.
        const auto micPeak = [&](const QJsonObject &state) {
            const QJsonArray peak = section(state, "sessionMeters/sources/source-mic").value(QStringLiteral("peak")).toArray();
            return std::max(peak.at(0).toDouble(), peak.at(1).toDouble());
        };
        const auto channelPeak = [&](const QJsonObject &state) {
            const QJsonArray peak = section(state, "sessionMeters/channels/channel-mic").value(QStringLiteral("peak")).toArray();
            return std::max(peak.at(0).toDouble(), peak.at(1).toDouble());
        };
        QJsonObject state;
        // The tone must first be seen in both the source's and the channel's meter, or the zeros
        // after the unplug would prove nothing. The threshold of 0.02 is well below the tone's
        // peak of about 0.07.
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
        // Runs until both events were seen or ten seconds have passed; -1 marks an event not seen
        // yet. Each time is recorded once, on first sight, and the two may come in either order.
        while (sinceUnplug.elapsed() < 10000 && (offlineAt < 0 || silentAt < 0)) {
            state = runtime.buildStateSnapshot();
            if (offlineAt < 0 && !firstEntry(state, "sourceBindings").value(QStringLiteral("online")).toBool())
                offlineAt = sinceUnplug.elapsed();
            // The comparison with zero is exact on purpose: a meter that is still falling does not
            // count as silent.
            if (silentAt < 0 && micPeak(state) == 0.0 && channelPeak(state) == 0.0)
                silentAt = sinceUnplug.elapsed();
            // Waiting through QTest keeps the event loop turning, so the Runtime can handle what
            // is queued on this thread between two snapshots.
            QTest::qWait(5);
        }
        qInfo("after the unplug: meters zero at %lld ms, offline at %lld ms", silentAt, offlineAt);
        QVERIFY2(silentAt >= 0 && offlineAt >= 0,
                 QJsonDocument(section(state, "sessionMeters/sources/source-mic")).toJson().constData());
        // Reads the last snapshot of the loop, so the source's own meter entry must agree with the
        // binding that was reported offline.
        const QJsonObject mic = section(state, "sessionMeters/sources/source-mic");
        QCOMPARE(mic.value(QStringLiteral("online")), QJsonValue(false));
        QCOMPARE(mic.value(QStringLiteral("status")).toObject().value(QStringLiteral("connected")), QJsonValue(false));
    }
};

} // namespace test_runtime_state_sections

// Runs the tests with a QCoreApplication, so no display is needed. The moc include after it is
// required because the Q_OBJECT class is declared in this source file and not in a header.
QTEST_GUILESS_MAIN(test_runtime_state_sections::TestRuntimeStateSections)
#include "test_runtime_state_sections.moc"
