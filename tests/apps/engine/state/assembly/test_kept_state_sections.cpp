// The small sections of the state document that are kept with the readings they were made from:
// over a sequence of changes, each document made from kept sections reads, parsed as JSON, as the
// same sections made afresh and as the objects the document has always carried, and a section is
// made again exactly when one of its readings changed. The saved scenes follow the settings store.

#include "apps/engine/seams/settings_store.h"
#include "apps/engine/state/assembly/kept_state_sections.h"
#include "apps/engine/state/sections/effect_catalog_state.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

namespace test_kept_state_sections {

using namespace zolv::engine;

namespace {

// Every reading of the kept sections but the settings store's.
struct AllReadings {
    // Held by value, so a copy of the whole struct can be changed in one field while the original
    // keeps its starting readings.
    HistoryReadings history;
    AuditionReadings audition;
    DiscoveryReadings discovery;
    ProcessingLatencyReadings latency;
    CapabilityFacts capabilities;
    AudioRecoveryState::StatusReadings recovery;
    AudioHostChoice::StateReadings host;
};

// QJsonObject holds its keys in sorted order, so two objects with equal content give the same
// bytes whatever order their members were added in. The byte comparison below rests on this.
QByteArray compact(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// A round trip through the text, so the comparison sees what a reader of the written document
// would get and not how values are held in memory.
QJsonObject parsed(const QJsonObject &object)
{
    return QJsonDocument::fromJson(compact(object)).object();
}

// Asks each section exactly once, so one document can add at most one build per section. The
// sections are taken by non-const reference because asking may make them again.
QJsonObject document(KeptStateSections &kept, const AllReadings &readings)
{
    return {{"sessionHistory", kept.sessionHistory.section(readings.history)},
            {"effectAudition", kept.effectAudition.section(readings.audition)},
            {"deviceDiscovery", kept.deviceDiscovery.section(readings.discovery)},
            {"busProcessingLatencyMs", kept.busProcessingLatency.section(readings.latency)},
            {"sessionCapabilities", kept.sessionCapabilities.section(readings.capabilities)},
            {"autoRecovery", kept.autoRecovery.section(readings.recovery)},
            {"audioHost", kept.audioHost.section(readings.host)}};
}

// The sections as the document wrote them before they were kept, written out here from the
// readings (the capabilities by the function that has always made them).
QJsonObject documentAsWritten(const AllReadings &readings)
{
    const DiscoveryReadings &discovery = readings.discovery;
    // Ready wins over an error: with ready set, an error text still leaves the status at "ready".
    // When not ready, a non-empty error gives "failed" and an empty one "discovering".
    const QString status = discovery.ready ? "ready" : (!discovery.error.isEmpty() ? "failed" : "discovering");
    return {{"sessionHistory", QJsonObject{{"canUndo", readings.history.canUndo}, {"canRedo", readings.history.canRedo}}},
            {"effectAudition", QJsonObject{{"id", readings.audition.effectId}, {"mode", readings.audition.mode}}},
            {"deviceDiscovery", QJsonObject{{"ready", discovery.ready}, {"pending", discovery.pending}, {"status", status},
                                            {"error", discovery.error}, {"warning", discovery.warning}}},
            {"busProcessingLatencyMs", QJsonObject{{"monitor", double(readings.latency.monitorBusFrames) / 48.0},
                                                   {"live", double(readings.latency.liveFrames) / 48.0}}},
            {"sessionCapabilities", sessionCapabilities(readings.capabilities)},
            {"autoRecovery", QJsonObject{{"status", readings.recovery.status}, {"attempts", double(readings.recovery.attempts)},
                                         {"maxAttempts", 3}, {"message", readings.recovery.message},
                                         {"armed", readings.recovery.armed}}},
            {"audioHost", QJsonObject{{"kind", readings.host.soundServer ? "soundServer" : "simulated"},
                                      {"soundServerMissing", readings.host.missing}}}};
}

// The sum tells how many sections were made again, not which. The content comparison covers that:
// had the wrong section been made again, the changed one would still show its old readings.
int totalBuilds(const KeptStateSections &kept)
{
    return kept.sessionHistory.builds() + kept.effectAudition.builds() + kept.deviceDiscovery.builds()
        + kept.busProcessingLatency.builds() + kept.sessionCapabilities.builds() + kept.autoRecovery.builds()
        + kept.audioHost.builds();
}

using Change = std::function<void(AllReadings &)>;

} // namespace

class TestKeptStateSections : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test pairs this with followsEveryReading by the _data suffix and runs that test once for
    // each row, every time with new readings and new kept sections.
    void followsEveryReading_data()
    {
        // The column's name and type must match the QFETCH in the test.
        QTest::addColumn<Change>("change");
        // Each row changes one reading of one section, then changes it back.
        QTest::newRow("undo") << Change([](AllReadings &r) { r.history.canUndo = !r.history.canUndo; });
        QTest::newRow("redo") << Change([](AllReadings &r) { r.history.canRedo = !r.history.canRedo; });
        QTest::newRow("audition effect") << Change([](AllReadings &r) { r.audition.effectId += "x"; });
        // Always yields a different mode: from the starting 1 it goes to 2, and from anything else
        // to 1.
        QTest::newRow("audition mode") << Change([](AllReadings &r) { r.audition.mode = r.audition.mode == 1 ? 2 : 1; });
        QTest::newRow("discovery ready") << Change([](AllReadings &r) { r.discovery.ready = !r.discovery.ready; });
        QTest::newRow("discovery pending") << Change([](AllReadings &r) { r.discovery.pending = !r.discovery.pending; });
        // Moves two members of the object at once, since the status is derived from the error too,
        // yet it must count as one build.
        QTest::newRow("discovery error") << Change([](AllReadings &r) { r.discovery.error += "refused"; });
        QTest::newRow("discovery warning") << Change([](AllReadings &r) { r.discovery.warning += "slow"; });
        // 480 + 96 frames is 576, and 576 / 48 moves the written value from 10 to 12.
        QTest::newRow("bus latency") << Change([](AllReadings &r) { r.latency.monitorBusFrames += 96; });
        // 241 / 48 has no finite decimal form, so the byte comparison also needs both sides to
        // reach the same double.
        QTest::newRow("live latency") << Change([](AllReadings &r) { r.latency.liveFrames += 1; });
        QTest::newRow("native engine") << Change([](AllReadings &r) { r.capabilities.nativeEngine = !r.capabilities.nativeEngine; });
        QTest::newRow("running") << Change([](AllReadings &r) { r.capabilities.running = !r.capabilities.running; });
        QTest::newRow("graph") << Change([](AllReadings &r) { r.capabilities.graphInstalled = !r.capabilities.graphInstalled; });
        QTest::newRow("loopback") << Change([](AllReadings &r) { r.capabilities.processLoopback = !r.capabilities.processLoopback; });
        QTest::newRow("original managed")
            << Change([](AllReadings &r) { r.capabilities.originalPlaybackManaged = !r.capabilities.originalPlaybackManaged; });
        // Assigned and not toggled, so it is a change only while the starting status is something
        // else, here "retrying". With equal values no section would be made again and the expected
        // build would be missing.
        QTest::newRow("recovery status") << Change([](AllReadings &r) { r.recovery.status = "waiting-device"; });
        QTest::newRow("recovery attempts") << Change([](AllReadings &r) { r.recovery.attempts += 1; });
        // Text outside ASCII, so the message must also come through the UTF-8 of the written
        // document unharmed.
        QTest::newRow("recovery message") << Change([](AllReadings &r) { r.recovery.message += "设备已移除"; });
        QTest::newRow("recovery armed") << Change([](AllReadings &r) { r.recovery.armed = !r.recovery.armed; });
        QTest::newRow("sound server") << Change([](AllReadings &r) { r.host.soundServer = !r.host.soundServer; });
        QTest::newRow("server missing") << Change([](AllReadings &r) { r.host.missing += "no answer"; });
    }

