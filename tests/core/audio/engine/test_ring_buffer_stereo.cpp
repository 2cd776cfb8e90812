/*
 * Tests a ring of interleaved stereo frames together with the capture sink that feeds it. Direct
 * writes store what fits and count the rest as dropped, and reads deliver the whole request or
 * nothing. The sink adds a policy on top: it only looks for signal while the ring is not
 * accepting, and otherwise waits a bounded time for room. Those waits run on virtual time, so
 * their length can be checked exactly, while the last case uses two real threads.
 */
#include "core/audio/engine/rings/ring_buffer_stereo.h"
#include "platform/host/timing/virtual_services.h"

#include <QTest>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

namespace test_ring_buffer_stereo {

using namespace zolv::engine;
using namespace zolv::platform::host;
using namespace std::chrono_literals;

namespace {

// Samples alternate left and right, so the list needs an even length. A temporary passed through
// data() lives until the end of the full expression, which covers the call that uses it.
std::vector<float> frames(std::initializer_list<float> samples)
{
    return std::vector<float>(samples);
}

// Here n counts frames, hence 2 * n samples.
std::vector<float> constantBlock(std::uint64_t n, float value)
{
    return std::vector<float>(2 * n, value);
}

} // namespace

class TestRingBufferStereo : public QObject
{
    Q_OBJECT

private slots:
    void writesStoreWhatFitsAndReadsAreAllOrNothing()
    {
        RingBufferStereo ring(4, true, realServices());
        QCOMPARE(ring.write(frames({1, -1, 2, -2, 3, -3}).data(), 3), std::uint64_t(3));
        // Three of the four places are taken, so one of these two frames is stored and the other
        // is counted as dropped.
        QCOMPARE(ring.write(frames({4, -4, 5, -5}).data(), 2), std::uint64_t(1));
        QCOMPARE(ring.droppedFrames.load(), std::uint64_t(1));
        float out[8] = {};
        QVERIFY(ring.read(out, 4));
        for (int i = 0; i < 4; ++i) {
            QCOMPARE(out[2 * i], float(i + 1));
            QCOMPARE(out[2 * i + 1], -float(i + 1));
        }
        // The ring is empty now. The failed read must not add to readCount, which stays at 4.
        QVERIFY(!ring.read(out, 1));
        QCOMPARE(ring.readCount.load(), std::uint64_t(4));
        // The peaks describe the last block offered only.
        QCOMPARE(ring.peakLeft.load(), 5.0f);
        // The frame with 5 was the one dropped, so peaks cover the whole offered block and not
        // just the stored part.
        QCOMPARE(ring.blockPeak.load(), 5.0f);
    }

    void nonFiniteAndInaudibleSamples()
    {
        RingBufferStereo ring(8, true, realServices());
        const float inf = std::numeric_limits<float>::infinity();
        const float nan = std::numeric_limits<float>::quiet_NaN();
        // As frames: (inf, 0.25), (NaN, -0.5), (1e-7, -1e-7), (2e-7, 0). Non-finite samples are
        // stored as 0 and kept out of the peaks, so the left peak is 2e-7, while their frames stay
        // audible through the right channel.
        ring.write(frames({inf, 0.25f, nan, -0.5f, 1e-7f, -1e-7f, 2e-7f, 0.0f}).data(), 4);
        float out[8] = {};
        QVERIFY(ring.read(out, 4));
        QCOMPARE(out[0], 0.0f);
        QCOMPARE(out[2], 0.0f);
        QCOMPARE(ring.peakLeft.load(), 2e-7f);
        QCOMPARE(ring.peakRight.load(), 0.5f);
        // Frames at or below 1e-7 are not audible; the others are, stored or not.
        QCOMPARE(ring.audibleFrames.load(), std::uint64_t(3));
        RingBufferStereo full(1, true, realServices());
        // One frame fits and two are dropped. The dropped 0.5 frame still counts as audible, the
        // 1e-8 frame does not.
        full.write(frames({0.5f, 0.5f, 0.5f, 0.5f, 0.0f, 1e-8f}).data(), 3);
        QCOMPARE(full.audibleFrames.load(), std::uint64_t(2));
        QCOMPARE(full.droppedFrames.load(), std::uint64_t(2));
    }

    void theLargestWriteCountsUpToOneBlock()
    {
        RingBufferStereo ring(4096, true, realServices());
        // All 1536 frames fit, yet the recorded size stops at 1024. The smaller write afterwards
        // shows that the value is a maximum and does not fall back.
        ring.write(constantBlock(1536, 0.1f).data(), 1536);
        QCOMPARE(ring.largestWrite.load(), std::uint64_t(1024));
        ring.write(constantBlock(64, 0.1f).data(), 64);
        QCOMPARE(ring.largestWrite.load(), std::uint64_t(1024));
    }

    void beforeAttachingTheSinkOnlyNotesSignal()
    {
        RingBufferStereo ring(16, false, realServices());
        QVERIFY(ringCaptureSink(&ring, constantBlock(8, 0.0f).data(), 8));
        QVERIFY(!ring.signalSeen.load());
        // The only signal is the last sample, behind a NaN, so the scan must neither take NaN for
        // signal nor stop at it.
        QVERIFY(ringCaptureSink(&ring, frames({0.0f, std::numeric_limits<float>::quiet_NaN(), 0.0f, 0.3f}).data(), 2));
        QVERIFY(ring.signalSeen.load());
        // A silent block does not clear signalSeen once it is set.
        QVERIFY(ringCaptureSink(&ring, constantBlock(8, 0.0f).data(), 8));
        QVERIFY(ring.signalSeen.load());
        QCOMPARE(ring.writeCount.load(), std::uint64_t(0));
        QCOMPARE(ring.audibleFrames.load() + ring.droppedFrames.load(), std::uint64_t(0));
    }

