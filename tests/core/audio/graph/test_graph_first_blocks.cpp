// An effect added to a running chain as the engine adds it: the control side builds the new graph,
// the audio thread takes the running state over into it and renders on. Its first blocks take no
// page fault: every page they write was touched where the graph was built, and no stage leaves
// first-use work (tables, scratch memory) for its first frame on the audio thread. A minor fault
// costs little alone, but it goes through the kernel's memory map, which the control side holds
// while it maps and unmaps the memory of the graphs it builds and frees.

#include "render_test_support.h"

#include <QTest>

#include <sys/resource.h>

#include <atomic>
#include <cmath>
#include <thread>

Q_DECLARE_METATYPE(zolv::session::GraphSpec)

namespace test_graph_first_blocks {

using namespace zolv::graphtest;
using namespace zolv::session::graph;

namespace {

constexpr std::uint32_t kBlockFrames = 256;
// A second of blocks: every stage has run its first frames, the denoiser's 10 ms ones included.
constexpr int kBlocks = 48000 / int(kBlockFrames);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' shadow memory is touched by every first access, wherever its pages were written:
// there the test renders the takeover (and looks for races) without counting faults.
constexpr bool kCountFaults = false;
#else
constexpr bool kCountFaults = true;
#endif

long minorFaultsOfThisThread()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt + usage.ru_majflt;
}

// A live microphone (source 1) on channel 11 into mix 21, `channel` on the channel, `send` on its
// send and `mix` on the mix.
GraphSpec chain(std::vector<EffectNodeSpec> channel, std::vector<EffectNodeSpec> send, std::vector<EffectNodeSpec> mix)
{
    GraphSpec description;
    description.sources = {{1, true}};
    description.channels = {graphChannel(11, {1}, std::move(channel))};
    description.mixes = {graphMix(21, std::move(mix))};
    description.sends = {graphSend(31, 11, 21, std::move(send))};
    return description;
}

// The blocks an audio thread renders: a tone on the microphone, the input written by that thread.
struct AudioBlocks {
    std::vector<float> input = std::vector<float>(2 * kBlockFrames);
    std::uint64_t frame = 0;

    bool run(SessionGraph &graph)
    {
        bool rendered = true;
        for (int block = 0; block < kBlocks; ++block) {
            for (std::uint32_t i = 0; i < kBlockFrames; ++i, ++frame)
                input[2 * i] = input[2 * i + 1] = 0.3f * float(std::sin(0.0654 * double(frame)));
            const SourceInput inputs[] = {{1, input.data(), 1}};
            rendered = graph.render(inputs, 1, kBlockFrames, 0) && rendered;
        }
        return rendered;
    }
};

} // namespace

class TestGraphFirstBlocks : public QObject
{
    Q_OBJECT

private slots:
    // The audio thread first renders the running graph, the chain without the effect, for a second
    // (its stack and input are warm then); the control side builds the chain with it, which the
    // audio thread takes over and renders for a second: no fault from the takeover on.
    void firstBlocksOfANewGraphTakeNoPageFault_data()
    {
        QTest::addColumn<GraphSpec>("description");
        QTest::newRow("no effect added") << chain({}, {}, {});
        QTest::newRow("denoise on the channel") << chain({effect(101, EffectKind::Denoise)}, {}, {});
        QTest::newRow("denoise on the send and the mix")
            << chain({}, {effect(102, EffectKind::Denoise)}, {effect(103, EffectKind::Denoise)});
    }
    void firstBlocksOfANewGraphTakeNoPageFault()
    {
        QFETCH(GraphSpec, description);
        const std::unique_ptr<SessionGraph> warm = SessionGraph::create(chain({}, {}, {}), 48000, kBlockFrames);
        QVERIFY(warm);
        std::atomic<SessionGraph *> next{nullptr};
        std::atomic<bool> warmedUp{false};
        bool warmRendered = false;
        bool nextRendered = false;
        long faults = -1;
        std::thread audio([&] {
            AudioBlocks blocks;
            warmRendered = blocks.run(*warm);
            warmedUp.store(true);
            SessionGraph *graph = nullptr;
            while (!(graph = next.load()))
                std::this_thread::yield();
            const long before = minorFaultsOfThisThread();
            if (graph != warm.get())
                graph->takeOver(*warm, {}, 1);
            nextRendered = blocks.run(*graph);
            faults = minorFaultsOfThisThread() - before;
        });
        while (!warmedUp.load())
            std::this_thread::yield();
        const std::unique_ptr<SessionGraph> built = SessionGraph::create(description, 48000, kBlockFrames);
        next.store(built ? built.get() : warm.get());
        audio.join();
        QVERIFY(built);
        QVERIFY(warmRendered);
        QVERIFY(nextRendered);
        if (kCountFaults)
            QCOMPARE(faults, 0L);
    }
};

} // namespace test_graph_first_blocks

QTEST_GUILESS_MAIN(test_graph_first_blocks::TestGraphFirstBlocks)
#include "test_graph_first_blocks.moc"
