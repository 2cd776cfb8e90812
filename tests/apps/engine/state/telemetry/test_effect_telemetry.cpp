// The inspected effect's telemetry: when live values count, what they carry (non-finite readings as
// null), the static curves computed on the spot and the module curves of the background task, which
// a report never waits for.

#include "apps/engine/state/telemetry/effect_telemetry.h"
#include "core/audio/graph/process/analysis_probe.h"
#include "core/session/common/string_hash.h"
#include "core/session/effects/effect_record.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSemaphore>
#include <QTest>

#include <atomic>
#include <cmath>
#include <complex>
#include <numbers>
#include <limits>

namespace test_effect_telemetry {

using namespace zolv::engine;
using zolv::session::graph::AnalysisProbe;

namespace {

// This one id ties each fixture together: documentWith() places the effect under it, inputsFor()
// inspects it, measuredRecord() hashes it into the record's key and telemetryOf() looks the report
// up by it. A test that wants a mismatch changes one side only, as with "fx-2" or "removed".
const QString kEffectId = QStringLiteral("fx-1");

QJsonObject documentWith(const QJsonObject &effect)
{
    // The id goes into a copy, so effectOf() can leave it out and the caller's object stays
    // unchanged; insert() would replace an id that is already there.
    QJsonObject placed = effect;
    placed.insert(QStringLiteral("id"), kEffectId);
    return QJsonObject{{QStringLiteral("channels"), QJsonArray{QJsonObject{{QStringLiteral("id"), QStringLiteral("channel-mic")},
                                                                           {QStringLiteral("effects"), QJsonArray{placed}}}}}};
}

// With no parameters given the effect carries an empty object, so such a test also covers how the
// report copes with missing settings.
QJsonObject effectOf(const QString &type, const QJsonObject &parameters = {}, bool enabled = true)
{
    return QJsonObject{{QStringLiteral("type"), type}, {QStringLiteral("enabled"), enabled}, {QStringLiteral("parameters"), parameters}};
}

// A record that counts as live for kEffectId as it stands: the key matches and matched is set, so
// a test turns availability off by changing one of these or a flag of the inputs. The values that
// tests compare exactly (0.5, 0.25, 0.125, 0.875) are exact in binary, so they survive the step
// from float to double.
AnalysisProbe measuredRecord()
{
    AnalysisProbe record;
    record.effectKey = zolv::session::fnv1a64(kEffectId);
    record.matched = true;
    record.input = {0.5f, 0.25f, 0.1f, 0.05f};
    record.output = {0.4f, 0.2f, 0.08f, 0.04f};
    record.blockFrames = 480;
    // The counts decide how much is reported: three waveform samples although only the first is
    // set here, and two envelope entries.
    record.sampleCount = 3;
    record.outputSamples[0] = 0.125f;
    record.envelopeCount = 2;
    record.binLength = 64;
    record.transformStatus.confidence = 0.875f;
    record.adaptiveVoicing = 0.25f;
    return record;
}

// Passing a record also marks the audio as running; without one the inputs describe a stopped
// engine. Only the pointer is stored, so the record must outlive each report made with these
// inputs, and a later change to it shows in the next report.
EffectTelemetryInputs inputsFor(const QJsonObject &effect, const AnalysisProbe *record = nullptr)
{
    EffectTelemetryInputs inputs;
    inputs.sessionDocument = documentWith(effect);
    inputs.inspectedEffectId = kEffectId;
    inputs.running = record != nullptr;
    inputs.record = record;
    return inputs;
}

// An id the report does not hold comes back as an empty object, because value() on an absent key
// is undefined and toObject() turns that into an empty one.
QJsonObject telemetryOf(EffectTelemetry &telemetry, const EffectTelemetryInputs &inputs)
{
    return telemetry.report(inputs).value(kEffectId).toObject();
}

// The free equaliser's stock bands, flat.
QJsonObject freeEqualizerDefaults()
{
    // The six lists run in parallel: entry k of each describes band k, so they must keep the same
    // length. Index 3, the band the tests boost, is the one at 800 Hz.
    QJsonArray enabled, types, hz, db, q, slope;
    for (double frequency : {75.0, 140.0, 300.0, 800.0, 1800.0, 3200.0, 6500.0, 12000.0}) {
        enabled.append(true);
        types.append(0);
        hz.append(frequency);
        db.append(0.0);
        q.append(0.7071067811865476);
        slope.append(12);
    }
    return QJsonObject{{QStringLiteral("eqBandEnabled"), enabled}, {QStringLiteral("eqType"), types},
                       {QStringLiteral("eqHz"), hz},                {QStringLiteral("eqDb"), db},
                       {QStringLiteral("eqQ"), q},                  {QStringLiteral("eqSlope"), slope}};
}

// Flatness is measured against 0 dB. A point whose "db" is missing or null counts as 1e9, so it
// fails a flatness check instead of passing as zero; an empty curve gives 0, which is why
// freeEqualizerResponses() checks the sizes first.
double largestDeviationDb(const QJsonArray &curve)
{
    double largest = 0.0;
    for (const QJsonValue &point : curve)
        largest = std::max(largest, std::fabs(point.toObject().value(QStringLiteral("db")).toDouble(1e9)));
    return largest;
}

// A curve function the test releases: each call waits for one permit.
struct GatedCurves {
    // Starts without permits, so the first call blocks until the test releases one.
    QSemaphore permits;
    // Atomic because the background task increments it while the test thread polls it.
    std::atomic<int> calls{0};
    // The returned function captures this, so the GatedCurves must outlive the EffectTelemetry
    // that holds it; declaring it first in the test gives that order of destruction.
    EffectTelemetry::CurveFunction function()
    {
        return [this](const QString &type, const QJsonObject &parameters) {
            // Counted before the wait, so a test can see that a task has entered the function
            // while it is still held there.
            ++calls;
            permits.acquire();
            QJsonArray points;
            // Each y repeats the requested ratio, so a curve shows which set of parameters it was
            // computed from: 2.0 for the first set of the test, 4.0 for the second.
            for (int k = 0; k < 256; ++k)
                points.append(QJsonObject{{QStringLiteral("x"), k}, {QStringLiteral("y"), parameters.value(QStringLiteral("ratio")).toDouble()}});
            return QJsonObject{{QStringLiteral("transferCurve"), points},
                               {QStringLiteral("transferCurveMode"), QStringLiteral("upstream-settings")},
                               {QStringLiteral("type"), type}};
        };
    }
};

} // namespace

// Qt Test runs each private slot as a test and calls the matching _data slot first to fill its
// rows. No two tests share an EffectTelemetry, so cached curves and running tasks do not leak from
// one to the next.
class TestEffectTelemetry : public QObject
{
    Q_OBJECT

private slots:
    void nothingInspectedIsEmpty()
    {
        // Both an empty id and an id that the document lacks must give an entirely empty report.
        // The whole report is compared here, since telemetryOf() would return an empty object for
        // a missing entry as well as for an empty one.
        EffectTelemetry telemetry;
        EffectTelemetryInputs inputs = inputsFor(effectOf(QStringLiteral("gain")));
        inputs.inspectedEffectId.clear();
        QCOMPARE(telemetry.report(inputs), QJsonObject());
        inputs.inspectedEffectId = QStringLiteral("removed");
        QCOMPARE(telemetry.report(inputs), QJsonObject());
    }

