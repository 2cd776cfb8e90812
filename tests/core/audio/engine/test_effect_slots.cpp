/*
 * Checks how effect slots are mixed, routed, ended and handed back, by writing slot records
 * straight into an engine and calling its render step on the test thread. After a render, the
 * tests read the output blocks, the slot's own state and the queue of retired ids. The command
 * test goes through the control queue instead: it posts a command and applies it before looking at
 * the same state. Clips and readers belong to the test, and the slots merely point to them.
 */
#include "command_fixture.h"

#include "core/audio/engine/block/effect_stream_reader.h"
#include "core/audio/engine/block/monitor_stage.h"

#include "fixtures/allocation_counter.h"

#include <QTest>

#include <memory>
#include <vector>

namespace test_effect_slots {

using namespace zolv::engine;
using namespace zolv::engine::testing;
using zolv::engine::private_audio::MonitorStage;

namespace {

// A clip of `frames` frames whose left sample is 1 and right sample 2 (easy to follow through).
std::vector<float> constantClip(std::size_t frames)
{
    std::vector<float> clip(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
        clip[2 * i] = 1.0f;
        clip[2 * i + 1] = 2.0f;
    }
    return clip;
}

// The slot holds a raw pointer into `clip`, which therefore has to outlive every render. `end`
// counts samples, not frames: a clip of 100 frames ends at 200.
EffectSlot playing(const std::vector<float> &clip, std::uint64_t retireId)
{
    EffectSlot slot;
    slot.pcm = clip.data();
    slot.end = clip.size();
    slot.active = 1;
    slot.retireId = retireId;
    return slot;
}

// Popping empties the queue, so a second call returns only the ids retired since the first.
std::vector<std::uint64_t> retired(WasapiAudio::Data &data)
{
    std::vector<std::uint64_t> keys;
    std::uint64_t key = 0;
    while (data.retiredEffectSlots.pop(key))
        keys.push_back(key);
    return keys;
}

// Stands in for a streamed clip: it notes the frame count of each read and delivers a constant
// 0.5, so that a test can see both how much was asked for and where it landed.
class CountingReader final : public EffectStreamReader
{
public:
    bool read(float *block, std::uint32_t frames) override
    {
        reads.push_back(frames);
        for (std::uint32_t i = 0; i < 2 * frames; ++i)
            block[i] = 0.5f;
        // The block is filled even when the read reports failure, so samples of a failed read
        // would show up in the mix if they were used.
        return !failing;
    }
    bool canRead(std::uint32_t) const override { return true; }
    std::int64_t totalSamples() const override { return 0; }
    bool failed() const override { return failing; }

    bool failing = false;
    std::vector<std::uint32_t> reads;
};

} // namespace

class TestEffectSlots : public QObject
{
    Q_OBJECT

private slots:
    void aClipEndingInsideABlockStopsThere()
    {
        CommandEngine engine;
        const auto clip = constantClip(100);
        engine.data->effectSlots[0] = playing(clip, 11);
        engine.data->renderEffectSlots(240);
        const auto &effects = engine.data->effectsBlock;
        // Frame 99 is the clip's last, at samples 198 and 199. From frame 100 to the end of the
        // 240-frame block there has to be silence.
        QCOMPARE(effects[2 * 99], 1.0f);
        QCOMPARE(effects[2 * 99 + 1], 2.0f);
        QCOMPARE(effects[2 * 100], 0.0f);
        QCOMPARE(effects[2 * 239 + 1], 0.0f);
        QCOMPARE(engine.data->effectSlots[0].active, std::uint8_t(0));
        // The id comes back exactly once, in the same render in which the clip ends.
        QCOMPARE(retired(*engine.data), std::vector<std::uint64_t>{11});
        // The mask is brought up to date by this separate call, after the slot has gone inactive.
        engine.data->publishActiveSlotMask();
        QCOMPARE(engine.data->occupiedSlotMask.load(), std::uint8_t(0));
    }

