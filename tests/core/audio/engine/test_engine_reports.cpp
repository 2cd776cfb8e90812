/*
 * Builds audio engine state by hand, without a sound device, and checks the JSON reports made from
 * it. Fixture functions fill streams, output paths and a whole engine with fixed numbers; the
 * tests then ask for a report and compare it with inline JSON, a golden document or single
 * members. Most expectations follow from the fixture by unit conversion, so a changed fixture
 * number usually needs a matching change in the tests and the golden document. One test feeds the
 * capture path from a simulated microphone on a virtual clock, and another alters a single engine
 * step by step to check that the text form of the report agrees with the object form.
 */
#include "core/audio/engine/block/monitor_stage.h"
#include "core/audio/engine/engine_data.h"
#include "core/audio/engine/reports/copy_policy_report.h"
#include "core/audio/engine/reports/stream_report.h"
#include "core/audio/engine/reports/timing_report.h"
#include "platform/host/vocabulary/hresult.h"
#include "core/audio/voice/voice_chain.h"
#include "fake_session_graph.h"
#include "simulated_capture.h"
#include "platform/host/audio/sim_world/sim_audio_world.h"
#include "platform/host/timing/virtual_services.h"
#include "platform/host/vocabulary/wave_format.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

#include <functional>
#include <memory>
#include <numeric>

namespace test_engine_reports {

using namespace zolv::engine;
using namespace zolv::platform::host;
using namespace std::chrono_literals;

namespace {

// Turns expected JSON into an object and aborts the whole run through qFatal when the text is not
// an object, since a broken expectation says nothing about the engine. Valid JSON of another kind,
// such as an array, also ends here, though the parser then has no error to describe.
QJsonObject parse(const char *text)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray(text), &error);
    if (!document.isObject())
        qFatal("malformed expected JSON: %s", qPrintable(error.errorString()));
    return document.object();
}

// A shared 44.1 kHz float stream as a device thread would leave it.
void fillSharedStream(StreamClient &stream)
{
    // release() detaches the format from its temporary holder, so it outlives this statement and
    // stays with the stream.
    stream.format = makeWaveFormat(44100, 2, true, 32, 32, true).release();
    stream.containerBytes = 4;
    stream.validBits = 32;
    stream.isFloat = true;
    stream.modernShared = true;
    // At 44100 Hz, 441 frames are 10 ms and the buffer of 882 frames is 20 ms.
    stream.periodFrames = 441;
    stream.bufferFrames = 882;
    // The latency and the two device periods count 100 ns units: 105000 reads as 10.5 ms, 100000
    // as 10 ms and 30000 as 3 ms.
    stream.streamLatency = 105000;
    stream.defaultDevicePeriod = 100000;
    stream.minimumDevicePeriod = 30000;
    stream.framesTransferred = 88200;
    stream.devicePositionUs = 2000000;
    stream.silentFrames = 12;
    stream.discontinuities = 3;
    stream.defaultPeriod = 441;
    stream.fundamentalPeriod = 147;
    stream.minPeriod = 147;
    stream.maxPeriod = 441;
    stream.requestedPeriod = 147;
    stream.currentEnginePeriod = 147;
    stream.ultraLowPeriod = 147;
    stream.queryResult = S_OK;
    stream.initializeResult = S_OK;
    // A failure among successes: as a signed 32-bit number E_NOTIMPL is -2147467263, which is how
    // the report has to show it.
    stream.currentPeriodResult = E_NOTIMPL;
    stream.latencyResult = S_OK;
    // 201 events enclose 200 intervals, so the total of 2000000 us gives a mean of 10000 us, not
    // 2000000 / 201.
    stream.eventCount = 201;
    stream.eventIntervalTotalUs = 2000000;
    stream.eventIntervalMaxUs = 10250;
    stream.cadencePrimed = true;
    stream.averageEventIntervalUs = 3333.5;
    stream.clockRateRatio = 1.0001;
    // One period of 441 frames on top of 300 gives 741, which is 741 / 44.1 = 16.80 ms queued
    // after the write.
    stream.paddingBefore = 300;
    stream.paddingAfter = 741;
}

// An output path as its render thread would leave it.
std::shared_ptr<OutputPath> makeOutputPath(bool online, std::uint64_t queuedFrames, HRESULT result)
{
    auto path = std::make_shared<OutputPath>();
    path->stream->format = makeWaveFormat(48000, 2, true, 32, 32, true).release();
    path->stream->containerBytes = 4;
    path->stream->validBits = 32;
    path->stream->isFloat = true;
    path->stream->periodFrames = 480;
    path->stream->bufferFrames = 960;
    // The running and start flags go up or down together for an online or offline path; the last
    // result is set apart from them, so a caller can pair any result with either state.
    path->running = online ? 1 : 0;
    path->startFlag = online ? 1 : 0;
    path->lastResult = result;
    // Two channels of 4-byte floats make 8 bytes a frame, so 300 queued frames become 2400 bytes
    // of silence. The lane takes bytes, not frames, and zero frames give an empty write.
    const std::vector<std::uint8_t> frames(std::size_t(queuedFrames) * 8, 0);
    path->lane.write(frames.data(), frames.size());
    path->fillLimit = 0;
    path->baseTarget = 720;
    path->laneResetCounter = 3;
    path->confirmedCounter = 2;
    path->overflowCount = 1;
    path->supply.ratio = 1.0005;
    path->supply.rebufferCount = 4;
    path->supply.starvedFrames = 96;
    path->supply.lastShortSupply.requestedNativeFrames = 480;
    return path;
}

// Describes where one mix goes: an endpoint and a pair of neighbouring channels on it. The mix key
// ties the binding to the monitor or live mix of the engine.
OutputBinding outputBinding(const char *endpoint, std::uint64_t mixKey, int left, bool mainMonitor,
                            bool localMonitor = false)
{
    OutputBinding binding;
    binding.endpointId = QString::fromLatin1(endpoint);
    binding.mixKey = mixKey;
    binding.left = left;
    // The pair is always adjacent: left 2 gives channels 2 and 3.
    binding.right = left + 1;
    binding.mainMonitor = mainMonitor ? 1 : 0;
    binding.additionalMonitor = localMonitor ? 1 : 0;
    return binding;
}