    // Stopped: the static keys, the type's defaults, the graph report and the A/B slot only.
    void staticKeysWhileStopped()
    {
        EffectTelemetry telemetry;
        EffectTelemetryInputs inputs = inputsFor(effectOf(QStringLiteral("deesser"), {}, false));
        inputs.graphReports = QJsonObject{{kEffectId, QJsonObject{{QStringLiteral("latencyFrames"), 64}}}};
        inputs.comparisonSlotB = true;
        // Comparing the whole object also catches keys that should not be there, such as live
        // readings. "bypassed" is the inverse of "enabled", and latencyFrames is taken over from
        // the graph report above.
        const QJsonObject expected{
            {QStringLiteral("available"), false},     {QStringLiteral("sampleRate"), 48000},
            {QStringLiteral("enabled"), false},       {QStringLiteral("bypassed"), true},
            {QStringLiteral("meterFrames"), 0},       {QStringLiteral("detectorAvailable"), false},
            {QStringLiteral("detectorPeak"), QJsonArray{0, 0}}, {QStringLiteral("latencyFrames"), 64},
            {QStringLiteral("comparisonSlot"), QStringLiteral("B")}};
        QCOMPARE(telemetryOf(telemetry, inputs), expected);
        // The voice changer adds two keys that the de-esser's exact comparison above rules out.
        // These inputs leave comparisonSlotB alone, so the slot reads "A".
        const QJsonObject changer = telemetryOf(telemetry, inputsFor(effectOf(QStringLiteral("voicechanger"))));
        QCOMPARE(changer.value(QStringLiteral("transitioning")), QJsonValue(false));
        QCOMPARE(changer.value(QStringLiteral("actualLatencyFrames")), QJsonValue(0));
        QCOMPARE(changer.value(QStringLiteral("comparisonSlot")), QJsonValue(QStringLiteral("A")));
    }

