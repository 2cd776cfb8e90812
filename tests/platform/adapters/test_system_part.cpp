// A system capture part's ring read back by the pump: prefill before it is heard, the drift
// steering that keeps the ring near its target while the part's clock runs fast or slow, trimming
// an overfull ring, and prefilling again after running dry. Driven block by block, no threads.

#include "platform/adapters/original_route_watch.h"
#include "platform/adapters/system_capture/system_part.h"
#include "platform/host/timing/virtual_services.h"
#include "tests/fixtures/allocation_counter.h"
#include "tests/fixtures/goertzel.h"

#include <QTest>

#include <cmath>
#include <numbers>

namespace test_system_part {

using namespace zolv::platform;

namespace {

// A writer on the part's own clock: a sine in chunks, its rate skewed against the pump's.
struct SkewedWriter {
    double frequency = 440.0;
    float amplitude = 0.25f;
    std::uint32_t chunk = 480;
    double skew = 0.0; // relative rate error of the part's clock
    double due = 0.0;  // frames owed by the part's clock so far
    std::uint64_t written = 0;
    std::vector<float> frames;

    // Advances the part's clock by `pumpFrames` of pump time and writes the chunks due.
    void advance(SystemPart &part, double pumpFrames)
    {
        due += pumpFrames * (1.0 + skew);
        while (due >= double(written + chunk)) {
            frames.resize(std::size_t(chunk) * 2);
            for (std::uint32_t i = 0; i < chunk; ++i) {
                const float sample =
                    amplitude * float(std::sin(2.0 * std::numbers::pi * frequency * double(written + i) / 48000.0));
                frames[2 * i] = sample;
                frames[2 * i + 1] = sample;
            }
            SystemPart::sink(&part, frames.data(), chunk);
            written += chunk;
        }
    }
};

struct Part {
    zolv::platform::host::VirtualServices services;
    OriginalRouteWatchRegistry watches{services};
    SystemPart part{100, 1000, services, &watches};
};

std::vector<float> block()
{
    return std::vector<float>(SystemPart::kBlockFrames * 2, 0.0f);
}

} // namespace

class TestSystemPart : public QObject
{
    Q_OBJECT

private slots:
    void heardOncePrefilled_data()
    {
        QTest::addColumn<quint32>("chunk");
        QTest::addColumn<quint64>("target");
        QTest::newRow("480-frame chunks") << 480u << quint64(960);
        QTest::newRow("1024-frame chunks") << 1024u << quint64(1536);
        QTest::newRow("small chunks") << 100u << quint64(960);
    }
    void heardOncePrefilled()
    {
        QFETCH(quint32, chunk);
        QFETCH(quint64, target);
        Part fixture;
        SkewedWriter writer;
        writer.chunk = chunk;
        std::vector<float> frames(std::size_t(chunk) * 2, 0.5f);
        std::vector<float> out = block();
        while (fixture.part.fill() + chunk < target) {
            SystemPart::sink(&fixture.part, frames.data(), chunk);
            fixture.part.mixInto(out.data());
            QVERIFY(!fixture.part.locked());
        }
        QCOMPARE(fixture.part.targetFill(), target);
        SystemPart::sink(&fixture.part, frames.data(), chunk);
        QVERIFY(fixture.part.fill() >= target);
        fixture.part.mixInto(out.data());
        QVERIFY(fixture.part.locked());
        QVERIFY(std::any_of(out.begin(), out.end(), [](float sample) { return sample != 0.0f; }));
    }

    void steeringHoldsTheRingNearItsTarget_data()
    {
        QTest::addColumn<double>("skew");
        QTest::addColumn<quint32>("chunk");
        QTest::newRow("part clock 0.1 % fast") << 0.001 << 480u;
        QTest::newRow("part clock 0.15 % fast, 1024-frame chunks") << 0.0015 << 1024u;
        QTest::newRow("part clock 0.05 % slow") << -0.0005 << 480u;
        QTest::newRow("part clock 0.1 % slow, 1024-frame chunks") << -0.001 << 1024u;
        QTest::newRow("same clock") << 0.0 << 480u;
    }
    void steeringHoldsTheRingNearItsTarget()
    {
        QFETCH(double, skew);
        QFETCH(quint32, chunk);
        Part fixture;
        SystemPart &part = fixture.part;
        SkewedWriter writer;
        writer.skew = skew;
        writer.chunk = chunk;
        std::vector<float> out = block();
        std::vector<float> lastSecond;
        const int blocks = 60 * 200; // 60 s of 5 ms blocks
        bool locked = false;
        std::uint64_t lowest = ~std::uint64_t(0);
        std::uint64_t highest = 0;
        for (int index = 0; index < blocks; ++index) {
            writer.advance(part, SystemPart::kBlockFrames);
            const std::uint64_t before = part.fill() + 0;
            std::fill(out.begin(), out.end(), 0.0f);
            part.mixInto(out.data());
            if (!locked) {
                locked = part.locked();
                continue;
            }
            // Once locked, the ring never runs dry and is never trimmed: every block reads about
            // 240 frames, steered by at most 0.2 %.
            QVERIFY2(part.locked(), qPrintable(QStringLiteral("unlocked at block %1").arg(index)));
            const std::uint64_t consumed = before - part.fill();
            QVERIFY2(consumed >= 238 && consumed <= 242, qPrintable(QString::number(consumed)));
            QVERIFY(std::abs(part.ratio() - 1.0) <= 0.002 + 1e-12);
            if (index >= blocks - 200)
                lastSecond.insert(lastSecond.end(), out.begin(), out.end());
            if (index >= blocks / 2) {
                lowest = std::min(lowest, part.fill());
                highest = std::max(highest, part.fill());
            }
        }
        QVERIFY(locked);
        // Settled where the reader's rate matches the writer's: (fill - target) / 480000 = skew,
        // give or take the chunk the writer delivers at once.
        const double settled = double(part.targetFill()) + 480000.0 * skew;
        QVERIFY2(double(lowest) >= settled - chunk - 60 && double(highest) <= settled + chunk + 60,
                 qPrintable(QStringLiteral("%1..%2 around %3").arg(lowest).arg(highest).arg(settled)));
        QVERIFY(std::abs(part.ratio() - (1.0 + skew)) < 0.0002);
        // The tone comes through whole, shifted by the part clock's rate.
        QVERIFY(zolv::testing::goertzelDbfs(lastSecond, 440.0 * (1.0 + skew)) > -12.5);
    }

