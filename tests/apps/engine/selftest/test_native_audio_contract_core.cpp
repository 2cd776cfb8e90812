/*
 * Runs numbered groups of the ownership contract, singly, in dependent sequences or as the whole
 * suite, and also tests the fixtures directly: the render devices, the flush helper, the monitor
 * queue cadence and the FFT. Group tests hand a table of entries to the runner, capture what it
 * prints and judge the text, the verdict and, in some tests, the number of threads left. Device
 * tests build a FixturePath, put a device into a chosen state and pass both to renderOnce, which
 * turns the render step's outcome into one HRESULT. initTestCase must install the regression
 * discovery before the other tests run.
 */
#include "apps/engine/selftest/contract_failure.h"
#include "apps/engine/selftest/contract_groups.h"
#include "apps/engine/selftest/contract_output.h"
#include "apps/engine/selftest/fixtures/fft2048.h"
#include "apps/engine/selftest/fixtures/fixture_paths.h"
#include "apps/engine/selftest/fixtures/lane_feed.h"
#include "apps/engine/selftest/fixtures/monitor_queue_cadence.h"
#include "apps/engine/selftest/fixtures/render_devices.h"
#include "apps/engine/selftest/ownership_contract.h"
#include "core/audio/engine/paths/output/render_step.h"
#include "fixtures/reference_fft.h"
#include "platform/host/discovery_selection.h"

#include <QDir>
#include <QTest>

#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <unistd.h>
#include <vector>