    // The rows agree with one rule: readings count when the audio runs, there is no emergency
    // mute, the record is matched and carries the inspected effect's key, and, with the microphone
    // muted, the block was itself measured under the mute. A block from before the mute would show
    // a signal that is no longer there.
    void availability_data()
    {
        QTest::addColumn<bool>("running");
        QTest::addColumn<bool>("emergency");
        QTest::addColumn<bool>("micMuted");
        QTest::addColumn<bool>("measuredUnderMute");
        QTest::addColumn<bool>("matched");
        QTest::addColumn<bool>("otherEffect");
        QTest::addColumn<bool>("available");
        QTest::newRow("measured") << true << false << false << false << true << false << true;
        QTest::newRow("audio stopped") << false << false << false << false << true << false << false;
        QTest::newRow("emergency mute") << true << true << false << false << true << false << false;
        QTest::newRow("mic muted, block from before the mute") << true << false << true << false << true << false << false;
        QTest::newRow("mic muted, block under the mute") << true << false << true << true << true << false << true;
        QTest::newRow("stale record") << true << false << false << false << false << false << false;
        QTest::newRow("record of another effect") << true << false << false << false << true << true << false;
    }
    void availability()
    {
        QFETCH(bool, running);
        QFETCH(bool, emergency);
        QFETCH(bool, micMuted);
        QFETCH(bool, measuredUnderMute);
        QFETCH(bool, matched);
        QFETCH(bool, otherEffect);
        QFETCH(bool, available);
        AnalysisProbe record = measuredRecord();
        record.microphoneMuted = measuredUnderMute;
        // The matched flag and the key are separate conditions: the stale row keeps the right key,
        // and the row for another effect keeps matched set.
        record.matched = matched;
        if (otherEffect)
            record.effectKey = zolv::session::fnv1a64(QStringLiteral("fx-2"));
        EffectTelemetry telemetry;
        EffectTelemetryInputs inputs = inputsFor(effectOf(QStringLiteral("gain")), &record);
        // Overrides what inputsFor() derived from the record, so the stopped row still hands in a
        // complete record and must get no readings from it.
        inputs.running = running;
        inputs.emergency = emergency;
        inputs.micMuted = micMuted;
        const QJsonObject result = telemetryOf(telemetry, inputs);
        QCOMPARE(result.value(QStringLiteral("available")).toBool(), available);
        // Without live values the peak key is left out altogether, while meterFrames stays in the
        // report as 0; with them it is the record's blockFrames, 480.
        QCOMPARE(result.contains(QStringLiteral("inputPeak")), available);
        QCOMPARE(result.value(QStringLiteral("meterFrames")).toInt(), available ? 480 : 0);
    }

    // The readout is the drop measured across the stage, not the stage's own meter: a limiter whose
    // meter says 14.9 dB while its block went from -20.7 to -30 dBFS reads 9.3 dB.
    void reductionIsTheLevelDropAcrossTheStage()
    {
        AnalysisProbe record = measuredRecord();
        const auto rms = [](double db) { return static_cast<float>(std::pow(10.0, db / 20.0)); };
        // Only the last two fields, the RMS of each channel, are set. Two equal channels at -23.7
        // dB add up in power to about -20.7 dB, and two at -33 dB to about -30 dB, which are the
        // levels named above. The drop is 9.3 dB either way.
        record.input = {0.0f, 0.0f, rms(-23.7), rms(-23.7)};
        record.output = {0.0f, 0.0f, rms(-33.0), rms(-33.0)};
        // The stage's own meter is set to a clearly different number, so a readout taken from it
        // would fail the check below.
        record.effectLevel = 14.9f;
        EffectTelemetry telemetry;
        const QJsonObject result = telemetryOf(telemetry, inputsFor(effectOf(QStringLiteral("oss.limiter")), &record));
        QVERIFY2(std::fabs(result.value(QStringLiteral("reductionDb")).toDouble() - 9.3) < 1e-3,
                 qPrintable(QString::number(result.value(QStringLiteral("reductionDb")).toDouble())));
    }

    // A voice stage's module meters reach its telemetry in module order with their readouts, the
    // unmetered denoise as null; without them (another stage, or none measured) there is no "modules" key.
    void voiceStageCarriesItsModuleMeters()
    {
        AnalysisProbe record = measuredRecord();
        EffectTelemetry telemetry;
        // The record still has its default stripModulesValid here, so even a voice stage gets no
        // modules.
        QVERIFY(!telemetryOf(telemetry, inputsFor(effectOf(QStringLiteral("voice")), &record)).contains(QStringLiteral("modules")));
        record.stripModulesValid = true;
        // Each output value is half of its input, so the RMS drop is 20 * log10(2) = 6.0206 dB.
        // The 12 dB gain reduction set below must therefore not appear as the de-esser's reading.
        record.stripModules[zolv::audio::StripModuleDeesser].input = {0.5f, 0.25f, 0.125f, 0.0625f};
        record.stripModules[zolv::audio::StripModuleDeesser].output = {0.25f, 0.125f, 0.0625f, 0.03125f};
        record.stripModules[zolv::audio::StripModuleDeesser].gainReductionDb = 12.0f;
        record.stripModules[zolv::audio::StripModuleGate].gainReductionDb = 4.5f;
        // The module meters are now valid, but a stage of another type must not show them.
        QVERIFY(!telemetryOf(telemetry, inputsFor(effectOf(QStringLiteral("gain")), &record)).contains(QStringLiteral("modules")));
        const QJsonArray modules = telemetryOf(telemetry, inputsFor(effectOf(QStringLiteral("voice")), &record)).value(QStringLiteral("modules")).toArray();
        QCOMPARE(modules.size(), zolv::audio::kStripModuleCount);
        // The null holds the denoise module's place, so the other entries can still be found by
        // their module index.
        QCOMPARE(modules.at(zolv::audio::StripModuleDenoise), QJsonValue(QJsonValue::Null));
        const QJsonObject deesser = modules.at(zolv::audio::StripModuleDeesser).toObject();
        // The four level fields are left peak, right peak, left RMS and right RMS, and the report
        // groups them into pairs.
        QCOMPARE(deesser.value(QStringLiteral("input")).toObject().value(QStringLiteral("peak")), QJsonValue(QJsonArray{0.5, 0.25}));
        QCOMPARE(deesser.value(QStringLiteral("input")).toObject().value(QStringLiteral("rms")), QJsonValue(QJsonArray{0.125, 0.0625}));
        QCOMPARE(deesser.value(QStringLiteral("output")).toObject().value(QStringLiteral("peak")), QJsonValue(QJsonArray{0.25, 0.125}));
        // The de-esser's reading is the drop measured across it (half the RMS: 6.02 dB), not its gain;
        // the gate's is its gain.
        QVERIFY2(std::fabs(deesser.value(QStringLiteral("gainReductionDb")).toDouble() - 6.0206) < 1e-3,
                 qPrintable(QString::number(deesser.value(QStringLiteral("gainReductionDb")).toDouble())));
        QCOMPARE(modules.at(zolv::audio::StripModuleGate).toObject().value(QStringLiteral("gainReductionDb")).toDouble(), 4.5);
    }