constexpr std::uint64_t kLiveMix = 0xF00000000000000Bull; // beyond a double's exact integers
constexpr std::uint64_t kMonitorMix = 11;
// 2^63 + 1 fits neither a signed 64-bit integer nor a double exactly, so any detour through one of
// them would change the decimal string the tests expect.
constexpr std::uint64_t kMicrophone = 0x8000000000000001ull;
// Plans are stored under these keys, and the posted key picks the one in force. A posted key of 0
// stands for no plan, so a plan key must not be 0.
constexpr std::uint64_t kOutputPlanKey = 41;
constexpr std::uint64_t kInputPlanKey = 42;

// A running engine in shared mode with a posted output plan (two main monitors; live bindings that
// are offline, online and online again; a local monitor) and a posted input plan whose microphone
// lane serves the primary input, an owner armed with token 5, and a processing histogram.
EngineDataPtr makeFixtureEngine(std::uint8_t &privacy)
{
    // The engine gets the address of the caller's byte. Tests declare that byte before the engine,
    // so it is destroyed after it.
    auto engine = makeEngineData(&privacy);
    engine->running = 1;
    engine->processedFrames = 96000;
    engine->meterDrops = 2;
    engine->analysisDrops = 1;
    // The 5 here and the one in armedState(5) below are the same token, so word and state have to
    // be changed together.
    engine->ownerWord = std::make_shared<AudioOwnershipWord>(ownership::composeWord(0, 5, 3));
    engine->ownerState = std::make_unique<AudioOwnerState>();
    engine->ownerState->ownerId = 9007199254740993ull; // 2^53 + 1
    engine->ownerState->generation = 1;
    engine->ownerState->state = owner::armedState(5);
    engine->appliedGeneration = 7;
    engine->appliedSequence = 123;
    engine->acknowledgedUserPanic = 0;
    engine->previewGain = 0.5f;
    engine->copyPolicy = 1;
    // The main monitor's reported latency is the sum of these two: 240 + 128 = 368 frames.
    engine->monitorPreviewDelayFrames = 240;
    engine->monitorProtectionLatencyFrames = 128;
    engine->mmcss = 1;
    engine->worstCallbackUs = 900;
    engine->deadlineMisses = 1;
    // With a frequency of 0 ticks cannot be converted, so the worst batch of 5000 ticks set below
    // is reported as 0 us.
    engine->qpcFrequency = 0;
    engine->commandBatches = 9;
    engine->worstBatchTicks = 5000;
    engine->liveMixKey = kLiveMix;
    engine->monitorMixKey = kMonitorMix;
    engine->microphoneSourceKey = kMicrophone;
    engine->inputTopologyChanges = 2;
    engine->requestedFramesDeferred = 480;
    engine->bursts = 1;

    // Bindings and paths are parallel lists: the entry at one index of the first belongs to the
    // same index of the second. Adding through the lambda keeps them in step.
    auto outputs = std::make_shared<OutputPlan>();
    auto addOutput = [&](const OutputBinding &binding, std::shared_ptr<OutputPath> path) {
        outputs->bindings.push_back(binding);
        outputs->paths.push_back(std::move(path));
    };
    // Tests address these outputs by position: 0 and 4 are main monitors, 1 is the offline live
    // binding, 2 and 3 the online ones. Reordering or inserting entries breaks their expectations.
    addOutput(outputBinding("bW9uaXRvci1h", kMonitorMix, 0, true), makeOutputPath(true, 300, 0));
    addOutput(outputBinding("bGl2ZS1h", kLiveMix, 0, false), makeOutputPath(false, 0, E_FAIL));
    addOutput(outputBinding("bGl2ZS1i", kLiveMix, 2, false), makeOutputPath(true, 480, 0));
    addOutput(outputBinding("bGl2ZS1j", kLiveMix, 4, false), makeOutputPath(true, 960, 0));
    addOutput(outputBinding("bW9uaXRvci1i", kMonitorMix, 2, true, true), makeOutputPath(true, 120, 0));
    // The map shares ownership of the plan, so tests can fetch it again by key and edit its
    // bindings and paths in place.
    engine->outputPlans.emplace(kOutputPlanKey, outputs);
    engine->postedOutputPlanKey = kOutputPlanKey;

    auto inputs = std::make_shared<InputPlan>();
    InputBinding microphone;
    microphone.sourceKey = kMicrophone;
    microphone.endpointId = QStringLiteral("bWlj");
    inputs->bindings.push_back(microphone);
    // Lets the plan's microphone path stand in for the engine's own direct input. With 0 the
    // primary input falls back to the engine's own counters, which a later test switches to.
    inputs->replacesDirectInput = 1;
    // One path object is shared by the plan's path list and by the capture below. Whoever replaces
    // it must replace both, or the two would describe different microphones.
    auto path = makeInputPath(QStringLiteral("bWlj"), 0);
    path->stream->format = makeWaveFormat(44100, 2, false, 16, 16, false).release();
    path->stream->containerBytes = 2;
    path->stream->validBits = 16;
    path->running = 1;
    path->captureWanted = 1;
    path->started = 1;
    // Two 16-bit channels make 4 bytes a frame, so this is 441 frames, or 10 ms at 44100 Hz.
    const std::vector<std::uint8_t> captured(441 * 4, 0);
    path->captureRing.write(captured.data(), captured.size());
    // Three packets have two gaps between them, so a total of 20000 us means 10000 us on average.
    path->captureTiming.packetCount = 3;
    path->captureTiming.packetIntervalTotalUs = 20000;
    // The largest 64-bit value, which a double cannot hold exactly.
    path->captureTiming.lastDevicePosition = 18446744073709551615ull;
    inputs->paths.push_back(path);
    auto capture = std::make_unique<InputCapture>();
    capture->path = path;
    capture->softwareTargetFrames = 882;
    capture->ratio = 0.999;
    // A ratio of 0.999 comes out at about -1000 ppm. The two fields have to agree, so set them
    // together.
    capture->ratioPpm = (capture->ratio - 1.0) * 1e6; // the mirror the engine thread keeps beside it
    auto lane = std::make_unique<InputLane>();
    // The lane carries the same source key as the engine's microphone, and that match is what
    // makes it the primary input's lane.
    lane->sourceKey = kMicrophone;
    lane->peakLeft = 0.25f;
    lane->peakRight = 0.5f;
    capture->lanes.push_back(std::move(lane));
    // The capture moves into the plan last, after its lane has been added, because the local
    // pointer is empty from here on.
    inputs->captures.push_back(std::move(capture));
    engine->inputPlans.emplace(kInputPlanKey, inputs);
    engine->postedInputPlanKey = kInputPlanKey;

    // 1000 blocks: 985 below 50 us, 10 in 100..150 us, 5 beyond 10 ms.
    engine->processHistogram[0] = 985;
    // Bins are 50 us wide, so bin 2 covers 100 to 150 us. Bin 200 starts at 200 x 50 = 10000 us
    // and gathers everything slower.
    engine->processHistogram[2] = 10;
    engine->processHistogram[200] = 5;
    engine->processBlocks = 1000;
    engine->processWorstUs = 12345;
    engine->processBudgetMisses = 5;
    engine->smallestBlockFrames = 240;
    engine->largestBlockFrames = 480;
    engine->lastBlockFrames = 240;
    return engine;
}

