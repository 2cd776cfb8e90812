// The hand-over of monitor streams to the device thread: a released stream lives until the reader
// has taken a view without it, or has let go; the reader's view never allocates.

#include "fixtures/allocation_counter.h"
#include "platform/host/pulse/loopback/pulse_monitor_slots.h"

#include <QElapsedTimer>
#include <QTest>

#include <atomic>
#include <thread>

namespace test_pulse_monitor_slots {

using namespace zolv::platform::host;
using namespace zolv::testing;

namespace {

// A stream never connected: no server is needed to make or free it.
std::shared_ptr<PulseStream> unconnectedStream()
{
    return std::make_shared<PulseStream>(nullptr, PulseDevice{}, systemClock());
}

} // namespace

class TestPulseMonitorSlots : public QObject
{
    Q_OBJECT

private slots:
    void releasedStreamsLiveUntilTheReaderMovedOn()
    {
        PulseMonitorSlots slots_;
        PulseMonitorSlots::View view{};
        std::shared_ptr<PulseStream> first = unconnectedStream();
        const std::weak_ptr<PulseStream> firstAlive = first;
        const int slot = slots_.place(std::move(first));
        QCOMPARE(slot, 0);
        const auto [allocations, frees] = countAllocations([&] { slots_.take(view); });
        QCOMPARE(allocations + frees, std::size_t(0));
        QCOMPARE(view[0], firstAlive.lock().get());

        slots_.release(slot);
        slots_.collect();
        QVERIFY(!firstAlive.expired()); // the reader's view still holds it
        QCOMPARE(slots_.placed(), std::size_t(0));
        // Nor is its slot given to another stream meanwhile.
        std::shared_ptr<PulseStream> second = unconnectedStream();
        const std::weak_ptr<PulseStream> secondAlive = second;
        QCOMPARE(slots_.place(std::move(second)), 1);
        slots_.take(view);
        QVERIFY(view[0] == nullptr && view[1] != nullptr);
        slots_.collect();
        QVERIFY(firstAlive.expired());
        QCOMPARE(slots_.place(unconnectedStream()), 0);

        // A reader that let go holds nothing.
        slots_.release(1);
        slots_.collect();
        QVERIFY(!secondAlive.expired());
        slots_.letGo();
        slots_.collect();
        QVERIFY(secondAlive.expired());
        QCOMPARE(slots_.placed(), std::size_t(1));
    }

    void fullSlotsRefuse()
    {
        PulseMonitorSlots slots_;
        for (std::size_t i = 0; i < PulseMonitorSlots::kCapacity; ++i)
            QCOMPARE(slots_.place(unconnectedStream()), int(i));
        QCOMPARE(slots_.place(unconnectedStream()), -1);
    }

    // A reader taking views while the owner places and releases: every stream it sees is alive
    // (run under the sanitizers, a stream freed too early is a use after free). The owner goes on
    // until the reader has seen streams in a few hundred views, however late a busy machine lets
    // the reader's thread run.
    void concurrentHandOver()
    {
        PulseMonitorSlots slots_;
        std::atomic<bool> done{false};
        std::atomic<std::uint64_t> seen{0};
        std::thread reader([&] {
            PulseMonitorSlots::View view{};
            while (!done.load()) {
                slots_.take(view);
                std::uint64_t alive = 0;
                for (PulseStream *stream : view)
                    if (stream)
                        alive += stream->capturedFrames() == 0;
                seen.fetch_add(alive);
            }
            slots_.letGo();
        });
        QElapsedTimer elapsed;
        elapsed.start();
        for (int round = 0; round < 20000 || (seen.load() < 500 && elapsed.elapsed() < 60000); ++round) {
            const int slot = slots_.place(unconnectedStream());
            if (slot >= 0 && round % 2 == 0)
                slots_.release(slot);
            if (round % 3 == 0 && slots_.placed() > 0)
                for (int i = 0; i < int(PulseMonitorSlots::kCapacity); ++i)
                    slots_.release(i);
            slots_.collect();
        }
        done.store(true);
        reader.join();
        QVERIFY2(seen.load() >= 500, qPrintable(QStringLiteral("the reader saw %1 streams in a minute").arg(seen.load())));
    }
};

} // namespace test_pulse_monitor_slots

QTEST_GUILESS_MAIN(test_pulse_monitor_slots::TestPulseMonitorSlots)
#include "test_pulse_monitor_slots.moc"
