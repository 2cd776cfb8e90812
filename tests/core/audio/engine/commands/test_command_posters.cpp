/*
 * Calls the methods of a WasapiAudio handle on the test thread while a command thread applies what
 * they post, so a request is followed from its argument checks to its effect on the engine record.
 * An accepted request leaves its mark in the slots, graphs or staging area of that record. A
 * refused one returns a message, and several tests compare the command sequence before and after
 * to see that nothing was posted. PosterEngine installs its graph before the thread starts and
 * ends the thread before its members go.
 */
#include "../command_fixture.h"
#include "../fake_graph.h"

#include "core/audio/engine/block/effect_play_request.h"
#include "core/audio/engine/block/effect_stream_reader.h"
#include "core/audio/engine/block/monitor_stage.h"
#include "core/session/graph/graph_spec.h"
#include "core/session/modules/parameter_event.h"

#include <QJsonObject>
#include <QTest>

#include <thread>
#include <vector>

namespace test_command_posters {

using namespace zolv::engine;
using namespace zolv::engine::testing;

namespace {

// An engine whose command thread applies what the posters submit, with an installed fake graph
// (key 1, sources 50 and 51, effect 9, two channels) and built-in sources 10 to 13.
struct PosterEngine {
    PosterEngine()
    {
        data().graphCommands = &fakeGraphCommandOperations();
        graph = new FakeGraph;
        graph->sources = {10, 11, 12, 13, 50, 51};
        graph->effectId = 9;
        graph->channelIds = {21, 22};
        // The graphs map takes ownership here. The graph member stays a plain pointer through
        // which tests set up and read the fake.
        data().graphs[1] = ownedFakeGraph(graph);
        // The install is posted and applied on the test thread, before the command thread exists,
        // so the two cannot race. It uses up sequence 1, and the first command that a test submits
        // gets 2.
        ControlCommand install = engine.stamped(CommandInstallGraph);
        install.newGraph = graph->graph();
        install.targetKey = 1;
        install.roleIds = {10, 11, 12, 13, 100, 101};
        engine.post(install);
        data().applyControlCommands();
        // Key 1 belongs to the graph above, so the next key handed out is 2.
        data().objectKeyCounter = 1;
        thread = std::make_unique<CommandThread>(data());
    }
    ~PosterEngine()
    {
        // Resetting the thread runs CommandThread's destructor, which stops the engine. The graph
        // pointer is cleared after that, not while commands may still be applied.
        thread.reset();
        data().installedGraph = nullptr;
    }

    WasapiAudio::Data &data() { return *engine.data; }

    // The member order matters: the handle borrows from engine in its initializer and the thread
    // works on the same record. Destruction runs in reverse, so both are gone before the record.
    CommandEngine engine;
    FakeGraph *graph = nullptr;
    WasapiAudio handle = engine.handle();
    std::unique_ptr<CommandThread> thread;
};

// The region end counts samples, so 64 samples give an end of 64. The request is valid as
// returned, and a row then changes what it wants refused.
EffectPlayRequest clipRequest(std::size_t samples)
{
    EffectPlayRequest request;
    request.samples = std::make_shared<const std::vector<float>>(samples, 0.25f);
    request.regionEnd = std::int64_t(samples);
    request.cueIndex = 3;
    return request;
}

} // namespace

class TestCommandPosters : public QObject
{
    Q_OBJECT

private slots:
    void playEffectChecksItsRequest_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("message"); // empty: played
        // One message covers several causes, so the text does not tell which check refused. The
        // rows therefore keep the other values valid: the early start uses 4 and 2 and the long
        // end uses 66, all even, so that oddness cannot be the reason.
        const QString region = QStringLiteral("音效 PCM 区间或标识无效");
        const QString gain = QStringLiteral("音效增益无效");
        const QString target = QStringLiteral("音效处理图输入不存在、被占用或监听错误接入正式发送");
        QTest::newRow("the whole clip") << "" << "";
        QTest::newRow("slot 8") << "slot" << region;
        QTest::newRow("no samples, no reader") << "empty" << region;
        QTest::newRow("cue 32") << "cue" << region;
        QTest::newRow("odd play start") << "odd start" << region;
        QTest::newRow("play start before the region") << "early start" << region;
        QTest::newRow("end beyond the samples") << "long end" << region;
        QTest::newRow("negative fade") << "fade" << region;
        QTest::newRow("gain 1.5") << "gain" << gain;
        QTest::newRow("NaN live gain") << "nan" << gain;
        QTest::newRow("while the emergency mute holds") << "muted" << QStringLiteral("紧急静音期间不能播放音效");
        QTest::newRow("a free graph input") << "target 50" << "";
        QTest::newRow("not an input of the graph") << "target 60" << target;
        // Source 11 is an input of the fake graph, unlike 60, and is refused all the same because
        // it is built in.
        QTest::newRow("a built-in source") << "target 11" << target;
        QTest::newRow("an application capture") << "target 51 captured" << target;
        QTest::newRow("a preview into the graph") << "target 50 preview" << target;
    }

