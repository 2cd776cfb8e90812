#include "apps/engine/selftest/fixtures/fixture_paths.h"
#include "apps/engine/selftest/fixtures/render_devices.h"
#include "core/audio/engine/paths/output/render_step.h"

#include <QTest>

#include <algorithm>
#include <cmath>
#include <vector>

namespace test_lane_restart_pace {

using namespace zolv::engine;
using namespace zolv::platform::host;

// A lane restart (a source that comes to the lane or leaves it) re-primes the lane and resets its
// drift law while the device plays on at its own clock. Every source heard on the lane moves with
// the law's ratio: these rows follow it through a restart against a device model.
class TestLaneRestartPace : public QObject
{
    Q_OBJECT

private slots:
    void theLawKeepsThePaceThroughARestart_data();
    void theLawKeepsThePaceThroughARestart();
};

void TestLaneRestartPace::theLawKeepsThePaceThroughARestart_data()
{
    QTest::addColumn<double>("skewPpm");
    // A device that knows its rate over its stream's life (a sound server's stream): the law starts
    // there at once after the restart, and what the re-prime left above the target within the
    // settle's slack it lets go slowly instead of steering it out at 100 ppm a millisecond.
    QTest::newRow("400 ppm fast") << 400.0;
    QTest::newRow("300 ppm slow") << -300.0;
}

void TestLaneRestartPace::theLawKeepsThePaceThroughARestart()
{
    QFETCH(double, skewPpm);
    constexpr std::int64_t kQpcFrequency = 10000000;
    constexpr std::uint32_t kPeriod = 480;
    std::uint8_t forcedMute = 0;
    std::atomic<std::uint8_t> held{0};
    const std::unique_ptr<OutputPath> owned = selftest::newFixtureOutputPath(&forcedMute, &held, OutputBindingEntry{});
    OutputPath &path = *owned;
    QVERIFY(selftest::prepareFixtureOutputPath(path, selftest::FixtureStream{48000, kPeriod, 1056, false}));
    StreamClient &s = *path.stream;
    s.qpcFrequency = kQpcFrequency;
    selftest::CapturingRenderDevice device;
    device.capacity = s.bufferFrames;
    const double deviceRate = 48000.0 * (1.0 + skewPpm * 1e-6);
    s.playedFramesPerSecond = deviceRate;
    const double asked = 1e6 / (1.0 + skewPpm * 1e-6) - 1e6;
    std::vector<float> block(std::size_t(4096) * 2, 0.25f);
    const auto push = [&](std::uint32_t frames) {
        path.lastPushFrames = frames;
        return path.lane.write(reinterpret_cast<const std::uint8_t *>(block.data()), std::size_t(frames) * 8);
    };
    // The engine pushes a 2 ms block at a time at its clock; the device plays a period at each of
    // its events, at its own.
    constexpr std::uint32_t kBlock = 96;
    const double eventSeconds = double(kPeriod) / deviceRate;
    std::uint64_t blocks = 0;
    QVERIFY(push(960));
    int restartEvent = -1;
    double offSum = 0.0;
    int offCount = 0;
    for (int event = 0; event < 800; ++event) { // 8 s
        const double now = event * eventSeconds;
        for (; double(blocks) * kBlock / 48000.0 <= now; ++blocks)
            QVERIFY(push(kBlock));
        if (event == 300) {
            // A source comes to the lane: it restarts there.
            path.laneResetCounter.fetch_add(1);
            restartEvent = event;
        }
        device.padding -= std::min(device.padding, kPeriod);
        s.lastEventQpc = std::int64_t((3600.0 + now) * double(kQpcFrequency));
        QVERIFY(path.renderStep(device));
        // Over the two seconds after the settle's watch (half a second) and the ratio's smoothing,
        // the ratio every source on the lane plays at stands, on the mean, at the one the device's
        // clock asks for.
        if (restartEvent >= 0 && event - restartEvent >= 60 && event - restartEvent < 260) {
            offSum += (path.supply.ratio.load() - 1.0) * 1e6 - asked;
            ++offCount;
        }
    }
    const double meanOff = offSum / double(std::max(offCount, 1));
    QVERIFY2(std::fabs(meanOff) <= 40.0,
             qPrintable(QStringLiteral("the lane's ratio stood %1 ppm off the device's clock after the restart").arg(meanOff)));
    QCOMPARE(path.supply.rebufferCount.load(), 0u);
}

} // namespace test_lane_restart_pace

QTEST_GUILESS_MAIN(test_lane_restart_pace::TestLaneRestartPace)
#include "test_lane_restart_pace.moc"