    void liveReadingsWithNullForNonFinite()
    {
        // JSON has no NaN or infinity, so such a reading must become null. One value is spoiled in
        // each of three places: a channel of a level pair, a single readout and one sample of a
        // list.
        AnalysisProbe record = measuredRecord();
        record.output.peakRight = std::numeric_limits<float>::quiet_NaN();
        record.effectLevel = std::numeric_limits<float>::infinity();
        record.outputSamples[1] = std::numeric_limits<float>::quiet_NaN();
        EffectTelemetry telemetry;
        const QJsonObject result = telemetryOf(telemetry, inputsFor(effectOf(QStringLiteral("gain")), &record));
        QCOMPARE(result.value(QStringLiteral("inputPeak")), QJsonValue(QJsonArray{0.5, 0.25}));
        // Only the channel that is not finite turns null; the pair keeps its two entries.
        QCOMPARE(result.value(QStringLiteral("outputPeak")).toArray().at(1), QJsonValue(QJsonValue::Null));
        QCOMPARE(result.value(QStringLiteral("reductionDb")), QJsonValue(QJsonValue::Null));
        const QJsonArray waveform = result.value(QStringLiteral("waveform")).toArray();
        // The bad sample is replaced and not dropped, so the waveform keeps its length of three
        // and later samples keep their positions.
        QCOMPARE(waveform.size(), 3);
        QCOMPARE(waveform.at(0).toDouble(), 0.125);
        QCOMPARE(waveform.at(1), QJsonValue(QJsonValue::Null));
        QCOMPARE(result.value(QStringLiteral("inputEnvelope")).toArray().size(), 2);
        QCOMPARE(result.value(QStringLiteral("waveformBinFrames")).toInt(), 64);
        // The null survives the trip through the text the client reads.
        const QByteArray text = QJsonDocument(result).toJson(QJsonDocument::Compact);
        // Compact output puts no space after the colon, which this exact text match relies on.
        QVERIFY(text.contains("\"reductionDb\":null"));
    }

    void pitchConfidenceComesFromTheTracker()
    {
        // The record holds two different values, 0.875 in transformStatus.confidence and 0.25 in
        // adaptiveVoicing, so the result shows which one was read: the pitch effect reports the
        // first, the gain effect the second.
        const AnalysisProbe record = measuredRecord();
        EffectTelemetry telemetry;
        QCOMPARE(telemetryOf(telemetry, inputsFor(effectOf(QStringLiteral("pitch")), &record)).value(QStringLiteral("confidence")).toDouble(),
                 0.875);
        QCOMPARE(telemetryOf(telemetry, inputsFor(effectOf(QStringLiteral("gain")), &record)).value(QStringLiteral("confidence")).toDouble(),
                 0.25);
    }

    void spectraOnlyForTheInspectedEffect()
    {
        const AnalysisProbe record = measuredRecord();
        // The lists get different lengths on purpose, 96 frequencies and 95 levels, to show that
        // each is passed on with its own length and not cut or padded to match the other.
        QJsonArray frequencies, inputDb;
        for (int k = 0; k < 96; ++k)
            frequencies.append(100.0 * (k + 1));
        for (int k = 0; k < 95; ++k)
            inputDb.append(-k);
        // The effect id travels as decimal text: it is a 64-bit hash, and a double holds whole
        // numbers exactly only up to 2^53. There is no output list here, so outputSpectrumDb is
        // expected as an empty array, not as a missing key.
        QJsonObject analyzer{{QStringLiteral("available"), true},
                             {QStringLiteral("effectId"), QString::number(zolv::session::fnv1a64(kEffectId))},
                             {QStringLiteral("frequencies"), frequencies},
                             {QStringLiteral("inputDb"), inputDb}};
        EffectTelemetry telemetry;
        EffectTelemetryInputs inputs = inputsFor(effectOf(QStringLiteral("gain")), &record);
        inputs.analyzerReport = analyzer;
        QJsonObject result = telemetryOf(telemetry, inputs);
        QCOMPARE(result.value(QStringLiteral("spectrum")).toArray().size(), 95);
        QCOMPARE(result.value(QStringLiteral("spectrumHz")).toArray().size(), 96);
        QCOMPARE(result.value(QStringLiteral("outputSpectrumDb")), QJsonValue(QJsonArray()));
        // Spectra that belong to another effect must remove all four keys, not leave empty lists
        // behind.
        inputs.analyzerReport.insert(QStringLiteral("effectId"), QString::number(zolv::session::fnv1a64(QStringLiteral("fx-2"))));
        result = telemetryOf(telemetry, inputs);
        for (const char *key : {"spectrum", "spectrumHz", "inputSpectrumDb", "outputSpectrumDb"})
            QVERIFY(!result.contains(QLatin1String(key)));
    }