    void playEffectChecksItsRequest()
    {
        QFETCH(QString, change);
        QFETCH(QString, message);
        PosterEngine engine;
        EffectPlayRequest request = clipRequest(64);
        std::uint32_t slot = 2;
        if (change == "slot")
            slot = 8;
        else if (change == "empty")
            request.samples.reset();
        else if (change == "cue")
            request.cueIndex = 32;
        else if (change == "odd start")
            request.playStart = 3;
        else if (change == "early start") {
            request.regionStart = 4;
            request.playStart = 2;
        } else if (change == "long end")
            request.regionEnd = 66;
        else if (change == "fade")
            request.fadeOutFrames = -1;
        else if (change == "gain")
            request.gain = 1.5f;
        else if (change == "nan")
            request.liveGain = std::numeric_limits<float>::quiet_NaN();
        else if (change == "muted")
            engine.engine.safetyMute = 1;
        // The row text carries the arguments: "target 51 captured" gives source 51 and also puts
        // it in an application capture slot, while a trailing "preview" sets the preview flag.
        if (change.startsWith("target"))
            request.targetSourceKey = change.section(' ', 1, 1).toULongLong();
        if (change.endsWith("captured"))
            engine.data().appCaptureSlots[4] = 51;
        request.preview = change.endsWith("preview");

        QString error;
        const bool played = engine.handle.playEffect(slot, request, error);
        // The message column decides everything below: if it is empty, the slot must be active and
        // one PCM source kept; if not, the refusal must leave neither behind.
        QCOMPARE(error, message);
        QCOMPARE(played, message.isEmpty());
        QCOMPARE(engine.handle.isEffectSlotActive(slot), played);
        QCOMPARE(engine.data().effectPcmSources.size(), std::size_t(played ? 1 : 0));
        if (played) {
            // Reading the slot right after the call relies on playEffect returning only when the
            // command has been applied. The retire id is 2 because the fixture's install took
            // sequence 1.
            const EffectSlot &playing = engine.data().effectSlots[slot];
            QCOMPARE(playing.retireId, std::uint64_t(2));
            QCOMPARE(playing.end, std::uint64_t(64));
            QCOMPARE(playing.targetSourceId, request.targetSourceKey);
            QCOMPARE(engine.data().playingSlotSources[slot], request.targetSourceKey);
        }
    }

    void aStoppedClipIsFreedByTheDrain()
    {
        PosterEngine engine;
        EffectPlayRequest request = clipRequest(64);
        // The weak pointer watches the samples without owning them. Once the request lets go of
        // its reference, only the engine keeps them alive.
        std::weak_ptr<const std::vector<float>> samples = request.samples;
        QString error;
        QVERIFY(engine.handle.playEffect(0, request, error));
        request.samples.reset();
        // The clip plays in slot 0 with cue 3, and passing 3 ends slot 0, so the argument is not a
        // slot index. The samples outlive the stop; it takes collectRetired() to release them.
        QVERIFY(engine.handle.stopEffectSlot(3, false, error));
        QVERIFY(!samples.expired());
        engine.handle.collectRetired();
        QVERIFY(samples.expired());
        QVERIFY(!engine.handle.isEffectSlotActive(0));
        // Slot 8, which playEffect refuses, is simply reported as inactive.
        QVERIFY(!engine.handle.isEffectSlotActive(8));
    }

