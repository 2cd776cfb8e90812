// The deadline watchdog on a manual clock: a simulated audio callback at 48 kHz with 256-frame
// bursts of 64-frame quanta, sampled by 10 ms ticks as the monitor thread does. Also the detach of
// the transport that an overload decision rests on.
#include "plugins/isolation/deadline_watchdog.h"
#include "plugins/isolation/transport.h"
#include "plugins/shared/worker_channel.h"

#include <QTest>

#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

using namespace zolv::plugins;

namespace test_deadline_watchdog {

constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kQuantum = 64;
constexpr std::uint32_t kBurst = 256;
constexpr std::uint64_t kQuantaPerCallback = kBurst / kQuantum;
// The due points that make one hundred milliseconds of quanta: ceil(48000 / 640).
constexpr std::uint64_t kDueForOverload = 75;

// The audio thread's counters as the transport keeps them; callback k runs at k * 16/3 ms.
struct SimulatedCallbacks {
    std::uint64_t next = 1;
    WatchdogSample counters;

    static std::uint64_t callbackTimeMicros(std::uint64_t index) { return index * kBurst * 1000000 / kRate; }

    // Runs every callback up to nowMs; missed(timeMicros) says which miss their blocks.
    void runUntil(std::uint64_t nowMs, const std::function<bool(std::uint64_t)> &missed)
    {
        while (callbackTimeMicros(next) <= nowMs * 1000) {
            const bool miss = missed(callbackTimeMicros(next));
            ++counters.callbackCount;
            counters.dueBlocks += kQuantaPerCallback;
            if (miss) {
                counters.lateBlocks += kQuantaPerCallback;
                ++counters.missedCallbacks;
            }
            counters.lastCallbackGap = miss;
            ++next;
        }
    }
    WatchdogSample sample() const
    {
        WatchdogSample copy = counters;
        copy.status = 1;
        copy.generation = 7;
        copy.sampleRate = kRate;
        copy.quantumFrames = kQuantum;
        copy.maxBurstFrames = kBurst;
        copy.enabled = true;
        return copy;
    }
};

// The first time and result of an evaluation that is not 0; time 0 when none came.
struct Outcome {
    std::uint64_t time = 0;
    int result = 0;
    std::uint32_t lateSteps = 0;
};

// Ticks from `start` to `end` at the given times (a tick list), the lock held at the ticks that
// `locked` names: such a tick resets the state instead of evaluating, as the monitor does.
Outcome run(const std::vector<std::uint64_t> &ticks, const std::function<bool(std::uint64_t)> &missed,
            const std::function<bool(std::uint64_t)> &locked = {})
{
    SimulatedCallbacks callbacks;
    DeadlineWatchdog watchdog;
    for (std::uint64_t tick : ticks) {
        callbacks.runUntil(tick, missed);
        if (locked && locked(tick)) {
            watchdog.reset();
            continue;
        }
        const int result = watchdog.evaluate(callbacks.sample(), tick);
        if (result != 0)
            return {tick, result, watchdog.lateSteps};
    }
    return {};
}

std::vector<std::uint64_t> everyTenMs(std::uint64_t from, std::uint64_t to)
{
    std::vector<std::uint64_t> ticks;
    for (std::uint64_t t = from; t <= to; t += 10)
        ticks.push_back(t);
    return ticks;
}

// The model of the overload rule for misses on every callback after `start`: the first tick at
// least 100 ms after it by which 75 due points have passed since it.
std::uint64_t expectedOverloadTick(const std::vector<std::uint64_t> &ticks, std::uint64_t start)
{
    for (std::uint64_t tick : ticks) {
        std::uint64_t due = 0;
        for (std::uint64_t k = 1; SimulatedCallbacks::callbackTimeMicros(k) <= tick * 1000; ++k)
            if (SimulatedCallbacks::callbackTimeMicros(k) > start * 1000)
                due += kQuantaPerCallback;
        if (tick >= start + 100 && due >= kDueForOverload)
            return tick;
    }
    return 0;
}

class TestDeadlineWatchdog : public QObject
{
    Q_OBJECT

private slots:
    void overloadDecisions_data()
    {
        QTest::addColumn<int>("scenario");
        QTest::newRow("misses on every callback from t0") << 0;
        QTest::newRow("single misses more than 99 ms apart") << 1;
        QTest::newRow("a tick 31 ms after the previous one restarts") << 2;
        QTest::newRow("control lock held at every other tick") << 3;
        QTest::newRow("misses with a quiet gap of 120 ms") << 4;
    }
    void overloadDecisions()
    {
        QFETCH(int, scenario);
        const std::uint64_t t0 = 1000;
        const auto fromT0 = [t0](std::uint64_t micros) { return micros > t0 * 1000; };
        switch (scenario) {
        case 0: {
            const std::vector<std::uint64_t> ticks = everyTenMs(900, 3000);
            const Outcome outcome = run(ticks, fromT0);
            QCOMPARE(outcome.result, 1);
            QCOMPARE(outcome.time, expectedOverloadTick(ticks, t0));
            QVERIFY(outcome.time >= t0 + 100);
            QCOMPARE(outcome.lateSteps, 3u);
            break;
        }
        case 1: {
            // One callback in every 110 ms misses.
            const auto single = [](std::uint64_t micros) { return micros % 110000 < 5333; };
            QCOMPARE(run(everyTenMs(900, 4000), single).result, 0);
            break;
        }
        case 2: {
            std::vector<std::uint64_t> ticks = everyTenMs(900, t0 + 50);
            const std::uint64_t late = t0 + 81;
            for (std::uint64_t t = late; t <= 3000; t += 10)
                ticks.push_back(t);
            const Outcome outcome = run(ticks, fromT0);
            QCOMPARE(outcome.result, 1);
            // The observation begins again at the late tick: the misses before it count for nothing.
            std::vector<std::uint64_t> after;
            for (std::uint64_t t : ticks)
                if (t >= late)
                    after.push_back(t);
            QCOMPARE(outcome.time, expectedOverloadTick(after, late));
            break;
        }
        case 3: {
            const auto everyOther = [](std::uint64_t tick) { return tick % 20 == 0; };
            QCOMPARE(run(everyTenMs(900, 4000), fromT0, everyOther).result, 0);
            break;
        }
        case 4: {
            // Misses from t0 until t0 + 60, then none for 120 ms, then misses again: the second run
            // is judged on its own, so the overload comes 100 ms after it began, not earlier.
            const auto twoRuns = [t0](std::uint64_t micros) {
                return (micros > t0 * 1000 && micros <= (t0 + 60) * 1000) || micros > (t0 + 180) * 1000;
            };
            const std::vector<std::uint64_t> ticks = everyTenMs(900, 3000);
            const Outcome outcome = run(ticks, twoRuns);
            QCOMPARE(outcome.result, 1);
            QCOMPARE(outcome.time, expectedOverloadTick(ticks, t0 + 180));
            break;
        }
        }
    }

