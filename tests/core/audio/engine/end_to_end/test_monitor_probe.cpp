// The delay probe's time line: two tracks recorded from devices whose clocks run off the system's
// by different amounts, their packets delivered late by a random part of a millisecond, are put on
// one time line so that what the speakers played lines up with what the microphone heard at the
// same real time.

#include "tests/fixtures/monitor_probe.h"

#include <QTest>

#include <cmath>
#include <random>

namespace test_monitor_probe {

using zolv::testing::MonitorProbe;

namespace {

constexpr double kRate = 48000.0;
constexpr std::uint64_t kPacketFrames = 96;
constexpr double kStart100ns = 1e10;

// A track whose frame n was captured at start + n / (rate x (1 + ppm)) seconds (the device's clock
// `ppm` fast) and carries `lead` seconds less than that time: each frame's sample is the real time
// of the sound it holds, in seconds after the start. Packets arrive up to a millisecond late.
void record(MonitorProbe::Track &track, double ppm, double lead, double seconds, std::uint64_t firstPosition,
            std::mt19937 &random)
{
    std::uniform_real_distribution<double> lateness(0.0, 1e4);
    const double framesPerSecond = kRate * (1.0 + ppm * 1e-6);
    const auto frames = std::uint64_t(seconds * framesPerSecond);
    track.rate = kRate;
    track.firstPosition = firstPosition;
    for (std::uint64_t n = 0; n < frames; ++n) {
        const double at = double(n) / framesPerSecond;
        if (n % kPacketFrames == 0) {
            const double captured = kStart100ns + at * 1e7 + lateness(random);
            const double position = double(firstPosition + n);
            track.origins100ns.push_back(captured - position * 1e7 / kRate);
            track.positions.push_back(position);
        }
        track.left.push_back(float(at - lead));
    }
}

} // namespace

class TestMonitorProbe : public QObject
{
    Q_OBJECT

private slots:
    void tracksOnDevicesClocksLineUpInRealTime_data();
    void tracksOnDevicesClocksLineUpInRealTime();
};

void TestMonitorProbe::tracksOnDevicesClocksLineUpInRealTime_data()
{
    QTest::addColumn<double>("heardPpm");
    QTest::addColumn<double>("playedPpm");
    QTest::newRow("both on the system's clock") << 0.0 << 0.0;
    QTest::newRow("as the sound server's null sinks ran") << 150.0 << 420.0;
    QTest::newRow("the speakers slow") << 0.0 << -1000.0;
}

// Frame i of the speakers' track on the time line carries what the microphone's frame i heard, 20 ms
// earlier, from the first second to the last of a minute (within two frames: the nearest frame is
// taken, and each clock's line is estimated from late packets).
void TestMonitorProbe::tracksOnDevicesClocksLineUpInRealTime()
{
    QFETCH(double, heardPpm);
    QFETCH(double, playedPpm);
    constexpr double kDelaySeconds = 0.020;
    std::mt19937 random(7);
    MonitorProbe probe;
    record(probe.heard, heardPpm, 0.0, 60.0, 1000, random);
    record(probe.played, playedPpm, kDelaySeconds, 60.0, 52000, random);
    const std::vector<float> out = probe.playedOnHeardTimeLine();
    QCOMPARE(out.size(), probe.heard.left.size());
    double worst = 0.0;
    for (std::size_t i = std::size_t(kRate); i < out.size(); i += 4800)
        worst = std::max(worst, std::abs(double(out[i]) - (double(probe.heard.left[i]) - kDelaySeconds)));
    QVERIFY2(worst <= 2.0 / kRate, qPrintable(QStringLiteral("%1 frames off").arg(worst * kRate)));
}

} // namespace test_monitor_probe

QTEST_GUILESS_MAIN(test_monitor_probe::TestMonitorProbe)
#include "test_monitor_probe.moc"