    void overfullRingSkipsAhead()
    {
        Part fixture;
        std::vector<float> frames(3000 * 2, 0.25f);
        SystemPart::sink(&fixture.part, frames.data(), 3000);
        QCOMPARE(fixture.part.fill(), 3000u);
        std::vector<float> out = block();
        fixture.part.mixInto(out.data()); // largest chunk 3000: target 4500, trim level 9000
        QCOMPARE(fixture.part.fill(), 3000u);
        QVERIFY(!fixture.part.locked());

        Part small;
        std::vector<float> chunk(480 * 2, 0.25f);
        for (int i = 0; i < 6; ++i)
            SystemPart::sink(&small.part, chunk.data(), 480);
        QCOMPARE(small.part.fill(), 2880u); // above max(2400, 2 x 960)
        small.part.mixInto(out.data());
        QVERIFY(small.part.locked());
        QVERIFY(small.part.fill() <= 960 - 238 && small.part.fill() >= 960 - 242);
    }

    void fullRingDropsTheExcess()
    {
        Part fixture;
        std::vector<float> frames(1000 * 2, 0.25f);
        for (int i = 0; i < 6; ++i)
            SystemPart::sink(&fixture.part, frames.data(), 1000);
        QCOMPARE(fixture.part.fill(), SystemPart::kRingFrames);
    }

    void runningDryPrefillsAgain()
    {
        Part fixture;
        SkewedWriter writer;
        std::vector<float> out = block();
        for (int i = 0; i < 100; ++i) {
            writer.advance(fixture.part, SystemPart::kBlockFrames);
            fixture.part.mixInto(out.data());
        }
        QVERIFY(fixture.part.locked());
        for (int i = 0; i < 10 && fixture.part.locked(); ++i) // the writer stalls
            fixture.part.mixInto(out.data());
        QVERIFY(!fixture.part.locked());
        std::fill(out.begin(), out.end(), 0.0f);
        fixture.part.mixInto(out.data());
        QVERIFY(std::all_of(out.begin(), out.end(), [](float sample) { return sample == 0.0f; }));
        writer.due = double(writer.written); // it resumes where it stopped
        for (int i = 0; i < 3; ++i) {
            writer.advance(fixture.part, SystemPart::kBlockFrames);
            fixture.part.mixInto(out.data());
        }
        QVERIFY(!fixture.part.locked()); // not before 960 frames are buffered again
        for (int i = 0; i < 4; ++i) {
            writer.advance(fixture.part, SystemPart::kBlockFrames);
            fixture.part.mixInto(out.data());
        }
        QVERIFY(fixture.part.locked());
    }

    void inactivePartIsSilent()
    {
        Part fixture;
        std::vector<float> frames(1024 * 2, 0.5f);
        SystemPart::sink(&fixture.part, frames.data(), 1024);
        SystemPart::sink(&fixture.part, frames.data(), 1024);
        fixture.part.setActive(false);
        std::vector<float> out = block();
        fixture.part.mixInto(out.data());
        QVERIFY(std::all_of(out.begin(), out.end(), [](float sample) { return sample == 0.0f; }));
        QCOMPARE(fixture.part.fill(), 2048u);
    }

    void readingAndWritingAllocateNothing()
    {
        Part fixture;
        SkewedWriter writer;
        std::vector<float> out = block();
        writer.advance(fixture.part, 2000);
        std::vector<float> frames(480 * 2, 0.25f);
        const auto [allocations, frees] = zolv::testing::countAllocations([&] {
            for (int i = 0; i < 50; ++i) {
                SystemPart::sink(&fixture.part, frames.data(), 240);
                fixture.part.mixInto(out.data());
            }
        });
        QCOMPARE(allocations, 0u);
        QCOMPARE(frees, 0u);
    }
};

} // namespace test_system_part

QTEST_GUILESS_MAIN(test_system_part::TestSystemPart)
#include "test_system_part.moc"