    void aLoopWrapsWithoutAGapAndFadesInAgain()
    {
        CommandEngine engine;
        const auto clip = constantClip(10);
        EffectSlot slot = playing(clip, 11);
        slot.loop = 1;
        // Loop start and position count samples, so 4 stands for frame 2. The loop is 8 frames
        // long, and output frames 0, 8 and 16 all play clip frame 2.
        slot.loopStart = 4; // frames 2..9 loop
        slot.position = 4;
        slot.fadeInFrames = 4;
        engine.data->effectSlots[0] = slot;
        engine.data->renderEffectSlots(20);
        const auto &effects = engine.data->effectsBlock;
        QCOMPARE(effects[2 * 0], 0.0f);  // fade-in 0/4 from the loop start
        QCOMPARE(effects[2 * 7], 1.0f);  // the last frame of the clip
        QCOMPARE(effects[2 * 8], 0.0f);  // wrapped without a gap: the fade-in starts again
        QCOMPARE(effects[2 * 9], 0.25f);
        QCOMPARE(effects[2 * 12], 1.0f);
        QCOMPARE(effects[2 * 16], 0.0f); // and at the next wrap
        QCOMPARE(engine.data->effectSlots[0].active, std::uint8_t(1));
        // A looping clip does not end at its wrap, so its id must not be handed back.
        QVERIFY(retired(*engine.data).empty());
    }

    void fadesFollowTheEnvelope_data()
    {
        QTest::addColumn<quint64>("fadeIn");
        QTest::addColumn<quint64>("fadeOut");
        QTest::addColumn<QList<float>>("levels"); // left level of frames 0..7
        QTest::newRow("no fades") << 0ull << 0ull << QList<float>{1, 1, 1, 1, 1, 1, 1, 1};
        // The fade-in level of frame k is k/4, capped at 1, so the first frame is silent and frame
        // 4 is the first at full level.
        QTest::newRow("fade-in only") << 4ull << 0ull << QList<float>{0, 0.25f, 0.5f, 0.75f, 1, 1, 1, 1};
        // The fade-out depends on the frames still to come after this one: frame 4 of 8 has three
        // left and gets 3/4, and frame 7 has none and gets 0.
        QTest::newRow("fade-out only") << 0ull << 4ull << QList<float>{1, 1, 1, 1, 0.75f, 0.5f, 0.25f, 0};
        // At frame 3 the fade-in gives 0.75 and the fade-out 1, at frame 4 it is the other way
        // round, so both frames read 0.75.
        QTest::newRow("both, the smaller wins") << 4ull << 4ull << QList<float>{0, 0.25f, 0.5f, 0.75f, 0.75f, 0.5f, 0.25f, 0};
    }

    void fadesFollowTheEnvelope()
    {
        QFETCH(quint64, fadeIn);
        QFETCH(quint64, fadeOut);
        QFETCH(QList<float>, levels);
        CommandEngine engine;
        const auto clip = constantClip(8);
        EffectSlot slot = playing(clip, 11);
        slot.fadeInFrames = fadeIn;
        slot.fadeOutFrames = fadeOut;
        // A gain other than 1 shows that the envelope multiplies the slot's gain instead of
        // replacing it.
        slot.gain = 0.5f;
        engine.data->effectSlots[3] = slot;
        engine.data->renderEffectSlots(8);
        for (int k = 0; k < 8; ++k) {
            QCOMPARE(engine.data->effectsBlock[2 * k], 0.5f * levels[k]);
            QCOMPARE(engine.data->effectsBlock[2 * k + 1], 2.0f * 0.5f * levels[k]);
        }
    }

    void eachSlotIsRoutedByItsKind_data()
    {
        QTest::addColumn<bool>("preview");
        QTest::addColumn<quint64>("target");
        QTest::newRow("preview: the monitor's side input") << true << 0ull;
        QTest::newRow("no target: effects and voice sends") << false << 0ull;
        QTest::newRow("target: the graph source's input") << false << 77ull;
    }

