/*
 * Checks what a WasapiAudio handle hands its caller when it drains the two result queues of the
 * engine: level snapshots through collectRetiredAndMeters and spectra through analyzerSnapshot.
 * The tests play the audio side themselves: they push hand-built records straight into the rings
 * of engine.data, then call the handle and compare what comes out. Push order stands for age, so
 * the older record has to go in first. Each test builds its own CommandEngine, so no queue or
 * counter carries over from one test to the next. The small builders at the top give records whose
 * levels are easy to trace back to their source.
 */
#include "../command_fixture.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QTest>

#include <cmath>
#include <memory>

namespace test_control_drains {

using namespace zolv::engine;
using namespace zolv::engine::testing;
using zolv::session::graph::StageMeterRecord;

namespace {

// Meter snapshots are tens of kilobytes: the tests keep theirs on the heap.
std::unique_ptr<MeterSnapshot> snapshot(std::uint64_t graphKey, std::uint32_t frames)
{
    // The record is reset before its three fields are set, so a field a test does not touch holds
    // its reset value. The sequence is fixed at 3: two snapshots from here with the same graphKey
    // therefore share an identity until a test changes one of them. The tests also use snapshot(0,
    // 0) as an output record whose key matches none of the pushed ones.
    auto result = std::make_unique<MeterSnapshot>();
    WasapiAudio::Data::resetMeterSnapshot(*result);
    result->bindingKey = graphKey;
    result->appliedSequence = 3;
    result->blockFrames = frames;
    return result;
}

// Gives input and output the same levels, in the order peak left, peak right, RMS left, RMS right,
// so a check may read either side and either channel and expect the same number.
StageMeterRecord meter(std::uint64_t id, float peak, float rms)
{
    StageMeterRecord record;
    record.id = id;
    record.output = {peak, peak, rms, rms};
    record.input = {peak, peak, rms, rms};
    return record;
}

// Hands back the ring's own answer so that a test can stop at a push that failed, rather than at a
// puzzling level later on.
bool push(WasapiAudio::Data &data, const MeterSnapshot &value)
{
    return data.meterRing.push(value);
}

// Expected RMS of two blocks joined: the squares are averaged by weight and the root is taken
// last, because RMS values themselves do not average. With 0.5 over 100 frames and 0.1 over 300,
// (0.25 * 100 + 0.01 * 300) / 400 = 0.07, whose root is about 0.265. The two weights must not both
// be zero, or the division has no meaning.
float weightedRms(float older, double olderWeight, float newer, double newerWeight)
{
    return float(std::sqrt((double(older) * older * olderWeight + double(newer) * newer * newerWeight)
                           / (olderWeight + newerWeight)));
}

// Builds flat spectra, each one dB below the one before: a level of -40 gives -40, -41, -42 and so
// on. A report field can then be matched to the spectrum it came from by its value alone.
AnalyzerResult analyzerResult(std::uint64_t sequence, std::uint64_t effect, std::uint64_t generation, float level)
{
    AnalyzerResult result;
    result.sequence = sequence;
    result.inspectedEffect = effect;
    result.inspectionGeneration = generation;
    for (std::size_t s = 0; s < kAnalyzerSpectra; ++s)
        result.spectra[s].fill(level - float(s));
    return result;
}

} // namespace

// Qt Test calls a slot named with the suffix _data first and then runs the slot of the same name
// once for each row it added. The two must agree on column names and types, since QFETCH looks
// columns up by name.
class TestControlDrains : public QObject
{
    Q_OBJECT

private slots:
    // The text in "difference" selects which field of the newer snapshot is altered; an empty text
    // alters none, and those are the rows that expect a merge.
    void runsOfOneIdentityMerge_data()
    {
        QTest::addColumn<QString>("difference");
        QTest::addColumn<quint32>("olderFrames");
        QTest::addColumn<quint32>("newerFrames");
        QTest::addColumn<bool>("merged");
        QTest::newRow("same identity") << "" << 256u << 256u << true;
        // Frame counts of 0 and 256 must give a joined block of 257 frames, and in the next row 0
        // and 0 must give 2.
        QTest::newRow("a block of no frames weighs as one") << "" << 0u << 256u << true;
        QTest::newRow("both without frames") << "" << 0u << 0u << true;
        QTest::newRow("another graph") << "graph" << 256u << 256u << false;
        QTest::newRow("another applied command") << "sequence" << 256u << 256u << false;
        QTest::newRow("microphone muted") << "microphone" << 256u << 256u << false;
        QTest::newRow("emergency") << "emergency" << 256u << 256u << false;
    }

