// "sessionMeters" and "duckTelemetry" over a hand-made meter snapshot copy and session document:
// lookups by node key, the limiter's conditions, loudness nulls, the source members' precedence,
// and the duck pair's key match.

#include "apps/engine/state/telemetry/duck_telemetry.h"
#include "apps/engine/state/telemetry/meters_status.h"
#include "apps/engine/state/writing/kept_object_text.h"
#include "core/audio/engine/block/meter_snapshot.h"
#include "core/session/common/string_hash.h"
#include "fixtures/json_text.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

#include <cmath>
#include <limits>
#include <memory>

namespace test_meters_status {

using namespace zolv::engine;
using zolv::session::fnv1a64;
using zolv::session::graph::StageMeterRecord;
using zolv::testing::compareJson;
using zolv::testing::jsonValue;

namespace {

// Widened or narrowed where a reading needs it: the loudness rows take it as a double, the sample
// level in the text test as a float. JSON has no form for it, so the tests expect null in its
// place.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Two mixes that differ in protection: "mix-monitor" has it enabled without true peak, "mix-live"
// has no protection object. The limiter defaults come from here, so a mix without live readings
// reports "enabled" true for the first and false for the second.
const QString kMeteredDocument = QStringLiteral(R"({
    "channels": [{"id": "channel-mic"}, {"id": "channel-music"}],
    "sends": [{"id": "send-mic-monitor"}],
    "mixes": [{"id": "mix-monitor", "protection": {"enabled": true, "truePeak": false}},
              {"id": "mix-live", "muted": false}]})");

// Levels chosen exactly representable, so that the JSON numbers compare exactly.
StageMeterRecord entry(const QString &id, float peak)
{
    // One peak fills all four output levels by halving: 0.5 gives peak 0.5 and 0.25, RMS 0.125 and
    // 0.0625. Every position differs, so swapped channels or a peak taken for an RMS would show.
    // The input side is a constant 1.0, which none of the channel and send expectations contain,
    // so reading the wrong side would show too.
    StageMeterRecord record;
    record.id = fnv1a64(id);
    record.output = {peak, peak / 2, peak / 4, peak / 8};
    record.input = {1.0f, 1.0f, 1.0f, 1.0f};
    return record;
}

// A mix record whose limiter settings are the opposite of what the document says for
// "mix-monitor": disabled with true peak here, enabled without it there. The reported pair
// therefore tells whether the limiter section came from the record or from the defaults.
StageMeterRecord limitedMix(const QString &id)
{
    StageMeterRecord record = entry(id, 0.5f);
    record.latency = 480;
    record.meteredFrames = 96000;
    record.metered = true;
    record.limiterEnabled = false;
    record.truePeak = true;
    record.peakBeforeOutputStage[0] = 0.75f;
    record.peakBeforeOutputStage[1] = 0.625f;
    record.peakAfterOutputStage[0] = 0.5f;
    record.peakAfterOutputStage[1] = 0.375f;
    record.gainReductionDb = 1.5f;
    // Three frame figures that are easy to confuse: the block length is reported as the limiter's
    // "meterFrames", this record's metered frames as "processedFrames", and the output stage's
    // delay of 64 as the limiter's "latencyFrames". The record's own latency of 480 goes to the
    // mix's "latencyFrames" instead.
    record.blockFrames = 480;
    record.outputStageDelay = 64;
    return record;
}

// Owns everything the inputs point at. The inputs keep plain pointers to the snapshot and to the
// effect slots inside this object, so a fixture has to stay where it was built: after a move, the
// slot pointer would still lead to the old object.
struct Fixture {
    std::unique_ptr<MeterSnapshot> meters = std::make_unique<MeterSnapshot>();
    SoundEffectSlots effectSlots{};
    MetersInputs inputs;

    Fixture()
    {
        inputs.meters = meters.get();
        inputs.effectSlots = &effectSlots;
        // Audio runs unless a test says otherwise, so a test that leaves this alone sees
        // availability decided by its records and statuses.
        inputs.running = true;
        inputs.sessionDocument = jsonValue(kMeteredDocument).toObject();
    }
    // The count is also the index of the next free element, so records lie without gaps in call
    // order. Tests rely on that order when two records share a key, and when they plant a record
    // just past the count.
    void addChannel(const StageMeterRecord &record) { meters->channelMeters[meters->channelMeterCount++] = record; }
    void addSend(const StageMeterRecord &record) { meters->sendMeters[meters->sendMeterCount++] = record; }
    void addMix(const StageMeterRecord &record) { meters->mixMeters[meters->mixMeterCount++] = record; }
    // Builds the whole document again on each call, so a change to the inputs between two calls
    // shows in the second. A missing section comes back as an empty object, which toObject() also
    // gives for a value of another type.
    QJsonObject section(const char *key) const { return metersStatus(inputs).value(QLatin1String(key)).toObject(); }
};

// What a limiter reports when its record's readings don't count: zero levels, with "enabled" and
// "truePeak" as the document sets them for "mix-monitor". For "mix-live" the test replaces
// "enabled" with false.
const char *kDefaultLimiter = R"({"available": false, "enabled": true, "truePeak": false, "inputPeak": [0, 0],
    "outputPeak": [0, 0], "gainReductionDb": 0, "meterFrames": 0, "processedFrames": 0, "latencyFrames": 0,
    "sampleRate": 48000})";

} // namespace