    void heldTransport_data()
    {
        QTest::addColumn<qint64>("answeredAfter"); // -1: never
        QTest::addColumn<int>("result");
        QTest::addColumn<qint64>("firedAfter");
        QTest::newRow("pause unanswered") << qint64(-1) << 2 << qint64(2000);
        QTest::newRow("answered at 1999 ms") << qint64(1999) << 0 << qint64(0);
        QTest::newRow("answered at once") << qint64(10) << 0 << qint64(0);
    }
    void heldTransport()
    {
        QFETCH(qint64, answeredAfter);
        QFETCH(int, result);
        QFETCH(qint64, firedAfter);
        const std::uint64_t start = 5000;
        std::vector<std::uint64_t> ticks = everyTenMs(start, start + 1990);
        if (answeredAfter > 0 && answeredAfter % 10 != 0)
            ticks.push_back(start + std::uint64_t(answeredAfter));
        for (std::uint64_t t = start + 2000; t <= start + 5000; t += 10)
            ticks.push_back(t);
        DeadlineWatchdog watchdog;
        WatchdogSample sample;
        sample.status = 11;
        sample.generation = 3;
        sample.pauseRequested = true;
        Outcome outcome;
        for (std::uint64_t tick : ticks) {
            sample.pauseAcknowledged = answeredAfter >= 0 && tick >= start + std::uint64_t(answeredAfter);
            const int r = watchdog.evaluate(sample, tick);
            if (r != 0) {
                outcome = {tick, r, 0};
                break;
            }
        }
        QCOMPARE(outcome.result, result);
        if (result != 0)
            QCOMPARE(outcome.time, start + std::uint64_t(firedAfter));
    }

    // A stopping instance and a late tick disarm the hold timer.
    void holdTimerRestarts()
    {
        DeadlineWatchdog watchdog;
        WatchdogSample held;
        held.status = 11;
        held.pauseRequested = true;
        std::uint64_t t = 100;
        for (; t < 1500; t += 10)
            QCOMPARE(watchdog.evaluate(held, t), 0);
        // 31 ms without a tick: the timer starts again from here.
        t += 21;
        for (; t < 1500 + 21 + 1990; t += 10)
            QCOMPARE(watchdog.evaluate(held, t), 0);
        QCOMPARE(watchdog.evaluate(held, t + 10), 2);
        WatchdogSample stopping = held;
        stopping.stopping = true;
        QCOMPARE(watchdog.evaluate(stopping, t + 20), 0);
        QVERIFY(!watchdog.holdArmed);
    }

    // A pass of the audio thread between the sample and the detach keeps the transport attached.
    void detachFailsAfterAPass()
    {
        std::unique_ptr<unsigned char, void (*)(void *)> memory(
            static_cast<unsigned char *>(std::aligned_alloc(64, kWorkerBlockSize)), std::free);
        QVERIFY(memory);
        WorkerBlock header(memory.get());
        header.create(kQuantum);
        header.store(block_offset::state, quint32(WorkerState::Running));
        IsolatedPlugin::Transport transport(kRate, kBurst, kQuantum);
        std::vector<float> input(2 * kBurst, 0.25f), output(2 * kBurst, 1.0f);

        const IsolatedPlugin::Transport::Snapshot before = transport.snapshot();
        QVERIFY(before.consistent);
        QCOMPARE(transport.process(header, input.data(), nullptr, output.data(), kBurst), 0);
        QVERIFY(!transport.detach(before.guard));
        QCOMPARE(transport.process(header, input.data(), nullptr, output.data(), kBurst), 0);

        const IsolatedPlugin::Transport::Snapshot now = transport.snapshot();
        QVERIFY(transport.detach(now.guard));
        QVERIFY(!transport.detach(now.guard));
        std::fill(output.begin(), output.end(), 1.0f);
        QCOMPARE(transport.process(header, input.data(), nullptr, output.data(), kBurst), 2);
        QCOMPARE(output, std::vector<float>(2 * kBurst, 0.0f));
        QCOMPARE(transport.snapshot().callbackCount, now.callbackCount);
    }
};

} // namespace test_deadline_watchdog

QTEST_GUILESS_MAIN(test_deadline_watchdog::TestDeadlineWatchdog)
#include "test_deadline_watchdog.moc"