    // Two pending snapshots: the drain returns the newer, merged with the older when their
    // identities agree (levels by maximum and frame-weighted RMS), untouched otherwise.
    void runsOfOneIdentityMerge()
    {
        QFETCH(QString, difference);
        QFETCH(quint32, olderFrames);
        QFETCH(quint32, newerFrames);
        QFETCH(bool, merged);
        CommandEngine engine;
        WasapiAudio handle = engine.handle();

        // The levels are spread so that neither snapshot wins everywhere: peakLeft is larger here
        // (0.8 against 0.5) and peakRight is larger in the newer one (0.1 against 0.5). A drain
        // that simply took one of the two records would fail on one of the channels.
        auto older = snapshot(7, olderFrames);
        older->monitorStrip.output = {0.8f, 0.1f, 0.3f, 0.2f};
        older->liveStrip.output = {0.4f, 0.4f, 0.4f, 0.4f};
        older->monitorStrip.sources[0] = {0.9f, 0.9f, 0.9f, 0.9f};
        older->monitorStrip.limiterReductionDb = 6.0f;
        older->sourcePeaks = {0.9f, 0.0f, 0.2f, 0.0f};
        older->monitorPeak = 0.8f;
        older->channelPeaks[7] = 0.6f;
        auto newer = snapshot(7, newerFrames);
        newer->monitorStrip.output = {0.5f, 0.5f, 0.6f, 0.2f};
        newer->liveStrip.output = {0.1f, 0.1f, 0.1f, 0.1f};
        newer->monitorStrip.sources[0] = {0.1f, 0.1f, 0.1f, 0.1f};
        newer->monitorStrip.limiterReductionDb = 1.0f;
        newer->sourcePeaks = {0.1f, 0.3f, 0.1f, 0.0f};
        newer->monitorPeak = 0.5f;
        newer->livePeak = 0.1f;
        // Marks the newer snapshot. The older one keeps its reset position, so finding 4096 in the
        // result shows which record was the base, merged or not.
        newer->framePosition = 4096;
        // Each row alters a single field, so a merge that ignored that field would fail in its own
        // row.
        if (difference == "graph")
            newer->bindingKey = 8;
        if (difference == "sequence")
            newer->appliedSequence = 4;
        if (difference == "microphone")
            newer->micMuted = 1;
        if (difference == "emergency")
            newer->muted = 1;
        QVERIFY(push(*engine.data, *older));
        QVERIFY(push(*engine.data, *newer));

        auto out = snapshot(0, 0);
        QVERIFY(handle.collectRetiredAndMeters(*out));
        // One call empties the ring, even when the older snapshot contributes nothing to the
        // result.
        QVERIFY(engine.data->meterRing.empty());
        QCOMPARE(out->framePosition, std::uint64_t(4096));
        // With differing identities the older levels must leave no trace: a peakLeft of 0.8 or a
        // channel peak of 0.6 here would mean that readings from another state had leaked in.
        if (!merged) {
            QCOMPARE(out->blockFrames, newerFrames);
            QCOMPARE(out->monitorStrip.output.peakLeft, 0.5f);
            QCOMPARE(out->monitorStrip.output.rmsLeft, 0.6f);
            QCOMPARE(out->sourcePeaks[0], 0.1f);
            QCOMPARE(out->channelPeaks[7], 0.0f);
            return;
        }
        // Weights for the expected RMS, with zero raised to one as the drain is expected to do.
        // This also keeps weightedRms from dividing by zero when both blocks are without frames.
        const double g = olderFrames ? olderFrames : 1;
        const double h = newerFrames ? newerFrames : 1;
        QCOMPARE(out->blockFrames, std::uint32_t(g + h));
        QCOMPARE(out->monitorStrip.output.peakLeft, 0.8f);
        QCOMPARE(out->monitorStrip.output.peakRight, 0.5f);
        // With equal weights this is the root of (0.09 + 0.36) / 2 = 0.225, about 0.474; the plain
        // average of 0.45 would be wrong.
        QCOMPARE(out->monitorStrip.output.rmsLeft, weightedRms(0.3f, g, 0.6f, h));
        // Both blocks hold 0.2 here, so the result must stay 0.2 whatever the weights are.
        QCOMPARE(out->monitorStrip.output.rmsRight, 0.2f);
        QCOMPARE(out->liveStrip.output.rmsLeft, weightedRms(0.4f, g, 0.1f, h));
        // The fourteen peaks by maximum; the other strip values are the newer block's.
        QCOMPARE(out->sourcePeaks, (std::array<float, 4>{0.9f, 0.3f, 0.2f, 0.0f}));
        QCOMPARE(out->monitorPeak, 0.8f);
        QCOMPARE(out->livePeak, 0.1f);
        QCOMPARE(out->channelPeaks[7], 0.6f);
        QCOMPARE(out->monitorStrip.sources[0].peakLeft, 0.1f);
        QCOMPARE(out->monitorStrip.limiterReductionDb, 1.0f);
    }

