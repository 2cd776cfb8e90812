/*
 * Opens ranges of spool files through openEffectStreamReader and checks which ranges are refused,
 * how many readers may exist at once, what is played and how a shortfall ends. Each spool file is
 * written so that a sample's value tells its frame and side, which turns a gap, a repeat or a
 * swapped channel into a plain mismatch. Ranges are given to the reader in interleaved samples,
 * two per frame, while canRead and read count frames. The order of calls matters: canRead says
 * whether a block is there, and a read that asks for more than is there fails the reader for good.
 */
#include "apps/engine/sound_effects/effect_spool.h"
#include "apps/engine/sound_effects/effect_spool_reader.h"
#include "fixtures/allocation_counter.h"
#include "fixtures/system_call_trap.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <thread>
#include <vector>

namespace test_effect_spool_reader {

using namespace zolv::engine;

namespace {

const QString kRangeError = QStringLiteral("音效磁盘缓存区间或完整性无效，请重新准备");

// The model of a spooled clip: frame k holds k on the left and -k on the right.
float leftOf(std::int64_t frame) { return float(frame); }
// Floats hold whole numbers exactly up to 2^24 and the longest clip here has 300000 frames, so the
// tests can compare samples with plain equality.
float rightOf(std::int64_t frame) { return -float(frame); }

// A spool file of frames frames, held by an EffectDiskPcm that deletes it.
std::shared_ptr<EffectDiskPcm> spooledClip(const QString &folder, std::int64_t frames, int extraBytes = 0)
{
    // Counts over the whole process, so two clips get different names even in one folder; the
    // first is zolv-effect-000001.pcm.
    static int serial = 0;
    const QString path = folder + QStringLiteral("/zolv-effect-%1.pcm").arg(++serial, 6, 10, QLatin1Char('0'));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return nullptr;
    std::vector<float> samples(std::size_t(frames) * 2);
    for (std::int64_t k = 0; k < frames; ++k) {
        samples[std::size_t(2 * k)] = leftOf(k);
        samples[std::size_t(2 * k + 1)] = rightOf(k);
    }
    file.write(reinterpret_cast<const char *>(samples.data()), qint64(samples.size() * sizeof(float)));
    // A positive extraBytes appends zeros and a negative one cuts the end off, so 1000 frames
    // (8000 bytes) become 8001 or 7999 bytes.
    if (extraBytes > 0)
        file.write(QByteArray(extraBytes, '\0'));
    file.close();
    if (extraBytes < 0)
        file.resize(file.size() + extraBytes);
    // The clip is told the intended frame count whatever extraBytes did to the file, which gives
    // the reader a mismatch to find.
    return std::make_shared<EffectDiskPcm>(path, frames, nullptr, nullptr);
}

// Where frame n of the played sequence comes from, for a range played with or without looping.
std::int64_t sourceFrame(std::int64_t n, std::int64_t start, std::int64_t end, bool loop)
{
    if (!loop)
        return start + n;
    // With start 500 and end 510, played frame 13 comes from 503. The range must not be empty, as
    // its length is the divisor.
    return start + n % (end - start);
}

} // namespace

class TestEffectSpoolReader : public QObject
{
    Q_OBJECT

private slots:
    void refusedRanges_data()
    {
        // Start and end are in samples: the 1000-frame clip ends at 2000, 2002 is one frame too
        // far, and an odd bound would split a frame between its left and right sample.
        QTest::addColumn<qint64>("start");
        QTest::addColumn<qint64>("end");
        QTest::addColumn<int>("extraBytes");
        QTest::addColumn<bool>("opens");
        QTest::newRow("the whole clip") << qint64(0) << qint64(2000) << 0 << true;
        QTest::newRow("odd start") << qint64(1) << qint64(2000) << 0 << false;
        QTest::newRow("odd end") << qint64(0) << qint64(1999) << 0 << false;
        QTest::newRow("empty range") << qint64(10) << qint64(10) << 0 << false;
        QTest::newRow("negative start") << qint64(-2) << qint64(10) << 0 << false;
        QTest::newRow("past the clip") << qint64(0) << qint64(2002) << 0 << false;
        // The size has to match exactly: a file with a spare byte is refused although every sample
        // of the range is in it.
        QTest::newRow("file one byte longer") << qint64(0) << qint64(2000) << 1 << false;
        QTest::newRow("file one byte shorter") << qint64(0) << qint64(2000) << -1 << false;
    }
    void refusedRanges()
    {
        QFETCH(qint64, start);
        QFETCH(qint64, end);
        QFETCH(int, extraBytes);
        QFETCH(bool, opens);
        QTemporaryDir folder;
        const auto pcm = spooledClip(folder.path(), 1000, extraBytes);
        QString error;
        const auto reader = openEffectStreamReader(pcm, start, end, false, error);
        QCOMPARE(bool(reader), opens);
        QCOMPARE(error, opens ? QString() : kRangeError);
        // The count takes no clip, so it covers the readers of earlier rows too; it is right only
        // if each of them was given up when its row ended.
        QCOMPARE(effectStreamReaderCount(), opens ? 1 : 0);
        QVERIFY(!openEffectStreamReader(nullptr, 0, 2, false, error));
    }