    void freeEqualizerResponses_data()
    {
        QTest::addColumn<QJsonObject>("parameters");
        QTest::addColumn<int>("responsePoints");
        QTest::addColumn<int>("bands");
        // This set keeps the default 0 dB gains; the 12 dB gain goes into switchedOff further
        // down.
        QJsonObject boosted = freeEqualizerDefaults();
        QJsonObject shortened = freeEqualizerDefaults();
        QJsonArray sevenHz = shortened.value(QStringLiteral("eqHz")).toArray();
        // Seven frequencies against eight entries in the other lists: the bands no longer line up,
        // so neither a response nor band curves are expected.
        sevenHz.removeLast();
        shortened.insert(QStringLiteral("eqHz"), sevenHz);
        QJsonObject switchedOff = freeEqualizerDefaults();
        QJsonArray gains = switchedOff.value(QStringLiteral("eqDb")).toArray();
        gains.replace(3, 12.0);
        switchedOff.insert(QStringLiteral("eqDb"), gains);
        // This is a switch among the parameters, separate from the effect's own enabled flag,
        // which effectOf() leaves true. It must flatten the curves although band 3 is set to 12
        // dB.
        switchedOff.insert(QStringLiteral("enabled"), false);
        QTest::newRow("stock bands are flat") << boosted << 128 << 8;
        QTest::newRow("seven frequencies: nothing to draw") << shortened << 0 << 0;
        QTest::newRow("switched off: flat whatever the gains") << switchedOff << 128 << 8;
    }
    void freeEqualizerResponses()
    {
        QFETCH(QJsonObject, parameters);
        QFETCH(int, responsePoints);
        QFETCH(int, bands);
        EffectTelemetry telemetry;
        const QJsonObject result = telemetryOf(telemetry, inputsFor(effectOf(QStringLiteral("free.equalizer8"), parameters)));
        const QJsonArray response = result.value(QStringLiteral("response")).toArray();
        QCOMPARE(response.size(), responsePoints);
        // The mode is reported even when the parameters give no points.
        QCOMPARE(result.value(QStringLiteral("responseMode")), QJsonValue(QStringLiteral("static-target")));
        const QJsonArray bandCurves = result.value(QStringLiteral("bandResponses")).toArray();
        QCOMPARE(bandCurves.size(), bands);
        // The checks below read the first and last point, which an empty array does not have.
        if (responsePoints == 0)
            return;
        QVERIFY(largestDeviationDb(response) < 1e-6);
        for (const QJsonValue &curve : bandCurves) {
            QCOMPARE(curve.toArray().size(), 128);
            QVERIFY(largestDeviationDb(curve.toArray()) < 1e-6);
        }
        QCOMPARE(response.first().toObject().value(QStringLiteral("hz")).toDouble(), 20.0);
        QVERIFY(std::fabs(response.last().toObject().value(QStringLiteral("hz")).toDouble() - 20000.0) < 0.01);
        // Unchanged parameters reuse the cache and give the same curves.
        QCOMPARE(telemetryOf(telemetry, inputsFor(effectOf(QStringLiteral("free.equalizer8"), parameters))), result);
    }

    // A boosted band shows in its own curve and the whole response, not in the other bands.
    void boostedBandShowsWhereItActs()
    {
        QJsonObject parameters = freeEqualizerDefaults();
        QJsonArray gains = parameters.value(QStringLiteral("eqDb")).toArray();
        // Band 3 sits at 800 Hz, and the other bands stay at 0 dB.
        gains.replace(3, 12.0);
        parameters.insert(QStringLiteral("eqDb"), gains);
        EffectTelemetry telemetry;
        const QJsonObject result = telemetryOf(telemetry, inputsFor(effectOf(QStringLiteral("free.equalizer8"), parameters)));
        const QJsonArray bands = result.value(QStringLiteral("bandResponses")).toArray();
        // The drawn points need not fall exactly on 800 Hz, so the highest one may miss the full
        // 12 dB slightly. The other bands add nothing, so the whole response must come close to
        // the same peak.
        QVERIFY(std::fabs(largestDeviationDb(bands.at(3).toArray()) - 12.0) < 0.5);
        QVERIFY(largestDeviationDb(bands.at(0).toArray()) < 1e-6);
        QVERIFY(largestDeviationDb(result.value(QStringLiteral("response")).toArray()) > 11.0);
    }

    void linearPhaseKeepsTheGraphResponse()
    {
        QJsonObject parameters = freeEqualizerDefaults();
        parameters.insert(QStringLiteral("linearPhase"), true);
        EffectTelemetry telemetry;
        EffectTelemetryInputs inputs = inputsFor(effectOf(QStringLiteral("free.equalizer8"), parameters));
        // With linear phase the curve from the graph report must win over the static one. Two bare
        // numbers stand in for it, which no computed curve of 128 points could be mistaken for.
        // The band curves are still computed from the parameters.
        inputs.graphReports = QJsonObject{{kEffectId, QJsonObject{{QStringLiteral("response"), QJsonArray{1, 2}},
                                                                  {QStringLiteral("responseMode"), QStringLiteral("linear-phase-fir")}}}};
        const QJsonObject result = telemetryOf(telemetry, inputs);
        QCOMPARE(result.value(QStringLiteral("response")), QJsonValue(QJsonArray{1, 2}));
        QCOMPARE(result.value(QStringLiteral("responseMode")), QJsonValue(QStringLiteral("linear-phase-fir")));
        QCOMPARE(result.value(QStringLiteral("bandResponses")).toArray().size(), 8);
    }

