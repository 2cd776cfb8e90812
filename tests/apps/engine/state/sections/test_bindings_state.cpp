// "previewSelection", "sessionBindings", "sourceBindings" and "preparedEffects" over hand-made
// Runtime copies. Each row describes the copies as JSON and names the exact section expected.

#include "apps/engine/device_work/audio_device_request.h"
#include "apps/engine/state/sections/bindings_state.h"
#include "apps/engine/state/sections/prepared_effects_state.h"
#include "core/session/common/string_hash.h"
#include "fixtures/json_text.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

namespace test_bindings_state {

using namespace zolv::engine;
using zolv::testing::compareJson;
using zolv::testing::jsonValue;

namespace {

// Stands in for the session in rows that give no "document". Expected sections name these ids, so
// removing "mix-live" from here would make the live preview rows fall back to "mix-monitor".
const QString kDocument = QStringLiteral(R"({"mixes": [{"id": "mix-monitor"}, {"id": "mix-stream"}, {"id": "mix-live"}]})");

// The copies from a row: every member optional; "running" defaults to true, "gain" to 1.
BindingsInputs inputsFrom(const QString &text)
{
    // An empty row "{}" parses to an empty object, so each lookup below yields its fallback: empty
    // arrays and objects, false flags, running audio and unit gain.
    const QJsonObject row = jsonValue(text).toObject();
    // The virtual slot members, slotMixKeys and virtualInputSlotPresent, are not read from the
    // row; virtualSlotOnline() fills them in after this call.
    BindingsInputs inputs;
    // "saved" holds the configured bindings and "active" the applied ones. Rows that give both
    // with different endpoints check which is shown and whether the saved one is kept as
    // "preferredEndpointId".
    inputs.savedOutputBindings = row.value(QStringLiteral("saved")).toArray();
    inputs.activeOutputBindings = row.value(QStringLiteral("active")).toArray();
    inputs.savedPreviewOutput = row.value(QStringLiteral("savedPreview")).toObject();
    inputs.activePreviewOutput = row.value(QStringLiteral("activePreview")).toObject();
    inputs.savedInputBindings = row.value(QStringLiteral("savedInputs")).toArray();
    inputs.activeInputBindings = row.value(QStringLiteral("activeInputs")).toArray();
    // A row about stopped audio has to say "running": false, because a missing member counts as
    // running.
    inputs.audioRunning = row.value(QStringLiteral("running")).toBool(true);
    // The test is for the member's presence, not for content, so a row can replace the default
    // mixes with a shorter list, or even with an empty document.
    inputs.sessionDocument = row.contains(QStringLiteral("document")) ? row.value(QStringLiteral("document")).toObject()
                                                                      : jsonValue(kDocument).toObject();
    inputs.engineStatus = row.value(QStringLiteral("status")).toObject();
    // The gain is a linear factor, not decibels. The default 1.0 is why rows that leave it out
    // expect "gainDb": 0.
    inputs.previewGain = float(row.value(QStringLiteral("gain")).toDouble(1.0));
    inputs.previewMuted = row.value(QStringLiteral("muted")).toBool();
    inputs.previewLive = row.value(QStringLiteral("previewLive")).toBool();
    // Rows cannot change this id. It is the expected "mixId" unless "previewLive" is set and the
    // document has a "mix-live".
    inputs.previewMixId = QStringLiteral("mix-monitor");
    return inputs;
}

} // namespace

// Qt Test finds the private slots by name and runs each test once per row of the slot with the
// same name plus "_data", so the two must be renamed together. Apart from the slot index table,
// the decibel check and the virtual slot test, the rows are JSON text that goes through
// inputsFrom() or into a slot table, and the whole resulting section is compared.
class TestBindingsState : public QObject
{
    Q_OBJECT

private slots:
    // Slots count from zero with "live" first, so "mixN" is expected at N - 1: "mix3" gives 2.
    // Text that names no slot gives -1.
    void endpointSlotIndexTable_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<int>("slot");
        QTest::newRow("live") << "zolv-endpoint:live" << 0;
        QTest::newRow("mix2") << "zolv-endpoint:mix2" << 1;
        QTest::newRow("mix3") << "zolv-endpoint:mix3" << 2;
        QTest::newRow("mix4") << "zolv-endpoint:mix4" << 3;
        QTest::newRow("mix5") << "zolv-endpoint:mix5" << 4;
        // Ids match case-sensitively. The last row of virtualSlotOnline_data() builds on this: an
        // id in other letter case is handled as a physical device.
        QTest::newRow("letter case") << "zolv-endpoint:Mix3" << -1;
        QTest::newRow("no slot six") << "zolv-endpoint:mix6" << -1;
        // The trailing space checks that the whole id is compared; a match on the beginning alone
        // would wrongly give slot 0.
        QTest::newRow("longer") << "zolv-endpoint:live " << -1;
        QTest::newRow("empty") << "" << -1;
    }