    void atMostEightReaders()
    {
        QTemporaryDir folder;
        const auto pcm = spooledClip(folder.path(), 5000);
        std::vector<std::shared_ptr<EffectStreamReader>> readers;
        QString error;
        for (int k = 0; k < 8; ++k) {
            // Looping and plain readers alternate, since both kinds count towards the same limit,
            // and all eight share one clip.
            readers.push_back(openEffectStreamReader(pcm, 0, 10000, k % 2 == 0, error));
            QVERIFY2(readers.back(), qPrintable(error));
        }
        QVERIFY(!openEffectStreamReader(pcm, 0, 10000, false, error));
        QCOMPARE(error, QStringLiteral("8 个音效读取器正在使用，请停止音效后重试"));
        // Dropping the only reference to a reader from the middle must free its place for the next
        // open.
        readers.erase(readers.begin() + 3);
        error.clear();
        QVERIFY2(openEffectStreamReader(pcm, 0, 10000, false, error), qPrintable(error));
    }

    // Reads the range in blocks on an engine-like thread while the writer refills the ring; the
    // played frames follow the model without a gap or a repeat, also across the loop point.
    void streamsTheRangeInOrder_data()
    {
        // These bounds are in frames, unlike those of refusedRanges, and the test doubles them
        // when it opens the reader.
        QTest::addColumn<qint64>("frames");
        QTest::addColumn<qint64>("startFrame");
        QTest::addColumn<qint64>("endFrame");
        QTest::addColumn<bool>("loop");
        QTest::addColumn<int>("block");
        QTest::addColumn<qint64>("played");
        QTest::newRow("longer than the ring") << qint64(300000) << qint64(0) << qint64(300000) << false << 256 << qint64(300000);
        QTest::newRow("a trimmed range") << qint64(300000) << qint64(1234) << qint64(200000) << false << 441 << qint64(198766);
        // Blocks of 7 do not divide the 10-frame loop, so the loop point falls inside blocks;
        // 100003 frames are 14286 full blocks and a last one of a single frame.
        QTest::newRow("a 10-frame loop") << qint64(1000) << qint64(500) << qint64(510) << true << 7 << qint64(100003);
        QTest::newRow("a loop past the ring's size") << qint64(200000) << qint64(10) << qint64(150010) << true << 256
                                                     << qint64(400128);
    }
    void streamsTheRangeInOrder()
    {
        QFETCH(qint64, frames);
        QFETCH(qint64, startFrame);
        QFETCH(qint64, endFrame);
        QFETCH(bool, loop);
        QFETCH(int, block);
        QFETCH(qint64, played);
        QTemporaryDir folder;
        const auto pcm = spooledClip(folder.path(), frames);
        QString error;
        auto reader = openEffectStreamReader(pcm, startFrame * 2, endFrame * 2, loop, error);
        QVERIFY2(reader, qPrintable(error));
        // The total is that of the whole clip, not of the range: the trimmed row expects 600000
        // samples though its range has 397532.
        QCOMPARE(reader->totalSamples(), frames * 2);

        // The thread reports through these atomics, because a failing QVERIFY inside the lambda
        // would only return from the lambda.
        std::atomic<std::int64_t> firstWrong{-1};
        std::atomic<bool> readFailed{false};
        std::thread engine([&] {
            std::vector<float> out(std::size_t(block) * 2);
            std::int64_t n = 0;
            while (n < played) {
                const auto count = std::uint32_t(std::min<std::int64_t>(block, played - n));
                // False here means "not yet". Reading anyway would fail the reader for good, so
                // the thread sleeps and asks again with the same n.
                if (!reader->canRead(count)) {
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                    continue;
                }
                if (!reader->read(out.data(), count)) {
                    readFailed = true;
                    return;
                }
                for (std::uint32_t k = 0; k < count; ++k, ++n) {
                    const std::int64_t source = sourceFrame(n, startFrame, endFrame, loop);
                    if (out[2 * k] != leftOf(source) || out[2 * k + 1] != rightOf(source)) {
                        firstWrong = n;
                        return;
                    }
                }
            }
        });
        // Joined before the checks below: they return early on failure, and destroying a thread
        // that is still joinable ends the program.
        engine.join();
        QVERIFY(!readFailed);
        QCOMPARE(firstWrong.load(), std::int64_t(-1));
        QVERIFY(!reader->failed());
        if (!loop) {
            // Past the end of the range: zeros, and reading still succeeds. The writer marks the end
            // once it finds nothing more to read, which may come just after the last frames were taken.
            std::vector<float> tail(64, 1.0f);
            QTRY_VERIFY(reader->canRead(32));
            // The tail was filled with ones, so the zeros expected next must have been written by
            // read.
            QVERIFY(reader->read(tail.data(), 32));
            QCOMPARE(tail, std::vector<float>(64, 0.0f));
        }
    }

