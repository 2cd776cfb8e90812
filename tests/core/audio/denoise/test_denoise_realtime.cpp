/*
 * Runs a processor inside countHeapCalls and requires that processing, a settings change, a reset
 * and reading the statistics neither allocate nor free, at each of three rates.
 */
#include "core/audio/denoise/denoise_processor.h"

#include "fixtures/allocation_counter.h"

#include <QTest>

#include <cmath>
#include <numbers>

namespace test_denoise_realtime {

using namespace zolv::audio;
using zolv::session::DenoiseSettings;
using zolv::testing::countHeapCalls;

class TestDenoiseRealtime : public QObject {
    Q_OBJECT

private slots:
    void processingConfiguringAndResettingDoNotAllocate_data();
    void processingConfiguringAndResettingDoNotAllocate();
};

void TestDenoiseRealtime::processingConfiguringAndResettingDoNotAllocate_data()
{
    QTest::addColumn<int>("rate");
    QTest::newRow("48000") << 48000;
    QTest::newRow("44100") << 44100;
    QTest::newRow("96000") << 96000;
}

void TestDenoiseRealtime::processingConfiguringAndResettingDoNotAllocate()
{
    QFETCH(int, rate);
    DenoiseSettings settings;
    settings.residualAttenuationDb = 6.0f;
    settings.preserveHigh = true;
    // Created outside the counted section, since construction may allocate.
    auto processor = DenoiseProcessor::create(settings, rate);
    QVERIFY(processor);

    // Several library frames (diverging channels, so both states run), a settings change, a reset.
    const auto [allocations, frees] = countHeapCalls([&] {
        for (int n = 0; n < 4 * rate / 10; ++n) {
            const float tone = 0.3f * std::sin(2.0f * std::numbers::pi_v<float> * 220.0f * n / rate);
            float left = tone;
            // The channels are equal up to frame rate / 10 and opposite afterwards, so the switch
            // from one library state to two is counted as well.
            float right = n > rate / 10 ? -tone : tone;
            processor->processFrame(left, right);
            // At 48000 Hz the change comes at frame 9600 and the reset at 14400 of 19200, so audio
            // still runs after both.
            if (n == rate / 5) {
                settings.preserveNatural = true;
                settings.mode = 1;
                processor->configure(settings);
            }
            if (n == 3 * rate / 10)
                processor->reset();
        }
        (void)processor->statistics();
    });
    QCOMPARE(allocations, std::size_t(0));
    // Frees are checked separately, since releasing a buffer made earlier would not show up as an
    // allocation.
    QCOMPARE(frees, std::size_t(0));
}

} // namespace test_denoise_realtime

QTEST_APPLESS_MAIN(test_denoise_realtime::TestDenoiseRealtime)
#include "test_denoise_realtime.moc"
