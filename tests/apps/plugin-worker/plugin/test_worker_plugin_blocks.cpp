// Blocks through the hosted plug-in, judged against a model of the gain bundle (each point sets
// the gain from its sample offset on): exact gains at their offsets, edits split over blocks and
// merged within one, the offset limit, the flush of a full ring, returned values, a faulting
// output, and the audio path without heap or system calls.
#include "worker_plugin_runs.h"

#include "fixtures/allocation_counter.h"
#include "fixtures/system_call_trap.h"

#include <QTest>

#include <algorithm>
#include <cmath>

namespace test_worker_plugin_blocks {

using namespace zolv::testing;
namespace gain = zolv::vst3fixture::gain;

namespace {

// The offset counts frames, not interleaved samples, and the gain is the linear factor itself.
// gainModel() reads a list of these front to back, so the list has to be in ascending order of
// offset.
struct GainPoint {
    int offset;
    double gain;
};

// The gain bundle's output for a block: the gain before the block, then each point's gain from its
// offset on.
std::vector<float> gainModel(const std::vector<float> &input, double gainBefore, const std::vector<GainPoint> &points)
{
    // The buffer is interleaved stereo, so 512 samples make 256 frames, and sample 2 * frame +
    // channel belongs to one channel of one frame.
    std::vector<float> output(input.size());
    const int frames = static_cast<int>(input.size() / 2);
    double current = gainBefore;
    std::size_t next = 0;
    for (int frame = 0; frame < frames; ++frame) {
        // A loop rather than a single test, so that several points at one offset are all used up
        // and the last of them wins. With a gain of 0.25 before the block and the point {100,
        // 0.5}, frames 0 to 99 get 0.25 and frame 100 onwards 0.5. A point at or past the frame
        // count takes no effect.
        while (next < points.size() && points[next].offset <= frame)
            current = points[next++].gain;
        for (int channel = 0; channel < 2; ++channel) {
            const std::size_t sample = static_cast<std::size_t>(2 * frame + channel);
            // The product is formed in double and rounded to float once. The tests compare with an
            // error of exactly 0, so their gains are fractions such as 1/4 or 200/256 that binary
            // floating point holds without rounding.
            output[sample] = static_cast<float>(input[sample] * current);
        }
    }
    return output;
}

// Runs over the length of the output, so the expected block must be at least as long. Two empty
// blocks give 0.
float largestError(const std::vector<float> &output, const std::vector<float> &expected)
{
    float largest = 0.0f;
    for (std::size_t index = 0; index < output.size(); ++index)
        largest = std::max(largest, std::fabs(output[index] - expected[index]));
    return largest;
}

} // namespace

// Qt Test runs the private slots in the order of their declaration, and a slot ending in _data
// supplies the rows of its namesake. Each test function starts a HostedRun of its own, so no gain,
// queued edit or fault carries over from one to the next.
class TestWorkerPluginBlocks : public QObject {
    Q_OBJECT

private slots:
    void gainIsExactFromEachOffset();
    void framesBeyondTheLimitLeaveTheOutputAlone();
    void editsBeyond128WaitForTheNextBlock();
    void pointsOfOneBlockAreOrderedAndMerged_data();
    void pointsOfOneBlockAreOrderedAndMerged();
    void offsetBeyondTheBlockIsItsLastFrame();
    void flushEmptiesAFullRing();
    void returnedValuesReachTheController();
    void garbageOutputFaultsTheBlock();
    void audioPathMakesNoHeapCall();
    void audioPathMakesNoSystemCall();
};

void TestWorkerPluginBlocks::gainIsExactFromEachOffset()
{
    HostedRun run;
    QVERIFY2(run.start(), qPrintable(run.error));
    const std::vector<float> input = testBlock(256);
    std::vector<float> output(input.size());
    // The arguments are the parameter, its normalized value and the frame offset in the coming
    // block. The edit is only queued here; the next process() call hands it to the plug-in.
    QVERIFY(run.plugin->setParameter(gain::kGain, 0.25, 0, run.error));
    QVERIFY(run.plugin->process(input.data(), nullptr, output.data(), 256));
    // The model starts at 1.0, the gain of a freshly started plug-in. With the point at offset 0
    // not a single frame keeps it.
    QCOMPARE(largestError(output, gainModel(input, 1.0, {{0, 0.25}})), 0.0f);
    QCOMPARE(output[2 * 5], input[2 * 5] * 0.25f);
    QVERIFY(run.plugin->setParameter(gain::kGain, 0.5, 100, run.error));
    QVERIFY(run.plugin->process(input.data(), nullptr, output.data(), 256));
    // The second block starts from 0.25, the gain the first one ended with: the plug-in keeps its
    // gain between blocks, and only the new point at frame 100 changes it.
    QCOMPARE(largestError(output, gainModel(input, 0.25, {{100, 0.5}})), 0.0f);
    // Both sides of the edge are checked on the right channel: index 199 is in frame 99, the last
    // with the old gain, and index 201 in frame 100, the first with the new one.
    QCOMPARE(output[2 * 99 + 1], input[2 * 99 + 1] * 0.25f);
    QCOMPARE(output[2 * 100 + 1], input[2 * 100 + 1] * 0.5f);
}

void TestWorkerPluginBlocks::framesBeyondTheLimitLeaveTheOutputAlone()
{
    HostedRun run;
    QVERIFY2(run.start(), qPrintable(run.error));
    const std::vector<float> input = testBlock(257);
    // The value 7 marks samples that nobody has written. A refused block must leave all of them,
    // while silence would show as 0.
    std::vector<float> output(input.size(), 7.0f);
    QVERIFY(!run.plugin->process(input.data(), nullptr, output.data(), 257));
    QVERIFY(std::all_of(output.begin(), output.end(), [](float sample) { return sample == 7.0f; }));
    QVERIFY(!run.plugin->process(input.data(), nullptr, nullptr, 16));
    QVERIFY(run.plugin->process(input.data(), nullptr, output.data(), 256));
    // At the starting gain of 1 the output equals the input. Only the first 512 samples are
    // compared, as 256 frames of two channels were asked for.
    QCOMPARE(largestError(std::vector<float>(output.begin(), output.begin() + 512),
                          std::vector<float>(input.begin(), input.begin() + 512)),
             0.0f);
    // Sample 512 opens the 257th frame, which was not part of the block, so it must still hold the
    // mark.
    QCOMPARE(output[512], 7.0f);
    // No main input: silence and false.
    QVERIFY(!run.plugin->process(nullptr, nullptr, output.data(), 256));
    // Unlike a block that is too long, a block without main input does clear the output, although
    // both return false.
    QCOMPARE(output[0], 0.0f);
}

void TestWorkerPluginBlocks::editsBeyond128WaitForTheNextBlock()
{
    HostedRun run;
    QVERIFY2(run.start(), qPrintable(run.error));
    // All edits share offset 0, so within one block the last one taken decides the gain. The steps
    // of 1/256 are exact in binary and tell by the resulting gain how many edits a block took.
    for (int edit = 1; edit <= 200; ++edit)
        QVERIFY(run.plugin->setParameter(gain::kGain, edit / 256.0, 0, run.error));
    const std::vector<float> input = testBlock(256);
    std::vector<float> output(input.size());
    QVERIFY(run.plugin->process(input.data(), nullptr, output.data(), 256));
    // The first block takes edits 1 to 128 and ends at 128/256 = 0.5. The other 72 stay queued,
    // which is why the parameter is still pending.
    QCOMPARE(largestError(output, gainModel(input, 128 / 256.0, {})), 0.0f);
    QCOMPARE(parameterObject(run.plugin->info(), gain::kGain).value("pending").toBool(), true);
    QVERIFY(run.plugin->process(input.data(), nullptr, output.data(), 256));
    // The second block takes the remaining 72 edits and ends at 200/256 = 0.78125, with nothing
    // left to wait for.
    QCOMPARE(largestError(output, gainModel(input, 200 / 256.0, {})), 0.0f);
    QCOMPARE(parameterObject(run.plugin->info(), gain::kGain).value("pending").toBool(), false);
}

void TestWorkerPluginBlocks::pointsOfOneBlockAreOrderedAndMerged_data()
{
    QTest::addColumn<int>("firstOffset");
    QTest::addColumn<int>("secondOffset");
    QTest::addColumn<bool>("merged");
    // The edit made second has the earlier offset, so the block has to sort by offset and not by
    // the order of arrival.
    QTest::newRow("offsets 3 then 1") << 3 << 1 << false;
    QTest::newRow("one offset twice") << 5 << 5 << true;
}

void TestWorkerPluginBlocks::pointsOfOneBlockAreOrderedAndMerged()
{
    QFETCH(int, firstOffset);
    QFETCH(int, secondOffset);
    QFETCH(bool, merged);
    HostedRun run;
    QVERIFY2(run.start(), qPrintable(run.error));
    QVERIFY(run.plugin->setParameter(gain::kGain, 0.5, firstOffset, run.error));
    QVERIFY(run.plugin->setParameter(gain::kGain, 0.25, secondOffset, run.error));
    const std::vector<float> input = testBlock(256);
    std::vector<float> output(input.size());
    QVERIFY(run.plugin->process(input.data(), nullptr, output.data(), 256));
    // The expected points are written out and not computed from the row, so a row with other
    // offsets needs its own list here. At one offset the later edit, 0.25, replaces the 0.5; at
    // different offsets both survive, sorted.
    const std::vector<GainPoint> points = merged ? std::vector<GainPoint>{{5, 0.25}}
                                                 : std::vector<GainPoint>{{1, 0.25}, {3, 0.5}};
    QCOMPARE(largestError(output, gainModel(input, 1.0, points)), 0.0f);
}

void TestWorkerPluginBlocks::offsetBeyondTheBlockIsItsLastFrame()
{
    HostedRun run;
    // The run is started for blocks of up to 512 frames, so offset 400 fits the run but not the
    // block of 256 frames that follows.
    QVERIFY2(run.start(kGainBundle, QLatin1String(gain::kGainClassId), 512), qPrintable(run.error));
    QVERIFY(run.plugin->setParameter(gain::kGain, 0.5, 400, run.error));
    const std::vector<float> input = testBlock(256);
    std::vector<float> output(input.size());
    QVERIFY(run.plugin->process(input.data(), nullptr, output.data(), 256));
    // Offset 400 is pulled back to 255: frame 254 still has gain 1, and the last frame alone has
    // 0.5.
    QCOMPARE(largestError(output, gainModel(input, 1.0, {{255, 0.5}})), 0.0f);
}

void TestWorkerPluginBlocks::flushEmptiesAFullRing()
{
    HostedRun run;
    QVERIFY2(run.start(), qPrintable(run.error));
    // Exactly 1024 edits fit the ring. Even numbers go to the character parameter and odd ones to
    // the gain, so the last one, 1023, sets the gain to (1023 % 7) / 8 = 1/8.
    for (int edit = 0; edit < 1024; ++edit)
        QVERIFY(run.plugin->setParameter(edit % 2 ? gain::kGain : gain::kCharacter, (edit % 7) / 8.0, 3, run.error));
    // The 1025th edit is refused with an error telling the caller to try again later, and the
    // queued edits are not overwritten by it.
    QVERIFY(!run.plugin->setParameter(gain::kGain, 0.5, 0, run.error));
    QCOMPARE(run.error, QString::fromUtf8("插件参数队列已满，未应用更改，请稍后重试"));
    QVERIFY(run.plugin->flushParameters());
    QCOMPARE(parameterObject(run.plugin->info(), gain::kGain).value("pending").toBool(), false);
    // The same edit that was refused above is accepted once the flush has made room.
    QVERIFY(run.plugin->setParameter(gain::kGain, 0.5, 0, run.error));
    // The flush's blocks set the gain (edit 1023: 1/8) before the next block.
    const std::vector<float> input = testBlock(256);
    std::vector<float> output(input.size());
    QVERIFY(run.plugin->setActive(true, run.error));
    QVERIFY(run.plugin->flushParameters());
    QVERIFY(run.plugin->process(input.data(), nullptr, output.data(), 256));
    // The gain is 0.5 from the first frame, not the 1/8 of the earlier edits, because this edit
    // was queued after them and the order is kept across flushes.
    QCOMPARE(largestError(output, gainModel(input, 0.5, {})), 0.0f);
}

void TestWorkerPluginBlocks::returnedValuesReachTheController()
{
    HostedRun run;
    QVERIFY2(run.start(), qPrintable(run.error));
    const std::vector<float> input = testBlock(256);
    std::vector<float> output(input.size());
    QVERIFY(run.plugin->process(input.data(), nullptr, output.data(), 256));
    float peak = 0.0f;
    for (const float sample : output)
        peak = std::max(peak, std::fabs(sample));
    // Read after the block but before idle(), since idle() is what moves the returned values into
    // the controller; a revision raised there would show in the comparison.
    const quint64 revision = run.plugin->parameterRevision();
    run.plugin->idle();
    // The output level (a read-only parameter) is written into the controller, but it is no change
    // of the plug-in's state: neither the revision nor the returned revision moves, block after block.
    QCOMPARE(run.plugin->parameterRevision(), revision);
    // One block returned one output level, so the sequence stands at 1, and the second block below
    // takes it to 2. It is how a reader can notice a new level while the revisions stand still.
    QCOMPARE(run.plugin->outputParameterSequence(), quint64(1));
    QJsonObject info = run.plugin->info();
    QCOMPARE(info.value("returnedRevision").toString(), QStringLiteral("0"));
    QCOMPARE(parameterObject(info, gain::kOutputLevel).value("value").toDouble(), double(peak));
    std::vector<float> quieter(input.size());
    // Halving a float of ordinary size is exact, so the second peak can be compared with half of
    // the first without a tolerance.
    std::transform(input.begin(), input.end(), quieter.begin(), [](float sample) { return sample * 0.5f; });
    QVERIFY(run.plugin->process(quieter.data(), nullptr, output.data(), 256));
    run.plugin->idle();
    info = run.plugin->info();
    QCOMPARE(parameterObject(info, gain::kOutputLevel).value("value").toDouble(), double(peak * 0.5f));
    QCOMPARE(run.plugin->parameterRevision(), revision);
    QCOMPARE(run.plugin->outputParameterSequence(), quint64(2));
    QCOMPARE(info.value("returnedRevision").toString(), QStringLiteral("0"));
}

void TestWorkerPluginBlocks::garbageOutputFaultsTheBlock()
{
    HostedRun run;
    QVERIFY2(run.start(kCrashBundle, QLatin1String(gain::kCrashClassId)), qPrintable(run.error));
    const std::vector<float> input = testBlock(256);
    std::vector<float> output(input.size(), 7.0f);
    // The mode is a stepped parameter: its normalized value is the number of the step divided by
    // the count of steps.
    QVERIFY(run.plugin->setParameter(gain::kCrashMode, int(gain::CrashMode::NaN) / double(gain::kCrashModeSteps), 0,
                                     run.error));
    QVERIFY(!run.plugin->process(input.data(), nullptr, output.data(), 256));
    // The plug-in's output is replaced by silence in all samples, so neither its values nor the
    // mark of 7 remain.
    QVERIFY(std::all_of(output.begin(), output.end(), [](float sample) { return sample == 0.0f; }));
    QCOMPARE(run.plugin->info().value("fault").toBool(), true);
    // The fault is sticky until the next negotiation.
    QVERIFY(run.plugin->setParameter(gain::kCrashMode, 0.0, 0, run.error));
    QVERIFY(!run.plugin->process(input.data(), nullptr, output.data(), 256));
    // The order matters: the plug-in is made inactive, negotiated anew and then made active again.
    // The crash mode was set back to 0 before, so that the block after this does not fault once
    // more.
    QVERIFY(run.plugin->setActive(false, run.error));
    QVERIFY(run.plugin->reconfigure(run.error));
    QVERIFY(run.plugin->setActive(true, run.error));
    QVERIFY(run.plugin->process(input.data(), nullptr, output.data(), 256));
    QCOMPARE(run.plugin->info().value("fault").toBool(), false);
}

void TestWorkerPluginBlocks::audioPathMakesNoHeapCall()
{
    HostedRun run;
    QVERIFY2(run.start(), qPrintable(run.error));
    const std::vector<float> input = testBlock(256);
    std::vector<float> output(input.size());
    // One block runs before the counting starts, so that work done only for the first block stays
    // out of the count.
    QVERIFY(run.plugin->process(input.data(), nullptr, output.data(), 256));
    for (int edit = 0; edit < 300; ++edit)
        QVERIFY(run.plugin->setParameter(gain::kGain, (edit % 5) / 4.0, edit % 256, run.error));
    bool processed = true;
    const auto [allocations, frees] = countAllocations([&] {
        // The 300 edits are more than these calls can carry: two blocks take 128 each, and the
        // remaining 44 are left for the flush counted below. The second block has 64 frames, so
        // offsets beyond 63 have to be limited as well. The results are kept in a flag and checked
        // outside, which keeps Qt Test's own code out of the count.
        processed = run.plugin->process(input.data(), nullptr, output.data(), 256)
            && run.plugin->process(input.data(), nullptr, output.data(), 64);
    });
    QVERIFY(processed);
    QCOMPARE(allocations, std::size_t(0));
    QCOMPARE(frees, std::size_t(0));
    bool flushed = false;
    const auto [flushAllocations, flushFrees] = countAllocations([&] { flushed = run.plugin->flushParameters(); });
    QVERIFY(flushed);
    QCOMPARE(flushAllocations, std::size_t(0));
    QCOMPARE(flushFrees, std::size_t(0));
}

void TestWorkerPluginBlocks::audioPathMakesNoSystemCall()
{
    HostedRun run;
    QVERIFY2(run.start(), qPrintable(run.error));
    std::vector<float> input = testBlock(256);
    std::vector<float> output(input.size());
    QVERIFY(run.plugin->process(input.data(), nullptr, output.data(), 256));
    for (int edit = 0; edit < 300; ++edit)
        QVERIFY(run.plugin->setParameter(gain::kGain, (edit % 5) / 4.0, edit % 256, run.error));
    zolv::plugin::WorkerPlugin *plugin = run.plugin.get();
    // The first block takes 128 of the 300 edits, the flush the other 172, and the last block runs
    // with an empty queue, so all three situations are covered by the trap.
    const SystemCallTrapResult result = runTrappingSystemCalls([plugin, &input, &output] {
        return plugin->process(input.data(), nullptr, output.data(), 256) && plugin->flushParameters()
            && plugin->process(input.data(), nullptr, output.data(), 128);
    });
    // The skip applies only to a child that ended normally and reports that no filter could be
    // set. A child killed by a signal is a failure and goes on to the next check.
    if (result.childExited && !result.filterAvailable)
        QSKIP("seccomp filters are not available on this machine");
    QVERIFY2(result.childExited, "the child process died of a signal");
    // A negative number means that no call was trapped. This is checked before the result of the
    // work, as the number of the call tells more than a plain failure.
    QVERIFY2(result.trappedCall < 0, qPrintable(QStringLiteral("system call %1 on the audio path").arg(result.trappedCall)));
    QVERIFY(result.workSucceeded);
}

} // namespace test_worker_plugin_blocks

// The macro defines main(), so this source makes a program of its own. The test class is declared
// in a source file and not in a header, so the moc output has to be included after it to define
// its meta-object.
QTEST_MAIN(test_worker_plugin_blocks::TestWorkerPluginBlocks)
#include "test_worker_plugin_blocks.moc"
