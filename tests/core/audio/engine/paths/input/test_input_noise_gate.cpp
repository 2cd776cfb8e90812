#include "core/audio/engine/paths/input/noise_gate.h"
#include "tests/fixtures/allocation_counter.h"

#include <QTest>

#include <cmath>
#include <limits>
#include <numbers>

namespace test_input_noise_gate {

using namespace zolv::engine;

namespace {

// One frame of a 1 kHz sine of `amplitude` at 48 kHz through the gate; returns the gain after it.
float gateFrame(InputNoiseGate &gate, std::uint64_t frame, float amplitude, float thresholdDb = -45.0f)
{
    const float value = amplitude * float(std::sin(2.0 * std::numbers::pi * 1000.0 * double(frame) / 48000.0));
    float stereo[2] = {value, value};
    gate.process(stereo, 1, true, thresholdDb);
    return gate.gain;
}

} // namespace

class TestInputNoiseGate : public QObject
{
    Q_OBJECT

private slots:
    void opensWithin48FramesAndClosesAfterHold();
    void thresholdAndNonFiniteInput_data();
    void thresholdAndNonFiniteInput();
    void disabledRampsBackToUnity();
};

void TestInputNoiseGate::opensWithin48FramesAndClosesAfterHold()
{
    InputNoiseGate gate;
    std::uint64_t frame = 0;
    // Silence first: enabled from the start, the gain begins closed and stays there.
    for (; frame < 4800; ++frame)
        QCOMPARE(gateFrame(gate, frame, 0.0f), 0.0f);
    // A tone well above −45 dB: full gain within 48 frames of the envelope crossing the threshold.
    std::uint64_t crossed = 0;
    for (; frame < 9600; ++frame) {
        gateFrame(gate, frame, 0.5f);
        if (crossed == 0 && gate.open)
            crossed = frame;
    }
    QVERIFY(crossed != 0);
    QCOMPARE(gate.gain, 1.0f);
    InputNoiseGate replay;
    for (std::uint64_t f = 0; f < 4800; ++f)
        gateFrame(replay, f, 0.0f);
    for (std::uint64_t f = 4800; f <= crossed + 47; ++f)
        gateFrame(replay, f, 0.5f);
    QCOMPARE(replay.gain, 1.0f);

    // Silence again: once the envelope is 3 dB below the threshold the hold of 7,199 frames runs,
    // then the gain falls to 0 within 3,840 frames.
    std::uint64_t closed = 0;
    for (; closed == 0; ++frame) {
        gateFrame(gate, frame, 0.0f);
        if (!gate.open)
            closed = frame;
    }
    QCOMPARE(gate.hold, 7198u);
    for (int i = 0; i < 7198; ++i, ++frame)
        QCOMPARE(gateFrame(gate, frame, 0.0f), 1.0f);
    float gain = 1.0f;
    int fallFrames = 0;
    for (; gain > 0.0f && fallFrames < 5000; ++fallFrames, ++frame)
        gain = gateFrame(gate, frame, 0.0f);
    // 3,840 float steps of 1/3840; their rounding may leave a residue that the next frame clears.
    QVERIFY2(fallFrames >= 3839 && fallFrames <= 3841, qPrintable(QString::number(fallFrames)));
}

void TestInputNoiseGate::thresholdAndNonFiniteInput_data()
{
    QTest::addColumn<float>("threshold");
    QTest::addColumn<float>("effectiveDb");
    QTest::newRow("in range") << -30.0f << -30.0f;
    QTest::newRow("below the range") << -120.0f << -80.0f;
    QTest::newRow("above the range") << 0.0f << -20.0f;
    QTest::newRow("not a number") << std::numeric_limits<float>::quiet_NaN() << -45.0f;
}

void TestInputNoiseGate::thresholdAndNonFiniteInput()
{
    QFETCH(float, threshold);
    QFETCH(float, effectiveDb);
    InputNoiseGate gate;
    float stereo[4] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 0.1f, 0.1f};
    gate.process(stereo, 2, true, threshold);
    QCOMPARE(gate.thresholdDb, effectiveDb);
    QCOMPARE(gate.openPower, std::pow(10.0, double(effectiveDb) / 10.0));
    QCOMPARE(gate.closePower, gate.openPower * 0.5011872336272722);
    QCOMPARE(stereo[0], 0.0f);
    QCOMPARE(stereo[1], 0.0f);
    QVERIFY(std::isfinite(gate.envelopeLeft) && std::isfinite(gate.envelopeRight));
}

void TestInputNoiseGate::disabledRampsBackToUnity()
{
    InputNoiseGate gate;
    for (std::uint64_t frame = 0; frame < 480; ++frame)
        gateFrame(gate, frame, 0.0f);
    QCOMPARE(gate.gain, 0.0f);
    float block[2 * 64];
    std::fill(std::begin(block), std::end(block), 0.5f);
    const auto [allocations, frees] = zolv::testing::countAllocations([&] { gate.process(block, 64, false, -45.0f); });
    QCOMPARE(allocations, 0u);
    QCOMPARE(frees, 0u);
    QVERIFY(!gate.open);
    QCOMPARE(gate.hold, 0u);
    // The gain rises by 1/48 per frame before it multiplies: frame 0 at 1/48, unity from frame 47.
    QCOMPARE(block[0], 0.5f / 48.0f);
    QCOMPARE(block[2 * 47], 0.5f);
    QCOMPARE(block[2 * 63 + 1], 0.5f);
    // A gate first used disabled starts at unity and leaves the samples alone.
    InputNoiseGate fresh;
    float untouched[2] = {std::numeric_limits<float>::infinity(), 0.25f};
    fresh.process(untouched, 1, false, -45.0f);
    QCOMPARE(fresh.gain, 1.0f);
    QCOMPARE(untouched[1], 0.25f);
}

} // namespace test_input_noise_gate

QTEST_GUILESS_MAIN(test_input_noise_gate::TestInputNoiseGate)
#include "test_input_noise_gate.moc"