    // Channel, mix and send entries meet their partner by identity: at the same index, else
    // wherever it stands; an entry new in the later block keeps its own levels.
    void entriesMergeByIdentity()
    {
        CommandEngine engine;
        WasapiAudio handle = engine.handle();
        // Blocks of 100 and 300 frames weigh one to three, so swapping the weights of older and
        // newer changes every expected RMS that differs between the two.
        auto older = snapshot(7, 100);
        older->channelMeters[0] = meter(11, 0.9f, 0.5f);
        older->channelMeters[1] = meter(12, 0.7f, 0.5f);
        older->channelMeterCount = 2;
        older->mixMeters[0] = meter(30, 0.4f, 0.2f);
        older->mixMeterCount = 1;
        // The count is 3, so the valid entries are 0 to 2 and this one at index 3 is leftover
        // data. The newer block has the same id 53 at index 0, which makes a search that runs past
        // the count show up as a peak of 0.6.
        older->sendMeters[3] = meter(53, 0.6f, 0.6f); // beyond the count: not a partner
        older->sendMeterCount = 3;
        auto newer = snapshot(7, 300);
        // The order goes from 11, 12 to 12, 13, 11, so no channel keeps its index. Pairing by
        // position alone would mix the levels of different channels.
        newer->channelMeters[0] = meter(12, 0.1f, 0.1f); // moved to the front
        newer->channelMeters[1] = meter(13, 0.2f, 0.2f); // new
        newer->channelMeters[2] = meter(11, 0.3f, 0.3f); // moved back
        newer->channelMeterCount = 3;
        newer->mixMeters[0] = meter(30, 0.5f, 0.4f);
        newer->mixMeterCount = 1;
        newer->sendMeters[0] = meter(53, 0.1f, 0.1f);
        newer->sendMeterCount = 1;
        QVERIFY(push(*engine.data, *older));
        QVERIFY(push(*engine.data, *newer));

        auto out = snapshot(0, 0);
        QVERIFY(handle.collectRetiredAndMeters(*out));
        QCOMPARE(out->channelMeterCount, std::uint64_t(3));
        QCOMPARE(out->channelMeters[0].output.peakLeft, 0.7f);
        QCOMPARE(out->channelMeters[0].input.rmsLeft, weightedRms(0.5f, 100, 0.1f, 300));
        // Channel 13 has no partner, so its 0.2 is neither raised to a neighbour's peak nor
        // weighted with an RMS of zero.
        QCOMPARE(out->channelMeters[1].output.peakLeft, 0.2f);
        QCOMPARE(out->channelMeters[1].output.rmsRight, 0.2f);
        QCOMPARE(out->channelMeters[2].output.peakRight, 0.9f);
        // Channel 11 moved from index 0 to 2: (0.25 * 100 + 0.09 * 300) / 400 = 0.13, and the root
        // is about 0.361.
        QCOMPARE(out->channelMeters[2].output.rmsRight, weightedRms(0.5f, 100, 0.3f, 300));
        QCOMPARE(out->mixMeters[0].output.peakLeft, 0.5f);
        QCOMPARE(out->mixMeters[0].output.rmsLeft, weightedRms(0.2f, 100, 0.4f, 300));
        // The peak stays 0.1 because the 0.6 lay beyond the older list's count.
        QCOMPARE(out->sendMeters[0].output.peakLeft, 0.1f);
    }