    // The three destinations exclude each other: for each kind of slot, the blocks of the other
    // two have to stay silent.
    void eachSlotIsRoutedByItsKind()
    {
        QFETCH(bool, preview);
        QFETCH(quint64, target);
        CommandEngine engine;
        const auto clip = constantClip(4);
        EffectSlot slot = playing(clip, 11);
        slot.preview = preview;
        slot.targetSourceId = target;
        // With the right sample at 2, the sends must carry 2 * 0.5 = 1 and 2 * 0.25 = 0.5.
        slot.sendGainA = 0.5f;
        slot.sendGainB = 0.25f;
        engine.data->effectSlots[5] = slot;
        // The marker value shows how far the render writes: two frames cover samples 0 to 3, so
        // sample 4 has to keep its 9.
        engine.data->limiterSideBlock.fill(9.0f); // stale content of the previous block
        engine.data->renderEffectSlots(2);
        const auto &data = *engine.data;
        const bool plain = !preview && target == 0;
        QCOMPARE(data.limiterSideBlock[1], preview ? 2.0f : 0.0f);
        QCOMPARE(data.limiterSideBlock[4], 9.0f); // beyond the block: untouched
        QCOMPARE(data.effectsBlock[1], plain ? 2.0f : 0.0f);
        QCOMPARE(data.voiceChainBlockA[1], plain ? 1.0f : 0.0f);
        QCOMPARE(data.voiceChainBlockB[1], plain ? 0.5f : 0.0f);
        QCOMPARE(data.effectSlotBlocks[5][1], target ? 2.0f : 0.0f);
        // A preview slot publishes key 0, and the other kinds publish their target id, which is 0
        // for a slot without a target.
        QCOMPARE(data.slotSourceKeys[5], preview ? 0 : target);
    }

    void aClipsSamplesLeaveItsSlotBlock_data()
    {
        QTest::addColumn<bool>("stoppedAfterFirstBlock");
        QTest::newRow("the clip ends inside the second block") << false;
        QTest::newRow("the clip is stopped after the first block") << true;
    }

    // Once a clip no longer plays, its slot block holds silence again, beyond a shorter block as
    // well, and the meters' effects peak follows what the blocks hold.
    void aClipsSamplesLeaveItsSlotBlock()
    {
        QFETCH(bool, stoppedAfterFirstBlock);
        CommandEngine engine;
        WasapiAudio::Data &d = *engine.data;
        const auto clip = constantClip(300);
        EffectSlot slot = playing(clip, 11);
        slot.targetSourceId = 77;
        d.effectSlots[3] = slot;
        // The 300-frame clip fills the first block, gives its last 60 frames to the second and
        // nothing to the third. The second block is shorter than the first, so it does not reach
        // the frames from 100 on that the first one wrote.
        const std::uint32_t blocks[] = {240, 100, 240};
        const float rightPeaks[] = {2.0f, stoppedAfterFirstBlock ? 0.0f : 2.0f, 0.0f};
        auto snapshot = std::make_unique<MeterSnapshot>();
        for (int b = 0; b < 3; ++b) {
            d.renderEffectSlots(blocks[b]);
            // The snapshot is taken after the render and popped at once, so each peak belongs to
            // the block just rendered.
            d.publishMeterSnapshot(blocks[b]);
            QVERIFY(d.meterRing.pop(*snapshot));
            QCOMPARE(snapshot->channelPeaks[7], rightPeaks[b]);
            // Clearing the flag by hand stops the clip without a command, so the next render finds
            // the slot inactive with its old samples still in the slot block.
            if (b == 0 && stoppedAfterFirstBlock)
                d.effectSlots[3].active = 0;
        }
        // Checks the slot block over its whole size, not just the 240 frames of the last render.
        for (std::size_t i = 0; i < d.effectSlotBlocks[3].size(); ++i)
            QVERIFY2(d.effectSlotBlocks[3][i] == 0.0f, qPrintable(QString("sample %1").arg(i)));
    }

