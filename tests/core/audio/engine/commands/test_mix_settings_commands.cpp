/*
 * Checks what a change of mix settings, a safety command or an emergency mute clears in a running
 * engine, and what it leaves alone. SettingsEngine sets up outputs, stage, input and audition in a
 * state that differs from their reset state, so each reset leaves a trace. A test then applies a
 * command on its own thread and compares reset counts, ring positions and flags with the expected
 * row. The last test needs no engine: it calls the settings comparison directly.
 */
#include "../command_fixture.h"
#include "../fake_graph.h"

#include "core/audio/engine/commands/mix_settings_compare.h"
#include "core/audio/engine/block/monitor_stage.h"
#include "core/audio/voice/voice_chain.h"

#include <QTest>

#include <cmath>
#include <limits>

namespace test_mix_settings_commands {

using namespace zolv::engine;
using namespace zolv::engine::testing;
using zolv::engine::private_audio::MonitorStage;
using zolv::session::MixSettings;

namespace {

// An engine with a monitor (mix 1) and live (mix 2) path, a monitor stage, buffered input and a
// running audition, applying settings commands on the test thread.
struct SettingsEngine {
    // The engine data gets plain pointers to the plan, the stage and the input plan, which this
    // fixture owns. The values are picked to differ from their reset state: armed is 0 because a
    // reset makes it 1, the ring positions are 10 because a restart makes them 0, and the ramp
    // gain of 0.5 would return to 1.
    SettingsEngine()
        : plan({{1, true}, {2, false}})
        , stage(64)
    {
        data().currentOutputPlan = plan.plan.get();
        data().monitorMixKey = 1;
        data().liveMixKey = 2;
        data().monitorStage = &stage;
        stage.armed = 0;
        data().graphCommands = &fakeGraphCommandOperations();
        // Both flags are set explicitly because a test needs a known start: switching one on, or
        // changing a level alone, must be exactly the transition its row names.
        data().mixSettings.emergency = false;
        data().mixSettings.micMuted = false;
        data().monitorFifo.writePosition = 10;
        data().liveFifo.writePosition = 10;
        data().captureFifo.writePosition = 10;
        data().auditionCurrentKey = 5;
        data().auditionRequestedKey = 5;
        data().auditionRampGain = 0.5f;
        // One capture with one lane, as if it had been running: primed, with a drifted ratio, a
        // filled block, a peak and queued samples. inputFlushed looks at these same values.
        inputs = std::make_shared<InputPlan>();
        inputs->paths.push_back(makeInputPath(QString(), 0));
        auto capture = std::make_unique<InputCapture>();
        capture->path = inputs->paths[0];
        capture->primed = 1;
        capture->ratio = 1.01;
        capture->lanes.push_back(std::make_unique<InputLane>());
        capture->lanes[0]->block.fill(0.5f);
        capture->lanes[0]->peakLeft = 0.5f;
        capture->path->captureRing.writePosition = 4096;
        inputs->captures.push_back(std::move(capture));
        data().currentInputPlan = inputs.get();
    }
    ~SettingsEngine() { data().installedGraph = nullptr; }

    WasapiAudio::Data &data() { return *engine.data; }
    void withGraph() { data().installedGraph = graph.graph(); }

    // Queues one command, applies it and takes its outcome from the mailbox. An outcome is
    // requested only for CommandMixSettings; for another kind the pop may find nothing, and the
    // returned object then keeps its initial values. Taking it out each time stops one call's
    // outcome from being read by the next.
    ControlOutcome apply(std::uint32_t kind, const MixSettings &settings, bool monitor = false, bool others = false)
    {
        ControlCommand command = engine.stamped(kind);
        command.settings = settings;
        command.restartMonitorLanes = monitor;
        command.restartOtherLanes = others;
        command.outcomeRequested = kind == CommandMixSettings;
        engine.post(command);
        data().applyControlCommands();
        ControlOutcome outcome;
        data().outcomeMailbox.pop(outcome);
        return outcome;
    }

    // True only if the direct ring and every part of the capture were cleared. A false result
    // therefore means that at least one part kept its state, not that nothing was touched.
    bool inputFlushed()
    {
        const InputCapture &capture = *inputs->captures[0];
        return data().captureFifo.writePosition.load() == 0 && capture.primed == 0 && capture.ratio == 1.0
            && capture.lanes[0]->block[0] == 0.0f && capture.lanes[0]->peakLeft.load() == 0.0f
            && capture.path->captureRing.queued() == 0;
    }
    bool auditionEnded() const
    {
        return engine.data->auditionCurrentKey == 0 && engine.data->auditionRequestedKey == 0
            && engine.data->auditionRampGain == 1.0f;
    }