    void shortRangeIsReadyAndEndsInZeros()
    {
        QTemporaryDir folder;
        const auto pcm = spooledClip(folder.path(), 100);
        QString error;
        // Samples 20 to 60 are frames 10 to 29. The 30 frames asked for below are therefore 20 of
        // the clip and 10 of silence, floats 40 to 59, and they must be there as soon as the open
        // returns.
        auto reader = openEffectStreamReader(pcm, 20, 60, false, error);
        QVERIFY2(reader, qPrintable(error));
        std::vector<float> out(60, 9.0f);
        QVERIFY(reader->canRead(30));
        QVERIFY(reader->read(out.data(), 30));
        for (int k = 0; k < 20; ++k) {
            QCOMPARE(out[std::size_t(2 * k)], leftOf(10 + k));
            QCOMPARE(out[std::size_t(2 * k + 1)], rightOf(10 + k));
        }
        for (std::size_t k = 40; k < out.size(); ++k)
            QCOMPARE(out[k], 0.0f);
    }

    void failedReadIsForGood()
    {
        QTemporaryDir folder;
        const auto pcm = spooledClip(folder.path(), 300000);
        QString error;
        auto reader = openEffectStreamReader(pcm, 0, 600000, false, error);
        QVERIFY(reader);
        // More than the ring can ever hold is never there: the read fails without waiting…
        std::vector<float> big(std::size_t(140000) * 2);
        QVERIFY(!reader->read(big.data(), 140000));
        QVERIFY(reader->failed());
        // …and so does every later one, though the data is there by now.
        QTest::qWait(50);
        std::vector<float> small(20);
        QVERIFY(!reader->canRead(10));
        QVERIFY(!reader->read(small.data(), 10));
    }

    void readsWithoutHeapOrSystemCalls()
    {
        QTemporaryDir folder;
        const auto pcm = spooledClip(folder.path(), 20000);
        QString error;
        auto reader = openEffectStreamReader(pcm, 0, 40000, true, error);
        QVERIFY(reader);
        // Allocated outside the counted section, so only what read itself does is measured.
        std::vector<float> block(512);
        // The 40 reads never ask canRead first and drop their results; a single shortfall would
        // still show, as failed() stays set afterwards.
        const auto [allocations, frees] = zolv::testing::countAllocations([&] {
            for (int k = 0; k < 40; ++k)
                (void)reader->read(block.data(), 256);
        });
        QCOMPARE(allocations, std::size_t(0));
        QCOMPARE(frees, std::size_t(0));
        QVERIFY(!reader->failed());
        const auto trapped = zolv::testing::runTrappingSystemCalls([&] {
            // The calls stand before "&& ok", so a failed block is remembered while the later
            // blocks still run under the trap.
            bool ok = true;
            for (int k = 0; k < 20; ++k)
                ok = reader->canRead(256) && reader->read(block.data(), 256) && ok;
            return ok;
        });
        QVERIFY(trapped.childExited);
        // Without the filter no call could have been caught, so the result would prove nothing and
        // the test is skipped.
        if (!trapped.filterAvailable)
            QSKIP("seccomp filters are not available here");
        QCOMPARE(trapped.trappedCall, -1L);
        QVERIFY(trapped.workSucceeded);
    }
};

} // namespace test_effect_spool_reader

QTEST_GUILESS_MAIN(test_effect_spool_reader::TestEffectSpoolReader)
#include "test_effect_spool_reader.moc"
