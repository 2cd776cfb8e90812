// The timing of automatic plug-in recovery on a manual millisecond clock: the engine-wide steady-audio
// window a deadline-overload rebuild waits for, and the healthy run after which a recovered plug-in
// gets its attempts back.
#include "apps/engine/plugin_control/plugin_recovery_timing.h"

#include <QTest>

namespace test_plugin_recovery_timing {

using namespace zolv::engine;

constexpr std::int64_t kStart = 1000000;

class TestPluginRecoveryTiming : public QObject
{
    Q_OBJECT

private slots:
    // Meter frames advancing every 100 ms with full blocks: steady from 3000 ms after the first
    // reading on, not a pass before. Each hitch restarts the 3000 ms from the reading that saw it.
    void steadyAudioWindow_data()
    {
        QTest::addColumn<QString>("hitch");
        QTest::addColumn<int>("steadyAtMs"); // first reading (ms after the start) that counts as steady
        QTest::newRow("no hitch") << "" << 3000;
        QTest::newRow("missed callback at 1500") << "missed" << 4500;
        QTest::newRow("late block at 1500") << "late" << 4500;
        QTest::newRow("empty block at 1500") << "empty" << 4500;
        // The frame number last changed at 1500 and stands for four, three or two readings: a change
        // 351 ms or more after the one before restarts the window when it is seen (and the reading
        // that finds it standing that long restarts it too).
        QTest::newRow("frame stands four readings") << "stall 4" << 5000;
        QTest::newRow("frame stands three readings") << "stall 3" << 4900;
        QTest::newRow("frame stands two readings") << "stall 2" << 3000;
        QTest::newRow("frame goes back at 1500") << "back" << 4500;
    }
    void steadyAudioWindow()
    {
        QFETCH(QString, hitch);
        QFETCH(int, steadyAtMs);
        SteadyAudioWindow window;
        std::uint64_t frame = 0;
        std::uint64_t missed = 0;
        std::uint64_t late = 0;
        int firstSteady = -1;
        for (int at = 0; at <= 6000; at += 100) {
            bool block = true;
            const int stall = hitch.startsWith("stall") ? hitch.back().digitValue() : 0;
            const bool standing = at > 1500 && at <= 1500 + 100 * stall;
            if (!standing)
                frame += 480;
            if (at == 1500) {
                if (hitch == "missed")
                    ++missed;
                else if (hitch == "late")
                    ++late;
                else if (hitch == "empty")
                    block = false;
                else if (hitch == "back")
                    frame = 480;
            }
            const bool steady = window.update(kStart + at, frame, block, missed, late);
            if (steady && firstSteady < 0)
                firstSteady = at;
            if (firstSteady >= 0 && !standing)
                QVERIFY2(steady, qPrintable(QStringLiteral("not steady again at %1 ms").arg(at)));
        }
        QCOMPARE(firstSteady, steadyAtMs);

        // A stop of the meters ends it at once; a reset starts from nothing.
        QVERIFY(!window.update(kStart + 6400, frame, true, missed, late));
        window.reset();
        QVERIFY(!window.update(kStart + 6500, frame + 480, true, missed, late));
        QVERIFY(!window.update(kStart + 9400, frame + 960, true, missed, late));
    }

    // A recovered plug-in processing a block every 100 ms runs healthy for 3000 ms; a new stream, a
    // missed callback, a late block, a count that went back or stood still restarts the 3000 ms.
    void healthyRun_data()
    {
        QTest::addColumn<QString>("hitch");
        QTest::addColumn<int>("healthyAtMs");
        QTest::newRow("no hitch") << "" << 3000;
        QTest::newRow("new stream at 2000") << "stream" << 5000;
        QTest::newRow("missed callback at 2000") << "missed" << 5000;
        QTest::newRow("late block at 2000") << "late" << 5000;
        QTest::newRow("count back at 2000") << "back" << 5000;
        // Standing four readings from 2000: the reading at 2400 and the advance at 2500 restart it.
        QTest::newRow("count stands four readings") << "stall" << 5500;
    }
    void healthyRun()
    {
        QFETCH(QString, hitch);
        QFETCH(int, healthyAtMs);
        PluginHealthTracker tracker;
        PluginHealthReading reading{3, 0, 0, 0};
        int healthyAt = -1;
        for (int at = 0; at <= 8000 && healthyAt < 0; at += 100) {
            const bool standing = hitch == "stall" && at > 2000 && at <= 2400;
            if (!standing)
                reading.processedBlocks += 2;
            if (at == 2000) {
                if (hitch == "stream")
                    ++reading.streamGeneration;
                else if (hitch == "missed")
                    ++reading.missedCallbacks;
                else if (hitch == "late")
                    ++reading.lateBlocks;
                else if (hitch == "back")
                    reading.processedBlocks = 1;
            }
            if (trackPluginHealth(tracker, kStart + at, reading))
                healthyAt = at;
        }
        QCOMPARE(healthyAt, healthyAtMs);
        QCOMPARE(tracker.stableSince, std::int64_t(0));
        QCOMPARE(tracker.lastAdvance, std::int64_t(0));
    }
};

} // namespace test_plugin_recovery_timing

QTEST_GUILESS_MAIN(test_plugin_recovery_timing::TestPluginRecoveryTiming)
#include "test_plugin_recovery_timing.moc"