// The wrapper is a temporary, and tests go on using the engine after it is gone, so it has to
// borrow the engine and not take it over.
QJsonObject statusOf(WasapiAudio::Data &engine)
{
    return WasapiAudio::borrow(engine).status();
}

// Reads the expected document from the test data. A file that cannot be opened aborts the run,
// while malformed content yields an empty object and shows up as a failed comparison in the test.
QJsonObject goldenStatus()
{
    QFile file(QFINDTESTDATA("golden/engine_status.json"));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing golden engine status");
    return QJsonDocument::fromJson(file.readAll()).object();
}

// The members the control side reads of the report, at any depth.
const QStringList kViewedKeys{"outputs", "inputs", "virtualOutputFailed", "processedFrames", "hresult", "deviceId",
                              "left", "right", "monitor", "localMonitor", "connected", "mix", "processedUs",
                              "submittedFrames", "source", "peak"};

// Copies a JSON value but keeps just the listed members of each object. An unlisted key takes its
// whole subtree with it: {"monitor": {"connected": true, "periodMs": 10}, "live": {"connected":
// true}} becomes {"monitor": {"connected": true}}.
QJsonValue viewOf(const QJsonValue &value)
{
    // Arrays keep their length and order, so an index means the same entry in the view and in the
    // full report.
    if (value.isArray()) {
        QJsonArray elements;
        for (const QJsonValue &element : value.toArray())
            elements.append(viewOf(element));
        return elements;
    }
    // Numbers, strings, booleans and null pass unchanged; whether they belong in the view was
    // settled by the key that led here.
    if (!value.isObject())
        return value;
    QJsonObject view;
    const QJsonObject object = value.toObject();
    for (auto it = object.begin(); it != object.end(); ++it)
        if (kViewedKeys.contains(it.key()))
            view.insert(it.key(), viewOf(it.value()));
    return view;
}

// The report's text is the compact text of status() byte for byte, its view the viewed members of
// status(), and its input texts those of status()'s "inputs".
void compareTextWithStatus(WasapiAudio::Data &engine)
{
    // Object and text come from two separate reads of the engine, so it must stay unchanged
    // between them or the comparison means nothing.
    const WasapiAudio audio = WasapiAudio::borrow(engine);
    const QJsonObject status = audio.status();
    const WasapiAudio::StatusText report = audio.statusText();
    // QJsonObject keeps its keys sorted, so equal bytes require the text writer to put out members
    // in that same order, with the same number format and escapes.
    QCOMPARE(report.text, QJsonDocument(status).toJson(QJsonDocument::Compact));
    QCOMPARE(QJsonDocument::fromJson(report.text).object(), status);
    QCOMPARE(QJsonValue(report.view), viewOf(status));
    const QJsonArray inputs = status.value("inputs").toArray();
    // Checked before the loop because a failed QCOMPARE returns from this function, so the index
    // below stays within both lists.
    QCOMPARE(qsizetype(report.inputTexts.size()), inputs.size());
    for (qsizetype index = 0; index < inputs.size(); ++index)
        QCOMPARE(report.inputTexts[std::size_t(index)],
                 QJsonDocument(inputs.at(index).toObject()).toJson(QJsonDocument::Compact));
}

} // namespace