    void installSessionGraphRegistersOrLetsGo()
    {
        PosterEngine engine;
        QString error;
        std::thread::id destroyedOn;
        auto *refused = new FakeGraph;
        refused->destroyedOn = &destroyedOn;
        std::shared_ptr<zolv::session::SessionGraph> holder = ownedFakeGraph(refused);
        // Six mix keys are more than one install may clear. The refusal still empties the holder,
        // and the graph is destroyed on the calling thread.
        const std::uint64_t six[6] = {1, 2, 3, 4, 5, 6};
        QVERIFY(!engine.handle.installSessionGraph(holder, {}, error, false, six));
        QCOMPARE(error, QStringLiteral("清空混音组数量超限"));
        QVERIFY(!holder);
        QCOMPARE(destroyedOn, std::this_thread::get_id());
        // The holder is empty by now, so this call is refused for another reason: there is no
        // graph to install.
        QVERIFY(!engine.handle.installSessionGraph(holder, {}, error));
        QCOMPARE(error, QStringLiteral("处理图尚未准备"));

        auto *next = new FakeGraph;
        holder = ownedFakeGraph(next);
        QVERIFY2(engine.handle.installSessionGraph(holder, {10, 11, 12, 13, 100, 101}, error), qPrintable(error));
        QVERIFY(!holder);
        const std::uint64_t key = engine.handle.monitorBindingKey();
        // The key counter stood at 1 and the two refusals used up no key, so this graph gets 2.
        QCOMPARE(key, std::uint64_t(2));
        QVERIFY(engine.data().graphs.contains(key));
        QCOMPARE(engine.data().graphStages.at(key)->sideDelayCapacityFrames(), 480u);
        QCOMPARE(next->adoptions, 1);
        engine.handle.collectRetired();
        QVERIFY(!engine.data().graphs.contains(1)); // the first graph went back and was freed
    }

    void inPlaceUpdatesReportWhetherTheyWereAppliedLive_data()
    {
        QTest::addColumn<quint64>("graphKey");
        QTest::addColumn<bool>("appliedLive");
        QTest::newRow("the installed graph") << 1ull << true;
        QTest::newRow("an older graph") << 7ull << false;
    }

    // An update for a graph that is not installed is no error: the call returns true, and only the
    // live flag tells the caller that the running graph did not take it.
    void inPlaceUpdatesReportWhetherTheyWereAppliedLive()
    {
        QFETCH(quint64, graphKey);
        QFETCH(bool, appliedLive);
        PosterEngine engine;
        QString error;
        // The flag starts as the opposite of the expected value, so a call that forgets to write
        // it fails the row.
        bool live = !appliedLive;
        QVERIFY(engine.handle.setEffectBypass(graphKey, 9, false, live, error));
        QCOMPARE(live, appliedLive);
        live = !appliedLive;
        QVERIFY(engine.handle.updateDenoise(graphKey, 9, 0.5f, 6.0f, live, error));
        QCOMPARE(live, appliedLive);
        const std::vector<zolv::session::ParameterEvent> events(3);
        live = !appliedLive;
        QVERIFY(engine.handle.updateEffectParameters(graphKey, 9, nullptr, events, live, error));
        QCOMPARE(live, appliedLive);
        // Three events are staged in both rows, so staging does not depend on the key being that
        // of the installed graph.
        QCOMPARE(engine.data().stagedParameterCount, 3u);
    }

    // A caller sees success here, with live false for the oversized and the blocked update. The
    // sequence saved before the first call is compared after the last, so it covers all three.
    void parameterUpdatesThatCannotBeStagedPostNothing()
    {
        PosterEngine engine;
        QString error;
        bool live = true;
        const std::vector<zolv::session::ParameterEvent> tooMany(65);
        const std::uint64_t sequence = engine.data().commandSequence.load();
        QVERIFY(engine.handle.updateEffectParameters(1, 9, nullptr, tooMany, live, error));
        QVERIFY(!live);
        QVERIFY(engine.handle.updateEffectParameters(1, 9, nullptr, {}, live, error));
        // Staging still owned by a parameter command that the engine has not applied yet.
        engine.data().stagedGeneration = engine.data().appliedGeneration.load();
        // With sequence 1 applied this becomes 2 in the same generation, which marks the staging
        // area as taken. Overwriting it now would change events that a queued command has yet to
        // read.
        engine.data().stagedSequence = engine.data().appliedSequence.load() + 1;
        const std::vector<zolv::session::ParameterEvent> events(2);
        QVERIFY(engine.handle.updateEffectParameters(1, 9, nullptr, events, live, error));
        QVERIFY(!live);
        QCOMPARE(engine.data().commandSequence.load(), sequence);
    }

    void limiterTogglesSkipZeroKeysAndTakeAtMostFive()
    {
        PosterEngine engine;
        engine.graph->limiters = 5;
        QString error;
        // Three of the eight entries have key 0 and are skipped, so five count and the call
        // passes. Adding key 6 makes six, and the call is refused without posting.
        std::vector<LimiterToggle> toggles{{0, 1}, {1, 1}, {2, 0}, {0, 0}, {3, 1}, {4, 1}, {5, 1}, {0, 1}};
        QVERIFY2(engine.handle.setLimiterToggles(toggles, error), qPrintable(error));
        toggles.push_back({6, 1});
        const std::uint64_t sequence = engine.data().commandSequence.load();
        QVERIFY(!engine.handle.setLimiterToggles(toggles, error));
        QCOMPARE(error, QStringLiteral("limiter toggle args invalid"));
        QCOMPARE(engine.data().commandSequence.load(), sequence);
    }