    // The names and types fetched here must agree with the columns declared in the data function,
    // or Qt Test aborts the run.
    void endpointSlotIndexTable()
    {
        QFETCH(QString, id);
        QFETCH(int, slot);
        QCOMPARE(endpointSlotIndex(id), slot);
    }

    // The preview either uses its own configured output or follows the binding whose id is
    // "binding-monitor"; "followsMonitor" tells the two cases apart.
    void previewSelection_data()
    {
        QTest::addColumn<QString>("copies");
        QTest::addColumn<QString>("expected");
        // With no output at all the endpoint and channel members are left out rather than sent
        // empty, while the mix, the gain and the flags are still present.
        QTest::newRow("nothing configured")
            << R"({})" << R"({"mixId": "mix-monitor", "followsMonitor": true, "online": false, "gainDb": 0, "muted": false})";
        // The binding is picked by id, so "binding-a" is passed over, and of the two
        // "binding-monitor" entries the first one counts. It has no "right", and the expected
        // section has none either: the 3 in the device report is not copied over.
        QTest::newRow("follows the monitor binding")
            << R"({"saved": [{"id": "binding-a", "endpointId": "X", "left": 0, "right": 1},
                             {"id": "binding-monitor", "endpointId": "HP", "left": 2, "mixId": "mix-monitor"},
                             {"id": "binding-monitor", "endpointId": "Other", "left": 0, "right": 1}],
                   "status": {"outputs": [{"deviceId": "HP", "left": 2, "right": 3, "monitor": true, "connected": true}]},
                   "muted": true})"
            << R"({"endpointId": "HP", "left": 2, "mixId": "mix-monitor", "followsMonitor": true, "online": true,
                   "gainDb": 0, "muted": true})";
        // Three reports match device "SP" on left channel 0. The second is no monitor report and
        // is skipped, so the third overrides the first and the result is offline. The extra
        // "label" member passes through unchanged.
        QTest::newRow("configured output, last monitor report decides")
            << R"({"savedPreview": {"endpointId": "SP", "left": 0, "right": 1, "label": "desk"},
                   "status": {"outputs": [{"deviceId": "SP", "left": 0, "monitor": true, "connected": true},
                                          {"deviceId": "SP", "left": 0, "monitor": false, "connected": true},
                                          {"deviceId": "SP", "left": 0, "monitor": true, "connected": false}]}})"
            << R"({"endpointId": "SP", "left": 0, "right": 1, "label": "desk", "mixId": "mix-monitor",
                   "followsMonitor": false, "online": false, "gainDb": 0, "muted": false})";
        // The device id alone is not enough: the report is for left channel 2 while the output
        // uses 0, so the connected device does not count.
        QTest::newRow("report on another left channel")
            << R"({"savedPreview": {"endpointId": "SP", "left": 0, "right": 1},
                   "status": {"outputs": [{"deviceId": "SP", "left": 2, "monitor": true, "connected": true}]}})"
            << R"({"endpointId": "SP", "left": 0, "right": 1, "mixId": "mix-monitor", "followsMonitor": false,
                   "online": false, "gainDb": 0, "muted": false})";
        // While audio runs the applied endpoint "SPK" is shown and the configured "HP" moves to
        // "preferredEndpointId". The online flag follows the report for "SPK".
        QTest::newRow("applied elsewhere while running")
            << R"({"saved": [{"id": "binding-monitor", "endpointId": "HP", "left": 0, "right": 1, "mixId": "mix-monitor"}],
                   "active": [{"id": "binding-monitor", "endpointId": "SPK", "left": 0, "right": 1, "mixId": "mix-monitor"}],
                   "status": {"outputs": [{"deviceId": "SPK", "left": 0, "monitor": true, "connected": true}]}})"
            << R"({"endpointId": "SPK", "left": 0, "right": 1, "preferredEndpointId": "HP", "mixId": "mix-monitor",
                   "followsMonitor": true, "online": true, "gainDb": 0, "muted": false})";
        // Once audio is stopped the applied copy is ignored, so "HP" is shown without a preferred
        // endpoint. It is offline even though its report says connected.
        QTest::newRow("applied elsewhere, audio stopped")
            << R"({"running": false,
                   "saved": [{"id": "binding-monitor", "endpointId": "HP", "left": 0, "right": 1, "mixId": "mix-monitor"}],
                   "active": [{"id": "binding-monitor", "endpointId": "SPK", "left": 0, "right": 1, "mixId": "mix-monitor"}],
                   "status": {"outputs": [{"deviceId": "HP", "left": 0, "monitor": true, "connected": true}]}})"
            << R"({"endpointId": "HP", "left": 0, "right": 1, "mixId": "mix-monitor", "followsMonitor": true,
                   "online": false, "gainDb": 0, "muted": false})";
        // The applied preview output "SP2" is shown with the saved "SP" as the preferred one. No
        // device is reported, so it stays offline.
        QTest::newRow("applied preview output wins over the monitor binding")
            << R"({"savedPreview": {"endpointId": "SP", "left": 0, "right": 1},
                   "activePreview": {"endpointId": "SP2", "left": 0, "right": 1}})"
            << R"({"endpointId": "SP2", "left": 0, "right": 1, "preferredEndpointId": "SP", "mixId": "mix-monitor",
                   "followsMonitor": false, "online": false, "gainDb": 0, "muted": false})";
        QTest::newRow("preview on the live mix")
            << R"({"previewLive": true})"
            << R"({"mixId": "mix-live", "followsMonitor": true, "online": false, "gainDb": 0, "muted": false})";
        // The live mix is used only if the session contains it; here the document lists just
        // "mix-monitor", so the preview stays on that.
        QTest::newRow("live preview without a live mix")
            << R"({"previewLive": true, "document": {"mixes": [{"id": "mix-monitor"}]}})"
            << R"({"mixId": "mix-monitor", "followsMonitor": true, "online": false, "gainDb": 0, "muted": false})";
        // Zero gain has no finite decibel value and JSON has no infinity, so null is expected. A
        // negative gain, in the next row, has no logarithm and gives null too.
        QTest::newRow("gain 0") << R"({"gain": 0})"
                                << R"({"mixId": "mix-monitor", "followsMonitor": true, "online": false, "gainDb": null, "muted": false})";
        QTest::newRow("negative gain") << R"({"gain": -0.5})"
                                       << R"({"mixId": "mix-monitor", "followsMonitor": true, "online": false, "gainDb": null, "muted": false})";
    }

    void previewSelection()
    {
        QFETCH(QString, copies);
        QFETCH(QString, expected);
        compareJson(outputBindingsState(inputsFrom(copies)), expected);
    }

    // The decibel values are not round numbers, so they are checked with a tolerance here instead
    // of by exact JSON text. 20 * log10(0.5) is about -6.0206.
    void previewGainInDecibels()
    {
        BindingsInputs inputs = inputsFrom(QStringLiteral("{}"));
        inputs.previewGain = 0.5f;
        QVERIFY(qAbs(outputBindingsState(inputs).value(QStringLiteral("gainDb")).toDouble() - (-6.0206)) < 1e-4);
        // A gain above 1 must give a positive value, which shows that the result is not capped at
        // 0 dB.
        inputs.previewGain = 2.0f;
        QVERIFY(qAbs(outputBindingsState(inputs).value(QStringLiteral("gainDb")).toDouble() - 6.0206) < 1e-4);
    }

    // The list is built from the session's mixes and the bindings that belong to them, so a
    // binding can be missing from it or appear more than once.
    void sessionBindings_data()
    {
        QTest::addColumn<QString>("copies");
        QTest::addColumn<QString>("expected");
        // A preview output alone adds no entry; only output bindings do.
        QTest::newRow("none configured") << R"({"savedPreview": {"endpointId": "SP", "left": 0}})" << R"([])";
        QTest::newRow("mix missing from the session")
            << R"({"saved": [{"id": "b1", "mixId": "mix-gone", "endpointId": "A", "left": 0, "right": 1}]})" << R"([])";
        // The first report differs in its right channel (2 instead of 1) and is skipped. The
        // second matches exactly and says disconnected, which settles it, so the connected third
        // one is not used. The preview selection differs: there the last matching monitor report
        // decides.
        QTest::newRow("physical output: the first exact report decides")
            << R"({"saved": [{"id": "b1", "mixId": "mix-stream", "endpointId": "A", "left": 0, "right": 1, "gain": 3}],
                   "status": {"outputs": [{"deviceId": "A", "left": 0, "right": 2, "connected": true},
                                          {"deviceId": "A", "left": 0, "right": 1, "connected": false},
                                          {"deviceId": "A", "left": 0, "right": 1, "connected": true}]}})"
            << R"([{"id": "b1", "mixId": "mix-stream", "endpointId": "A", "left": 0, "right": 1, "gain": 3,
                    "online": false, "localMonitor": false, "preview": false, "effectiveMixId": "mix-stream"}])";
        QTest::newRow("physical output connected")
            << R"({"saved": [{"id": "b1", "mixId": "mix-stream", "endpointId": "A", "left": 0, "right": 1}],
                   "status": {"outputs": [{"deviceId": "A", "left": 0, "right": 1, "connected": true}]}})"
            << R"([{"id": "b1", "mixId": "mix-stream", "endpointId": "A", "left": 0, "right": 1,
                    "online": true, "localMonitor": false, "preview": false, "effectiveMixId": "mix-stream"}])";
        // Stopped audio hides both the applied endpoint "B" and the connected report, leaving the
        // saved binding offline.
        QTest::newRow("audio stopped")
            << R"({"running": false,
                   "saved": [{"id": "b1", "mixId": "mix-stream", "endpointId": "A", "left": 0, "right": 1}],
                   "active": [{"id": "b1", "mixId": "mix-stream", "endpointId": "B", "left": 0, "right": 1}],
                   "status": {"outputs": [{"deviceId": "A", "left": 0, "right": 1, "connected": true}]}})"
            << R"([{"id": "b1", "mixId": "mix-stream", "endpointId": "A", "left": 0, "right": 1,
                    "online": false, "localMonitor": false, "preview": false, "effectiveMixId": "mix-stream"}])";
        // The applied binding is found by its id and not by its mix: "b2" feeds the same mix but
        // is passed over, and "b1" gives endpoint "B". The online flag then comes from the report
        // for "B".
        QTest::newRow("applied elsewhere")
            << R"({"saved": [{"id": "b1", "mixId": "mix-stream", "endpointId": "A", "left": 0, "right": 1}],
                   "active": [{"id": "b2", "mixId": "mix-stream", "endpointId": "C", "left": 0, "right": 1},
                              {"id": "b1", "mixId": "mix-stream", "endpointId": "B", "left": 0, "right": 1}],
                   "status": {"outputs": [{"deviceId": "A", "left": 0, "right": 1, "connected": true},
                                          {"deviceId": "B", "left": 0, "right": 1, "connected": true}]}})"
            << R"([{"id": "b1", "mixId": "mix-stream", "endpointId": "B", "left": 0, "right": 1, "preferredEndpointId": "A",
                    "online": true, "localMonitor": false, "preview": false, "effectiveMixId": "mix-stream"}])";
        // Two things make an entry a local monitor: the id "binding-monitor", or sharing endpoint
        // and channels with the preview output. "b2" is the second kind, so "previewLive" changes
        // its "effectiveMixId" to "mix-live" while its own "mixId" stays "mix-stream".
        QTest::newRow("the monitor binding and the preview output")
            << R"({"saved": [{"id": "binding-monitor", "mixId": "mix-monitor", "endpointId": "HP", "left": 0, "right": 1},
                             {"id": "b2", "mixId": "mix-stream", "endpointId": "SP", "left": 2, "right": 3}],
                   "savedPreview": {"endpointId": "SP", "left": 2, "right": 3}, "previewLive": true})"
            << R"([{"id": "binding-monitor", "mixId": "mix-monitor", "endpointId": "HP", "left": 0, "right": 1,
                    "online": false, "localMonitor": true, "preview": false, "effectiveMixId": "mix-monitor"},
                   {"id": "b2", "mixId": "mix-stream", "endpointId": "SP", "left": 2, "right": 3,
                    "online": false, "localMonitor": true, "preview": true, "effectiveMixId": "mix-live"}])";
        // The document lists "m" twice, so the single binding is listed twice. Entries follow the
        // mixes, and duplicates are not removed.
        QTest::newRow("one binding per matching mix, in order")
            << R"({"document": {"mixes": [{"id": "m"}, {"id": "m"}]},
                   "saved": [{"id": "b1", "mixId": "m", "endpointId": "A", "left": 0, "right": 1}]})"
            << R"([{"id": "b1", "mixId": "m", "endpointId": "A", "left": 0, "right": 1,
                    "online": false, "localMonitor": false, "preview": false, "effectiveMixId": "m"},
                   {"id": "b1", "mixId": "m", "endpointId": "A", "left": 0, "right": 1,
                    "online": false, "localMonitor": false, "preview": false, "effectiveMixId": "m"}])";
    }

    void sessionBindings()
    {
        QFETCH(QString, copies);
        QFETCH(QString, expected);
        compareJson(mixOutputsState(inputsFrom(copies)), expected);
    }

    // The first row meets every condition for a virtual slot to be online. Each of the next four
    // changes exactly one of them, and that alone must turn it offline.
    void virtualSlotOnline_data()
    {
        QTest::addColumn<QString>("endpointId");
        QTest::addColumn<bool>("running");
        QTest::addColumn<bool>("present");
        QTest::addColumn<QString>("slotMix");
        QTest::addColumn<bool>("failed");
        QTest::addColumn<bool>("online");
        QTest::newRow("online") << "zolv-endpoint:mix3" << true << true << "mix-stream" << false << true;
        QTest::newRow("stopped") << "zolv-endpoint:mix3" << false << true << "mix-stream" << false << false;
        QTest::newRow("slot absent") << "zolv-endpoint:mix3" << true << false << "mix-stream" << false << false;
        QTest::newRow("slot carries another mix") << "zolv-endpoint:mix3" << true << true << "mix-live" << false << false;
        QTest::newRow("virtual output failed") << "zolv-endpoint:mix3" << true << true << "mix-stream" << true << false;
        // Not a slot id: the physical report (connected) decides.
        QTest::newRow("letter case: a physical id") << "zolv-endpoint:MIX3" << true << false << "mix-stream" << false << true;
    }

    void virtualSlotOnline()
    {
        QFETCH(QString, endpointId);
        QFETCH(bool, running);
        QFETCH(bool, present);
        QFETCH(QString, slotMix);
        QFETCH(bool, failed);
        QFETCH(bool, online);
        // The empty row supplies the default document, which contains "mix-stream"; without that
        // mix the binding below would be dropped from the list.
        BindingsInputs inputs = inputsFrom(QStringLiteral("{}"));
        // Neither the binding nor the report below gives channels, so in the physical row the two
        // match on the device id.
        inputs.savedOutputBindings = QJsonArray{QJsonObject{{QStringLiteral("id"), QStringLiteral("b3")},
                                                            {QStringLiteral("mixId"), QStringLiteral("mix-stream")},
                                                            {QStringLiteral("endpointId"), endpointId}}};
        inputs.audioRunning = running;
        // A slot's mix is known by the hash of its id. Index 2 is the slot of "mix3", so it has to
        // change along with the endpoint ids in the rows.
        inputs.slotMixKeys[2] = zolv::session::fnv1a64(slotMix);
        // The callback notes which slots it is asked about. It captures locals by reference, so
        // the inputs must not be used after this function returns.
        std::vector<int> asked;
        inputs.virtualInputSlotPresent = [&](int slot) {
            asked.push_back(slot);
            return present;
        };
        // A connected physical report under the slot's text must not count for a virtual slot.
        inputs.engineStatus = QJsonObject{
            {QStringLiteral("virtualOutputFailed"), failed},
            {QStringLiteral("outputs"), QJsonArray{QJsonObject{{QStringLiteral("deviceId"), endpointId},
                                                               {QStringLiteral("connected"), true}}}}};
        const QJsonArray list = mixOutputsState(inputs);
        // The size is checked first because QCOMPARE leaves the function on failure, which keeps
        // at(0) from reading an empty array.
        QCOMPARE(list.size(), 1);
        QCOMPARE(list.at(0).toObject().value(QStringLiteral("online")).toBool(), online);
        // Being asked nothing is fine, as a result may be settled without the callback. Any slot
        // that is asked about must be the binding's own, 2.
        for (int slot : asked)
            QCOMPARE(slot, 2);
    }

    void sourceBindings_data()
    {
        QTest::addColumn<QString>("copies");
        QTest::addColumn<QString>("expected");
        // Input reports name their source by the hash of its id, written as decimal text. A JSON
        // number read as a double is exact only up to 2^53, so a 64-bit hash could lose digits.
        const QString mic = QString::number(zolv::session::fnv1a64(u"source-mic"));
        const QString line = QString::number(zolv::session::fnv1a64(u"source-line"));
        // Reports alone add no entry; the list starts from the saved input bindings.
        QTest::newRow("none configured") << R"({"status": {"inputs": [{"source": "1", "deviceId": "M", "connected": true}]}})"
                                         << R"([])";
        QTest::newRow("connected")
            << QStringLiteral(R"({"savedInputs": [{"sourceId": "source-mic", "endpointId": "M", "left": 0}],
                   "status": {"inputs": [{"source": "%1", "deviceId": "M", "connected": true}]}})").arg(mic)
            << R"([{"sourceId": "source-mic", "endpointId": "M", "left": 0, "online": true}])";
        // As with outputs, the applied device "N" is ignored when audio is stopped, no preferred
        // endpoint is given, and the connected report does not count.
        QTest::newRow("audio stopped")
            << QStringLiteral(R"({"running": false, "savedInputs": [{"sourceId": "source-mic", "endpointId": "M"}],
                   "activeInputs": [{"sourceId": "source-mic", "endpointId": "N"}],
                   "status": {"inputs": [{"source": "%1", "deviceId": "M", "connected": true}]}})").arg(mic)
            << R"([{"sourceId": "source-mic", "endpointId": "M", "online": false}])";
        // Both source and device must match. The first report has another device and the second
        // another source; the third fits and says connected, so the contradicting fourth is not
        // used.
        QTest::newRow("the matching device decides")
            << QStringLiteral(R"({"savedInputs": [{"sourceId": "source-mic", "endpointId": "M"}],
                   "status": {"inputs": [{"source": "%1", "deviceId": "Other", "connected": false},
                                         {"source": "%2", "deviceId": "M", "connected": false},
                                         {"source": "%1", "deviceId": "M", "connected": true},
                                         {"source": "%1", "deviceId": "M", "connected": false}]}})").arg(mic, line)
            << R"([{"sourceId": "source-mic", "endpointId": "M", "online": true}])";
        // The entries keep the saved order although only the second has an applied copy.
        // "source-mic" now sits on "N", whose report is disconnected, so it is offline despite the
        // connected report for its old device "M".
        QTest::newRow("moved to another microphone")
            << QStringLiteral(R"({"savedInputs": [{"sourceId": "source-line", "endpointId": "M"},
                                                 {"sourceId": "source-mic", "endpointId": "M"}],
                   "activeInputs": [{"sourceId": "source-mic", "endpointId": "N"}],
                   "status": {"inputs": [{"source": "%1", "deviceId": "M", "connected": true},
                                         {"source": "%1", "deviceId": "N", "connected": false},
                                         {"source": "%2", "deviceId": "M", "connected": true}]}})").arg(mic, line)
            << R"([{"sourceId": "source-line", "endpointId": "M", "online": true},
                   {"sourceId": "source-mic", "endpointId": "N", "preferredEndpointId": "M", "online": false}])";
    }

    void sourceBindings()
    {
        QFETCH(QString, copies);
        QFETCH(QString, expected);
        compareJson(inputBindingsState(inputsFrom(copies)), expected);
    }

    // The JSON keys are slot numbers. A "ready" effect whose source is no longer among the loaded
    // keys is expected as "unloaded"; other members and states pass through.
    void preparedEffects_data()
    {
        QTest::addColumn<QString>("occupiedSlots");
        QTest::addColumn<QStringList>("loaded");
        QTest::addColumn<QString>("expected");
        QTest::newRow("all free") << R"({})" << QStringList{} << R"([])";
        QTest::newRow("ready and loaded")
            << R"({"3": {"sourceKey": "clip-a", "status": "ready", "id": 7}})" << QStringList{QStringLiteral("clip-a")}
            << R"([{"sourceKey": "clip-a", "status": "ready", "id": 7}])";
        // The result follows slot numbers 0, 5, 31, not the order of the text. "clip-b" and
        // "clip-c" are loaded but keep "preparing" and "failed", so being loaded does not promote
        // a state.
        QTest::newRow("ready but evicted, other states unchanged, slot order")
            << R"({"31": {"sourceKey": "clip-c", "status": "failed"},
                   "0": {"sourceKey": "clip-b", "status": "preparing"},
                   "5": {"sourceKey": "clip-a", "status": "ready"}})"
            << QStringList{QStringLiteral("clip-b"), QStringLiteral("clip-c")}
            << R"([{"sourceKey": "clip-b", "status": "preparing"}, {"sourceKey": "clip-a", "status": "unloaded"},
                   {"sourceKey": "clip-c", "status": "failed"}])";
        QTest::newRow("source keys match case-sensitively")
            << R"({"1": {"sourceKey": "Clip-A", "status": "ready"}})" << QStringList{QStringLiteral("clip-a")}
            << R"([{"sourceKey": "Clip-A", "status": "unloaded"}])";
    }

    void preparedEffects()
    {
        QFETCH(QString, occupiedSlots);
        QFETCH(QStringList, loaded);
        QFETCH(QString, expected);
        // The slots start as empty objects, which stand for free slots and must not appear in the
        // result.
        std::array<QJsonObject, kPreparedEffectSlots> table;
        const QJsonObject occupied = jsonValue(occupiedSlots).toObject();
        // Placing each entry by its number matters, since as text "31" sorts before "5". The index
        // is not range-checked, so keys in the rows must be below kPreparedEffectSlots, and text
        // that is no number would land in slot 0.
        for (auto it = occupied.begin(); it != occupied.end(); ++it)
            table[std::size_t(it.key().toInt())] = it.value().toObject();
        compareJson(preparedEffectsState(table, loaded), expected);
    }
};

} // namespace test_bindings_state

// Runs the tests with a core application only, so no display is needed. The moc file is included
// after the class because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(test_bindings_state::TestBindingsState)
#include "test_bindings_state.moc"