    void followsEveryReading()
    {
        QFETCH(Change, change);
        // Audio running with a graph, so that every capability reading shows in the object.
        AllReadings readings;
        // These braced lists fill the structs by position, so reordering a struct's members
        // changes what the rows start from.
        readings.audition = {"fx-1", 1};
        readings.discovery = {false, true, {}, {}};
        readings.latency = {480, 240};
        readings.capabilities = {true, true, true, true, false};
        readings.recovery = {"retrying", 1, {}, true};
        readings.host = {true, {}};
        KeptStateSections kept;
        // The rows change copies of this, so the last step returns to exactly the first readings.
        const AllReadings original = readings;
        // Unchanged, changed, unchanged again, changed back: each document against one made afresh.
        const std::vector<std::pair<AllReadings, int>> steps{
            {original, 0}, {original, 0}, {[&] { AllReadings r = original; change(r); return r; }(), 1},
            {[&] { AllReadings r = original; change(r); return r; }(), 0}, {original, 1}};
        // Minus one means no document has been made yet. The first step's expected count is
        // therefore not compared; its builds are covered by the total after the loop.
        int builds = -1;
        for (std::size_t step = 0; step < steps.size(); ++step) {
            const auto &[stepReadings, rebuilt] = steps[step];
            const QJsonObject kept_ = document(kept, stepReadings);
            // New in every step, so nothing kept from an earlier document can reach the side it is
            // compared with.
            KeptStateSections afresh;
            QCOMPARE(parsed(kept_), parsed(document(afresh, stepReadings)));
            QCOMPARE(compact(kept_), compact(documentAsWritten(stepReadings)));
            if (builds >= 0)
                QCOMPARE(totalBuilds(kept) - builds, rebuilt);
            // Taken after the step's document, so the next difference holds only that step's
            // builds. The totals run 7, 7, 8, 8, 9.
            builds = totalBuilds(kept);
        }
        // Seven sections for the first document, one for the change and one for changing back. The
        // last counts because only the latest readings are kept, so returning to earlier ones
        // makes the section again.
        QCOMPARE(builds, 7 + 2);
    }