// Qt Test runs each private slot as a test, and a slot ending in "_data" supplies the rows for the
// slot it is named after. Each test builds its own fixture, so no readings pass from one test or
// row to the next.
class TestMetersStatus : public QObject
{
    Q_OBJECT

private slots:
    // Channels and sends: the entry whose key matches, among the valid ones only.
    void channelsAndSends()
    {
        Fixture fixture;
        // A record for an unlisted channel comes first, so taking records by position instead of
        // by key would give "channel-mic" the peak 0.125. No member may appear for "channel-other"
        // itself.
        fixture.addChannel(entry(QStringLiteral("channel-other"), 0.125f));
        fixture.addChannel(entry(QStringLiteral("channel-mic"), 0.5f));
        // A second record under the same key: the first one, with peak 0.5, has to win.
        fixture.addChannel(entry(QStringLiteral("channel-mic"), 0.25f));
        // Beyond the valid count: never read.
        fixture.meters->channelMeters[3] = entry(QStringLiteral("channel-music"), 1.0f);
        fixture.addSend(entry(QStringLiteral("send-mic-monitor"), 0.25f));
        compareJson(fixture.section("channels"), R"({
            "channel-mic": {"available": true, "peak": [0.5, 0.25], "rms": [0.125, 0.0625]},
            "channel-music": {"available": false}})");
        compareJson(fixture.section("sends"),
                    R"({"send-mic-monitor": {"available": true, "peak": [0.25, 0.125], "rms": [0.0625, 0.03125]}})");
        // Stopping the audio clears "available" but keeps the last levels. A channel without a
        // record looks the same as before, since it never had levels to show.
        fixture.inputs.running = false;
        compareJson(fixture.section("channels"), R"({
            "channel-mic": {"available": false, "peak": [0.5, 0.25], "rms": [0.125, 0.0625]},
            "channel-music": {"available": false}})");
    }

    // The text written straight from the readings is Qt's text of the document it reads back as,
    // byte for byte, with awkward readings and ids: keys in Qt's order, numbers in Qt's forms,
    // non-finite readings as null, escaped texts, empty objects.
    void textIsQtsTextOfItsDocument()
    {
        Fixture fixture;
        const auto ids = [](std::initializer_list<QString> names) {
            QJsonArray elements;
            for (const QString &name : names)
                elements.append(QJsonObject{{QStringLiteral("id"), name}});
            return elements;
        };
        // The ids are listed out of sorted order on purpose of the comparison: a QJsonObject sorts
        // its keys with capitals before small letters, so "mix-A" has to be written before
        // "mix-z", and "Channel-B" before "channel-a". A writer that followed the document's order
        // would give different bytes.
        QJsonArray mixes = ids({QStringLiteral("mix-z"), QStringLiteral("mix-A")});
        QJsonObject protectedMix = mixes.at(0).toObject();
        protectedMix.insert(QStringLiteral("protection"), QJsonObject{{QStringLiteral("enabled"), true}, {QStringLiteral("truePeak"), true}});
        mixes.replace(0, protectedMix);
        fixture.inputs.sessionDocument = QJsonObject{
            {QStringLiteral("channels"), ids({QStringLiteral("通道\"1"), QStringLiteral("Channel-B"), QStringLiteral("channel-a")})},
            {QStringLiteral("sends"), QJsonArray()},
            {QStringLiteral("mixes"), mixes}};
        // Halving a NaN gives NaN, so all four levels start as NaN. The right RMS is then set to
        // infinity, which puts both kinds of non-finite reading into one record.
        StageMeterRecord channel = entry(QStringLiteral("通道\"1"), kNaN);
        channel.output.rmsRight = float(kInf);
        fixture.addChannel(channel);
        // 0.1f has no exact binary form. Widened to double it reads 0.10000000149011612, and the
        // direct writer has to print those digits as Qt does, not a shortened 0.1.
        fixture.addChannel(entry(QStringLiteral("channel-a"), 0.1f));
        StageMeterRecord mix = limitedMix(QStringLiteral("mix-z"));
        mix.hasLoudnessMeter = true;
        mix.loudnessValid = true;
        // The next double beyond -23, which needs all 17 significant digits to read back as
        // itself. Rounding to fewer digits would print a plain -23.
        mix.loudness.momentary = -23.000000000000004;
        mix.loudness.range = std::numeric_limits<double>::quiet_NaN();
        // A very small number and the smallest positive double there is, both of which need an
        // exponent in their text.
        mix.loudness.samplePeak = {1e-300, std::numeric_limits<double>::denorm_min()};
        // 2^60 + 1 needs 61 bits and a double holds 53, so the value changes if it passes through
        // a double. The text and the document have to treat it alike, or their digits differ.
        mix.loudness.totalFrames = (std::uint64_t(1) << 60) + 1;
        // Negative zero equals zero in a comparison but can be printed with a sign, so it is the
        // bytes that settle whether both writers agree on it.
        mix.gainReductionDb = -0.0f;
        fixture.addMix(mix);
        // The largest 64-bit frame position, above the signed range, so a signed conversion on the
        // way to the text would turn it into -1.
        fixture.meters->framePosition = std::numeric_limits<std::uint64_t>::max();
        fixture.meters->blockFrames = 96;
        fixture.inputs.sourcePeaks = {0.3f, kNaN, 1e-30f, 2.0f, 0, 0, 0.5f, 0.25f};
        fixture.inputs.external.musicActive = true;
        fixture.inputs.external.musicStatus = QJsonObject{{QStringLiteral("name"), QStringLiteral("曲\n\t\u0001")}};
        fixture.inputs.external.systemStatus = QJsonObject{{QStringLiteral("selected"), true},
                                                           {QStringLiteral("captureState"), QStringLiteral("capturing")}};
        CaptureMeterReading capture;
        capture.live = capture.capturing = true;
        capture.peakLeft = 0.7f;
        // 1e21 is a whole number but too large for any 64-bit integer, so it has to be printed as
        // a double.
        capture.status = QJsonObject{{QStringLiteral("captureState"), QStringLiteral("capturing")}, {QStringLiteral("pid"), 1e21}};
        fixture.inputs.external.applicationCaptures.emplace(QStringLiteral("app:é"), capture);
        // One selected application has a capture and the other has an error instead, so both the
        // captured and the offline form of an application member go through the text writer.
        fixture.inputs.applicationSelections = QJsonObject{{QStringLiteral("app:B"), true}, {QStringLiteral("app:é"), true}};
        fixture.inputs.external.applicationCaptureErrors = QJsonObject{{QStringLiteral("app:B"), QStringLiteral("拒绝 \"x\"")}};
        fixture.inputs.inputBindings = QJsonArray{QJsonObject{{QStringLiteral("sourceId"), QStringLiteral("source-mic")}}};
        // An engine input names its source by the decimal text of the source id's hash, not by the
        // id itself. Without that exact text the binding for "source-mic" would find no input.
        fixture.inputs.engineStatus = QJsonObject{
            {QStringLiteral("inputs"),
             QJsonArray{QJsonObject{{QStringLiteral("source"), QString::number(fnv1a64(QStringLiteral("source-mic")))},
                                    {QStringLiteral("peak"), QJsonArray{0.125, -0.0}},
                                    {QStringLiteral("connected"), true},
                                    {QStringLiteral("frames"), double(std::uint64_t(1) << 62)}}}}};
        // Both states are compared because stopping the audio changes the flags and swaps the
        // limiter's readings for its defaults. The loop ends with the audio stopped, so the checks
        // after it look at the stopped document.
        for (bool running : {true, false}) {
            fixture.inputs.running = running;
            const QByteArray text = metersStatusText(fixture.inputs);
            const QByteArray qt = QJsonDocument(metersStatus(fixture.inputs)).toJson(QJsonDocument::Compact);
            QCOMPARE(QString::fromUtf8(text), QString::fromUtf8(qt));
        }
        // The microphone binding's reported status replaced the built-in member of the same id.
        const QJsonObject mic = fixture.section("sources").value(QStringLiteral("source-mic")).toObject();
        // The built-in microphone member would show 0.3 and null, from the first two source peaks.
        // Seeing 0.125 and 0 shows that the engine's input was used.
        QCOMPARE(mic.value(QStringLiteral("peak")), QJsonValue(QJsonArray{0.125, 0}));
        QCOMPARE(fixture.section("channels").value(QStringLiteral("通道\"1")).toObject().value(QStringLiteral("peak")),
                 QJsonValue(QJsonArray{QJsonValue::Null, QJsonValue::Null}));
    }

    void emptySnapshotAndDocument()
    {
        // No records at all and the audio stopped: each mix of the document still gets a member,
        // but it holds just "available" and the limiter's defaults, with no levels, latency or
        // loudness.
        Fixture fixture;
        fixture.inputs.running = false;
        const QJsonObject state = metersStatus(fixture.inputs);
        compareJson(state.value(QStringLiteral("mixes")),
                    QStringLiteral(R"({"mix-monitor": {"available": false, "limiter": %1},
                                       "mix-live": {"available": false, "limiter": %2}})")
                        .arg(QLatin1String(kDefaultLimiter),
                             QString::fromLatin1(kDefaultLimiter).replace(QStringLiteral("\"enabled\": true"),
                                                                          QStringLiteral("\"enabled\": false"))));
        // The frame position is a string even at zero, while the block length is a number. A
        // reader has to expect these two types whatever the values are.
        QCOMPARE(state.value(QStringLiteral("frame")), QJsonValue(QStringLiteral("0")));
        QCOMPARE(state.value(QStringLiteral("sampleFrames")), QJsonValue(0));
        // With an empty document the three sections must still be there as empty objects. A
        // section left out would give an undefined value, which is not equal to an empty object,
        // so the comparison tells the two apart.
        fixture.inputs.sessionDocument = {};
        const QJsonObject bare = metersStatus(fixture.inputs);
        for (const char *key : {"channels", "sends", "mixes"})
            QCOMPARE(bare.value(QLatin1String(key)), QJsonValue(QJsonObject()));
    }

    void frameKeepsEveryDigit()
    {
        Fixture fixture;
        // 2^53 + 1 is the first whole number a double can't hold; as a JSON number it would become
        // 9007199254740992. The string form keeps the final 3.
        fixture.meters->framePosition = (std::uint64_t(1) << 53) + 1;
        fixture.meters->blockFrames = 960;
        const QJsonObject state = metersStatus(fixture.inputs);
        QCOMPARE(state.value(QStringLiteral("frame")), QJsonValue(QStringLiteral("9007199254740993")));
        QCOMPARE(state.value(QStringLiteral("sampleFrames")), QJsonValue(960));
    }

    // The first row meets all conditions for live limiter readings and the others change the
    // inputs from there. A muted microphone counts against the readings unless the record itself
    // was metered under that mute, which is why the two microphone rows differ in one column and
    // in the result.
    void limiterConditions_data()
    {
        QTest::addColumn<bool>("running");
        QTest::addColumn<bool>("emergency");
        QTest::addColumn<bool>("micMuted");
        QTest::addColumn<bool>("meteredUnderMute");
        QTest::addColumn<bool>("mixMuted");
        QTest::addColumn<bool>("metered");
        QTest::addColumn<bool>("live");
        QTest::newRow("running") << true << false << false << false << false << true << true;
        QTest::newRow("stopped") << false << false << false << false << false << true << false;
        QTest::newRow("emergency") << true << true << false << false << false << true << false;
        QTest::newRow("microphone muted, metered before") << true << false << true << false << false << true << false;
        QTest::newRow("microphone muted, metered under it") << true << false << true << true << false << true << true;
        QTest::newRow("mix muted") << true << false << false << false << true << true << false;
        QTest::newRow("not metered") << true << false << false << false << false << false << false;
    }

    void limiterConditions()
    {
        QFETCH(bool, running);
        QFETCH(bool, emergency);
        QFETCH(bool, micMuted);
        QFETCH(bool, meteredUnderMute);
        QFETCH(bool, mixMuted);
        QFETCH(bool, metered);
        QFETCH(bool, live);
        Fixture fixture;
        StageMeterRecord mix = limitedMix(QStringLiteral("mix-monitor"));
        mix.microphoneMuted = meteredUnderMute;
        mix.metered = metered;
        fixture.addMix(mix);
        fixture.inputs.running = running;
        fixture.inputs.emergency = emergency;
        fixture.inputs.micMuted = micMuted;
        // QJsonArray and QJsonObject hand out copies, so the changed mix has to be put back into
        // the array and the array back into the document. Without both steps the "muted" flag
        // would never reach the inputs.
        QJsonArray mixes = fixture.inputs.sessionDocument.value(QStringLiteral("mixes")).toArray();
        QJsonObject monitor = mixes.at(0).toObject();
        monitor.insert(QStringLiteral("muted"), mixMuted);
        mixes.replace(0, monitor);
        fixture.inputs.sessionDocument.insert(QStringLiteral("mixes"), mixes);

        const QJsonObject member = fixture.section("mixes").value(QStringLiteral("mix-monitor")).toObject();
        // The mix's own availability follows the audio alone. In the emergency, mute and unmetered
        // rows the mix stays available with its latency of 480 while its limiter falls back to the
        // defaults.
        QCOMPARE(member.value(QStringLiteral("available")).toBool(), running);
        QCOMPARE(member.value(QStringLiteral("latencyFrames")), QJsonValue(480));
        // Live readings bring the record's settings, disabled with true peak. The defaults bring
        // the document's, enabled without it, so a mixture of the two sources fails in either
        // case.
        compareJson(member.value(QStringLiteral("limiter")),
                    live ? QStringLiteral(R"({"available": true, "enabled": false, "truePeak": true,
                               "inputPeak": [0.75, 0.625], "outputPeak": [0.5, 0.375], "gainReductionDb": 1.5,
                               "meterFrames": 480, "processedFrames": 96000, "latencyFrames": 64, "sampleRate": 48000})")
                         : QString::fromLatin1(kDefaultLimiter));
    }

    // Each row gives the two varying readings and the members they affect. The short-term value is
    // always -24 and the short-term maximum always minus infinity, so every row also expects one
    // number and one null that don't depend on its columns.
    void loudness_data()
    {
        QTest::addColumn<double>("momentary");
        QTest::addColumn<double>("integrated");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<bool>("running");
        QTest::addColumn<QString>("expected");
        QTest::newRow("measured") << -23.0 << -23.5 << true << true
                                  << R"({"available": true, "momentaryLufs": -23, "shortTermLufs": -24,
                                         "integratedLufs": -23.5, "maxMomentaryLufs": -20, "maxShortTermLufs": null})";
        // Minus infinity becomes null without making the meter unavailable: validity comes from
        // the record's flag, not from whether the readings are finite.
        QTest::newRow("fresh meter") << -kInf << -kInf << true << true
                                     << R"({"available": true, "momentaryLufs": null, "shortTermLufs": -24,
                                            "integratedLufs": null, "maxMomentaryLufs": -20, "maxShortTermLufs": null})";
        QTest::newRow("not a number") << double(kNaN) << kInf << false << true
                                      << R"({"available": false, "momentaryLufs": null, "shortTermLufs": -24,
                                             "integratedLufs": null, "maxMomentaryLufs": -20, "maxShortTermLufs": null})";
        // As with the channel levels, stopping the audio withdraws "available" and leaves the
        // measured numbers in place.
        QTest::newRow("stopped") << -23.0 << -23.0 << true << false
                                 << R"({"available": false, "momentaryLufs": -23, "shortTermLufs": -24,
                                        "integratedLufs": -23, "maxMomentaryLufs": -20, "maxShortTermLufs": null})";
    }

    void loudness()
    {
        QFETCH(double, momentary);
        QFETCH(double, integrated);
        QFETCH(bool, valid);
        QFETCH(bool, running);
        QFETCH(QString, expected);
        Fixture fixture;
        StageMeterRecord mix = entry(QStringLiteral("mix-live"), 0.5f);
        mix.hasLoudnessMeter = true;
        mix.loudnessValid = valid;
        mix.loudness.momentary = momentary;
        mix.loudness.shortTerm = -24.0;
        mix.loudness.integrated = integrated;
        mix.loudness.maxMomentary = -20.0;
        mix.loudness.maxShortTerm = -kInf;
        mix.loudness.range = 2.5;
        mix.loudness.samplePeak = {0.5, 0.25};
        mix.loudness.truePeak = {0.75, 0.5};
        mix.loudness.totalFrames = 144000;
        // Two of the readiness flags are set and the others stay at their defaults, so
        // "momentaryReady" and "lraReady" must be true while the other three are false. A flag
        // wired to the wrong member would show.
        mix.loudness.momentaryValid = true;
        mix.loudness.rangeHasData = true;
        fixture.addMix(mix);
        fixture.inputs.running = running;
        QJsonObject wanted = jsonValue(expected).toObject();
        const QJsonObject fixed = jsonValue(QStringLiteral(R"({"loudnessRangeLu": 2.5, "samplePeak": [0.5, 0.25],
            "truePeak": [0.75, 0.5], "frames": 144000, "momentaryReady": true, "shortTermReady": false,
            "integratedReady": false, "lraReady": true, "lraStable": false})")).toObject();
        // Members that are the same in every row are merged into the row's expectation here, so
        // the data rows carry only what differs. The two sets share no key, so nothing from the
        // row is overwritten.
        for (auto it = fixed.begin(); it != fixed.end(); ++it)
            wanted.insert(it.key(), it.value());
        const QJsonObject member = fixture.section("mixes").value(QStringLiteral("mix-live")).toObject();
        compareJson(member.value(QStringLiteral("loudness")), QString::fromUtf8(QJsonDocument(wanted).toJson()));
        // Null on purpose, not by accident of the writer.
        for (const char *key : {"momentaryLufs", "integratedLufs", "maxShortTermLufs"}) {
            const QJsonValue value = member.value(QStringLiteral("loudness")).toObject().value(QLatin1String(key));
            QVERIFY(value.isNull() || std::isfinite(value.toDouble()));
        }
        // A mix without a loudness meter is never "available".
        fixture.meters->mixMeters[0].hasLoudnessMeter = false;
        // Nothing but the meter flag has changed since the comparison above. In the rows that were
        // running and valid, that flag alone turns "available" from true to false.
        const QJsonObject unmetered = fixture.section("mixes").value(QStringLiteral("mix-live")).toObject();
        QCOMPARE(unmetered.value(QStringLiteral("loudness")).toObject().value(QStringLiteral("available")), QJsonValue(false));
    }

    void sources_data()
    {
        QTest::addColumn<bool>("running");
        QTest::newRow("running") << true;
        QTest::newRow("stopped") << false;
    }

    // Built-in sources, then input-bound ones, application captures and offline selections; a later
    // member replaces an earlier one: the microphone's input binding replaces the built-in member.
    void sources()
    {
        // The whole section is compared twice: first with the microphone unbound, then with a
        // binding for it. The expected text describes the second state, and the first is derived
        // from it by replacing one member.
        QFETCH(bool, running);
        // "LIVE": online exactly while audio runs.
        QString expected = QStringLiteral(R"({
            "source-mic": {"peak": [0.125, 0.0625], "online": LIVE,
                           "status": {"source": "MIC", "deviceId": "M", "connected": true, "peak": [0.125, 0.0625]}},
            "source-music": {"peak": [0.125, 0.0625], "online": LIVE, "status": {"captureState": "capturing"}},
            "source-system": {"peak": [0, 0], "online": false, "status": {"selected": true, "captureState": "starting"}},
            "source-effects": {"peak": [1, 0.5], "online": LIVE},
            "source-line": {"peak": [0, 0], "online": false, "status": {}},
            "app-live": {"peak": [0.375, 0.25], "online": LIVE, "status": {"captureState": "capturing"}},
            "app-quiet": {"peak": [0, 0], "online": false, "status": {"captureState": "capturing"}},
            "app-failed": {"peak": [0, 0], "online": false,
                           "status": {"selected": true, "captureState": "offline", "error": "denied"}},
            "app-waiting": {"peak": [0, 0], "online": false, "status": {"selected": true, "captureState": "offline"}}})");
        // QString's replace is case-sensitive by default, so the placeholder LIVE is changed and
        // the id "app-live" is left alone.
        expected.replace(QStringLiteral("LIVE"), running ? QStringLiteral("true") : QStringLiteral("false"));
        Fixture fixture;
        fixture.inputs.running = running;
        // Left and right pairs: the microphone's come first, then the music's, and the sound
        // effects' come last. The microphone's 0.5 and 0.25 differ from its engine input's 0.125
        // and 0.0625, so the peak shows which member won.
        fixture.inputs.sourcePeaks = {0.5f, 0.25f, 0.125f, 0.0625f, 0.0f, 0.0f, 1.0f, 0.5f};
        const QString mic = QString::number(fnv1a64(u"source-mic"));
        expected.replace(QStringLiteral("\"MIC\""), QLatin1Char('"') + mic + QLatin1Char('"'));
        // Two inputs carry the microphone's source key. The expected status is that of device "M",
        // which is both the first in the list and the connected one.
        fixture.inputs.engineStatus = jsonValue(QStringLiteral(R"({"inputs": [
            {"source": "%1", "deviceId": "M", "connected": true, "peak": [0.125, 0.0625]},
            {"source": "%1", "deviceId": "N", "connected": false}]})").arg(mic)).toObject();
        // The replacing member is checked separately below; here the built-in one stays.
        fixture.inputs.inputBindings = jsonValue(R"([{"sourceId": "source-line", "endpointId": "L"}])").toArray();
        fixture.inputs.external.musicActive = true;
        fixture.inputs.external.musicStatus = jsonValue(R"({"captureState": "capturing"})").toObject();
        fixture.inputs.external.systemStatus = jsonValue(R"({"selected": true, "captureState": "starting"})").toObject();
        CaptureMeterReading liveCapture{true, true, 0.375f, 0.25f, jsonValue(R"({"captureState": "capturing"})").toObject()};
        // Capturing but not live, with levels of 0.5 that must not show: the member is offline
        // with zero peaks, yet keeps its status text. Its application isn't among the selections
        // either, so a capture alone is enough to be listed.
        CaptureMeterReading quietCapture{false, true, 0.5f, 0.5f, liveCapture.status};
        fixture.inputs.external.applicationCaptures = {{QStringLiteral("app-live"), liveCapture},
                                                       {QStringLiteral("app-quiet"), quietCapture}};
        fixture.inputs.external.applicationCaptureErrors = jsonValue(R"({"app-failed": "denied"})").toObject();
        // "app-live" is selected and captured, and its capture member has to stay. The other two
        // have no capture and get a made-up offline status, to which "app-failed" adds its error
        // text.
        fixture.inputs.applicationSelections =
            jsonValue(R"({"app-live": true, "app-failed": true, "app-waiting": true})").toObject();
        QJsonObject sources = fixture.section("sources");
        QJsonObject wanted = jsonValue(expected).toObject();
        // The microphone without a binding: built-in, no status.
        QJsonObject builtInMic{{QStringLiteral("peak"), QJsonArray{0.5, 0.25}}, {QStringLiteral("online"), running}};
        // Replaces the bound form with the built-in one: peaks from the source peaks and no
        // "status" key at all.
        wanted.insert(QStringLiteral("source-mic"), builtInMic);
        compareJson(sources, QString::fromUtf8(QJsonDocument(wanted).toJson()));

        fixture.inputs.inputBindings = jsonValue(R"([{"sourceId": "source-line", "endpointId": "L"},
                                                     {"sourceId": "source-mic", "endpointId": "M"}])").toArray();
        sources = fixture.section("sources");
        compareJson(sources, expected);
    }

    // With the engine's view and its inputs' texts, every bound source's status is its own input's
    // whole text: the same section as from the whole report.
    void boundInputsTakeTheReportsTexts()
    {
        const QString mic = QString::number(fnv1a64(u"source-mic"));
        const QString line = QString::number(fnv1a64(u"source-line"));
        QJsonArray whole = jsonValue(QStringLiteral(R"([
            {"source": "%1", "deviceId": "M", "connected": true, "peak": [0.125, 0.0625], "sampleRate": 48000,
             "capturePackets": {"count": 3}},
            {"source": "%2", "deviceId": "L", "connected": false, "peak": [0, 0.5], "rebufferCount": 2}])")
                                             .arg(mic, line))
                                    .toArray();
        // Quotes and an accented letter in a member the shortened view leaves out, so the stored
        // text has to be carried over with its escapes intact, neither escaped twice nor
        // unescaped.
        QJsonObject escaped = whole.at(0).toObject();
        escaped.insert(QStringLiteral("scope"), QString::fromUtf8("quoted \"text\" \u00e9"));
        whole.replace(0, escaped);
        // The view keeps four members of each input, and the texts hold the whole input at the
        // same index. The two lists have to stay in step, since an input's text can be found only
        // by its position.
        QJsonArray view;
        std::vector<QByteArray> texts;
        for (const QJsonValue &input : whole) {
            const QJsonObject entry = input.toObject();
            view.append(QJsonObject{{QStringLiteral("source"), entry.value(QStringLiteral("source"))},
                                    {QStringLiteral("deviceId"), entry.value(QStringLiteral("deviceId"))},
                                    {QStringLiteral("connected"), entry.value(QStringLiteral("connected"))},
                                    {QStringLiteral("peak"), entry.value(QStringLiteral("peak"))}});
            texts.push_back(QJsonDocument(entry).toJson(QJsonDocument::Compact));
        }
        // The first case binds the sources in the opposite order to the inputs, so pairing a
        // binding with a text by position would swap the two statuses. The last case binds a
        // source that no input carries.
        for (const char *bindings : {R"([{"sourceId": "source-line"}, {"sourceId": "source-mic"}])",
                                     R"([{"sourceId": "source-line"}])", R"([{"sourceId": "source-other"}])"}) {
            Fixture fixture;
            fixture.inputs.running = true;
            fixture.inputs.inputBindings = jsonValue(bindings).toArray();
            // The full report serves as the reference and has to be written before the view
            // replaces it. If the texts were ignored afterwards, members such as "sampleRate"
            // would be lost from the status and the comparison would fail.
            fixture.inputs.engineStatus = QJsonObject{{QStringLiteral("inputs"), whole}};
            const QByteArray expected = metersStatusText(fixture.inputs);
            fixture.inputs.engineStatus = QJsonObject{{QStringLiteral("inputs"), view}};
            fixture.inputs.engineInputTexts = &texts;
            QCOMPARE(QString::fromUtf8(metersStatusText(fixture.inputs)), QString::fromUtf8(expected));
        }
    }

    // The music and system statuses keep their texts from one document to the next: the same
    // objects again write nothing, an equal object built anew is compared and taken over, and a
    // changed reading in either status shows in that very document as Qt writes it.
    void inlineStatusesKeepTheirTexts()
    {
        const QJsonObject music = jsonValue(R"({"captureState": "capturing", "receivedFrames": 480, "hint": "静音\n",
                                                "admissionState": "admitted"})").toObject();
        const QJsonObject system = jsonValue(R"({"selected": true, "captureState": "capturing", "receivedFrames": 960,
                                                 "bufferedSeconds": 0.02})").toObject();
        // Takes the status by value, so the insert changes a copy and the two base objects stay as
        // they were for the later steps.
        const auto withReading = [](QJsonObject status, const QString &key, const QJsonValue &value) {
            status.insert(key, value);
            return status;
        };
        struct Step {
            QJsonObject music;
            QJsonObject system;
            int writes; // texts written by this document
        };
        // Writes per step: both texts are new, then the same objects need none, and neither do
        // equal objects parsed afresh. A changed system reading costs one, then a changed music
        // state costs one while the rebuilt but equal system status costs none. The last step
        // returns to the first pair and costs two, because a kept text covers the latest status
        // and not earlier ones.
        const std::vector<Step> steps{
            {music, system, 2},
            {music, system, 0},
            {QJsonDocument::fromJson(QJsonDocument(music).toJson()).object(),
             QJsonDocument::fromJson(QJsonDocument(system).toJson()).object(), 0},
            {music, withReading(system, QStringLiteral("receivedFrames"), 1440), 1},
            {withReading(music, QStringLiteral("captureState"), QStringLiteral("ended")),
             withReading(system, QStringLiteral("receivedFrames"), 1440), 1},
            {music, system, 2},
        };
        // Declared outside the loop because they have to outlive each step's fixture: what they
        // keep from one document is what the next one is measured against.
        KeptObjectText musicText;
        KeptObjectText systemText;
        for (std::size_t index = 0; index < steps.size(); ++index) {
            const Step &step = steps[index];
            Fixture fixture;
            fixture.inputs.external.musicActive = true;
            fixture.inputs.external.musicStatus = step.music;
            fixture.inputs.external.systemStatus = step.system;
            // Written before the kept texts are attached, so it is an independent reference and
            // adds nothing to their write counts.
            const QByteArray written = metersStatusText(fixture.inputs);
            fixture.inputs.musicStatusText = &musicText;
            fixture.inputs.systemStatusText = &systemText;
            // The counters run on over all steps, so the writes of one document are the difference
            // around its call.
            const int writesBefore = musicText.writes() + systemText.writes();
            const QByteArray kept = metersStatusText(fixture.inputs);
            QCOMPARE(QString::fromUtf8(kept), QString::fromUtf8(written));
            const QJsonObject sources = QJsonDocument::fromJson(kept).object().value(QStringLiteral("sources")).toObject();
            // Reading the statuses back guards against a stale text: a kept text from the step
            // before would still be valid JSON, but with the old reading.
            QCOMPARE(sources.value(QStringLiteral("source-music")).toObject().value(QStringLiteral("status")).toObject(), step.music);
            QCOMPARE(sources.value(QStringLiteral("source-system")).toObject().value(QStringLiteral("status")).toObject(), step.system);
            QVERIFY2(musicText.writes() + systemText.writes() - writesBefore == step.writes,
                     qPrintable(QStringLiteral("document %1").arg(index)));
        }
    }

    // Online takes both a selection and the exact state "capturing". The state is compared with
    // its letter case, and an empty status counts as neither selected nor capturing.
    void systemSourceOnline_data()
    {
        QTest::addColumn<QString>("status");
        QTest::addColumn<bool>("online");
        QTest::newRow("capturing") << R"({"selected": true, "captureState": "capturing"})" << true;
        QTest::newRow("not selected") << R"({"selected": false, "captureState": "capturing"})" << false;
        QTest::newRow("starting") << R"({"selected": true, "captureState": "starting"})" << false;
        QTest::newRow("letter case") << R"({"selected": true, "captureState": "Capturing"})" << false;
        QTest::newRow("no status") << R"({})" << false;
    }

    void systemSourceOnline()
    {
        QFETCH(QString, status);
        QFETCH(bool, online);
        Fixture fixture;
        fixture.inputs.external.systemStatus = jsonValue(status).toObject();
        const QJsonObject member = fixture.section("sources").value(QStringLiteral("source-system")).toObject();
        QCOMPARE(member.value(QStringLiteral("online")).toBool(), online);
        // The status is passed on unchanged whatever the online result, and an empty status
        // appears as an empty object.
        QCOMPARE(member.value(QStringLiteral("status")), jsonValue(status));
    }

    // A wired sound-effect slot's nodes appear under the decimal text of their keys.
    void soundEffectSlotNodes()
    {
        Fixture fixture;
        StageMeterRecord channel = entry(QStringLiteral("x"), 0.5f);
        // Replaces the hashed id with a key above 2^63. Its member name must be the unsigned
        // decimal 18364758544493064720; a signed conversion would give a negative number.
        channel.id = 0xFEDCBA9876543210ull;
        StageMeterRecord send = entry(QStringLiteral("y"), 0.25f);
        send.id = 42;
        fixture.addChannel(channel);
        fixture.addSend(send);
        fixture.effectSlots[3].active = true;
        // Key 7 has no record and must not appear at all. That differs from a channel of the
        // document, which is listed as unavailable when its record is missing.
        fixture.effectSlots[3].channelKeys = {0xFEDCBA9876543210ull, 7};
        fixture.effectSlots[3].sendKeys = {42};
        fixture.effectSlots[4].channelKeys = {0xFEDCBA9876543210ull}; // inactive slot
        compareJson(fixture.section("channels"), R"({"channel-mic": {"available": false}, "channel-music": {"available": false},
            "18364758544493064720": {"available": true, "peak": [0.5, 0.25], "rms": [0.125, 0.0625]}})");
        compareJson(fixture.section("sends"), R"({"send-mic-monitor": {"available": false},
            "42": {"available": true, "peak": [0.25, 0.125], "rms": [0.0625, 0.03125]}})");
        // The records stay in the snapshot, and the inactive slot 4 still names the same channel
        // key. The member has to vanish all the same, because a key counts through an active slot.
        fixture.effectSlots[3].active = false;
        compareJson(fixture.section("channels"), R"({"channel-mic": {"available": false}, "channel-music": {"available": false}})");
    }

    // Readings are available when the mix key and the target key both match the record, the record
    // is marked as matched and audio runs. Two rows cover the missing target: it matches a record
    // that has none, but not a record that has one.
    void duckTelemetry_data()
    {
        QTest::addColumn<QString>("mixId");
        QTest::addColumn<QString>("targetId");
        QTest::addColumn<QString>("recordMix");
        QTest::addColumn<QString>("recordTarget"); // empty: key 0
        QTest::addColumn<bool>("matched");
        QTest::addColumn<bool>("running");
        QTest::addColumn<bool>("available");
        QTest::newRow("matching pair") << "mix-live" << "channel-music" << "mix-live" << "channel-music" << true << true << true;
        QTest::newRow("target changed") << "mix-live" << "channel-system" << "mix-live" << "channel-music" << true << true << false;
        QTest::newRow("other mix") << "mix-live" << "channel-music" << "mix-monitor" << "channel-music" << true << true << false;
        QTest::newRow("target cleared") << "mix-live" << "" << "mix-live" << "" << true << true << true;
        QTest::newRow("record of a target, none inspected") << "mix-live" << "" << "mix-live" << "channel-music" << true << true << false;
        QTest::newRow("stale record") << "mix-live" << "channel-music" << "mix-live" << "channel-music" << false << true << false;
        QTest::newRow("audio stopped") << "mix-live" << "channel-music" << "mix-live" << "channel-music" << true << false << false;
    }

    void duckTelemetry()
    {
        QFETCH(QString, mixId);
        QFETCH(QString, targetId);
        QFETCH(QString, recordMix);
        QFETCH(QString, recordTarget);
        QFETCH(bool, matched);
        QFETCH(bool, running);
        QFETCH(bool, available);
        zolv::session::graph::DuckProbe record;
        record.mixId = fnv1a64(recordMix);
        // A record without a target carries key 0 instead of a hash, and an empty target id has to
        // be taken as equal to that.
        record.channelId = recordTarget.isEmpty() ? 0 : fnv1a64(recordTarget);
        record.matched = matched;
        // Four samples are stored but three are counted, so the 9.0 at the end of either list must
        // not appear in the waveforms.
        record.sampleCount = 3;
        record.sendSamples = {0.5f, -0.25f, 0.125f, 9.0f};
        record.keySamples = {-0.5f, 0.25f, 0.0f, 9.0f};
        record.telemetry.reductionDb = 6.0f;
        record.telemetry.detectorDb = -12.5f;
        record.telemetry.voiceProbability = 0.75f;
        record.telemetry.voiceAvailable = 1;
        record.telemetry.triggered = 1;
        // These three members are present in every row, so a reader can tell which pair was asked
        // about even when there are no readings. An unavailable result must not carry any further
        // member.
        QJsonObject expected{{QStringLiteral("available"), available},
                             {QStringLiteral("mixId"), mixId},
                             {QStringLiteral("targetChannelId"), targetId}};
        if (available) {
            const QJsonObject readings = jsonValue(R"({"waveform": [0.5, -0.25, 0.125], "sidechainWaveform": [-0.5, 0.25, 0],
                "reductionDb": 6, "voiceProbability": 0.75, "voiceAvailable": true, "triggered": true, "detectorDb": -12.5})")
                                             .toObject();
            for (auto it = readings.begin(); it != readings.end(); ++it)
                expected.insert(it.key(), it.value());
        }
        QCOMPARE(zolv::engine::duckTelemetry(mixId, targetId, record, running), (QJsonObject{{mixId, expected}}));
    }

    void duckTelemetryEdges()
    {
        // The target key is left at its default and the calls below pass an empty target id. The
        // two have to match for the waveforms to be filled at all.
        zolv::session::graph::DuckProbe record;
        record.mixId = fnv1a64(u"mix-live");
        record.matched = true;
        // No inspected mix: empty, also while audio runs.
        QCOMPARE(zolv::engine::duckTelemetry(QString(), QString(), record, true), QJsonObject());
        // Point counts: all of a short block, never more than 64.
        for (std::uint64_t count : {std::uint64_t(40), std::uint64_t(64), std::uint64_t(1024)}) {
            record.sampleCount = count;
            const QJsonObject telemetry = zolv::engine::duckTelemetry(QStringLiteral("mix-live"), QString(), record, true)
                                              .value(QStringLiteral("mix-live"))
                                              .toObject();
            // The expected number of points is the block's count capped at 64: 40 gives 40, 64
            // gives 64 and 1024 gives 64.
            const qsizetype expected = qsizetype(std::min<std::uint64_t>(count, 64));
            QCOMPARE(telemetry.value(QStringLiteral("waveform")).toArray().size(), expected);
            QCOMPARE(telemetry.value(QStringLiteral("sidechainWaveform")).toArray().size(), expected);
        }
    }

    // Readings that are not finite are written as explicit nulls, never as numbers.
    void duckTelemetryNonFinite()
    {
        zolv::session::graph::DuckProbe record;
        record.mixId = fnv1a64(u"mix-live");
        record.matched = true;
        // Two samples per list, the first non-finite and the second a plain number, so a null has
        // to keep its place in the array. Dropping it would shift the later points.
        record.sampleCount = 2;
        record.sendSamples[0] = kNaN;
        record.sendSamples[1] = 0.5f;
        record.keySamples[0] = std::numeric_limits<float>::infinity();
        record.keySamples[1] = -0.5f;
        record.telemetry.reductionDb = kNaN;
        record.telemetry.detectorDb = -std::numeric_limits<float>::infinity();
        record.telemetry.voiceProbability = kNaN;
        const QJsonObject telemetry = zolv::engine::duckTelemetry(QStringLiteral("mix-live"), QString(), record, true);
        compareJson(telemetry, R"({"mix-live": {"available": true, "mixId": "mix-live", "targetChannelId": "",
            "waveform": [null, 0.5], "sidechainWaveform": [null, -0.5], "reductionDb": null, "voiceProbability": null,
            "voiceAvailable": false, "triggered": false, "detectorDb": null}})");
        // A missing key would read as undefined rather than null, so checking the type proves that
        // the three members were written.
        const QJsonObject inner = telemetry.value(QStringLiteral("mix-live")).toObject();
        for (const char *key : {"reductionDb", "voiceProbability", "detectorDb"})
            QVERIFY(inner.value(QLatin1String(key)).type() == QJsonValue::Null);
    }
};

} // namespace test_meters_status

// Runs the tests under a QCoreApplication, without any GUI. The include after it is needed because
// the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(test_meters_status::TestMetersStatus)
#include "test_meters_status.moc"
