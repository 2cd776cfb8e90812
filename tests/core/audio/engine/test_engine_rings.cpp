/*
 * Exercises the engine's ring buffers and the EngineData calls built on them, mostly on one thread
 * so that each refusal and position can be checked exactly. The cases run from the bare
 * single-producer, single-consumer ring, through the engine's own rings and what a full one does
 * to engine state, to byte rings and the crossfaded skip. The last two check that the engine
 * thread's ring work allocates nothing and that two real threads agree on order. Each case builds
 * its own rings or engine data, so the cases share no state and can run in any order.
 */
#include "core/audio/engine/rings/bulk_ring.h"
#include "core/audio/engine/rings/crossfade_skip.h"
#include "core/audio/engine/engine_data.h"
#include "core/audio/engine/rings/ring_buffer_stereo.h"
#include "core/audio/engine/rings/spsc_ring.h"

#include "fixtures/allocation_counter.h"

#include <QTest>

#include <cmath>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

namespace test_engine_rings {

using namespace zolv::engine;
using namespace zolv::platform::host;

namespace {

// Three increments take this value to zero, so a ring of four started here crosses the 64-bit wrap
// while it is being filled.
constexpr std::uint64_t kNearWrap = std::numeric_limits<std::uint64_t>::max() - 2;

} // namespace

// Qt Test runs each private slot as a case, and a slot with a matching _data slot once per row. A
// failed QVERIFY or QCOMPARE returns from the enclosing function only, which matters wherever a
// thread or lambda is involved.
class TestEngineRings : public QObject
{
    Q_OBJECT

private slots:
    void aRingIsEmptyFullAndNeverOverwritten_data()
    {
        QTest::addColumn<quint64>("start");
        QTest::newRow("from zero") << quint64(0);
        QTest::newRow("counters about to wrap") << quint64(kNearWrap);
    }

    void aRingIsEmptyFullAndNeverOverwritten()
    {
        QFETCH(quint64, start);
        SpscRing<std::uint64_t, 4> ring;
        // Equal indexes mean an empty ring whatever their value, so both counters can be moved
        // together before first use.
        ring.readIndex = start;
        ring.writeIndex = start;
        std::uint64_t out = 0;
        QVERIFY(ring.empty());
        QVERIFY(!ring.pop(out));
        for (std::uint64_t i = 1; i <= 4; ++i)
            QVERIFY(ring.push(i));
        QVERIFY(ring.full());
        QCOMPARE(ring.size(), std::uint64_t(4));
        QVERIFY(!ring.push(99));
        QVERIFY(!ring.producerSlot());
        QVERIFY(ring.pop(out));
        QCOMPARE(out, std::uint64_t(1));
        // One pop frees exactly one slot, and 5 goes into it behind 2, 3 and 4. The loop below
        // would expose a push that landed out of order.
        QVERIFY(ring.push(5));
        for (std::uint64_t expected = 2; expected <= 5; ++expected) {
            QVERIFY(ring.pop(out));
            QCOMPARE(out, expected);
        }
        QVERIFY(ring.empty());
        // Unsigned subtraction stays right across the wrap: from kNearWrap, five pushes leave
        // writeIndex at 2, and 2 - kNearWrap is 5 modulo 2^64. The two refused operations must not
        // have moved the counter.
        QCOMPARE(ring.writeIndex.load() - start, std::uint64_t(5));
    }

    // The consumer reads pending slots ahead of the oldest, in order across the end of the storage,
    // and frees several at once; the freed slots are the producer's again.
    void theConsumerReadsAheadAndReleasesSeveral_data()
    {
        QTest::addColumn<quint64>("start");
        QTest::newRow("from zero") << quint64(0);
        // From 3, the first value takes the last of the four slots and the next two continue at
        // the front.
        QTest::newRow("across the end of the storage") << quint64(3);
        QTest::newRow("counters about to wrap") << quint64(kNearWrap);
    }