    // Members are destroyed in reverse order, so the engine outlives the plan, stage, graph and
    // inputs it points to. The destructor body runs before any of them goes and detaches the graph
    // first.
    CommandEngine engine;
    BarePlan plan;
    MonitorStage stage;
    FakeGraph graph;
    std::shared_ptr<InputPlan> inputs;
};

} // namespace

class TestMixSettingsCommands : public QObject
{
    Q_OBJECT

private slots:
    // Engaging the emergency is the widest change and the only row that empties the direct output
    // rings. Releasing it resets the same processing but leaves the audition running. Unmuting the
    // microphone flushes the input and restarts no output, and a level change clears nothing.
    // Markers are expected only when muting with a graph installed.
    void safetyChangesClearWhatTheyMakeStale_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("graph");
        QTest::addColumn<quint64>("monitorResets");
        QTest::addColumn<quint64>("liveResets");
        QTest::addColumn<bool>("stageReset");
        QTest::addColumn<bool>("graphReset");
        QTest::addColumn<bool>("auditionEnded");
        QTest::addColumn<bool>("inputFlushed");
        QTest::addColumn<bool>("marked"); // restarts carry a lane marker
        QTest::addColumn<bool>("outputRingsEmptied"); // the direct session's monitor and live rings
        QTest::newRow("emergency engaged") << "emergency on" << true << 1ull << 1ull << true << true << true << true
                                           << false << true;
        QTest::newRow("emergency released") << "emergency off" << true << 1ull << 1ull << true << true << false
                                            << true << false << false;
        QTest::newRow("microphone muted during an audition") << "mic on" << true << 1ull << 1ull << true << false
                                                               << true << true << true << false;
        QTest::newRow("microphone muted without a graph") << "mic on" << false << 1ull << 1ull << true << false
                                                          << true << true << false << false;
        QTest::newRow("microphone unmuted with a graph") << "mic off" << true << 0ull << 0ull << false << false
                                                         << false << true << false << false;
        QTest::newRow("a level only") << "level" << true << 0ull << 0ull << false << false << false << false
                                      << false << false;
    }

    void safetyChangesClearWhatTheyMakeStale()
    {
        QFETCH(QString, change);
        QFETCH(bool, graph);
        QFETCH(quint64, monitorResets);
        QFETCH(quint64, liveResets);
        QFETCH(bool, stageReset);
        QFETCH(bool, graphReset);
        QFETCH(bool, auditionEnded);
        QFETCH(bool, inputFlushed);
        QFETCH(bool, marked);
        QFETCH(bool, outputRingsEmptied);
        SettingsEngine engine;
        if (graph)
            engine.withGraph();
        engine.graph.bypassableMixes = {2};
        // The rows that switch something off need it on beforehand, and this must happen before
        // next is copied, or there would be no change to detect.
        if (change == "emergency off")
            engine.data().mixSettings.emergency = true;
        if (change == "mic off")
            engine.data().mixSettings.micMuted = true;
        // Read before the command because the check is relative: each emergency or microphone
        // change adds 1, a level change adds 0.
        const std::uint64_t inspections = engine.data().inspectedEffectChanges.load();

        MixSettings next = engine.data().mixSettings;
        next.emergency = change == "emergency on";
        next.micMuted = change == "mic on";
        if (change == "level")
            next.monitor.music = 0.25f;
        engine.apply(CommandMixSettings, next);

        QCOMPARE(engine.plan.resets(0), monitorResets);
        QCOMPARE(engine.plan.resets(1), liveResets);
        QCOMPARE(engine.stage.armed, std::uint8_t(stageReset));
        QCOMPARE(engine.graph.resets, graphReset ? 1 : 0);
        QCOMPARE(engine.auditionEnded(), auditionEnded);
        QCOMPARE(engine.inputFlushed(), inputFlushed);
        // Both flags must mirror the new emergency state, so they are checked in every row,
        // including those that only touch the microphone or a level.
        QCOMPARE(engine.data().outputHeld.load(), std::uint8_t(next.emergency));
        QCOMPARE(engine.data().acknowledgedUserPanic.load(), std::uint8_t(next.emergency));
        QCOMPARE(engine.data().inspectedEffectChanges.load(), inspections + (change == "level" ? 0 : 1));
        QCOMPARE(engine.graph.activityRefreshes, graph && change.startsWith("mic") ? 1 : 0);
        QCOMPARE(engine.data().mixSettings.monitor.music, next.monitor.music);
        const std::uint64_t outputRingPosition = outputRingsEmptied ? 0 : 10;
        QCOMPARE(engine.data().monitorFifo.writePosition.load(), outputRingPosition);
        QCOMPARE(engine.data().liveFifo.writePosition.load(), outputRingPosition);
        // A marked restart leaves one marker in the lane's queue, and the newest marker carries
        // the lane's reset count. With one restart both numbers are 1; an unmarked restart still
        // counts as a reset but leaves the queue empty.
        for (std::size_t lane = 0; lane < 2; ++lane) {
            OutputPath &path = engine.plan.path(lane);
            QCOMPARE(path.laneMarkers.size(), std::uint64_t(marked ? engine.plan.resets(lane) : 0));
            if (marked)
                QCOMPARE(path.newestMarkerCounter.load(), engine.plan.resets(lane));
        }
    }