// Qt Test runs each private slot as a test, and a slot ending in _data supplies the rows for the
// slot it is named after. Every test builds its own engine, so none depends on what another left
// behind or on the order they run in.
class TestEngineReports : public QObject
{
    Q_OBJECT

private slots:
    // Covers the complete report of a shared stream. The engine is marked as running because the
    // stream counts as connected only then.
    void streamReportOfASharedStream()
    {
        std::uint8_t privacy = 0;
        auto engine = makeEngineData(&privacy);
        engine->running = 1;
        StreamClient stream;
        fillSharedStream(stream);
        // Shows how the raw fields come out: silent frames appear as underrunFrames, and the
        // buffer counts once, so capacity equals bufferMs at 20. The cadence is not called
        // verified even though the stream is primed, because the stream is not exclusive.
        const QJsonObject expected = parse(R"({
            "connected": true, "sampleRate": 44100, "channels": 2, "client3": true,
            "periodFrames": 441, "periodMs": 10, "bufferFrames": 882, "bufferMs": 20,
            "driverLatencyMs": 10.5, "submittedFrames": 88200, "processedUs": 2000000,
            "underrunFrames": 12, "discontinuities": 3,
            "periodCapabilities": {"defaultFrames": 441, "fundamentalFrames": 147, "minFrames": 147,
                "maxFrames": 441, "requestedFrames": 147, "currentEngineFrames": 147,
                "verifiedFastPeriodFrames": 147, "queryHresult": 0, "initializeHresult": 0,
                "currentHresult": -2147467263},
            "driverLatencyHresult": 0, "exclusive": false, "defaultDevicePeriodMs": 10,
            "minimumDevicePeriodMs": 3, "bitsPerSample": 32, "validBits": 32, "floatingPoint": true,
            "endpointBufferCount": 1, "endpointBufferCapacityMs": 20, "eventCount": 201,
            "eventMeanUs": 10000, "eventWorstUs": 10250, "exclusiveCadenceVerified": false,
            "cadenceEventMeanUs": 3333.5, "cadenceClockWallRatio": 1.0001,
            "endpointQueueMeasured": true, "endpointQueuedBeforeFrames": 300,
            "endpointQueuedAfterFrames": 741, "endpointQueuedAfterMs": 16.802721088435373})");
        // Whole objects are compared, so a member that is new or missing fails the test as surely
        // as a wrong value.
        QCOMPARE(streamClientJson(*engine, &stream), expected);
    }

    // Starts from the shared stream and changes just the exclusive flag and the event count, so
    // the differences below come from those two and from the engine standing still.
    void streamReportOfAnExclusiveStream()
    {
        std::uint8_t privacy = 0;
        auto engine = makeEngineData(&privacy);
        StreamClient stream;
        fillSharedStream(stream);
        stream.exclusive = true;
        stream.eventCount = 1;
        const QJsonObject report = streamClientJson(*engine, &stream);
        QCOMPARE(report.value("connected"), QJsonValue(false)); // the engine does not run
        QCOMPARE(report.value("endpointBufferCount").toDouble(), 2.0);
        // An exclusive stream counts two buffers, so the capacity here is 2 x 20 = 40 ms.
        QCOMPARE(report.value("endpointBufferCapacityMs").toDouble(), 2 * report.value("bufferMs").toDouble());
        // The padding values are still set from the fixture, yet an exclusive stream must not pass
        // them off as a measured queue.
        QCOMPARE(report.value("endpointQueueMeasured"), QJsonValue(false));
        // The same primed cadence that read as unverified on the shared stream counts as verified
        // once the stream is exclusive.
        QCOMPARE(report.value("exclusiveCadenceVerified"), QJsonValue(true));
        QCOMPARE(report.value("eventMeanUs").toDouble(), 0.0); // one event has no interval
    }

    // Separates the two ways of having nothing to describe. A null stream is never connected, even
    // on a running engine, while a stream without a format follows the engine's running flag. In
    // both cases no other member may appear.
    void streamReportWithoutStreamOrFormat()
    {
        std::uint8_t privacy = 0;
        auto engine = makeEngineData(&privacy);
        QCOMPARE(streamClientJson(*engine, nullptr), parse(R"({"connected": false})"));
        StreamClient stream;
        QCOMPARE(streamClientJson(*engine, &stream), parse(R"({"connected": false})"));
        engine->running = 1;
        QCOMPARE(streamClientJson(*engine, &stream), parse(R"({"connected": true})"));
        QCOMPARE(streamClientJson(*engine, nullptr), parse(R"({"connected": false})"));
    }

    void timingEvidence()
    {
        // At 10000000 ticks a second, 10 ticks are 1 us: 35000 ticks become 3500 us, 120000 become
        // 12000 and 60000 become 6000. Each braced group is a count, the worst duration in ticks
        // and the number over the limit. The last two arguments are the late wakes and the skipped
        // periods.
        const QJsonObject evidence = timingEvidenceJson(10000000, 5000, {12, 35000, 2}, {400, 120000, 3},
                                                        {399, 60000, 4}, 17, 5);
        // The descriptive strings are compared word for word too, so rewording one in the report
        // means changing it here as well.
        const QJsonObject expected = parse(R"({
            "schemaVersion": 1, "clock": "QueryPerformanceCounter",
            "scope": "engine command dispatch and timer-driven processing only; not device-thread callbacks or hardware XRUNs",
            "counterEpoch": "current start/stop run; approximate concurrent snapshots",
            "legacyCallbackDefinition": "non-command dispatch work only; legacy deadlineMisses also includes large engine catch-up resets",
            "commandBoundary": {"scope": "all command-event batches including startup/muted adoption; excludes control-thread preparation",
                "batches": 12, "worstUs": 3500, "budgetUs": 5000, "batchesOverBudget": 2},
            "scheduledTimer": {"reference": "nominal cadence anchored at first observed active timer wake; initial wake latency unmeasured; not kernel due timestamps",
                "periodUs": 5000, "wakeSamples": 400, "lateWakes": 17, "worstWakeLatenessUs": 12000,
                "wakesOverPeriodLate": 3, "skippedNominalPeriods": 5, "completionSamples": 399,
                "completionDeadlineMisses": 4, "worstCompletionLatenessUs": 6000,
                "deadlineDefinition": "completion strictly after nominal wake plus one period; includes scheduling delay and dispatch work"}})");
        QCOMPARE(evidence, expected);
    }

    void statusOfAFixtureEngine()
    {
        std::uint8_t privacy = 0;
        auto engine = makeFixtureEngine(privacy);
        const QJsonObject status = statusOf(*engine);
        // Any fixture value that reaches the report is pinned here, including those no other test
        // looks at.
        QCOMPARE(status, goldenStatus());
    }

    // The selections and conversions the golden document holds, spelled out.
    void statusSelectsMonitorAndLive()
    {
        std::uint8_t privacy = 0;
        auto engine = makeFixtureEngine(privacy);
        const QJsonObject status = statusOf(*engine);
        const QJsonArray outputs = status.value("outputs").toArray();
        // Guards the fixed positions used below, since reading a QJsonArray past its end is not
        // allowed.
        QCOMPARE(outputs.size(), 5);
        // The later main monitor wins; the first connected live binding wins over an offline one
        // before it and a connected one after it.
        QCOMPARE(status.value("monitor").toObject(), outputs.at(4).toObject());
        QCOMPARE(status.value("live").toObject(), outputs.at(2).toObject());
        QCOMPARE(status.value("live").toObject().value("deviceId").toString(), QStringLiteral("bGl2ZS1i"));
        // Keys beyond a double's exact range survive as decimal strings.
        QCOMPARE(outputs.at(1).toObject().value("mix").toString(), QStringLiteral("17293822569102704651"));
        // As a double this owner id would round to 9007199254740992, so the last digit shows
        // whether it stayed an integer on the way.
        QCOMPARE(status.value("nativeSafety").toObject().value("session").toString(),
                 QStringLiteral("9007199254740993"));
        QCOMPARE(status.value("input").toObject().value("source").toString(), QStringLiteral("9223372036854775809"));
        // The monitor's latency is its preview delay plus the protection limiter.
        QCOMPARE(outputs.at(0).toObject().value("dspLatencyFrames").toDouble(), 368.0);
        // Without a performance-counter frequency every duration is 0.
        QCOMPARE(status.value("timingEvidence").toObject().value("commandBoundary").toObject().value("worstUs"),
                 QJsonValue(0.0));
        // Of 1000 blocks the 99th percentile is block 990. Bin 0 holds 985 and bin 2 brings the
        // sum to 995, so the answer is that bin's upper edge, 150 us. Block 999 falls in the open
        // last bin, which has no upper edge, so the worst time of 12345 us is reported instead.
        QCOMPARE(status.value("processP99UpperUs").toDouble(), 150.0);
        QCOMPARE(status.value("processP999UpperUs").toDouble(), 12345.0);
    }

    // Latencies as the running engine records them: the protection limiter's as the block path
    // published it, a non-monitor binding's from the installed graph's mix.
    void statusLatenciesOfTheRunningGraph()
    {
        std::uint8_t privacy = 0;
        auto engine = makeFixtureEngine(privacy);
        testing::FakeSessionGraph graph;
        // Two mixes with the engine's own keys, so that each output binding finds its mix in the
        // graph by id.
        graph.spec.mixes.resize(2);
        graph.spec.mixes[0].id = kMonitorMix;
        graph.spec.mixes[1].id = kLiveMix;
        graph.latencyFrames = 300;
        engine->graphBlock = &testing::fakeGraphOperations();
        engine->installedGraph = graph.asSessionGraph();
        engine->mixSettings = testing::openMixSettings();
        engine->voiceChain = std::make_shared<zolv::audio::VoiceChain>(48000);
        engine->mainMonitorStage = std::make_shared<private_audio::MonitorStage>(kMainMonitorDelayFrames);
        // The plain pointer refers to the stage owned by the shared pointer one line up, so that
        // owner has to stay in place while blocks are processed.
        engine->monitorStage = engine->mainMonitorStage.get();
        engine->monitorMixKey = kMonitorMix;
        engine->liveMixKey = kLiveMix;
        // A marker value: processing a block has to replace it with the latency of the stage, or
        // the comparison below would still see 7.
        engine->monitorProtectionLatencyFrames = 7;
        // The block must run before the report is read, because this is the step that publishes
        // the limiter's latency.
        QVERIFY(engine->processGraphBlock(256));
        const std::uint32_t published = engine->monitorProtectionLatencyFrames.load();
        QCOMPARE(published, std::uint32_t(engine->mainMonitorStage->reportedLatency));

        const QJsonArray outputs = statusOf(*engine).value("outputs").toArray();
        // The monitor adds its preview delay of 240 frames to the published latency. The live
        // binding takes the 300 frames of the graph alone, which is 300 / 48 = 6.25 ms at 48 kHz.
        QCOMPARE(outputs.at(0).toObject().value("dspLatencyFrames").toDouble(), 240.0 + published);
        QCOMPARE(outputs.at(1).toObject().value("dspLatencyFrames").toDouble(), 300.0);
        QCOMPARE(outputs.at(1).toObject().value("dspLatencyMs").toDouble(), 300.0 / 48.0);
        // The graph is declared after the engine and so is destroyed first. Clearing the pointer
        // keeps the engine from holding on to a graph that is gone.
        engine->installedGraph = nullptr;
    }

    // Checks a bare engine: sections without a source are left out, lists are empty arrays, and
    // figures over no data are 0.
    void statusWithoutPlansOrOwner()
    {
        std::uint8_t privacy = 0;
        auto engine = makeEngineData(&privacy);
        engine->previousHresult = E_FAIL;
        engine->captureStream = std::make_unique<StreamClient>();
        engine->captureStream->format = makeWaveFormat(48000, 1, true, 32, 32, false).release();
        // 96 frames at the stream's 48000 Hz are the 2 ms expected below.
        engine->softwareBufferedFrames = 96;
        engine->running = 1;
        const QJsonObject status = statusOf(*engine);
        QVERIFY(!status.contains("nativeSafety"));
        QVERIFY(!status.contains("clock"));
        QVERIFY(!status.contains("periodMs"));
        QVERIFY(!status.contains("captureWorkers"));
        QCOMPARE(status.value("outputs").toArray(), QJsonArray());
        QCOMPARE(status.value("inputs").toArray(), QJsonArray());
        QCOMPARE(status.value("monitor").toObject(), parse(R"({"connected": false})"));
        // The primary input's own counters, and a failed input reads as not connected.
        const QJsonObject input = status.value("input").toObject();
        // The engine runs and has a capture stream, but the stored failure alone is enough to
        // report the input as not connected.
        QCOMPARE(input.value("connected"), QJsonValue(false));
        QCOMPARE(input.value("hresult").toDouble(), double(E_FAIL));
        QCOMPARE(input.value("softwareBufferedMs").toDouble(), 2.0);
        // The resampler's delay is 32 frames, here 32 / 48 = 0.667 ms. It counts only while there
        // is an input stream, as the reset at the end of the test shows.
        QCOMPARE(status.value("resamplerLatencyMs").toObject().value("input").toDouble(), 32000.0 / 48000.0);
        // An empty histogram has no percentile to find, so the answer is 0.
        QCOMPARE(status.value("processP99UpperUs").toDouble(), 0.0);
        QCOMPARE(status.value("processP999UpperUs").toDouble(), 0.0);
        QCOMPARE(status.value("processBlockFrames").toObject().value("min").toDouble(), 0.0);
        QCOMPARE(status.value("monitorSafety").toObject().value("policy").toString(), QStringLiteral("protect"));
        engine->captureStream.reset();
        QCOMPARE(statusOf(*engine).value("resamplerLatencyMs").toObject().value("input").toDouble(), 0.0);
    }

    void statusFollowsTheMode_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("nominalBlock");
        QTest::addColumn<QString>("modeText");
        QTest::addColumn<bool>("multiplePairs");
        QTest::addColumn<double>("budgetUs");
        QTest::addColumn<double>("periodMs");
        QTest::addColumn<double>("maxBlock");
        QTest::addColumn<double>("maxBurst");
        // In exclusive mode the budget is 2000 us, 96 frames at 48 kHz are 2 ms, and a burst may
        // hold two blocks, 2 x 96 = 192.
        QTest::newRow("exclusive") << 1 << 96 << "exclusive-low-latency" << false << 2000.0 << 2.0 << 96.0 << 192.0;
        // Shared mode has a budget of 5000 us. Its 240 frames last 5 ms, while blocks may reach
        // 256 frames, more than the nominal size.
        QTest::newRow("shared") << 0 << 240 << "shared" << true << 5000.0 << 5.0 << 256.0 << 256.0;
        // A small nominal block of 48 frames shortens the period to 1 ms and caps the block at 48,
        // but the budget and the burst limit stay those of shared mode.
        QTest::newRow("fast monitor") << 0 << 48 << "shared" << true << 5000.0 << 1.0 << 48.0 << 256.0;
        // A mode other than 0 or 1 reads as shared in text and limits, yet does not offer several
        // output pairs on one endpoint.
        QTest::newRow("unknown mode") << 2 << 240 << "shared" << false << 5000.0 << 5.0 << 256.0 << 256.0;
    }
    void statusFollowsTheMode()
    {
        QFETCH(int, mode);
        QFETCH(int, nominalBlock);
        QFETCH(QString, modeText);
        QFETCH(bool, multiplePairs);
        QFETCH(double, budgetUs);
        QFETCH(double, periodMs);
        QFETCH(double, maxBlock);
        QFETCH(double, maxBurst);
        std::uint8_t privacy = 0;
        auto engine = makeFixtureEngine(privacy);
        engine->mode = mode;
        engine->nominalBlockFrames = std::uint32_t(nominalBlock);
        const QJsonObject status = statusOf(*engine);
        QCOMPARE(status.value("mode").toString(), modeText);
        QCOMPARE(status.value("multipleOutputPairsPerEndpoint").toBool(), multiplePairs);
        const QJsonObject evidence = status.value("timingEvidence").toObject();
        // One figure serves as both the command budget and the timer period, so the two checks
        // share a column.
        QCOMPARE(evidence.value("commandBoundary").toObject().value("budgetUs").toDouble(), budgetUs);
        QCOMPARE(evidence.value("scheduledTimer").toObject().value("periodUs").toDouble(), budgetUs);
        QCOMPARE(status.value("periodMs").toDouble(), periodMs);
        QCOMPARE(status.value("maxBlockFrames").toDouble(), maxBlock);
        QCOMPARE(status.value("maxBurstFrames").toDouble(), maxBurst);
    }

    // The percentile targets: ceil(total x 0.999) and the integer form of ceil(total x 0.99).
    void statusPercentiles_data()
    {
        QTest::addColumn<QList<quint64>>("bins"); // pairs of bin, count
        QTest::addColumn<double>("p99");
        QTest::addColumn<double>("p999");
        // The single block lies in bin 3, from 150 to 200 us, and decides both percentiles.
        QTest::newRow("one block") << QList<quint64>{3, 1} << 200.0 << 200.0;
        // Target 99 is met inside bin 0, giving 50. For 99.9 percent the target is 99.9 rounded up
        // to 100, which lies in bin 7 with upper edge 8 x 50 = 400.
        QTest::newRow("99 of 100 low") << QList<quint64>{0, 99, 7, 1} << 50.0 << 400.0;
        // One block fewer in bin 0 leaves the sum at 98, short of target 99, so both percentiles
        // move to bin 7.
        QTest::newRow("98 of 100 low") << QList<quint64>{0, 98, 7, 2} << 400.0 << 400.0;
        QTest::newRow("last bin") << QList<quint64>{200, 4} << 777.0 << 777.0;
        // 1001 blocks: the 99th percentile is block 991 (990.99 rounded up), past the 990 low ones.
        QTest::newRow("rounded up") << QList<quint64>{0, 990, 5, 11} << 300.0 << 300.0;
        // Bin 199 is the last with an upper edge, 200 x 50 = 10000 us, so the recorded worst time
        // must not take its place.
        QTest::newRow("just under the last bin") << QList<quint64>{199, 1000} << 10000.0 << 10000.0;
    }
    void statusPercentiles()
    {
        QFETCH(QList<quint64>, bins);
        QFETCH(double, p99);
        QFETCH(double, p999);
        std::uint8_t privacy = 0;
        auto engine = makeEngineData(&privacy);
        // Appears in the result only when a percentile lands in the open last bin. The block
        // counter stays unset in this test, so the total has to come from the bins.
        engine->processWorstUs = 777;
        // The list alternates bin and count and must therefore have an even length.
        for (qsizetype i = 0; i < bins.size(); i += 2)
            engine->processHistogram[std::size_t(bins[i])] = bins[i + 1];
        const QJsonObject status = statusOf(*engine);
        QCOMPARE(status.value("processP99UpperUs").toDouble(), p99);
        QCOMPARE(status.value("processP999UpperUs").toDouble(), p999);
    }

    void statusTracksLiveUseAndTheTransport()
    {
        std::uint8_t privacy = 0;
        auto engine = makeFixtureEngine(privacy);
        // Only the offline live binding left: it stands as live, not connected.
        auto &plan = *engine->outputPlans.at(kOutputPlanKey);
        // Removes positions 2 and 3, the two online live bindings. The same range has to go from
        // both lists, or the last monitor would be paired with another output's path.
        plan.bindings.erase(plan.bindings.begin() + 2, plan.bindings.begin() + 4);
        plan.paths.erase(plan.paths.begin() + 2, plan.paths.begin() + 4);
        QJsonObject status = statusOf(*engine);
        QCOMPARE(status.value("live").toObject().value("deviceId").toString(), QStringLiteral("bGl2ZS1h"));
        QCOMPARE(status.value("live").toObject().value("connected"), QJsonValue(false));
        QCOMPARE(status.value("resamplerLatencyMs").toObject().value("live").toDouble(), 0.0);
        // An attached transport counts as live use by itself: the live resampler delay becomes 32
        // / 48 ms although the live output is still offline.
        engine->transportAttached = 1;
        status = statusOf(*engine);
        QCOMPARE(status.value("resamplerLatencyMs").toObject().value("live").toDouble(), 32.0 / 48.0);
        // A stopped engine: nothing is connected.
        engine->running = 0;
        // The paths keep their own running flags; the stopped engine overrides them all.
        for (const QJsonValue &entry : statusOf(*engine).value("outputs").toArray())
            QCOMPARE(entry.toObject().value("connected"), QJsonValue(false));
    }

    // The input entry's packet record is what the capture thread saw of a real (simulated) capture:
    // packets of 481 and 401 frames by turns, drained 10 ms apart, then one drained 30 ms late.
    void capturePacketsOfASimulatedCapture()
    {
        // Declared before the simulated world, which refers to it, so that it is destroyed after
        // it.
        VirtualServices services;
        SimAudioWorld world(services);
        SimEndpoint microphone;
        microphone.id = u"microphone";
        microphone.flow = SimFlow::Capture;
        microphone.mixFormat.rate = 44100;
        microphone.mixFormat.isFloat = false;
        microphone.mixFormat.containerBits = microphone.mixFormat.validBits = 16;
        microphone.capture.signal = SimSignal::Sine;
        // A nominal packet is 10 ms, 441 frames. The jitter of 40 is added and taken away by
        // turns, which gives 441 + 40 = 481 and 441 - 40 = 401.
        microphone.capture.packetFrames = 441;
        microphone.capture.jitterFrames = 40;
        world.addEndpoint(microphone);
        const zolv::engine::testing::SimulatedCapture stream = zolv::engine::testing::startSimulatedCapture(world, u"microphone");
        QVERIFY(stream.capture);
        CaptureClient &capture = *stream.capture;
        QVERIFY(services.settle());

        // The fixture engine's microphone, on a fresh path that captures from the simulated device.
        std::uint8_t privacy = 0;
        auto engine = makeFixtureEngine(privacy);
        InputPlan &plan = *engine->inputPlans.at(kInputPlanKey);
        // The fixture's path already claims three packets, so a fresh one is needed for the counts
        // to start at zero.
        auto fresh = makeInputPath(QStringLiteral("bWlj"), 0);
        fresh->stream->format = makeWaveFormat(44100, 2, false, 16, 16, false).release();
        fresh->stream->containerBytes = 2;
        fresh->stream->validBits = 16;
        fresh->running = 1;
        fresh->captureWanted = 1;
        fresh->started = 1;
        // The path is replaced in the plan's list and in the capture, so both go on sharing one
        // object.
        plan.paths.front() = fresh;
        plan.captures.front()->path = fresh;

        // What the capture delivered: packets of 481 and 401 frames by turns, each noted when drained.
        std::vector<std::uint64_t> frames;
        std::vector<std::int64_t> drainedUs;
        // Moves virtual time on, drains the device once and notes the size and time of every
        // packet that went out. The device's packet count before and after tells which packets
        // belong to this drain.
        const auto drainAfter = [&](std::chrono::milliseconds wait) {
            const std::uint64_t before = world.captureStats(u"microphone").packets;
            const bool advanced = services.advance(wait);
            const bool drained = fresh->drainPackets(capture, services.clock());
            // Converts ticks to microseconds, multiplying before dividing because integer division
            // first would drop the fraction of a second.
            const std::uint64_t now = services.clock().qpc() * 1000000 / services.clock().qpcFrequency();
            // Packet numbers run on across drains, so even ones are the long packets and odd ones
            // the short. Packets taken in one drain share a time, so the gap between them is 0.
            for (std::uint64_t packet = before; packet < world.captureStats(u"microphone").packets; ++packet) {
                frames.push_back(packet % 2 == 0 ? 481 : 401);
                drainedUs.push_back(std::int64_t(now));
            }
            // Both results were stored earlier, so a failure in one does not skip the bookkeeping
            // above.
            return advanced && drained;
        };
        for (int drain = 0; drain < 6; ++drain)
            QVERIFY(drainAfter(10ms));
        QVERIFY(drainAfter(30ms));
        // Confirms that the assumed sizes add up to what the device really handed out, before they
        // serve as expectations.
        QCOMPARE(world.captureStats(u"microphone").deliveredFrames,
                 std::accumulate(frames.begin(), frames.end(), std::uint64_t(0)));

        const QJsonObject packets =
            WasapiAudio::borrow(*engine).status().value(u"inputs").toArray().first().toObject().value(u"capturePackets").toObject();
        QCOMPARE(packets.value(u"count").toDouble(), double(frames.size()));
        QCOMPARE(packets.value(u"lastFrames").toDouble(), double(frames.back()));
        QCOMPARE(packets.value(u"maxFrames").toDouble(), double(*std::max_element(frames.begin(), frames.end())));
        double gapSum = 0.0, worstGap = 0.0;
        // Starts at 1 because the first packet has no predecessor; that is also why the mean
        // divides by the count less one.
        for (std::size_t i = 1; i < drainedUs.size(); ++i) {
            gapSum += double(drainedUs[i] - drainedUs[i - 1]);
            worstGap = std::max(worstGap, double(drainedUs[i] - drainedUs[i - 1]));
        }
        QCOMPARE(packets.value(u"lastGapUs").toDouble(), double(drainedUs.back() - drainedUs[drainedUs.size() - 2]));
        QCOMPARE(packets.value(u"worstGapUs").toDouble(), worstGap);
        QCOMPARE(packets.value(u"meanGapUs").toDouble(), gapSum / double(drainedUs.size() - 1));
        // Pins the number itself, so the comparison above cannot pass with both sides wrong in the
        // same way.
        QCOMPARE(worstGap, 30000.0); // the late drain
    }

    // One step after the other, each reading the report's text shows changes: counters, strings
    // that need escaping, which live binding stands, which input serves the primary one, plans and
    // streams coming and going, the mode, the owner and the transport.
    void statusTextFollowsTheReport()
    {
        std::uint8_t privacy = 0;
        auto engine = makeFixtureEngine(privacy);
        // These references stay valid when a step sets a posted key to 0, because the plan itself
        // remains in the engine's map.
        auto &outputs = *engine->outputPlans.at(kOutputPlanKey);
        auto &inputs = *engine->inputPlans.at(kInputPlanKey);
        // Changes pile up: each step starts from the state the one before it left. Moving or
        // removing a step alters what the later ones cover.
        const std::vector<std::pair<const char *, std::function<void()>>> steps{
            {"fixture", [] {}},
            {"counters",
             [&] {
                 // Includes values that are awkward as text: the largest 64-bit counter, and a
                 // negative zero, which equals 0 as a number and so can differ only in the bytes.
                 engine->processedFrames = 96480;
                 engine->inputTopologyChanges = 18446744073709551615ull;
                 engine->correctionPpm = -0.0;
                 engine->processHistogram[1] = 7;
                 engine->worstCallbackUs = 901;
                 outputs.paths[0]->stream->framesTransferred = 4800;
                 outputs.paths[0]->supply.lastShortSupply.correctionPpm = -12.5;
                 inputs.captures[0]->lanes[0]->peakLeft = 0.125f;
                 inputs.paths[0]->captureTiming.lastQpc100ns = 123456789;
             }},
            {"escaped strings",
             [&] {
                 // The quote, the backslash and the newline need escapes in JSON, while the
                 // accented letter and the Chinese character are written as UTF-8.
                 outputs.bindings[0].endpointId = QString::fromUtf8("a\"b\\c\u00e9\n");
                 inputs.bindings[0].endpointId = QStringLiteral("\u4e2d");
             }},
            // Long strings of one length, one after the other.
            {"long string", [&] { outputs.bindings[2].endpointId = QString(40, u'x'); }},
            {"another long string", [&] { outputs.bindings[2].endpointId = QString(40, u'y'); }},
            // More long strings of one length than the writer keeps texts of.
            {"many long strings",
             [&] {
                 // Padding each index with zeros to 40 digits makes 70 different strings of one
                 // length. The plan now has 75 bindings beside 5 paths, so the report must also
                 // cope with bindings that have no path; the next step trims them again.
                 for (int index = 0; index < 70; ++index)
                     outputs.bindings.push_back(
                         outputBinding(qPrintable(QStringLiteral("%1").arg(index, 40, 10, QLatin1Char('0'))), 7, 0, false));
             }},
            {"fewer long strings", [&] { outputs.bindings.resize(outputs.paths.size()); }},
            {"first live online", [&] { outputs.paths[1]->running = 1, outputs.paths[1]->startFlag = 1; }},
            {"no live online",
             [&] {
                 // Positions 1 to 3 are the live bindings; the monitors at 0 and 4 keep running.
                 for (std::size_t index = 1; index < 4; ++index)
                     outputs.paths[index]->running = 0;
             }},
            {"engine's own input counters", [&] { inputs.replacesDirectInput = 0, engine->softwareBufferedFrames = 99; }},
            {"failed primary input", [&] { engine->previousHresult = E_FAIL; }},
            {"no microphone lane", [&] { inputs.captures[0]->lanes[0]->sourceKey = 5, inputs.bindings[0].sourceKey = 5; }},
            {"capture stream",
             [&] {
                 engine->captureStream = std::make_unique<StreamClient>();
                 fillSharedStream(*engine->captureStream);
             }},
            {"no input plan", [&] { engine->postedInputPlanKey = 0; }},
            {"no output plan, streams",
             [&] {
                 // With no plan posted the report turns to the engine's own streams: a live one
                 // without a format and a monitor with the full shared fixture.
                 engine->postedOutputPlanKey = 0;
                 engine->liveStream = std::make_unique<StreamClient>();
                 engine->monitorStream = std::make_unique<StreamClient>();
                 fillSharedStream(*engine->monitorStream);
             }},
            {"exclusive, no owner, transport",
             [&] {
                 engine->mode = 1;
                 engine->ownerWord.reset();
                 engine->transportFailed = 1;
                 engine->transportAttached = 1;
             }},
            {"plans again, stopped",
             [&] {
                 // Posting the keys again is enough, since the plans and the earlier edits to them
                 // were kept.
                 engine->postedOutputPlanKey = kOutputPlanKey;
                 engine->postedInputPlanKey = kInputPlanKey;
                 inputs.replacesDirectInput = 1;
                 engine->running = 0;
             }},
        };
        for (const auto &[step, change] : steps) {
            change();
            compareTextWithStatus(*engine);
            // A failed QCOMPARE in the helper returns from the helper alone, so this test has to
            // ask for the failure itself. It then stops and names the step.
            if (QTest::currentTestFailed())
                QFAIL(step);
        }
    }

    void timingEvidenceWithoutFrequency()
    {
        // The same figures as in timingEvidence, but with a frequency of 0: durations must read 0
        // without a division by zero.
        const QJsonObject evidence = timingEvidenceJson(0, 2000, {12, 35000, 2}, {400, 120000, 3}, {399, 60000, 4},
                                                        17, 5);
        const QJsonObject commands = evidence.value("commandBoundary").toObject();
        const QJsonObject timer = evidence.value("scheduledTimer").toObject();
        QCOMPARE(commands.value("worstUs").toDouble(), 0.0);
        QCOMPARE(timer.value("worstWakeLatenessUs").toDouble(), 0.0);
        QCOMPARE(timer.value("worstCompletionLatenessUs").toDouble(), 0.0);
        // Counts stay, and the budget stands for both budget and period.
        QCOMPARE(commands.value("batches").toDouble(), 12.0);
        QCOMPARE(commands.value("budgetUs").toDouble(), 2000.0);
        QCOMPARE(timer.value("periodUs").toDouble(), 2000.0);
    }
};

} // namespace test_engine_reports

// Supplies a main function with a core application and no GUI. The moc output is included after it
// because the Q_OBJECT class is declared in a source file, not a header.
QTEST_GUILESS_MAIN(test_engine_reports::TestEngineReports)
#include "test_engine_reports.moc"