    void theConsumerReadsAheadAndReleasesSeveral()
    {
        QFETCH(quint64, start);
        SpscRing<std::uint64_t, 4> ring;
        ring.readIndex = start;
        ring.writeIndex = start;
        QVERIFY(!ring.consumerSlot(0));
        for (std::uint64_t i = 1; i <= 3; ++i)
            QVERIFY(ring.push(i));
        for (std::uint64_t offset = 0; offset < 3; ++offset) {
            QVERIFY(ring.consumerSlot(offset));
            QCOMPARE(*ring.consumerSlot(offset), offset + 1);
        }
        // Three values are pending, so offsets 0 to 2 are valid and offset 3 must give null even
        // though the storage has a fourth slot.
        QVERIFY(!ring.consumerSlot(3));
        QCOMPARE(ring.consumerSlot(0), ring.consumerSlot());
        // Drops 1 and 2 together, after which offset 0 means the value 3. Offsets count from the
        // oldest pending slot, so they shift with each release.
        ring.release(2);
        QCOMPARE(ring.size(), std::uint64_t(1));
        QCOMPARE(*ring.consumerSlot(0), std::uint64_t(3));
        QVERIFY(!ring.consumerSlot(1));
        // Three pushes fit only if release(2) returned both slots: one value pending plus three
        // makes four. The ring then holds 3 to 6, hence offset + 3 below.
        for (std::uint64_t i = 4; i <= 6; ++i)
            QVERIFY(ring.push(i));
        QVERIFY(ring.full());
        for (std::uint64_t offset = 0; offset < 4; ++offset)
            QCOMPARE(*ring.consumerSlot(offset), offset + 3);
        ring.release(4);
        QVERIFY(ring.empty());
    }

    void eachEngineRingRefusesAsItsOwnerDecides()
    {
        // The engine data keeps a pointer to this byte, so it is declared first and therefore
        // destroyed last.
        std::uint8_t privacy = 0;
        auto data = makeEngineData(&privacy);
        data->commandEvent = std::make_unique<Event>(EventReset::Automatic);

        // Command ring: a full ring refuses the command and signals nothing more.
        ControlCommand command;
        for (std::uint64_t i = 1; i <= kCommandRingSlots; ++i) {
            command.sequence = i;
            QVERIFY(data->postCommand(command));
        }
        // An automatic-reset event holds one signal however often it was set, so a single acquire
        // clears what all the accepted posts left. Any signal seen after the next post would come
        // from the refused command.
        QVERIFY(data->commandEvent->tryAcquire());
        command.sequence = 65;
        QVERIFY(!data->postCommand(command));
        QVERIFY(!data->commandEvent->isSignalled());
        // The ring was filled from its start, so the next write position is entry 0 again; a push
        // that wrote before checking for space would have replaced sequence 1.
        QCOMPARE(data->commandRing.entries[0].sequence, std::uint64_t(1));

        // Outcome mailbox: one outcome at a time.
        QVERIFY(data->outcomeMailbox.push(ControlOutcome{}));
        QVERIFY(!data->outcomeMailbox.push(ControlOutcome{}));

        // Calibration queue: 128 blocks, then the producer is refused.
        for (std::size_t i = 0; i < kCalibrationSlots; ++i) {
            QVERIFY(data->calibrationQueue.producerSlot());
            // Publishing without filling the slot is enough here, as only the slot count is under
            // test.
            data->calibrationQueue.publish();
        }
        QVERIFY(!data->calibrationQueue.producerSlot());
        QCOMPARE(data->hresult.load(), HRESULT(0)); // none of these fails the engine
    }

