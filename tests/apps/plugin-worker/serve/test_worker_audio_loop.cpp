// One pass of the worker's audio loop with a block waiting, in this process on the gain plug-in:
// the block goes through, and the pass makes no heap call and no system call.
#include "apps/plugin-worker/serve/serve_session.h"
#include "apps/plugin-worker/serve/worker_audio_loop.h"
#include "fixtures/allocation_counter.h"
#include "fixtures/system_call_trap.h"
#include "fixtures/vst3/gain_parameters.h"

#include <QApplication>
#include <QTest>

#include <cstring>
#include <sys/socket.h>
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
};

} // namespace test_worker_audio_loop

QTEST_MAIN(test_worker_audio_loop::TestWorkerAudioLoop)
#include "test_worker_audio_loop.moc"