    // Only the final run of one identity is merged: A and B share one, C starts another.
    void onlyTheLastRunMerges()
    {
        CommandEngine engine;
        WasapiAudio handle = engine.handle();
        // The peaks fall from 0.9 through 0.8 to 0.1, so a maximum that reached across the change
        // from graph 7 to graph 9 would stand out in the result.
        auto a = snapshot(7, 240);
        a->monitorPeak = 0.9f;
        auto b = snapshot(7, 240);
        b->monitorPeak = 0.8f;
        auto c = snapshot(9, 240);
        c->monitorPeak = 0.1f;
        auto d = snapshot(9, 240);
        d->monitorPeak = 0.2f;
        for (const MeterSnapshot *s : {a.get(), b.get(), c.get()})
            QVERIFY(push(*engine.data, *s));
        auto out = snapshot(0, 0);
        QVERIFY(handle.collectRetiredAndMeters(*out));
        QCOMPARE(out->bindingKey, std::uint64_t(9));
        QCOMPARE(out->monitorPeak, 0.1f);
        QCOMPARE(out->blockFrames, 240u);
        // The next drain starts from what is pending now, not from the last result.
        QVERIFY(push(*engine.data, *d));
        QVERIFY(handle.collectRetiredAndMeters(*out));
        QCOMPARE(out->monitorPeak, 0.2f);
        QCOMPARE(out->blockFrames, 240u);
    }

    // A lone snapshot is copied out whole: its fields before, between and after the lists, and every
    // entry within each list's count, over a record that held other readings.
    void aLoneSnapshotIsCopiedOutWhole()
    {
        CommandEngine engine;
        WasapiAudio handle = engine.handle();
        auto newest = snapshot(7, 96);
        newest->framePosition = 9600;
        newest->muted = 1;
        newest->monitorStrip.sources[2] = {0.3f, 0.2f, 0.1f, 0.05f};
        newest->liveStrip.output = {0.6f, 0.5f, 0.4f, 0.3f};
        newest->channelPeaks[7] = 0.75f;
        newest->monitorLatency = 480;
        // The entries set here and below are the last ones their counts admit (index 1 of 2, 0 of
        // 1, 2 of 3), so a copy that stops one entry short is caught.
        newest->channelMeters[1] = meter(12, 0.7f, 0.5f);
        newest->channelMeters[1].loudness.momentary = -23.0;
        newest->channelMeterCount = 2;
        newest->mixMeters[0] = meter(30, 0.4f, 0.2f);
        newest->mixMeters[0].gainReductionDb = 3.5f;
        newest->mixMeterCount = 1;
        newest->sendMeters[2] = meter(53, 0.6f, 0.6f);
        newest->sendMeterCount = 3;
        newest->analysisProbe.effectKey = 77;
        // The last sample of a probe array is set rather than the first, so a copy cut off before
        // the end fails.
        newest->analysisProbe.outputSamples.back() = 0.125f;
        newest->duckProbe.sendSamples.back() = 0.25f;
        QVERIFY(push(*engine.data, *newest));

        // The target is filled with other readings first. Any field the drain leaves out then
        // keeps a visible stale value, such as the ids 97 to 99 or the sample of -1.
        auto out = snapshot(9, 128);
        out->framePosition = 1;
        out->liveStrip.output = {0.9f, 0.9f, 0.9f, 0.9f};
        out->channelMeters[1] = meter(99, 0.1f, 0.1f);
        out->mixMeters[0] = meter(98, 0.1f, 0.1f);
        out->sendMeters[2] = meter(97, 0.1f, 0.1f);
        out->channelMeterCount = 5;
        out->analysisProbe.outputSamples.back() = -1.0f;
        QVERIFY(handle.collectRetiredAndMeters(*out));
        QCOMPARE(out->bindingKey, std::uint64_t(7));
        QCOMPARE(out->framePosition, std::uint64_t(9600));
        QCOMPARE(out->blockFrames, 96u);
        QCOMPARE(out->muted, std::uint8_t(1));
        QCOMPARE(out->monitorStrip.sources[2].rmsRight, 0.05f);
        QCOMPARE(out->liveStrip.output.peakLeft, 0.6f);
        QCOMPARE(out->channelPeaks[7], 0.75f);
        QCOMPARE(out->monitorLatency, 480u);
        QCOMPARE(out->channelMeters[1].id, std::uint64_t(12));
        QCOMPARE(out->channelMeters[1].loudness.momentary, -23.0);
        QCOMPARE(out->mixMeters[0].id, std::uint64_t(30));
        QCOMPARE(out->mixMeters[0].gainReductionDb, 3.5f);
        QCOMPARE(out->sendMeters[2].id, std::uint64_t(53));
        QCOMPARE(out->sendMeters[2].output.peakRight, 0.6f);
        // The target said 5 before the drain; keeping that count would expose old entries beyond
        // the two real ones.
        QCOMPARE(out->channelMeterCount, std::uint64_t(2));
        QCOMPARE(out->mixMeterCount, std::uint64_t(1));
        QCOMPARE(out->sendMeterCount, std::uint64_t(3));
        QCOMPARE(out->analysisProbe.effectKey, std::uint64_t(77));
        QCOMPARE(out->analysisProbe.outputSamples.back(), 0.125f);
        QCOMPARE(out->duckProbe.sendSamples.back(), 0.25f);
    }