    // Retirement differs from the refusals above: a key that cannot be queued fails the engine.
    // The slot is cleared all the same, so it does not keep a key that was already reported as
    // lost.
    void the257thRetirementLatchesTheFailureAndStillEmptiesTheSlot()
    {
        std::uint8_t privacy = 0;
        auto data = makeEngineData(&privacy);
        EffectSlot slot;
        for (std::uint64_t id = 1; id <= kMainRetirementSlots; ++id) {
            slot.retireId = id;
            slot.active = 1;
            data->retireObject(slot);
            QCOMPARE(slot.retireId, std::uint64_t(0));
        }
        QCOMPARE(data->hresult.load(), HRESULT(0));
        slot.retireId = 257;
        slot.cueIndex = 4;
        slot.active = 1;
        data->retireObject(slot);
        QCOMPARE(data->hresult.load(), E_OUTOFMEMORY);
        QCOMPARE(data->nonDeviceFailure.load(), std::uint8_t(1));
        QCOMPARE(data->stopFlag.load(), std::uint8_t(1));
        QCOMPARE(privacy, std::uint8_t(1)); // no owner record: the forced mute takes the fault
        QCOMPARE(slot.retireId, std::uint64_t(0));
        QCOMPARE(slot.cueIndex, -1);
        QCOMPARE(slot.active, std::uint8_t(0));
        // Nothing was overwritten: the oldest key is still the first one handed back.
        std::uint64_t oldest = 0;
        QVERIFY(data->retiredEffectSlots.pop(oldest));
        QCOMPARE(oldest, std::uint64_t(1));
        // An empty slot hands nothing back.
        EffectSlot empty;
        data->retireObject(empty);
        // 256 keys were queued and one was popped. Had the empty slot's zero id been queued, the
        // size would be back at 256.
        QCOMPARE(data->retiredEffectSlots.size(), std::uint64_t(255));
    }

    void aFullAuxiliaryRingLatchesTheFailure()
    {
        std::uint8_t privacy = 0;
        auto data = makeEngineData(&privacy);
        for (std::uint64_t key = 1; key <= kAuxiliaryRetirementSlots; ++key)
            QVERIFY(data->retireKey(data->retiredGraphs, key));
        QCOMPARE(data->hresult.load(), HRESULT(0));
        // retireKey reports the refusal to its caller as well as latching it, and the 64 keys
        // already queued stay.
        QVERIFY(!data->retireKey(data->retiredGraphs, 65));
        QCOMPARE(data->hresult.load(), E_OUTOFMEMORY);
        QCOMPARE(data->retiredGraphs.size(), std::uint64_t(64));
    }

    void bulkRingsMoveRunsAllOrNothing()
    {
        BulkRing<std::uint8_t, 8> ring;
        const std::uint8_t bytes[] = {1, 2, 3, 4, 5, 6};
        std::uint8_t out[8] = {};
        QVERIFY(ring.write(bytes, 6));
        QVERIFY(!ring.write(bytes, 3)); // 2 free: nothing written
        QCOMPARE(ring.queued(), std::uint64_t(6));
        QVERIFY(ring.write(bytes, 0));
        QVERIFY(ring.read(out, 4));
        // Two bytes are left after the read, so six more fill the ring exactly. They take storage
        // positions 6 and 7, then 0 to 3.
        QVERIFY(ring.write(bytes, 6)); // wraps
        // The refusal has to come before any copying: out holds 8 bytes, and the next read still
        // expects all 8 queued.
        QVERIFY(!ring.read(out, 9));
        QVERIFY(ring.read(out, 8));
        const std::uint8_t expected[] = {5, 6, 1, 2, 3, 4, 5, 6};
        QCOMPARE(QByteArray(reinterpret_cast<char *>(out), 8), QByteArray(reinterpret_cast<const char *>(expected), 8));
        QVERIFY(ring.write(bytes, 3));
        ring.dropQueued();
        QCOMPARE(ring.queued(), std::uint64_t(0));
        QCOMPARE(ring.freeSpace(), std::uint64_t(8));
    }

