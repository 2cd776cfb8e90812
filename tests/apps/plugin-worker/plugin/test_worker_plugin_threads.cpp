// The main thread's edits, synchronisations and information documents against blocks on a test
// audio thread, as the worker runs them (run under the ThreadSanitizer too): nothing faults, every
// edit arrives, and the last one is what the plug-in plays.
#include "worker_plugin_runs.h"

#include <QTest>

#include <atomic>
#include <thread>

namespace test_worker_plugin_threads {

using namespace zolv::testing;
namespace gain = zolv::vst3fixture::gain;

class TestWorkerPluginThreads : public QObject {
    Q_OBJECT

private slots:
    void editsAndInformationBesideBlocks();
};

void TestWorkerPluginThreads::editsAndInformationBesideBlocks()
{
    HostedRun run;
    QVERIFY2(run.start(kGainBundle, QLatin1String(gain::kGainClassId), 64), qPrintable(run.error));
    std::atomic<bool> stop{false};
    std::atomic<int> failedBlocks{0};
    std::atomic<int> blocks{0};
    zolv::plugin::WorkerPlugin *plugin = run.plugin.get();
    std::thread audio([&] {
        const std::vector<float> input = testBlock(64);
        std::vector<float> output(input.size());
        while (!stop.load()) {
            if (!plugin->process(input.data(), nullptr, output.data(), 64))
                failedBlocks.fetch_add(1);
            blocks.fetch_add(1);
        }
    });
    int refused = 0;
    for (int round = 0; round < 400; ++round) {
        if (!plugin->setParameter(round % 2 ? gain::kGain : gain::kCharacter, (round % 9) / 8.0, round % 64, run.error))
            ++refused;
        if (round % 4 == 0)
            plugin->info();
        plugin->idle();
        if (round % 50 == 0)
            std::this_thread::yield();
    }
    // At the last frame: the latest point of its block whatever else that block carries.
    QVERIFY(plugin->setParameter(gain::kGain, 0.25, 63, run.error));
    const int blocksAtLastEdit = blocks.load();
    QTRY_VERIFY(blocks.load() > blocksAtLastEdit + 2);
    stop.store(true);
    audio.join();
    QCOMPARE(refused, 0);
    QCOMPARE(failedBlocks.load(), 0);
    const QJsonObject info = plugin->info();
    QCOMPARE(info.value("fault").toBool(), false);
    QCOMPARE(parameterObject(info, gain::kGain).value("pending").toBool(), false);
    QCOMPARE(parameterObject(info, gain::kGain).value("requestedValue").toDouble(), 0.25);
    const std::vector<float> input = testBlock(64);
    std::vector<float> output(input.size());
    QVERIFY(plugin->process(input.data(), nullptr, output.data(), 64));
    QCOMPARE(output[3], input[3] * 0.25f);
}

} // namespace test_worker_plugin_threads

QTEST_MAIN(test_worker_plugin_threads::TestWorkerPluginThreads)
#include "test_worker_plugin_threads.moc"