    // Nothing pending: false and the caller's record as it was, but the retired objects are freed.
    void anEmptyMeterRingStillFreesRetiredObjects()
    {
        CommandEngine engine;
        WasapiAudio handle = engine.handle();
        // The shared pointer is moved into the table below, leaving the table as sole owner. The
        // weak pointer then expires exactly when the table's entry lets go of the object.
        auto pcm = std::make_shared<int>(1);
        std::weak_ptr<int> watch = pcm;
        engine.data->effectPcmSources[42] = std::move(pcm);
        // Retirement is announced by key: the queue holds 42, and the drain must look up and
        // release the entry of that name.
        engine.data->retiredEffectSlots.push(42);
        auto out = snapshot(77, 128);
        out->monitorPeak = 0.5f;
        // The return value speaks of meters alone, so it is false here although the same call
        // released an object.
        QVERIFY(!handle.collectRetiredAndMeters(*out));
        QVERIFY(watch.expired());
        QVERIFY(engine.data->retiredEffectSlots.empty());
        QCOMPARE(out->bindingKey, std::uint64_t(77));
        QCOMPARE(out->monitorPeak, 0.5f);
        QCOMPARE(out->blockFrames, 128u);
    }

    // Columns pair the result's own effect and generation with the inspection of effect 7 that the
    // test sets up. Sequence 0 stands for no result having been made yet.
    void analyzerReport_data()
    {
        QTest::addColumn<bool>("graphHeld");
        QTest::addColumn<quint64>("resultEffect");
        QTest::addColumn<bool>("currentInspection"); // the result was made for the inspection in force
        QTest::addColumn<quint64>("sequence");
        QTest::addColumn<QString>("expected"); // "mixes", "effect", "waiting" or "none yet"
        QTest::newRow("no graph: monitor and live") << false << 0ull << true << 5ull << "mixes";
        QTest::newRow("no result yet") << false << 0ull << true << 0ull << "none yet";
        QTest::newRow("a graph with nothing inspected") << true << 0ull << true << 5ull << "waiting";
        QTest::newRow("the inspected effect") << true << 7ull << true << 5ull << "effect";
        QTest::newRow("an earlier inspection") << true << 7ull << false << 5ull << "waiting";
        QTest::newRow("another effect") << true << 8ull << true << 5ull << "waiting";
    }