    // Only engaging the mute restarts the outputs. Releasing it must leave the lane and the
    // refilled ring as they are, so the reset count stays at 1.
    void outputMuteEngagedRestartsEveryOutput()
    {
        SettingsEngine engine;
        MixSettings next = engine.data().mixSettings;
        next.outputMuted = true;
        engine.apply(CommandMixSettings, next);
        QCOMPARE(engine.plan.resets(0), 1ull);
        QCOMPARE(engine.plan.resets(1), 1ull);
        QCOMPARE(engine.data().monitorFifo.writePosition.load(), 0ull);
        QCOMPARE(engine.data().liveFifo.writePosition.load(), 0ull);

        // The restart above left this position at 0. It is raised again so that an unwanted second
        // restart would show.
        engine.data().monitorFifo.writePosition = 10;
        next.outputMuted = false;
        engine.apply(CommandMixSettings, next);
        QCOMPARE(engine.plan.resets(0), 1ull);
        QCOMPARE(engine.data().monitorFifo.writePosition.load(), 10ull);
    }

    void switchingTheMonitoredMixFallsBackToALaneRestart_data()
    {
        QTest::addColumn<bool>("levelToo");
        QTest::newRow("preview only") << false;
        QTest::newRow("preview and a level") << true;
    }

    // Changing a level along with the preview gives the same result as the preview alone. Only the
    // monitor lanes are flagged for a restart, so lane 1 keeps a count of 0, and the new preview
    // state is reported as applied although no crossfade took place.
    void switchingTheMonitoredMixFallsBackToALaneRestart()
    {
        QFETCH(bool, levelToo);
        SettingsEngine engine;
        MixSettings next = engine.data().mixSettings;
        next.previewLive = true;
        if (levelToo)
            next.live.master = 0.5f;
        const ControlOutcome outcome = engine.apply(CommandMixSettings, next, true, false);
        // No path can take a crossfading handover yet: the monitor lanes restart instead.
        QCOMPARE(outcome.status, std::uint32_t(ControlOutcome::LanesRestarted));
        QCOMPARE(engine.plan.resets(0), 1ull);
        QCOMPARE(engine.plan.resets(1), 0ull);
        QCOMPARE(engine.data().previewLiveApplied.load(), std::uint8_t(1));
    }

    void theSafetyCommandResetsAndMayReleaseEverything_data()
    {
        QTest::addColumn<quint8>("option");
        QTest::newRow("keeping slots and captures") << quint8(0);
        QTest::newRow("releasing slots and captures") << quint8(1);
    }