    void zeroFramesOnlyPublishTheSourceKeys()
    {
        CommandEngine engine;
        const auto clip = constantClip(4);
        EffectSlot slot = playing(clip, 11);
        slot.targetSourceId = 77;
        engine.data->effectSlots[1] = slot;
        // A marker that a render of zero frames must neither clear nor mix into.
        engine.data->effectsBlock.fill(3.0f);
        engine.data->renderEffectSlots(0);
        QCOMPARE(engine.data->slotSourceKeys[1], std::uint64_t(77));
        QCOMPARE(engine.data->effectsBlock[0], 3.0f);
        QCOMPARE(engine.data->effectSlots[1].position, std::uint64_t(0));
    }

    void aStreamedClipReadsAtMostWhatIsLeftAndEndsWhenItsReaderFails()
    {
        CommandEngine engine;
        CountingReader reader;
        EffectSlot slot;
        slot.reader = &reader;
        // The clip has 100 frames: the first block reads 64 and the second only the remaining 36,
        // which leaves its frames from 36 on silent.
        slot.end = 2 * 100;
        slot.active = 1;
        slot.retireId = 11;
        engine.data->effectSlots[0] = slot;
        engine.data->renderEffectSlots(64);
        engine.data->renderEffectSlots(64);
        // The extra parentheses keep the macro from splitting the braced list at its comma.
        QCOMPARE(reader.reads, (std::vector<std::uint32_t>{64, 36}));
        QCOMPARE(engine.data->effectsBlock[2 * 35], 0.5f);
        QCOMPARE(engine.data->effectsBlock[2 * 36], 0.0f);
        QCOMPARE(retired(*engine.data), std::vector<std::uint64_t>{11});

        // The engine holds its own copy of the slot, so the local one is still at position 0 and
        // can be started again.
        reader.failing = true;
        // Looping would normally keep the slot alive, so this shows that a failed read ends it all
        // the same.
        slot.loop = 1;
        slot.retireId = 12;
        engine.data->effectSlots[0] = slot;
        engine.data->renderEffectSlots(64);
        QCOMPARE(engine.data->effectsBlock[0], 0.0f);
        QCOMPARE(engine.data->effectSlots[0].active, std::uint8_t(0));
        QCOMPARE(retired(*engine.data), std::vector<std::uint64_t>{12});
    }

    void playAndStopCommandsHandClipsBack_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QList<quint64>>("handedBack");
        QTest::addColumn<quint8>("playingAfter"); // slot mask
        QTest::addColumn<bool>("stageReset");
        // Before each row: slot 0 plays cue 1 (key 10), slot 1 cue 1 preview (key 11), slot 2 cue 2 (key 12).
        QTest::newRow("play replaces the slot's clip") << "play slot 2" << QList<quint64>{12} << quint8(0b111) << false;
        // Slot 1 survives as a preview and slot 4 takes the new clip, which gives bits 1 and 4.
        // The ids of slots 0 and 2 come back.
        QTest::newRow("exclusive play keeps previews") << "play exclusive slot 4" << QList<quint64>{10, 12}
                                                       << quint8(0b10010) << false;
        // The new clip's own id 50 comes back, and the three playing slots stay as they were.
        QTest::newRow("play while muted hands the new clip back") << "play muted" << QList<quint64>{50}
                                                                  << quint8(0b111) << false;
        QTest::newRow("stop cue 1") << "stop 1 0" << QList<quint64>{10} << quint8(0b110) << false;
        // Resetting the monitor stage goes with stopping previews: it is expected here and for
        // "stop all", but not when cue 1 is stopped without its previews.
        QTest::newRow("stop cue 1 previews") << "stop 1 1" << QList<quint64>{11} << quint8(0b101) << true;
        QTest::newRow("stop all") << "stop all" << QList<quint64>{10, 11, 12} << quint8(0) << true;
    }