namespace test_native_audio_contract_core {

using namespace zolv::engine::selftest::testing;

using namespace zolv::engine;
using namespace zolv::engine::selftest;
using namespace zolv::platform::host;

namespace {

int threadCount()
{
    // One directory per live thread of this process, so comparing two counts shows whether a group
    // left a thread running.
    return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

// Planted groups of the failure tests.
bool laterGroupRan = false;
// Prints first and fails afterwards, so the test can check that a group's own text comes out ahead
// of the runner's failure message.
bool printsAndFails(RunnerFixtures &)
{
    std::printf("PLANTED_LINE before the failure");
    return failedAt(9901);
}
// Leaves two traces, the flag and the printed line, so a run of this group shows even if one of
// them is lost.
bool recordsThatItRan(RunnerFixtures &)
{
    laterGroupRan = true;
    std::printf("LATER_GROUP_LINE\n");
    return true;
}

// A bare shared path on a 48 kHz float stream with `frames` queued in its lane.
struct FixturePath {
    explicit FixturePath(std::uint32_t queuedFrames = 960)
        : path(newFixtureOutputPath(&privacy, &held, OutputBindingEntry{}))
    {
        QVERIFY(prepareFixtureOutputPath(*path, FixtureStream{}));
        // Samples are interleaved stereo, two floats per frame: the default 960 frames need 1920
        // floats.
        std::vector<float> frames(2 * std::size_t(queuedFrames), 0.5f);
        QVERIFY(pushLaneFrames(*path, frames.data(), queuedFrames));
    }
    // The path is given the addresses of privacy and held, so both are declared before it: they
    // are then initialised earlier and destroyed later than the path that points at them.
    std::uint8_t privacy = 0;
    std::atomic<std::uint8_t> held{0};
    std::unique_ptr<OutputPath> path;
};

// A render step on a fixture device, and the result it left on the path.
template <typename Device>
HRESULT renderOnce(OutputPath &path, Device &device)
{
    // Clearing the result first means that an error read afterwards comes from this step and not
    // from an earlier one. The stored result is consulted only when the step returns false.
    path.lastResult.store(S_OK);
    return path.renderStep(device) ? S_OK : path.lastResult.load();
}

// The four device kinds behind one call table, for the rules every kind shares.
enum class Kind { Capturing, Counting, Probe, WindowPeak };
// Holds one device of each kind and lets kind select the one in use. The tests can then take the
// kind from a data row, although the devices are separate types.
struct AnyDevice {
    explicit AnyDevice(Kind k) : kind(k)
    {
        // 1056 frames leave room for the 480-frame packet that refusesLikeARenderClient writes
        // into an empty device.
        capturing.capacity = 1056;
        window.capacity = 1056;
    }
    Kind kind;
    CapturingRenderDevice capturing;
    CountingRenderDevice counting;
    OwnershipProbeRenderDevice probe;
    WindowPeakRenderDevice window;

    // Calls f with the selected device under its real type, so f has to be generic. The return
    // type is deduced from all four branches, so f must return the same type for each device.
    template <typename F>
    auto visit(F f)
    {
        switch (kind) {
        case Kind::Capturing: return f(capturing);
        case Kind::Counting: return f(counting);
        case Kind::Probe: return f(probe);
        default: return f(window);
        }
    }
};

// The refusals every fixture device shares with a render client: 0 or more than 512 frames, a
// second buffer while one is held, a release of another size.
template <typename Device>
bool refusesLikeARenderClient(Device &device)
{
    // Needs a fresh device, because the last check expects a padding of exactly 480, which is 0
    // plus the one packet released here.
    std::uint8_t *data = nullptr;
    // 0 and 513 lie just outside the accepted range of 1 to 512 frames.
    if (device.getBuffer(0, data) != E_INVALIDARG || device.getBuffer(513, data) != E_INVALIDARG)
        return false;
    if (device.getBuffer(480, data) != S_OK || data == nullptr)
        return false;
    // With 480 frames held, even a small request for 32 is refused, and so is a release of 479.
    // Neither refusal may drop the held packet, since the release of 480 on the next line still
    // has to succeed.
    if (device.getBuffer(32, data) != E_INVALIDARG || device.releaseBuffer(479, 0) != E_INVALIDARG)
        return false;
    return device.releaseBuffer(480, 0) == S_OK && device.padding == 480u && device.acquired == 0u;
}

} // namespace

// Qt Test calls initTestCase once before the other slots, and runs a test slot once for each row
// that the slot of the same name ending in _data adds.
class TestNativeAudioContractCore : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void groupPasses_data();
    void groupPasses();
    void aFailedCheckStopsTheSuiteAndReleasesItsFixtures();
    void effectPlaybackRunsFirst();
    void groupPrintsItsLines_data();
    void groupPrintsItsLines();
    void devicesRefuseWhatARenderClientRefuses_data();
    void devicesRefuseWhatARenderClientRefuses();
    void paddingAboveTheBufferFailsBeforeAnyBuffer();
    void restartsOfTheFixtureDevices();
    void handleFlushCountsItsRestart();
    void windowPeakFindsAnImpulseWhereItLies();
    void monitorQueueCadenceSettlesAtTheFillTargets();
    void fftAgreesWithTheReference();
};

void TestNativeAudioContractCore::initTestCase()
{
    // The isolated no-device installation, as the engine's self-test options hold it.
    processDiscoverySelection().beginRegressionInstall();
    // The installation counts only after begin and complete have both run, in that order; the
    // check that follows guards the tests after it.
    processDiscoverySelection().completeRegressionInstall();
    QVERIFY(regressionDiscoveryInstalled());
}

void TestNativeAudioContractCore::groupPasses_data()
{
    // The numbers in a row run in the given order within one call of the runner, so a later group
    // can use fixtures an earlier one left with the runner.
    QTest::addColumn<QList<int>>("groups");
    QTest::newRow("3 input group reset") << QList<int>{3};
    QTest::newRow("6 safe local monitor copy, four variants") << QList<int>{6};
    QTest::newRow("17 stop clears the session flags, an unknown mode is refused") << QList<int>{17};
    QTest::newRow("18 route eligibility") << QList<int>{18};
    QTest::newRow("20 rings and FFT") << QList<int>{20};
    QTest::newRow("22 session-only routing readiness, both binding orders") << QList<int>{22};
    QTest::newRow("24 chunking, device texts, sample formats") << QList<int>{24};
    QTest::newRow("25 device-free blocks and block statistics") << QList<int>{25};
    QTest::newRow("26 monitor stage") << QList<int>{26};
    QTest::newRow("27 command guards and graph handover") << QList<int>{27};
    // Group 27 goes first because group 28 works on the engine that 27 sets up; the two must stay
    // in one row and in this order.
    QTest::newRow("28 output plans (on 27's engine)") << QList<int>{27, 28};
    // The empty list stands for the whole suite and takes the other branch in groupPasses.
    QTest::newRow("runner") << QList<int>{};
}

void TestNativeAudioContractCore::groupPasses()
{
    QFETCH(QList<int>, groups);
    const int threadsBefore = threadCount();
    QByteArray output;
    if (groups.isEmpty()) {
        // The whole suite, twice in one process, as the engine panel contract runs it.
        output = capturedOutput([] {
            // The second call starts from whatever process-wide state the first one left, so state
            // that is not put back shows up as a failure here.
            QVERIFY(runNativeAudioOwnershipContract());
            QVERIFY(runNativeAudioOwnershipContract());
        });
    } else {
        std::vector<ContractGroup> table;
        for (const int number : groups) {
            table.push_back(groupAt(number));
            // Checks that the entry carries a function before the runner gets to call it.
            QVERIFY(table.back().run);
        }
        output = capturedOutput([&table] { QVERIFY(runOwnershipContractGroups(table)); });
    }
    // The failed check's own lines first: the whole output is longer than a message keeps.
    QByteArray failures;
    // Gathers the lines that report a failed check; the test passes only if there are none,
    // whatever else the groups printed.
    for (const QByteArray &line : output.split('\n'))
        if (line.contains("failed at"))
            failures += line + '\n';
    QVERIFY2(failures.isEmpty(), (failures + output).constData());
    // The runner has returned by now, so a thread that a group started must have been joined.
    QCOMPARE(threadCount(), threadsBefore);
}

void TestNativeAudioContractCore::aFailedCheckStopsTheSuiteAndReleasesItsFixtures()
{
    // The failure comes after the groups whose fixtures the runner holds (the stereo ring of 20 and
    // the ring fixture engine of 27), one of which ran a thread; a later group must not run.
    const int threadsBefore = threadCount();
    // The flag has file scope and keeps its value between tests, so it is cleared before the run.
    laterGroupRan = false;
    // Table order is what is tested: two real groups that pass, the planted failure, then the
    // group that must not be reached.
    const std::vector<ContractGroup> table{groupAt(20), groupAt(27), {99, printsAndFails}, {100, recordsThatItRan}};
    // Starts as true so that only the runner's own verdict can make the check below hold.
    bool result = true;
    const QByteArray output = capturedOutput([&] { result = runOwnershipContractGroups(table); });
    QVERIFY(!result);
    QVERIFY(!laterGroupRan);
    QVERIFY2(!output.contains("LATER_GROUP_LINE"), output.constData());
    // The failure is reported once, by the group that failed, and not again while the runner winds
    // up.
    QCOMPARE(output.count("native audio ownership contract failed at"), 1);
    const qsizetype planted = output.indexOf("PLANTED_LINE");
    const qsizetype failure = output.indexOf("native audio ownership contract failed at 9901\n");
    // indexOf gives -1 for missing text. planted >= 0 rules that out for the planted line, and
    // failure > planted then rules it out for the message as well as proving the order.
    QVERIFY2(planted >= 0 && failure > planted, output.constData());
    QCOMPARE(threadCount(), threadsBefore);
}

void TestNativeAudioContractCore::effectPlaybackRunsFirst()
{
    // Guards the order of the table itself: moving another group ahead of number 1 fails here
    // without running anything.
    QCOMPARE(ownershipContractGroups().front().number, 1);
}

void TestNativeAudioContractCore::groupPrintsItsLines_data()
{
    QTest::addColumn<int>("group");
    QTest::addColumn<QByteArray>("lines");
    QTest::newRow("1 effect playback") << 1
                                       << QByteArray("PASS native Play owner replaces all normal cues at one command "
                                                     "boundary; first next-block PCM L=-0.375000 R=0.500000, "
                                                     "independent preview=0.062500\n"
                                                     "PASS native streamed cue preview and legacy PCM stay outside "
                                                     "formal source buffers; routed source uses actual cue gain\n");
    QTest::newRow("2 monitor safety flags")
        << 2 << QByteArray("MONITOR_SAFETY_CURRENT protect/allow/additional/reset/stop passed without native devices\n");
    QByteArray copies;
    // The variants are listed in the order the group must print them, shared as the slower and
    // mixedChannel as the faster of the two: 0/0, 0/1, 1/0, 1/1.
    for (const char *variant : {"shared=0 mixedChannel=0", "shared=0 mixedChannel=1", "shared=1 mixedChannel=0",
                                "shared=1 mixedChannel=1"})
        copies += QByteArray("SAFE_LOCAL_COPY ") + variant
                  + " localMic=.0625 formalMicAndCopy=.1875 physicalDevices=0\n";
    QTest::newRow("6 safe local copy") << 6 << copies;
    QTest::newRow("19 endpoint original isolation")
        << 19 << QByteArray("ENDPOINT_ORIGINAL_ISOLATION_PCM saved mixed monitor survives isolated endpoint copy; "
                            "revoke/failure/process restore protection\n");
}

void TestNativeAudioContractCore::groupPrintsItsLines()
{
    QFETCH(int, group);
    QFETCH(QByteArray, lines);
    const std::vector<ContractGroup> table{groupAt(group)};
    QVERIFY(table.front().run);
    // Starts as false, so a runner that never assigned a verdict would fail the test.
    bool result = false;
    const QByteArray output = capturedOutput([&] { result = runOwnershipContractGroups(table); });
    QVERIFY2(result, output.constData());
    // Compares the raw output byte for byte, with no filtering, so one additional line or a
    // changed space fails the row.
    QCOMPARE(output, lines);
}

void TestNativeAudioContractCore::devicesRefuseWhatARenderClientRefuses_data()
{
    QTest::addColumn<int>("kind");
    QTest::newRow("capturing") << int(Kind::Capturing);
    QTest::newRow("counting") << int(Kind::Counting);
    QTest::newRow("ownership probe") << int(Kind::Probe);
    QTest::newRow("window peak") << int(Kind::WindowPeak);
}

void TestNativeAudioContractCore::devicesRefuseWhatARenderClientRefuses()
{
    QFETCH(int, kind);
    {
        // Each block builds its own device, because the first check leaves 480 frames of padding
        // behind.
        AnyDevice any{Kind(kind)};
        QVERIFY(any.visit([](auto &device) { return refusesLikeARenderClient(device); }));
    }
    {
        // The engine's render step on a device that still holds a packet: the refused buffer is
        // the path's result, and the step reports the fault.
        AnyDevice any{Kind(kind)};
        FixturePath fixture;
        // Set for every kind, though only the probe is handed to the step in its own row; the
        // other rows leave it unused.
        any.probe.path = fixture.path.get();
        const HRESULT result = any.visit([&fixture](auto &device) {
            // A non-zero acquired count makes the device look as if a packet were still out, so
            // the next getBuffer is refused.
            device.acquired = 7;
            return renderOnce(*fixture.path, device);
        });
        // renderOnce returns an error only if the step returned false, so this line covers the
        // step's verdict, while the next one covers the value stored on the path.
        QCOMPARE(result, E_INVALIDARG);
        QCOMPARE(fixture.path->lastResult.load(), E_INVALIDARG);
    }
}

void TestNativeAudioContractCore::paddingAboveTheBufferFailsBeforeAnyBuffer()
{
    FixturePath fixture;
    CountingRenderDevice device;
    // One frame more than the buffer can hold, the smallest impossible fill level.
    device.padding = fixture.path->stream->bufferFrames + 1;
    QCOMPARE(renderOnce(*fixture.path, device), AUDCLNT_E_BUFFER_SIZE_ERROR);
    // Both counts stay at 0: the padding is judged before a buffer is requested, so nothing has to
    // be handed back.
    QCOMPARE(device.getBufferCount, 0);
    QCOMPARE(device.releaseCount, 0);

    // At the buffer's size it is a full device, not a fault.
    FixturePath full;
    CountingRenderDevice fullDevice;
    // The other side of the limit: with the padding equal to the buffer size there is no free
    // space, and the step succeeds.
    fullDevice.padding = full.path->stream->bufferFrames;
    QCOMPARE(renderOnce(*full.path, fullDevice), S_OK);
}

void TestNativeAudioContractCore::restartsOfTheFixtureDevices()
{
    {
        // A restart due on the counting device: one attempt, refused with E_UNEXPECTED.
        FixturePath fixture;
        // These tests arm a restart with the flag together with one increment of the reset
        // counter.
        fixture.path->restartNeeded = 1;
        fixture.path->laneResetCounter.fetch_add(1);
        CountingRenderDevice device;
        QCOMPARE(renderOnce(*fixture.path, device), E_UNEXPECTED);
        QCOMPARE(device.restartAttempts, 1);
        // A refused restart ends the step before it asks the device for a buffer.
        QCOMPARE(device.getBufferCount, 0);
    }
    {
        FixturePath fixture;
        fixture.path->restartNeeded = 1;
        fixture.path->laneResetCounter.fetch_add(1);
        OwnershipProbeRenderDevice device;
        device.path = fixture.path.get();
        device.failRestart = true;
        QCOMPARE(renderOnce(*fixture.path, device), E_FAIL);
        // The count covers attempts, so a restart that fails is counted too.
        QCOMPARE(device.restarts, 1);
    }
    {
        // A successful restart on the probe, which raises a flush during it: the step goes on.
        FixturePath fixture;
        fixture.path->restartNeeded = 1;
        fixture.path->laneResetCounter.fetch_add(1);
        OwnershipProbeRenderDevice device;
        device.path = fixture.path.get();
        device.flushDuringRestart = true;
        device.padding = 300;
        QCOMPARE(renderOnce(*fixture.path, device), S_OK);
        QCOMPARE(device.restarts, 1);
        // One increment came from the test above and one from the flush the device raised during
        // its restart, 1 + 1 = 2. The second must survive the restart and not be overwritten.
        QCOMPARE(fixture.path->laneResetCounter.load(), 2u);
        // At least one packet released shows that the step went on to render after the restart.
        QVERIFY(device.releases >= 1);
    }
}

void TestNativeAudioContractCore::handleFlushCountsItsRestart()
{
    for (const bool failRestart : {false, true}) {
        FixturePath fixture;
        fixture.path->restartNeeded = 1;
        fixture.path->laneResetCounter.fetch_add(1);
        int restarts = 0;
        // Both outcomes drop the queued lane and count one restart. They differ in the result and
        // in the hard reset count, which rises only when the restart succeeds.
        QCOMPARE(handleFlush(*fixture.path, restarts, failRestart), failRestart ? E_FAIL : S_OK);
        QCOMPARE(restarts, 1);
        QCOMPARE(fixture.path->lane.queued(), 0u);
        QCOMPARE(fixture.path->supply.sharedHardResetCount.load(), failRestart ? 0u : 1u);
    }
    // Nothing asked: no restart, nothing dropped.
    FixturePath quiet;
    int restarts = 0;
    QCOMPARE(handleFlush(*quiet.path, restarts), S_OK);
    QCOMPARE(restarts, 0);
    // queued() counts bytes: 960 frames of two 4-byte floats make 960 * 8 = 7680, the whole
    // initial fill.
    QCOMPARE(quiet.path->lane.queued(), 960u * 8u);
}

void TestNativeAudioContractCore::windowPeakFindsAnImpulseWhereItLies()
{
    WindowPeakRenderDevice device;
    device.capacity = 1056;
    // A sample's place on the timeline is the base plus the padding plus its index in the packet,
    // so this packet starts at 1000 + 20 = 1020 and ends at 1499.
    device.timelineBase = 1000;
    device.padding = 20;
    for (std::uint32_t i = 0; i < device.windows.size(); ++i)
        device.windows[i].start = i * WindowPeakRenderDevice::kWindowFrames;
    std::uint8_t *data = nullptr;
    QCOMPARE(device.getBuffer(480, data), S_OK);
    // Index 2 * 37 is the first channel of frame 37, since the samples are interleaved in pairs.
    device.samples[2 * 37] = 0.5f;
    device.samples[2 * 38] = -0.5f; // a tie keeps the earlier frame
    QCOMPARE(device.releaseBuffer(480, 0), S_OK);
    QCOMPARE(device.windows[0].peak, 0.5f);
    // 1000 + 20 + 37 = 1057; the equal magnitude one frame later, at 1058, must not replace it.
    QCOMPARE(device.windows[0].peakFrame, 1057u);
    // The packet ends before the second window starts, so its peak keeps the starting value of -1,
    // which is below even silence.
    QCOMPARE(device.windows[1].peak, -1.0f); // untouched
    // A silent packet marks an untouched window at its first frame.
    device.timelineBase = 2350;
    // The earlier release added to the padding, so it is set back to 0 to make the next packet
    // start exactly at 2350.
    device.padding = 0;
    QCOMPARE(device.getBuffer(100, data), S_OK);
    QCOMPARE(device.releaseBuffer(100, AUDCLNT_BUFFERFLAGS_SILENT), S_OK);
    // The silent packet begins inside the first window, but its level of 0 does not beat the 0.5
    // already found there.
    QCOMPARE(device.windows[0].peak, 0.5f);
    QCOMPARE(device.windows[1].peak, 0.0f);
    // The packet covers 2350 to 2449 and enters the second window at 2400, so the peak is placed
    // there and not at the packet's start.
    QCOMPARE(device.windows[1].peakFrame, 2400u);
}

void TestNativeAudioContractCore::monitorQueueCadenceSettlesAtTheFillTargets()
{
    // One path at 44.1 kHz, first as a plain output, then as a monitor output, as the shared output
    // cadence runs it.
    std::uint8_t privacy = 0;
    std::atomic<std::uint8_t> held{0};
    const std::unique_ptr<OutputPath> path = newFixtureOutputPath(&privacy, &held, OutputBindingEntry{});
    QVERIFY(prepareFixtureOutputPath(*path, FixtureStream{44100, 441, 970, false}));
    MonitorQueueCadence cadence(*path, 0.01f);
    double plainMs = 0.0;
    double monitorMs = 0.0;
    // run() writes its measured milliseconds into the argument, and the two values are compared at
    // the end.
    QVERIFY(cadence.run(false, plainMs));
    QCOMPARE(cadence.device().padding, 662u);
    QCOMPARE(cadence.device().restartAttempts, 0);
    // The second run goes on with the same path and device, so the padding has to come down from
    // 662 to its new level; the order of the two runs matters.
    QVERIFY(cadence.run(true, monitorMs));
    // 662 - 552 = 110 frames, which at 44100 per second exceeds the 2 ms asked for below by about
    // half a millisecond.
    QCOMPARE(cadence.device().padding, 552u);
    QCOMPARE(cadence.device().zeroFrameRequests, 0);
    // The device holds 110 frames (2.49 ms) less at the end of each period, the lane no more.
    QVERIFY2(plainMs - monitorMs > 2.0, qPrintable(QStringLiteral("%1 against %2 ms").arg(plainMs).arg(monitorMs)));
}

void TestNativeAudioContractCore::fftAgreesWithTheReference()
{
    // A fixed seed gives the same input on every run with the same standard library, so a mismatch
    // can be reproduced.
    std::mt19937 random(169);
    std::uniform_real_distribution<double> level(-1.0, 1.0);
    std::vector<std::complex<double>> values(kFftPoints);
    for (auto &value : values)
        value = {level(random), level(random)};
    // Both transforms work in place, so the reference needs its own copy, taken before the first
    // one overwrites the input.
    std::vector<std::complex<double>> reference = values;
    fft2048(values.data());
    zolv::testing::fftInPlace(reference);
    // The two transforms may round differently, so the values are compared within 1e-9; a failure
    // names the index of the first bin that differs.
    for (int k = 0; k < kFftPoints; ++k)
        QVERIFY2(std::abs(values[std::size_t(k)] - reference[std::size_t(k)]) < 1e-9, qPrintable(QString::number(k)));
    std::vector<std::complex<double>> zeros(kFftPoints);
    // Zero input must give exactly zero, with no tolerance; taking the magnitude makes a negative
    // zero count as zero as well.
    fft2048(zeros.data());
    for (const auto &value : zeros)
        QCOMPARE(std::abs(value), 0.0);
}

} // namespace test_native_audio_contract_core

// Creates a QCoreApplication, so the test needs no display. The moc file is included below because
// the Q_OBJECT class is defined in this source and not in a header.
QTEST_GUILESS_MAIN(test_native_audio_contract_core::TestNativeAudioContractCore)

#include "test_native_audio_contract_core.moc"