    // A skip of queued stereo float frames crossfades from the skipped frames into the kept ones
    // (raised-cosine gains (1 - cos(pi (i + 1) / (c + 1))) / 2 and the rest), against a model of the frames queued: shorter and
    // longer than the crossfade, and across the end of the storage. Too little queued for both
    // runs skips nothing.
    void aCrossfadedSkipBlendsTheSkippedIntoTheKept_data()
    {
        QTest::addColumn<int>("dropped");
        QTest::addColumn<int>("crossfade");
        QTest::addColumn<int>("startFrame");
        // With 120 dropped and 240 blended, frames 120 to 239 are used twice, fading in as kept
        // frames and fading out as skipped ones. A blend done in place must not read a frame it
        // has already replaced.
        QTest::newRow("shorter than the crossfade") << 120 << 240 << 0;
        QTest::newRow("longer than the crossfade") << 400 << 240 << 0;
        // The 1000 frames start at 1900 of 2048, so storage ends after 148 of them, inside both
        // the outgoing run and the incoming one.
        QTest::newRow("across the end of the storage") << 100 << 240 << 1900;
    }
    void aCrossfadedSkipBlendsTheSkippedIntoTheKept()
    {
        QFETCH(int, dropped);
        QFETCH(int, crossfade);
        QFETCH(int, startFrame);
        constexpr int kFrames = 1000;
        ByteRing<2048 * 8> ring; // 2048 stereo float frames
        // Writing and skipping this filler only moves the ring's positions to startFrame. For
        // startFrame 0 both calls have length zero and must still succeed.
        std::vector<float> filler(std::size_t(startFrame) * 2);
        QVERIFY(ring.write(reinterpret_cast<const std::uint8_t *>(filler.data()), filler.size() * 4));
        QVERIFY(ring.skip(filler.size() * 4));
        // The channel offset tells left from right, and the slow ramp tells one sine period from
        // the next, so a shifted or swapped frame shows up in the comparison.
        const auto sample = [](int frame, int channel) { return float(std::sin(0.013 * frame + channel) + 0.0001 * frame); };
        std::vector<float> queued(2 * kFrames);
        for (int i = 0; i < kFrames; ++i)
            for (int c = 0; c < 2; ++c)
                queued[std::size_t(2 * i + c)] = sample(i, c);
        QVERIFY(ring.write(reinterpret_cast<const std::uint8_t *>(queued.data()), queued.size() * 4));
        // Dropping 761 frames and blending 240 needs 1001, one more than is queued. The call must
        // refuse and leave the queue as it was.
        QVERIFY(!crossfadeSkip(ring, std::uint64_t(kFrames - crossfade + 1), 8, std::uint32_t(crossfade)));
        QCOMPARE(ring.queued(), std::uint64_t(kFrames * 8));
        QVERIFY(crossfadeSkip(ring, std::uint64_t(dropped), 8, std::uint32_t(crossfade)));
        const int kept = kFrames - dropped;
        QCOMPARE(ring.queued(), std::uint64_t(kept * 8));
        std::vector<float> out(std::size_t(2 * kept));
        QVERIFY(ring.read(reinterpret_cast<std::uint8_t *>(out.data()), out.size() * 4));
        for (int i = 0; i < kept; ++i)
            for (int c = 0; c < 2; ++c) {
                // The gain never reaches 0 or 1 inside the blend: for 240 frames it runs from
                // about 0.00004 at i = 0 to the same distance below 1 at i = 239. Later frames
                // must come through unchanged.
                const double gain = i < crossfade ? 0.5 - 0.5 * std::cos(M_PI * double(i + 1) / double(crossfade + 1)) : 1.0;
                const double expected = gain * sample(i + dropped, c) + (1.0 - gain) * sample(i, c);
                QVERIFY2(std::fabs(out[std::size_t(2 * i + c)] - expected) < 1e-5,
                         qPrintable(QStringLiteral("frame %1: %2 for %3").arg(i).arg(out[std::size_t(2 * i + c)]).arg(expected)));
            }
    }