    // Walks the choices of analyzerSnapshot. Without a graph it reports monitor and live spectra;
    // with one it reports the inspected effect, and then only if both effect id and generation of
    // the result match the inspection in force.
    void analyzerReport()
    {
        QFETCH(bool, graphHeld);
        QFETCH(quint64, resultEffect);
        QFETCH(bool, currentInspection);
        QFETCH(quint64, sequence);
        QFETCH(QString, expected);
        CommandEngine engine;
        WasapiAudio handle = engine.handle();
        // A null entry is enough: the report depends on the table having a graph, and nothing in
        // this test needs the graph itself.
        if (graphHeld)
            engine.data->graphs[1] = nullptr;
        handle.setInspectedEffect(7);
        // Read after setInspectedEffect, so the counter belongs to the inspection of effect 7. One
        // less gives a result left over from before that call, which must be held back even though
        // its effect id matches.
        const std::uint64_t generation = engine.data->inspectedEffectChanges.load() - (currentInspection ? 0 : 1);
        engine.data->analysisDrops.store(3);
        QVERIFY(engine.data->analyzerResults.push(analyzerResult(sequence, resultEffect, generation, -40.0f)));

        const QJsonObject report = handle.analyzerSnapshot();
        if (expected == "waiting") {
            // The whole object is compared, so a waiting report may not carry spectra or any other
            // field besides these two.
            QCOMPARE(report, (QJsonObject{{"available", false}, {"reason", QStringLiteral("等待当前效果器的实际频谱")}}));
            return;
        }
        QCOMPARE(report.value("available").toBool(), expected != "none yet");
        QCOMPARE(report.value("fftSize").toInt(), 2048);
        QCOMPARE(report.value("sampleRate").toInt(), 48000);
        QCOMPARE(report.value("dropped").toDouble(), 3.0);
        if (expected == "none yet") {
            // Just the four fields checked above: availability, FFT size, sample rate and drop
            // count. Frequencies and spectra are absent until there is a result.
            QCOMPARE(report.size(), 4);
            return;
        }
        const QJsonArray frequencies = report.value("frequencies").toArray();
        QCOMPARE(frequencies.size(), 96);
        QCOMPARE(frequencies.first().toDouble(), 20.0);
        QVERIFY(std::abs(frequencies.last().toDouble() - 21600.0) < 1e-6);
        // The 96 bands are spaced evenly on a logarithmic scale, 20 * 1080^(i / 95) Hz. Band 0
        // gives 20, band 95 gives 20 * 1080 = 21600, and band 48 comes to about 682; linear
        // spacing would put it near 10900.
        QVERIFY(std::abs(frequencies[48].toDouble() - 20.0 * std::pow(1080.0, 48.0 / 95.0)) < 1e-9);
        if (expected == "effect") {
            // The id is reported as text, so it must be compared as a string and not as a number.
            QCOMPARE(report.value("effectId").toString(), QStringLiteral("7"));
            QCOMPARE(report.value("inputDb").toArray().size(), 96);
            QCOMPARE(report.value("inputDb").toArray()[0].toDouble(), -40.0);
            QCOMPARE(report.value("outputDb").toArray()[95].toDouble(), -41.0);
            QVERIFY(!report.contains("monitor"));
            return;
        }
        QVERIFY(!report.contains("effectId"));
        const QJsonObject monitor = report.value("monitor").toObject();
        const QJsonObject live = report.value("live").toObject();
        // The six levels from -40 to -45 follow the order of the spectra: input, output and de-ess
        // for monitor, then the same three for live. Exchanging two of them would show as a shift
        // of at least one dB.
        QCOMPARE(monitor.value("inputDb").toArray()[0].toDouble(), -40.0);
        QCOMPARE(monitor.value("outputDb").toArray()[0].toDouble(), -41.0);
        QCOMPARE(monitor.value("deessDb").toArray()[0].toDouble(), -42.0);
        QCOMPARE(live.value("inputDb").toArray()[0].toDouble(), -43.0);
        QCOMPARE(live.value("outputDb").toArray()[0].toDouble(), -44.0);
        QCOMPARE(live.value("deessDb").toArray()[95].toDouble(), -45.0);
    }

    // The newest pending result wins; with nothing new the last one is reported again.
    void theNewestAnalyzerResultStays()
    {
        CommandEngine engine;
        WasapiAudio handle = engine.handle();
        // No graph is held and no effect inspected, so the report takes the form with monitor and
        // live, which the helper below reads.
        QVERIFY(engine.data->analyzerResults.push(analyzerResult(1, 0, 0, -60.0f)));
        QVERIFY(engine.data->analyzerResults.push(analyzerResult(2, 0, 0, -30.0f)));
        // Every call takes a new report and so drains the queue again. The first call finds two
        // results pending and the second finds none.
        const auto firstBand = [&] {
            return handle.analyzerSnapshot().value("monitor").toObject().value("inputDb").toArray()[0].toDouble();
        };
        QCOMPARE(firstBand(), -30.0);
        QVERIFY(engine.data->analyzerResults.empty());
        QCOMPARE(firstBand(), -30.0);
    }
};

} // namespace test_control_drains

// Provides main() with a core application and no GUI. The moc include after it is needed because
// the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(test_control_drains::TestControlDrains)
#include "test_control_drains.moc"