    void voiceEqualizerResponses()
    {
        EffectTelemetry telemetry;
        const QJsonObject defaults = zolv::session::builtinEffectDefaults(QStringLiteral("equalizer"));
        const QJsonObject result = telemetryOf(telemetry, inputsFor(effectOf(QStringLiteral("equalizer"), defaults)));
        // Unlike the free equaliser with its eight bands, this type draws six; the number of
        // points per response is the same. No analyzer report is given, so no spectrum may appear.
        QCOMPARE(result.value(QStringLiteral("response")).toArray().size(), 128);
        QCOMPARE(result.value(QStringLiteral("bandResponses")).toArray().size(), 6);
        QVERIFY(!result.contains(QStringLiteral("spectrum")));
        // Parameters the equaliser refuses draw nothing.
        QJsonObject refused = defaults;
        refused.insert(QStringLiteral("eqHz"), QStringLiteral("not a list"));
        const QJsonObject empty = telemetryOf(telemetry, inputsFor(effectOf(QStringLiteral("equalizer"), refused)));
        // Refused parameters leave both keys in place with empty lists, so a reader finds an empty
        // curve and not a missing one.
        QCOMPARE(empty.value(QStringLiteral("response")), QJsonValue(QJsonArray()));
        QCOMPARE(empty.value(QStringLiteral("bandResponses")), QJsonValue(QJsonArray()));
    }

    void softClipTransfer_data()
    {
        QTest::addColumn<QJsonObject>("parameters");
        QTest::addColumn<double>("ceiling");
        // A ceiling of 2.0 lies beyond each x from -1 to 1, so the clamp in the check changes
        // nothing and expects y = x.
        QTest::newRow("all missing: y = x") << QJsonObject() << 2.0;
        // The expected ceiling is computed in float and then widened; it comes to about 0.501. An
        // x of 0.75 must give about 0.501, while 0.25 passes unchanged. Full wet leaves no dry
        // signal in the sum, and a zero knee leaves no rounding at the corner.
        QTest::newRow("hard clip at -6 dB")
            << QJsonObject{{QStringLiteral("ceilingDb"), -6.0}, {QStringLiteral("wet"), 1.0}, {QStringLiteral("knee"), 0.0}}
            << double(std::pow(10.0f, -6.0f / 20.0f));
    }
    void softClipTransfer()
    {
        QFETCH(QJsonObject, parameters);
        QFETCH(double, ceiling);
        EffectTelemetry telemetry;
        const QJsonArray transfer =
            telemetryOf(telemetry, inputsFor(effectOf(QStringLiteral("softclip"), parameters))).value(QStringLiteral("transfer")).toArray();
        QCOMPARE(transfer.size(), 129);
        QCOMPARE(transfer.first().toObject().value(QStringLiteral("x")).toDouble(), -1.0);
        QCOMPARE(transfer.last().toObject().value(QStringLiteral("x")).toDouble(), 1.0);
        for (const QJsonValue &value : transfer) {
            const double x = value.toObject().value(QStringLiteral("x")).toDouble();
            const double y = value.toObject().value(QStringLiteral("y")).toDouble();
            // The tolerance of 1e-6 leaves room for values that were computed in float.
            QVERIFY2(std::fabs(y - std::clamp(x, -ceiling, ceiling)) < 1e-6, qPrintable(QString::number(x)));
        }
    }

    void adaptiveLiveResponse_data()
    {
        QTest::addColumn<double>("b1");
        QTest::addColumn<double>("mix");
        QTest::addColumn<double>("expectedDb");
        // Identity sections multiply to 1, so the mix makes no difference: 1 + 0.7 * (1 - 1) = 1,
        // which is 0 dB.
        QTest::newRow("identity sections, full mix") << 0.0 << 0.7 << 0.0;
        // The sections do shape the sound here, but a mix of 0 leaves only the dry signal: 1 + 0 *
        // (product - 1) = 1, again 0 dB.
        QTest::newRow("finite sections, no mix") << 0.5 << 0.0 << 0.0;
        // A coefficient that is not a number must give the finite floor of -180 dB at each point,
        // not a NaN that would spread into the drawing.
        QTest::newRow("not a number: the floor") << std::nan("") << 1.0 << -180.0;
    }
    void adaptiveLiveResponse()
    {
        QFETCH(double, b1);
        QFETCH(double, mix);
        QFETCH(double, expectedDb);
        AdaptiveSections sections;
        sections.fill(zolv::audio::kIdentityBiquad);
        // Changes one coefficient of the second section only. Each section is stored as b0, b1,
        // b2, a1, a2, with the leading denominator coefficient of 1 left out.
        sections[1][1] = b1;
        const QJsonArray response = adaptiveEqLiveResponse(sections, 1.0, mix);
        QCOMPARE(response.size(), 128);
        for (const QJsonValue &point : response)
            QVERIFY(std::fabs(point.toObject().value(QStringLiteral("db")).toDouble() - expectedDb) < 1e-9);
        QVERIFY(std::fabs(response.last().toObject().value(QStringLiteral("hz")).toDouble() - 20000.0) < 1e-6);
    }