    void levelsComeFromTheDescription()
    {
        PosterEngine engine;
        zolv::session::GraphSpec description;
        description.channels.resize(2);
        // The ids match the channels of the fake graph. A gain of 2.0 goes through as one update,
        // while 8.5 is out of range.
        description.channels[0].id = 21;
        description.channels[1].id = 22;
        description.channels[1].gain = 2.0f;
        QString error;
        QVERIFY2(engine.handle.updateMixLevels(description, error), qPrintable(error));
        QCOMPARE(engine.graph->updates, 1);
        description.channels[1].gain = 8.5f;
        QVERIFY(!engine.handle.updateMixLevels(description, error));
        QCOMPARE(error, QStringLiteral("音量参数或通道数量无效，未执行"));
        // The gain is valid again, which leaves the six mixes as the reason for the next refusal.
        description.channels[1].gain = 1.0f;
        description.mixes.resize(6, zolv::session::GraphMix{});
        for (std::size_t i = 0; i < 6; ++i)
            description.mixes[i].id = 100 + i;
        QVERIFY(!engine.handle.updateMixLevels(description, error));
        // The count is still 1 and hresult still 0: refused levels do not reach the graph and are
        // not latched as an engine failure.
        QCOMPARE(engine.graph->updates, 1);
        QCOMPARE(engine.data().hresult.load(), 0);
    }

    void applicationSourcesTakeFreeSlots_data()
    {
        QTest::addColumn<quint64>("source");
        QTest::addColumn<bool>("attach");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("posted");
        QTest::newRow("attach") << 70ull << true << "" << true;
        QTest::newRow("null key") << 0ull << true << QStringLiteral("音源标识无效") << false;
        QTest::newRow("a playing slot's source") << 50ull << true << QStringLiteral("此音源标识已由音效播放槽占用")
                                                 << false;
        QTest::newRow("a built-in source") << 12ull << true << QStringLiteral("内置音源必须使用其专用采集入口")
                                           << false;
        QTest::newRow("a physical input's source") << 80ull << true
                                                   << QStringLiteral("此音源已由物理输入采集，不能重复捕获应用声音")
                                                   << false;
        // Detaching a source that no slot holds succeeds without a command, as there is nothing
        // for the engine to change.
        QTest::newRow("detach what no slot holds") << 71ull << false << "" << false;
        QTest::newRow("detach a held source") << 72ull << false << "" << true;
    }

    void applicationSourcesTakeFreeSlots()
    {
        QFETCH(quint64, source);
        QFETCH(bool, attach);
        QFETCH(QString, message);
        QFETCH(bool, posted);
        PosterEngine engine;
        // The sources of the rows get their holders here: 50 a playing effect slot, 72 application
        // slot 0, and 80 a binding in the input plan that postedInputPlanKey names.
        engine.data().playingSlotSources[3] = 50;
        engine.data().appCaptureSlots[0] = 72;
        auto inputs = std::make_shared<InputPlan>();
        inputs->bindings.push_back(InputBinding{80, QString(), 0, 1, 0});
        engine.data().inputPlans[9] = inputs;
        engine.data().postedInputPlanKey = 9;
        // A null capture means detach. For an attach the fixture's own address is passed, so the
        // pointer may be stored but not read through.
        auto *capture = attach ? reinterpret_cast<ExternalMusic *>(&engine) : nullptr;
        const std::uint64_t sequence = engine.data().commandSequence.load();
        QString error;
        QCOMPARE(engine.handle.attachAppSource(source, capture, error), message.isEmpty());
        QCOMPARE(error, message);
        QCOMPARE(engine.data().commandSequence.load(), sequence + (posted ? 1 : 0));
        // Slot 0 already holds 72, so the new source goes to slot 1. A detach writes 0 back, which
        // marks the slot as free.
        if (source == 70)
            QCOMPARE(engine.data().appCaptureSlots[1], 70ull);
        if (source == 72)
            QCOMPARE(engine.data().appCaptureSlots[0], 0ull);
    }