    void playAndStopCommandsHandClipsBack()
    {
        QFETCH(QString, command);
        QFETCH(QList<quint64>, handedBack);
        QFETCH(quint8, playingAfter);
        QFETCH(bool, stageReset);
        CommandEngine engine;
        MonitorStage stage(64);
        // Starts from 0 so that a reset becomes visible as a change to 1.
        stage.armed = 0;
        engine.data->monitorStage = &stage;
        const auto clip = constantClip(64);
        for (int i = 0; i < 3; ++i) {
            EffectSlot slot = playing(clip, std::uint64_t(10 + i));
            slot.cueIndex = i == 2 ? 2 : 1;
            slot.preview = i == 1;
            engine.data->effectSlots[std::size_t(i)] = slot;
        }
        ControlCommand posted;
        if (command.startsWith("play")) {
            posted = engine.stamped(CommandPlayEffect);
            posted.effectSlot = playing(clip, 50);
            posted.effectSlot.exclusive = command.contains("exclusive");
            // "play muted" names no slot and falls back to slot 2, which is occupied, so a clip
            // wrongly placed there would also hand back id 12.
            posted.slotIndex = command.endsWith("4") ? 4 : 2;
            if (command.contains("muted"))
                engine.safetyMute = 1;
        } else if (command == "stop all") {
            posted = engine.stamped(CommandStopAllEffects);
        } else {
            posted = engine.stamped(CommandStopEffectSlot);
            posted.cueIndex = 1;
            // The last digit chooses between the cue's normal slots (0) and its previews (1).
            posted.option = command.endsWith("1");
        }
        QVERIFY(engine.post(posted));
        // Posting only queues the command. It takes effect here, on the test thread, so the
        // results can be read without waiting.
        engine.data->applyControlCommands();
        const auto keys = retired(*engine.data);
        // The lists are compared in order, so ids have to come back by ascending slot.
        QCOMPARE(QList<quint64>(keys.begin(), keys.end()), handedBack);
        // Unlike after a plain render, the mask is expected to be current here without a separate
        // publishing call.
        QCOMPARE(engine.data->occupiedSlotMask.load(), playingAfter);
        QCOMPARE(stage.armed, std::uint8_t(stageReset));
        if (posted.kind == CommandPlayEffect && !engine.safetyMute)
            QCOMPARE(engine.data->effectSlots[std::size_t(posted.slotIndex)].retireId, std::uint64_t(50));
    }

    void renderingAllocatesNothing()
    {
        CommandEngine engine;
        CountingReader reader;
        // Reserved up front, so that the reader's own bookkeeping does not count as an allocation
        // while rendering.
        reader.reads.reserve(16);
        const auto clip = constantClip(1000);
        for (std::size_t i = 0; i < kEffectSlotCount; ++i) {
            EffectSlot slot = playing(clip, i + 1);
            // Odd slots loop and even ones run out. Together with a preview, a targeted and a
            // streamed slot, this takes the counted renders through the different routes and
            // endings.
            slot.loop = i % 2;
            slot.preview = i == 3;
            slot.targetSourceId = i == 5 ? 9 : 0;
            if (i == 7) {
                slot.pcm = nullptr;
                slot.reader = &reader;
            }
            engine.data->effectSlots[i] = slot;
        }
        const auto [allocations, frees] = zolv::testing::countAllocations([&] {
            for (int block = 0; block < 8; ++block)
                engine.data->renderEffectSlots(kMaxBlockFrames);
        });
        QCOMPARE(allocations, std::size_t(0));
        QCOMPARE(frees, std::size_t(0));
        // Makes sure that clips really ended during the counted blocks, so handing back ids was
        // measured too.
        QVERIFY(!retired(*engine.data).empty());
    }
};

} // namespace test_effect_slots

QTEST_GUILESS_MAIN(test_effect_slots::TestEffectSlots)
#include "test_effect_slots.moc"