    void savedScenesFollowTheStore()
    {
        // Declared before the store, so the folder is removed only after the store is destroyed.
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        SettingsStore store(folder.filePath("engine.ini"));
        store.setFallbacksEnabled(false);
        KeptSection<LegacyScenesReadings, QJsonArray> kept{&KeptStateSections::legacyScenesSection};
        // Asks the store for its keys on every call and keeps nothing, which makes it the measure
        // for the kept array.
        const auto afresh = [&store] {
            return savedLegacyScenes([&store](const QString &key) { return store.contains(key); });
        };
        const auto check = [&](const QJsonArray &expected) {
            // The generation is read anew at each check. It is the only reading here that can
            // differ between calls, so a change in the store reaches the kept array only if it
            // moves this number.
            const QJsonArray scenes = kept.section({&store, store.imageGeneration()});
            // Inside a lambda a failed QCOMPARE returns from the lambda only. The failure is
            // recorded, but the checks after it still run.
            QCOMPARE(scenes, afresh());
            QCOMPARE(scenes, expected);
        };
        check({});
        store.setValue("panelScenes/v4/radio", QByteArray("{}"));
        check({"radio"});
        store.setValue("panelScenes/v1/gaming", QByteArray("{}"));
        // "gaming" comes first although "radio" was saved first, so the array does not follow the
        // order of saving.
        check({"gaming", "radio"});
        // A remove of the folder above takes the key below it.
        store.remove("panelScenes/v4");
        check({"gaming"});
        // A write reported to the store, not made through it, must show in the same way as
        // setValue does.
        store.noteWrittenElsewhere("panelScenes/v5/sales", QByteArray("{}"));
        check({"gaming", "sales"});
        // An invalid QVariant reports the key as gone, so the scene leaves the list.
        store.noteWrittenElsewhere("panelScenes/v1/gaming", QVariant());
        check({"sales"});
        // Read after a check has brought the array up to date, so the repeat below, with the store
        // untouched, must add no build.
        const int builds = kept.builds();
        check({"sales"});
        QCOMPARE(kept.builds(), builds);
    }
};

} // namespace test_kept_state_sections

// Supplies a main without a GUI application. It stands outside the namespace, hence the qualified
// name, and the moc include is needed because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(test_kept_state_sections::TestKeptStateSections)
#include "test_kept_state_sections.moc"