    // What the engine thread does with these rings, failure latch included, allocates nothing.
    void theEngineThreadsRingWorkAllocatesNothing()
    {
        std::uint8_t privacy = 0;
        auto data = makeEngineData(&privacy);
        // With an owner record present, the failure latch goes through the owner state instead of
        // the forced mute, so that path is measured too. All of this set-up allocates and
        // therefore stays outside the counted lambda.
        data->ownerWord = std::make_shared<AudioOwnershipWord>(ownership::composeWord(0x48, 3, 1));
        data->ownerState = std::make_unique<AudioOwnerState>();
        data->ownerState->arm(3);
        data->ownedStopEvent = std::make_unique<Event>(EventReset::Manual);
        data->stopEvent = data->ownedStopEvent.get();
        data->postCommand(ControlCommand{});
        RingBufferStereo ring(256, true, realServices());
        std::vector<float> block(2 * 128, 0.25f);
        const auto [allocations, frees] = zolv::testing::countAllocations([&] {
            ControlCommand command;
            data->commandRing.pop(command);
            EffectSlot slot;
            // One id more than the ring holds, so the failure latch runs inside the counted block.
            for (std::uint64_t id = 1; id <= kMainRetirementSlots + 1; ++id) {
                slot.retireId = id;
                data->retireObject(slot);
            }
            for (std::uint64_t key = 1; key <= kAuxiliaryRetirementSlots + 1; ++key)
                data->retireKey(data->retiredInputPlans, key);
            const StereoFrame frames[4] = {};
            data->monitorFifo.write(frames, 4);
            StereoFrame out[4];
            data->monitorFifo.read(out, 4);
            ring.write(block.data(), 128);
            ring.read(block.data(), 128);
        });
        QCOMPARE(allocations, std::size_t(0));
        QCOMPARE(frees, std::size_t(0));
        // Shows that the overflow really happened; without it the zero counts could come from a
        // latch that never ran.
        QCOMPARE(data->hresult.load(), E_OUTOFMEMORY);
        QCOMPARE(owner::stepOf(data->ownerState->state.load()), owner::kStepSettled);
        QCOMPARE(ownership::epochOf(data->ownerWord->load()), 2u);
    }

    // One producer and one consumer thread at full speed: nothing lost, reordered or torn.
    void producerAndConsumerThreadsAgree()
    {
        constexpr std::uint64_t kItems = 50000;
        SpscRing<std::uint64_t, 64> keys;
        StereoFifo<256> frames;
        // A thread that finds a ring full or empty yields: where both share a processor the other
        // one then runs at once instead of at the end of a time slice spent spinning.
        std::thread producer([&] {
            for (std::uint64_t i = 1; i <= kItems;) {
                if (keys.push(i))
                    ++i;
                else
                    std::this_thread::yield();
            }
            for (std::uint64_t i = 0; i < kItems;) {
                // Opposite signs tie the two halves together, so a frame mixed from two writes
                // fails the check. Values below 50000 are exact in a float, which makes comparing
                // with == valid.
                const StereoFrame frame{float(i), -float(i)};
                if (frames.write(&frame, 1))
                    ++i;
                else
                    std::this_thread::yield();
            }
        });
        std::uint64_t expected = 1;
        // Results are gathered here and checked after the join: a QVERIFY failing in a loop would
        // return while the producer is still joinable, and destroying such a std::thread
        // terminates the process.
        bool inOrder = true;
        // Keys are drained before frames, in the producer's order. Waiting for frames first would
        // hang, because the producer would be stuck on a full key ring of 64.
        while (expected <= kItems) {
            std::uint64_t value = 0;
            if (keys.pop(value)) {
                inOrder = inOrder && value == expected;
                ++expected;
            } else {
                std::this_thread::yield();
            }
        }
        std::uint64_t frame = 0;
        while (frame < kItems) {
            StereoFrame run[16];
            // This thread is the only reader, so the queued count can only grow before the read.
            // Taking 1 to 16 frames at a time varies the run length against the producer's single
            // writes.
            const std::uint64_t take = std::min<std::uint64_t>(16, frames.queued());
            if (take == 0 || !frames.read(run, take)) {
                std::this_thread::yield();
                continue;
            }
            for (std::uint64_t i = 0; i < take; ++i, ++frame)
                inOrder = inOrder && run[i].left == float(frame) && run[i].right == -float(frame);
        }
        producer.join();
        QVERIFY(inOrder);
    }
};

} // namespace test_engine_rings

// Runs the cases under QCoreApplication, without a GUI. The moc include after it is needed because
// the Q_OBJECT class is defined in a .cpp; without it the meta-object code is missing at link
// time.
QTEST_GUILESS_MAIN(test_engine_rings::TestEngineRings)
#include "test_engine_rings.moc"
