// One pass of the worker's audio loop with a block waiting, in this process on the gain plug-in:
// the block goes through, and the pass makes no heap call and no system call. A full output ring
// drops the block while a pause is on its way and faults without one.
#include "apps/plugin-worker/serve/serve_session.h"
#include "apps/plugin-worker/serve/worker_audio_loop.h"
#include "fixtures/allocation_counter.h"
#include "fixtures/system_call_trap.h"
#include "fixtures/vst3/gain_parameters.h"

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace test_worker_audio_loop {

using namespace zolv::plugins;
using zolv::plugin::ServeSession;
using zolv::plugin::WorkerAudioLoop;

namespace {

constexpr quint32 kQuantum = 128;

void publishInput(const WorkerBlock &block, quint64 sequence, float level)
{
    const quint32 write = block.load(block_offset::inputWrite);
    unsigned char *slot = block.inputSlot(write);
    std::memset(slot, 0, kWorkerSlotSize);
    std::memcpy(slot + slot_offset::sequence, &sequence, 8);
    std::memcpy(slot + slot_offset::frames, &kQuantum, 4);
    auto *samples = reinterpret_cast<float *>(slot + slot_offset::main);
    for (quint32 i = 0; i < 2 * kQuantum; ++i)
        samples[i] = level;
    block.store(block_offset::inputWrite, write + 1);
}

float outputSample(const WorkerBlock &block, quint32 counter, quint32 index)
{
    float value;
    std::memcpy(&value, block.outputSlot(counter) + slot_offset::main + 4 * index, 4);
    return value;
}

// A session in this process on a loaded and active plug-in, its block running with no pause asked.
struct LoopWorld {
    std::vector<quint64> storage = std::vector<quint64>(kWorkerBlockSize / 8);
    WorkerBlock block{storage.data()};
    int pair[2] = {-1, -1};
    std::unique_ptr<ServeSession> session;
    std::unique_ptr<WorkerAudioLoop> loop;

    bool start(const QString &bundle, const QString &classId)
    {
        block.create(kQuantum);
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
            return false;
        session = std::make_unique<ServeSession>(static_cast<QApplication &>(*QCoreApplication::instance()), pair[0],
                                                 block);
        QString error;
        if (!session->plugin()->initialize(bundle, classId, 48000, int(kQuantum), false, error)
            || !session->plugin()->setActive(true, error)) {
            qWarning() << error;
            return false;
        }
        block.exchangeState(WorkerState::Running);
        block.exchange(block_offset::pauseRequest, 0);
        loop = std::make_unique<WorkerAudioLoop>(*session);
        return true;
    }
    // Blocks 1..count through the loop, none taken off the output ring.
    bool fillOutputRing(quint32 count)
    {
        for (quint32 sequence = 1; sequence <= count; ++sequence) {
            publishInput(block, sequence, 0.5f);
            if (loop->runPass() != WorkerAudioLoop::Pass::Processed)
                return false;
        }
        return block.load(block_offset::outputWrite) == count && block.state() == WorkerState::Running;
    }
    ~LoopWorld()
    {
        loop.reset();
        session.reset();
        for (int end : pair) {
            if (end >= 0)
                close(end);
        }
    }
};

// Every byte the pipe holds now, without waiting.
void drain(int reader)
{
    char bytes[4096];
    while (read(reader, bytes, sizeof bytes) > 0) {
    }
}

// Writes until the pipe takes no more, so that the next write of its other writer waits.
bool fillPipe(int writer)
{
    const char bytes[4096] = {};
    while (write(writer, bytes, sizeof bytes) > 0) {
    }
    while (write(writer, bytes, 1) > 0) {
    }
    return errno == EAGAIN;
}

} // namespace

class TestWorkerAudioLoop : public QObject {
    Q_OBJECT

private slots:
    void passWithABlockMakesNoHeapOrSystemCall()
    {
        std::vector<quint64> storage(kWorkerBlockSize / 8);
        WorkerBlock block(storage.data());
        block.create(kQuantum);
        int pair[2];
        QVERIFY(socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0);
        {
            ServeSession session(static_cast<QApplication &>(*QCoreApplication::instance()), pair[0], block);
            QString error;
            QVERIFY2(session.plugin()->initialize(QStringLiteral(ZOLV_TEST_GAIN_BUNDLE),
                                                  QString::fromLatin1(zolv::vst3fixture::gain::kGainClassId), 48000,
                                                  int(kQuantum), false, error),
                     qPrintable(error));
            QVERIFY2(session.plugin()->setActive(true, error), qPrintable(error));
            QVERIFY(session.plugin()->setParameter(zolv::vst3fixture::gain::kGain, 0.5, 0, error));
            block.exchangeState(WorkerState::Running);
            block.exchange(block_offset::pauseRequest, 0);
            auto loop = std::make_unique<WorkerAudioLoop>(session);

            // An idle pass sleeps; the first block goes through at the gain.
            QCOMPARE(loop->runPass(), WorkerAudioLoop::Pass::Sleep);
            publishInput(block, 1, 0.5f);
            QCOMPARE(loop->runPass(), WorkerAudioLoop::Pass::Processed);
            QCOMPARE(block.load(block_offset::outputWrite), 1u);
            QCOMPARE(outputSample(block, 0, 7), 0.25f);

            publishInput(block, 2, 0.5f);
            WorkerAudioLoop::Pass pass = WorkerAudioLoop::Pass::Leave;
            const auto [allocations, frees] = zolv::testing::countAllocations([&] { pass = loop->runPass(); });
            QCOMPARE(pass, WorkerAudioLoop::Pass::Processed);
            QCOMPARE(allocations, std::size_t(0));
            QCOMPARE(frees, std::size_t(0));
            QCOMPARE(block.load(block_offset::outputWrite), 2u);

            publishInput(block, 3, 0.5f);
            const auto trapped = zolv::testing::runTrappingSystemCalls(
                [&] { return loop->runPass() == WorkerAudioLoop::Pass::Processed; });
            if (!trapped.filterAvailable)
                QSKIP("seccomp is not available here");
            QCOMPARE(trapped.trappedCall, -1L);
            QVERIFY(trapped.childExited);
            QVERIFY(trapped.workSucceeded);
            QCOMPARE(block.state(), WorkerState::Running);
        }
        close(pair[0]);
        close(pair[1]);
    }

    void fullOutputRingFaultsWithoutAPause()
    {
        LoopWorld world;
        QVERIFY(world.start(QStringLiteral(ZOLV_TEST_GAIN_BUNDLE),
                            QString::fromLatin1(zolv::vst3fixture::gain::kGainClassId)));
        // 127 blocks waiting leave room for the 128th; a 129th meets a full ring.
        QVERIFY(world.fillOutputRing(kWorkerRingSlots));
        publishInput(world.block, kWorkerRingSlots + 1, 0.5f);
        QCOMPARE(world.loop->runPass(), WorkerAudioLoop::Pass::Processed);
        QCOMPARE(world.block.state(), WorkerState::Faulted);
        QCOMPARE(world.block.load(block_offset::pauseRequest), 1u);
        QCOMPARE(world.block.load(block_offset::inputRead), kWorkerRingSlots + 1);
        QCOMPARE(world.block.load(block_offset::outputWrite), kWorkerRingSlots);
        QCOMPARE(world.block.wide(block_offset::processedBlocks).load(), quint64(kWorkerRingSlots));
    }

    void fullOutputRingDropsTheBlockWhileAPauseIsAsked()
    {
        // The scripted plug-in logs every call into a pipe; a full pipe holds its process call
        // until the pause is asked, between the loop's two looks at pauseRequest.
        QTemporaryDir folder;
        const QByteArray pipePath = folder.filePath(QStringLiteral("calls")).toLocal8Bit();
        QVERIFY(mkfifo(pipePath.constData(), 0600) == 0);
        const int reader = open(pipePath.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        QVERIFY(reader >= 0);
        const QString script = folder.filePath(QStringLiteral("script.txt"));
        QFile file(script);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("log " + pipePath + "\n");
        file.close();
        qputenv("ZOLV_VST3_SCRIPT", script.toLocal8Bit());
        auto world = std::make_unique<LoopWorld>();
        const bool started = world->start(QStringLiteral(ZOLV_TEST_SCRIPTED_BUNDLE),
                                          QStringLiteral("5A4F4C56544553545343525000000000"));
        qunsetenv("ZOLV_VST3_SCRIPT");
        QVERIFY(started);
        QVERIFY(world->fillOutputRing(kWorkerRingSlots));
        drain(reader);

        const int filler = open(pipePath.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        QVERIFY(filler >= 0);
        QVERIFY(fillPipe(filler));
        publishInput(world->block, kWorkerRingSlots + 1, 0.5f);
        WorkerAudioLoop::Pass pass = WorkerAudioLoop::Pass::Leave;
        std::thread audio([&] { pass = world->loop->runPass(); });
        // The block is taken (its pauseRequest look is behind it) before the plug-in sees it.
        QTRY_COMPARE_WITH_TIMEOUT(world->block.load(block_offset::inputRead), kWorkerRingSlots + 1, 5000);
        world->block.exchange(block_offset::pauseRequest, 1);
        drain(reader);
        audio.join();

        QCOMPARE(pass, WorkerAudioLoop::Pass::Processed);
        QCOMPARE(world->block.state(), WorkerState::Running);
        QCOMPARE(world->block.load(block_offset::outputWrite), kWorkerRingSlots);
        QCOMPARE(world->block.wide(block_offset::processedBlocks).load(), quint64(kWorkerRingSlots + 1));
        // The slot of block 1 still holds block 1: nothing was written over it.
        quint64 firstSequence = 0;
        std::memcpy(&firstSequence, world->block.outputSlot(0) + slot_offset::sequence, 8);
        QCOMPARE(firstSequence, 1u);
        // The plug-in's teardown still logs: the reader stays open until it is done.
        close(filler);
        drain(reader);
        world.reset();
        close(reader);
    }
};

} // namespace test_worker_audio_loop

QTEST_MAIN(test_worker_audio_loop::TestWorkerAudioLoop)
#include "test_worker_audio_loop.moc"