    void aFullRingMakesTheSinkGiveUpAfter20Ms()
    {
        // With automatic stepping the clock moves on while the sink waits, so a single thread can
        // sit through the timeout without anyone calling advance().
        VirtualServices services(VirtualServices::Stepping::Automatic);
        RingBufferStereo ring(8, true, services);
        ring.write(constantBlock(8, 0.2f).data(), 8);
        const qint64 start = services.clock().nanoseconds();
        // The sink returns true even though it gives up and the four frames are dropped.
        QVERIFY(ringCaptureSink(&ring, constantBlock(4, 0.3f).data(), 4));
        const qint64 waited = services.clock().nanoseconds() - start;
        QVERIFY(waited >= 20 * kNanosecondsPerMillisecond);
        QVERIFY(waited < 21 * kNanosecondsPerMillisecond);
        QCOMPARE(ring.droppedFrames.load(), std::uint64_t(4));
        QCOMPARE(ring.writeCount.load(), std::uint64_t(8));
        // A block larger than the ring is written at once, without a wait.
        const qint64 before = services.clock().nanoseconds();
        // Nine frames can never fit into eight places, so waiting would be pointless. The ring is
        // still full, so all nine are dropped: 4 + 9 = 13.
        ringCaptureSink(&ring, constantBlock(9, 0.3f).data(), 9);
        QCOMPARE(services.clock().nanoseconds(), before);
        QCOMPARE(ring.droppedFrames.load(), std::uint64_t(13));
    }

    void theSinkStoresOnceTheReaderMakesRoom()
    {
        // Here time moves only through advance(), which lets the test place the read at a known
        // moment of the wait.
        VirtualServices services;
        RingBufferStereo ring(8, true, services);
        ring.write(constantBlock(8, 0.2f).data(), 8);
        Thread capture;
        QVERIFY(services.startThread(capture, [&] { ringCaptureSink(&ring, constantBlock(4, 0.3f).data(), 4); }));
        // Two milliseconds are well inside the 20 ms limit, so the sink is still waiting and has
        // stored nothing.
        QVERIFY(services.advance(2ms));
        QCOMPARE(ring.writeCount.load(), std::uint64_t(8));
        float out[8];
        // Frees exactly the four places the waiting block needs. The sink notices within the next
        // 250 microseconds, so the clock ends at 2000 + 250 = 2250 microseconds.
        QVERIFY(ring.read(out, 4));
        QVERIFY(services.advance(250us));
        QVERIFY(capture.join());
        QCOMPARE(ring.writeCount.load(), std::uint64_t(12));
        QCOMPARE(ring.droppedFrames.load(), std::uint64_t(0));
        QCOMPARE(services.clock().nanoseconds(), 2250 * qint64(1000));
    }

    void detachingEndsTheWaitAndDropsTheBlockUncounted()
    {
        VirtualServices services;
        RingBufferStereo ring(8, true, services);
        ring.write(constantBlock(8, 0.2f).data(), 8);
        Thread capture;
        QVERIFY(services.startThread(capture, [&] { ringCaptureSink(&ring, constantBlock(4, 0.3f).data(), 4); }));
        QVERIFY(services.advance(1ms));
        // Cleared while the sink waits. It must look at this flag again during the wait, otherwise
        // it would hold the block until the timeout and count it as dropped.
        ring.accepting = false;
        QVERIFY(services.advance(250us));
        QVERIFY(capture.join());
        QCOMPARE(ring.writeCount.load(), std::uint64_t(8));
        QCOMPARE(ring.droppedFrames.load(), std::uint64_t(0));
    }

    // The capture thread writes while the engine thread reads, as in a running source.
    void aCaptureAndAReaderThreadAgree()
    {
        RingBufferStereo ring(64, true, realServices());
        constexpr std::uint64_t kFrames = 20000;
        // A thread that finds the ring full or empty yields: where both share a processor the other
        // one then runs at once instead of at the end of a time slice spent spinning.
        std::thread capture([&] {
            for (std::uint64_t i = 0; i < kFrames;) {
                // The right sample is always the left plus 0.5, so a frame mixed from two writes
                // would show. Floats hold these values exactly up to 20000.
                const float frame[2] = {float(i), float(i) + 0.5f};
                const std::uint64_t written = ring.write(frame, 1);
                if (written == 0)
                    std::this_thread::yield();
                // Advances by 0 when the ring was full, so the same frame is offered again and
                // none is skipped.
                i += written;
            }
        });
        std::uint64_t next = 0;
        bool inOrder = true;
        while (next < kFrames) {
            float frame[2];
            if (!ring.read(frame, 1)) {
                std::this_thread::yield();
                continue;
            }
            // Collected in a flag and checked after join(): a failing QVERIFY returns at once, and
            // destroying a std::thread that is still joinable ends the program.
            inOrder = inOrder && frame[0] == float(next) && frame[1] == float(next) + 0.5f;
            ++next;
        }
        capture.join();
        QVERIFY(inOrder);
    }
};

} // namespace test_ring_buffer_stereo

QTEST_GUILESS_MAIN(test_ring_buffer_stereo::TestRingBufferStereo)
#include "test_ring_buffer_stereo.moc"