    // In these rows previewBlocked needs protect, a copy route and no exemption. A blocked
    // additional monitor sets blocked as well, whatever the policy, and makes copyPresent read
    // true. The first row shows this: it has no copy route and allows copies, yet reports both as
    // true.
    void theCopyPolicyReport_data()
    {
        QTest::addColumn<bool>("allowCopy");
        QTest::addColumn<bool>("copyPresent");
        QTest::addColumn<bool>("exempt");
        QTest::addColumn<bool>("additionalBlocked");
        QTest::addColumn<QString>("policy");
        QTest::addColumn<bool>("blocked");
        QTest::addColumn<bool>("previewBlocked");
        QTest::addColumn<bool>("copyReported");
        QTest::newRow("allow-copy, additional monitor blocked")
            << true << false << false << true << "allow-copy" << true << false << true;
        QTest::newRow("protect with a copy route") << false << true << false << false << "protect" << true << true
                                                   << true;
        QTest::newRow("protect, the route exempt") << false << true << true << false << "protect" << false << false
                                                   << true;
        QTest::newRow("allow-copy with a copy route") << true << true << false << false << "allow-copy" << false
                                                      << false << true;
    }

    void theCopyPolicyReport()
    {
        QFETCH(bool, allowCopy);
        QFETCH(bool, copyPresent);
        QFETCH(bool, exempt);
        QFETCH(bool, additionalBlocked);
        QFETCH(QString, policy);
        QFETCH(bool, blocked);
        QFETCH(bool, previewBlocked);
        QFETCH(bool, copyReported);
        PosterEngine engine;
        engine.data().copyPresent = copyPresent;
        // The exemption of the copy route is expressed through graphPresent.
        engine.data().graphPresent = exempt;
        engine.data().additionalMonitorBlocked = additionalBlocked;
        engine.data().localCopyOmitted = 1;
        QString error;
        QVERIFY(engine.handle.setMonitorCopyPolicy(allowCopy, error));
        QJsonObject report = engine.handle.monitorCopyPolicyJson();
        QCOMPARE(report.value("policy").toString(), policy);
        QCOMPARE(report.value("blocked").toBool(), blocked);
        QCOMPARE(report.value("previewBlocked").toBool(), previewBlocked);
        QCOMPARE(report.value("additionalMonitorBlocked").toBool(), additionalBlocked);
        QCOMPARE(report.value("copyPresent").toBool(), copyReported);
        QCOMPARE(report.value("localCopyOmitted").toBool(), true);
        QCOMPARE(report.value("originalPlaybackManaged").toBool(), false);
        // The checks above name all seven keys, so a key added to the report fails here until it
        // is covered too.
        QCOMPARE(report.size(), 7);

        // Once the engine has stopped, the report goes back to protect even in rows that allowed
        // copies, and the four flags below read false. Only localCopyOmitted keeps its value.
        engine.thread.reset(); // stops the engine
        report = engine.handle.monitorCopyPolicyJson();
        QCOMPARE(report.value("policy").toString(), QStringLiteral("protect"));
        for (const char *key : {"blocked", "previewBlocked", "additionalMonitorBlocked", "copyPresent"})
            QCOMPARE(report.value(key).toBool(), false);
        QCOMPARE(report.value("localCopyOmitted").toBool(), true);
    }

    void directSettingsChangeTheRecordAtOnce()
    {
        PosterEngine engine;
        // Setting the same effect twice must count as one change, so the counter tells real
        // changes from repeated calls.
        const std::uint64_t changes = engine.data().inspectedEffectChanges.load();
        engine.handle.setInspectedEffect(5);
        engine.handle.setInspectedEffect(5);
        QCOMPARE(engine.data().inspectedEffectChanges.load(), changes + 1);
        engine.handle.setDuckInspect(3, 4);
        QCOMPARE(engine.data().duckInspectMixKey.load(), 3ull);
        QCOMPARE(engine.data().duckInspectTargetKey.load(), 4ull);
        // This refusal writes no message, so the caller's own text must survive the call.
        QString error = QStringLiteral("untouched");
        QVERIFY(!engine.handle.setExternalCapture(2, nullptr, error));
        QCOMPARE(error, QStringLiteral("untouched"));
        QVERIFY(engine.handle.setMonitorCopyPolicy(true, error));
        QCOMPARE(engine.data().copyPolicy.load(), std::uint8_t(1));
        // The same call that just succeeded is refused once running is 0. The flag goes back to 1
        // before the fixture's destructor stops the engine.
        engine.data().running = 0;
        QVERIFY(!engine.handle.setMonitorCopyPolicy(false, error));
        QCOMPARE(error, QStringLiteral("原生音频未运行"));
        engine.data().running = 1;
    }
};

} // namespace test_command_posters

QTEST_GUILESS_MAIN(test_command_posters::TestCommandPosters)
#include "test_command_posters.moc"