    // Option 0 and option 1 share the resets of graph, stage and lanes, and the new settings reach
    // the voice chain either way. Option 1 also deactivates the effect slot, queues it as retired
    // and detaches both captures, so several expected values are computed straight from option.
    void theSafetyCommandResetsAndMayReleaseEverything()
    {
        QFETCH(quint8, option);
        SettingsEngine engine;
        engine.withGraph();
        engine.data().voiceChain = std::make_shared<zolv::audio::VoiceChain>(48000);
        const float clip[4] = {};
        engine.data().effectSlots[0] = EffectSlot{clip, nullptr, 0, 0, 4, 0, 0, 1, 1, 1, 3, 0, 0, 1, 0, 21, 0};
        // Only an address to compare with, borrowed from the fixture; no ExternalMusic object
        // exists behind it, so it must not be dereferenced.
        auto *capture = reinterpret_cast<ExternalMusic *>(&engine);
        engine.data().musicSource = capture;
        engine.data().externalSources[7].sourceKey = 70;
        engine.data().externalSources[7].source = capture;

        // Built by hand because apply has no parameter for the option.
        ControlCommand command = engine.engine.stamped(CommandAudioSafety);
        command.settings = engine.data().mixSettings;
        command.settings.monitor.mic = 0.3f;
        command.option = option;
        command.restartMonitorLanes = command.restartOtherLanes = 1;
        QVERIFY(engine.engine.post(command));
        engine.data().applyControlCommands();

        QCOMPARE(engine.graph.resets, 1);
        QCOMPARE(engine.stage.armed, std::uint8_t(1));
        QCOMPARE(engine.data().voiceChain->settings().monitor.mic, 0.3f);
        QCOMPARE(engine.data().effectSlots[0].active, std::uint8_t(!option));
        QCOMPARE(engine.data().retiredEffectSlots.size(), std::uint64_t(option));
        QCOMPARE(engine.data().musicSource, option ? nullptr : capture);
        QCOMPARE(engine.data().externalSources[7].sourceKey, option ? 0ull : 70ull);
        QCOMPARE(engine.plan.resets(0), 1ull);
        QCOMPARE(engine.plan.resets(1), 1ull);
        engine.data().musicSource = nullptr;
    }

    void theEmergencyMuteResetsOnlyWhenAsked_data()
    {
        QTest::addColumn<bool>("reset");
        QTest::newRow("with the processing reset") << true;
        QTest::newRow("lanes only") << false;
    }

    // The processing reset follows its own flag, while the lanes follow theirs: only the other
    // lanes are flagged, so lane 0 stays at 0 and lane 1 counts 1 in both rows. Unlike an
    // emergency engaged through the settings, this command leaves the audition running.
    void theEmergencyMuteResetsOnlyWhenAsked()
    {
        QFETCH(bool, reset);
        SettingsEngine engine;
        engine.withGraph();
        ControlCommand command = engine.engine.stamped(CommandEmergencyMute);
        command.resetVoiceChain = reset;
        command.restartOtherLanes = 1;
        QVERIFY(engine.engine.post(command));
        engine.data().applyControlCommands();
        QCOMPARE(engine.graph.resets, reset ? 1 : 0);
        QCOMPARE(engine.stage.armed, std::uint8_t(reset));
        QCOMPARE(engine.plan.resets(0), 0ull);
        QCOMPARE(engine.plan.resets(1), 1ull);
        QVERIFY(!engine.auditionEnded());
    }

    void settingsCompareIgnoringOnlyThePreview_data()
    {
        QTest::addColumn<QString>("difference");
        QTest::addColumn<bool>("same");
        QTest::newRow("previewLive") << "preview" << true;
        QTest::newRow("negative and positive zero") << "signed zero" << true;
        QTest::newRow("NaN threshold, even against itself") << "nan" << false;
        QTest::newRow("a voice chain field") << "voice" << false;
        QTest::newRow("the duck byte") << "duck" << false;
        QTest::newRow("a bus's own settings flag") << "own settings" << false;
        QTest::newRow("the fourth bus's level") << "bus3" << false;
    }

    // Both objects start out equal, so the one difference made here decides the result. The zero
    // and NaN rows pin down a comparison by value: -0.0 equals 0.0 although the bits differ, and
    // NaN never equals itself even with identical bits. Comparing raw memory would get both wrong.
    void settingsCompareIgnoringOnlyThePreview()
    {
        QFETCH(QString, difference);
        QFETCH(bool, same);
        MixSettings a;
        MixSettings b;
        if (difference == "preview")
            b.previewLive = true;
        else if (difference == "signed zero") {
            a.live.reservedLevel = -0.0f;
            b.live.reservedLevel = 0.0f;
        } else if (difference == "nan")
            a.microphoneNoiseGateThresholdDb = b.microphoneNoiseGateThresholdDb = std::numeric_limits<float>::quiet_NaN();
        else if (difference == "voice")
            b.monitor.voice.eqQ[3] = 2.0f;
        else if (difference == "duck")
            b.live.duck = 1;
        else if (difference == "own settings")
            b.bus2OwnSettings = true;
        else if (difference == "bus3")
            b.bus3Target.master = 0.1f;
        QCOMPARE(sameMixSettingsIgnoringPreview(a, b), same);
    }
};

} // namespace test_mix_settings_commands

QTEST_GUILESS_MAIN(test_mix_settings_commands::TestMixSettingsCommands)
#include "test_mix_settings_commands.moc"