    // An inspected adaptive equaliser with live readings draws the response of the record's own
    // filter, mixed with the dry signal; the three-band readings pass through with null for what
    // is not a number. Without live readings there is no response at all.
    void adaptiveResponseFollowsTheRecord()
    {
        AnalysisProbe record = measuredRecord();
        record.adaptiveSections = {{{1.05, -1.62, 0.71, -1.58, 0.66},
                                    {0.98, -1.10, 0.42, -1.10, 0.40},
                                    {1.60, -0.90, 0.10, -0.35, 0.15}}};
        record.adaptiveGain = 0.8f;
        record.adaptiveMix = 0.75f;
        record.correctionDb = {-2.5f, std::numeric_limits<float>::quiet_NaN(), 4.0f};
        record.inputBandDb = {-20.0f, -30.0f, -40.0f};
        record.outputBandDb = {-22.5f, -30.0f, -36.0f};
        EffectTelemetry telemetry;
        EffectTelemetryInputs inputs = inputsFor(effectOf(QStringLiteral("adaptiveeq")), &record);
        // The graph report brings its own mode, so the test can show that the live response
        // replaces it and that it returns once the audio stops.
        inputs.graphReports = QJsonObject{{kEffectId, QJsonObject{{QStringLiteral("responseMode"), QStringLiteral("graph")}}}};
        const QJsonObject result = telemetryOf(telemetry, inputs);
        QCOMPARE(result.value(QStringLiteral("responseMode")), QJsonValue(QStringLiteral("adaptive-live")));
        // A default QJsonValue is null, so the bad middle band stays in place between its
        // neighbours.
        QCOMPARE(result.value(QStringLiteral("correctionDb")), QJsonValue(QJsonArray{-2.5, QJsonValue(), 4.0}));
        QCOMPARE(result.value(QStringLiteral("inputBandDb")), QJsonValue(QJsonArray{-20.0, -30.0, -40.0}));
        QCOMPARE(result.value(QStringLiteral("outputBandDb")), QJsonValue(QJsonArray{-22.5, -30.0, -36.0}));

        const QJsonArray response = result.value(QStringLiteral("response")).toArray();
        QCOMPARE(response.size(), 128);
        double lowest = 0.0, highest = 0.0;
        for (int k = 0; k < 128; ++k) {
            // The points are spaced evenly in the logarithm from 20 Hz to 20 kHz: k = 0 gives 20
            // and k = 127 gives 20 * 1000 = 20000.
            const double hz = 20.0 * std::pow(1000.0, k / 127.0);
            // This is the unit delay at the given frequency for a rate of 48000, so higher powers
            // of z in the section formula below mean longer delays.
            const std::complex<double> z = std::exp(std::complex<double>(0.0, -2.0 * std::numbers::pi * hz / 48000.0));
            // The reference is worked out independently of the code under test: the gain times the
            // three sections in series.
            std::complex<double> product = double(record.adaptiveGain);
            for (const auto &c : record.adaptiveSections)
                product *= (c[0] + c[1] * z + c[2] * z * z) / (1.0 + c[3] * z + c[4] * z * z);
            // The formula is a blend of dry and filtered signal: with a mix of 0.75 it equals 0.25
            // + 0.75 * product. The blend is made on complex values, before the magnitude is
            // taken, because the phase decides how the two parts add up.
            const double expectedDb = 20.0 * std::log10(std::abs(1.0 + double(record.adaptiveMix) * (product - 1.0)));
            const QJsonObject point = response.at(k).toObject();
            // The tolerance grows with the frequency, since a fixed one would be relatively far
            // stricter at 20 kHz than at 20 Hz.
            QVERIFY(std::fabs(point.value(QStringLiteral("hz")).toDouble() - hz) <= 1e-9 * hz);
            QVERIFY2(std::fabs(point.value(QStringLiteral("db")).toDouble() - expectedDb) < 1e-9,
                     qPrintable(QStringLiteral("%1 Hz: %2, expected %3").arg(hz).arg(point.value(QStringLiteral("db")).toDouble()).arg(expectedDb)));
            lowest = std::min(lowest, expectedDb);
            highest = std::max(highest, expectedDb);
        }
        QVERIFY2(highest - lowest > 3.0, "the sections shape the response"); // not a flat line by accident

        // A section that is not a number reads as the floor everywhere.
        record.adaptiveSections[0][3] = std::numeric_limits<double>::quiet_NaN();
        // The inputs still point to the same record, so the changed coefficient is seen without
        // building them again.
        for (const QJsonValue &point : telemetryOf(telemetry, inputs).value(QStringLiteral("response")).toArray())
            QCOMPARE(point.toObject().value(QStringLiteral("db")).toDouble(), -180.0);

        // The record stays attached and only the running flag falls, so the readings must vanish
        // because the audio stopped and not because the data is gone.
        inputs.running = false;
        const QJsonObject stopped = telemetryOf(telemetry, inputs);
        QVERIFY(!stopped.contains(QStringLiteral("response")));
        QVERIFY(!stopped.contains(QStringLiteral("correctionDb")));
        QCOMPARE(stopped.value(QStringLiteral("responseMode")), QJsonValue(QStringLiteral("graph")));
    }

    // The first document after a change has no curve; the one after the task finished has it. A
    // change while the task runs is drawn only after that task was collected.
    void moduleCurvesArriveFromTheTask()
    {
        GatedCurves gated;
        EffectTelemetry telemetry(gated.function());
        const QJsonObject first{{QStringLiteral("ratio"), 2.0}};
        EffectTelemetryInputs inputs = inputsFor(effectOf(QStringLiteral("oss.compressor"), first));
        // This first report is what starts the task. It cannot finish yet, since no permit has
        // been released, so the checks that follow do not depend on timing.
        QVERIFY(!telemetryOf(telemetry, inputs).contains(QStringLiteral("transferCurve")));
        QVERIFY(telemetry.curveTaskRunning());
        // A report while the task is held returns at once, still without curves.
        QVERIFY(!telemetryOf(telemetry, inputs).contains(QStringLiteral("transferCurve")));
        const QJsonObject second{{QStringLiteral("ratio"), 4.0}};
        EffectTelemetryInputs changed = inputsFor(effectOf(QStringLiteral("oss.compressor"), second));
        // Reporting a changed set must not start a second task next to the held one.
        QVERIFY(!telemetryOf(telemetry, changed).contains(QStringLiteral("transferCurve")));
        // Waits because the task may be running without having entered the curve function yet. The
        // count must be 1 although two different sets have been requested by now.
        QTRY_COMPARE_WITH_TIMEOUT(gated.calls.load(), 1, 10000);

        // Collected while the changed parameters are reported: the result still belongs to the first
        // set, so the changed set shows nothing and starts its own task.
        gated.permits.release();
        // Gathers the answer over all polls, so a curve of the first set shown even once under the
        // changed set fails the test.
        bool changedShowedCurve = false;
        // The poll has to call report() itself: that is where a finished task is collected and the
        // next one started. A count of 2 means that the second task has entered the curve
        // function, where it waits for its own permit.
        QTRY_VERIFY_WITH_TIMEOUT([&] {
            changedShowedCurve = changedShowedCurve || telemetryOf(telemetry, changed).contains(QStringLiteral("transferCurve"));
            return gated.calls.load() == 2;
        }(), 10000);
        QVERIFY(!changedShowedCurve);
        // The second task is still held, yet the first set is drawn: its result was kept when it
        // was collected, although another set was being reported at that moment.
        const QJsonObject drawn = telemetryOf(telemetry, inputs);
        QCOMPARE(drawn.value(QStringLiteral("transferCurve")).toArray().size(), 256);
        QCOMPARE(drawn.value(QStringLiteral("transferCurve")).toArray().at(0).toObject().value(QStringLiteral("y")).toDouble(), 2.0);
        QCOMPARE(drawn.value(QStringLiteral("transferCurveMode")), QJsonValue(QStringLiteral("upstream-settings")));

        gated.permits.release();
        QTRY_VERIFY_WITH_TIMEOUT(telemetryOf(telemetry, changed).contains(QStringLiteral("transferCurve")), 10000);
        // A y of 4.0 proves that the curve was computed from the changed set and is not the
        // earlier one.
        QCOMPARE(telemetryOf(telemetry, changed).value(QStringLiteral("transferCurve")).toArray().at(0).toObject()
                     .value(QStringLiteral("y")).toDouble(), 4.0);
        // Going back to the first set and then again to the second must not have computed anything
        // anew.
        QCOMPARE(gated.calls.load(), 2);
    }

    // A failing curve function gives no curve and no new task until the request changes.
    void failingCurvesAreRemembered()
    {
        // Declared before the telemetry, because the curve function refers to it and may still run
        // on the background task.
        std::atomic<int> calls{0};
        EffectTelemetry telemetry([&calls](const QString &, const QJsonObject &) -> QJsonObject {
            ++calls;
            // The exception is thrown inside the background task; the test expects it to show up
            // only as a missing curve.
            throw std::runtime_error("module failed");
        });
        const EffectTelemetryInputs inputs = inputsFor(effectOf(QStringLiteral("oss.deesser")));
        telemetryOf(telemetry, inputs);
        // The left side is checked first, so the polling reports begin only once the function has
        // been called. Each of them gives the telemetry a chance to collect the failed task, and
        // the wait ends when no task is left running.
        QTRY_VERIFY_WITH_TIMEOUT(calls.load() == 1 && [&] { telemetryOf(telemetry, inputs); return !telemetry.curveTaskRunning(); }(), 10000);
        QVERIFY(!telemetryOf(telemetry, inputs).contains(QStringLiteral("transferCurve")));
        // The report just above asked for the same parameters again. No running task and a count
        // still at 1 show that the failure was remembered and not retried.
        QVERIFY(!telemetry.curveTaskRunning());
        QCOMPARE(calls.load(), 1);
    }
};

} // namespace test_effect_telemetry

// The guiless main creates a QCoreApplication, so the test needs no display. The moc include after
// it is needed because the Q_OBJECT class is declared in this source file and not in a header.
QTEST_GUILESS_MAIN(test_effect_telemetry::TestEffectTelemetry)
#include "test_effect_telemetry.moc"
