// Workers that die or emit garbage: the instance records the fault and falls silent, and an
// instance beside it plays on untouched.
#include "plugins/isolation/isolated_plugin.h"
#include "fixtures/vst3/gain_parameters.h"
#include "platform/host/timing/audio_thread_setup.h"

#include <QTest>

#include <atomic>
#include <chrono>
#include <functional>
#include <signal.h>
#include <thread>
#include <vector>

using namespace zolv::plugins;
namespace gain = zolv::vst3fixture::gain;

namespace test_isolated_plugin_faults {

constexpr std::uint32_t kBurst = 256;
constexpr std::uint32_t kQuantum = 64;
constexpr std::uint32_t kLatency = 640;

PrepareOptions options(const char *bundle, const char *classId)
{
    PrepareOptions prepared;
    prepared.workerPath = QByteArrayLiteral(ZOLV_PLUGIN_WORKER);
    prepared.modulePath = bundle;
    prepared.classId = classId;
    prepared.maxBurstFrames = kBurst;
    prepared.quantumFrames = kQuantum;
    prepared.controlTimeoutMs = 10000;
    return prepared;
}

float testSample(std::uint64_t index) { return float(int(index % 311) - 155) / 128.0f; }

bool waitFor(const std::function<bool()> &condition)
{
    for (int attempt = 0; attempt < 5000; ++attempt) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

class TestIsolatedPluginFaults : public QObject
{
    Q_OBJECT

private slots:
    // A sanitizer in the worker would report the plug-in's crash and exit with its own code; the
    // worker should die of the plug-in's signal, as an unsanitized one does.
    void initTestCase()
    {
        for (const char *name : {"ASAN_OPTIONS", "TSAN_OPTIONS"}) {
            const QByteArray options = qgetenv(name);
            qputenv(name, options + (options.isEmpty() ? "" : ":") + "handle_segv=0:handle_abort=0");
        }
    }

    void faultyPluginBesideAGain_data()
    {
        QTest::addColumn<double>("mode");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<int>("signal");
        QTest::newRow("segv") << double(gain::CrashMode::Segv) / gain::kCrashModeSteps << 4 << 139 << 11;
        QTest::newRow("abort") << double(gain::CrashMode::Abort) / gain::kCrashModeSteps << 4 << 134 << 6;
        QTest::newRow("NaN") << double(gain::CrashMode::NaN) / gain::kCrashModeSteps << 6 << -1 << 0;
        QTest::newRow("1e30") << double(gain::CrashMode::Huge) / gain::kCrashModeSteps << 6 << -1 << 0;
    }
    void faultyPluginBesideAGain()
    {
        QFETCH(double, mode);
        QFETCH(int, status);
        QFETCH(int, exitCode);
        QFETCH(int, signal);
        QString error;
        PrepareOptions gainOptions = options(ZOLV_TEST_GAIN_BUNDLE, gain::kGainClassId);
        gainOptions.initialParameters = {{gain::kGain, 0.5}};
        std::unique_ptr<IsolatedPlugin> steady = IsolatedPlugin::create(gainOptions, error);
        QVERIFY2(steady, qPrintable(error));
        std::unique_ptr<IsolatedPlugin> faulty =
            IsolatedPlugin::create(options(ZOLV_TEST_CRASH_BUNDLE, gain::kCrashClassId), error);
        QVERIFY2(faulty, qPrintable(error));
        QVERIFY2(faulty->setParameter(gain::kCrashMode, mode, 0, error), qPrintable(error));

        std::vector<float> input(2 * kBurst), steadyOut(2 * kBurst), faultyOut(2 * kBurst);
        std::uint64_t frame = 0;
        bool faulted = false;
        for (int burst = 0; burst < 400 && !faulted; ++burst) {
            for (std::uint32_t i = 0; i < 2 * kBurst; ++i)
                input[i] = testSample(2 * frame + i);
            QCOMPARE(steady->process(input.data(), nullptr, steadyOut.data(), kBurst, 0), 0);
            faulty->process(input.data(), nullptr, faultyOut.data(), kBurst, 0);
            for (std::uint32_t i = 0; i < 2 * kBurst; ++i) {
                const std::uint64_t at = 2 * frame + i;
                QCOMPARE(steadyOut[i], at < 2 * kLatency ? 0.0f : 0.5f * testSample(at - 2 * kLatency));
            }
            frame += kBurst;
            QVERIFY(waitFor([&] {
                const IsolatedPlugin::Statistics statistics = steady->statistics();
                return statistics.processedBlocks >= statistics.submittedBlocks;
            }));
            faulted = int(faulty->status()) == status
                || (status == 4 && waitFor([&] { return faulty->status() == IsolatedPlugin::Status::Crashed; }));
        }
        QVERIFY(faulted);
        const IsolatedPlugin::Statistics statistics = faulty->statistics();
        QCOMPARE(int(statistics.status), status);
        QCOMPARE(int(statistics.faultReason), status);
        if (exitCode >= 0) {
            QVERIFY(statistics.workerExitObserved);
            QCOMPARE(int(statistics.workerExitCode), exitCode);
            QCOMPARE(int(statistics.workerExitSignal), signal);
        }
        QCOMPARE(faulty->process(input.data(), nullptr, faultyOut.data(), kBurst, 0), 3);
        QCOMPARE(faultyOut, std::vector<float>(2 * kBurst, 0.0f));
        QCOMPARE(steady->status(), IsolatedPlugin::Status::Ready);
    }

    // A plug-in that hangs in its processing while the audio thread keeps its real-time pace (256
    // frames every 5.33 ms) is taken out as a deadline overload and its worker killed.
    void hangingPluginIsTakenOutAsOverload()
    {
        QString error;
        PrepareOptions prepared = options(ZOLV_TEST_CRASH_BUNDLE, gain::kCrashClassId);
        prepared.faultFlag = std::make_shared<std::uint8_t>(0);
        std::unique_ptr<IsolatedPlugin> plugin = IsolatedPlugin::create(prepared, error);
        QVERIFY2(plugin, qPrintable(error));
        std::vector<float> input(2 * kBurst, 0.25f), output(2 * kBurst);
        const auto period = std::chrono::microseconds(kBurst * 1000000 / 48000);
        // The bursts come from a thread of the engine's audio class, as a device thread's would, at
        // its steady pace from the first: no catch-up of the bursts the parameter change took, which
        // would fill the worker's input ring faster than any device does.
        bool realtime = true;
        const auto play = [&](int bursts) {
            std::thread audio([&] {
                // Whether the monitor's step above the audio class is granted here too.
                zolv::platform::host::ProAudioRegistration above = zolv::platform::host::joinAboveProAudio();
                realtime = realtime && above.isJoined();
                above.revert();
                zolv::platform::host::ProAudioRegistration registration = zolv::platform::host::joinProAudio();
                realtime = realtime && registration.isJoined();
                auto next = std::chrono::steady_clock::now();
                for (int burst = 0; burst < bursts && plugin->status() == IsolatedPlugin::Status::Ready; ++burst) {
                    plugin->process(input.data(), nullptr, output.data(), kBurst, 0);
                    next += period;
                    std::this_thread::sleep_until(next);
                }
                registration.revert();
            });
            audio.join();
        };
        play(40);
        QCOMPARE(plugin->status(), IsolatedPlugin::Status::Ready);
        QVERIFY2(plugin->setParameter(gain::kCrashMode, double(gain::CrashMode::Hang) / gain::kCrashModeSteps, 0, error),
                 qPrintable(error));
        const auto hangStart = std::chrono::steady_clock::now();
        play(600);
        // The first misses come one transport latency after the hang; the decision some 100 ms later,
        // and the worker's input ring (128 quanta) would be full some 50 ms after that. With the audio
        // thread and the monitor in their real-time classes the plug-in spinning on the worker's
        // cannot delay either, so the overload comes first. Refused those classes (the sanitizers'
        // runs), a loaded machine can bring the monitor's ticks too late for it: the ring fills first
        // (the transport held), and the unanswered pause takes the worker out 2 s on.
        const bool ringFilledFirst = !realtime && plugin->status() == IsolatedPlugin::Status::TransportHeld;
        if (ringFilledFirst)
            qWarning("the input ring filled before the overload decision: taken out as a processing error");
        else
            QCOMPARE(plugin->status(), IsolatedPlugin::Status::DeadlineOverload);
        QVERIFY(std::chrono::steady_clock::now() - hangStart < std::chrono::milliseconds(1500));
        // The exit is recorded a moment before the termination is confirmed.
        QVERIFY(waitFor([&] { return plugin->statistics().terminationConfirmed; }));
        const IsolatedPlugin::Statistics statistics = plugin->statistics();
        QVERIFY(statistics.workerExitObserved);
        QCOMPARE(statistics.faultReason, ringFilledFirst ? 6u : 12u);
        QCOMPARE(statistics.workerExitCode, 137u);
        QCOMPARE(statistics.workerExitSignal, 9u);
        QVERIFY(statistics.terminationConfirmed);
        QCOMPARE(std::atomic_ref<std::uint8_t>(*prepared.faultFlag).load(), 1);
        QCOMPARE(plugin->process(input.data(), nullptr, output.data(), kBurst, 0), 3);
        QCOMPARE(output, std::vector<float>(2 * kBurst, 0.0f));
    }

    // The monitor notices a worker killed from outside without any call of the engine.
    void killedWorkerIsSeenAsCrashed()
    {
        QString error;
        PrepareOptions prepared = options(ZOLV_TEST_GAIN_BUNDLE, gain::kGainClassId);
        prepared.faultFlag = std::make_shared<std::uint8_t>(0);
        std::unique_ptr<IsolatedPlugin> plugin = IsolatedPlugin::create(prepared, error);
        QVERIFY2(plugin, qPrintable(error));
        QCOMPARE(std::atomic_ref<std::uint8_t>(*prepared.faultFlag).load(), 0);
        QCOMPARE(::kill(pid_t(plugin->workerPid()), SIGKILL), 0);
        QVERIFY(waitFor([&] { return plugin->status() == IsolatedPlugin::Status::Crashed; }));
        const IsolatedPlugin::Statistics statistics = plugin->statistics();
        QVERIFY(statistics.workerExitObserved);
        QCOMPARE(statistics.workerExitCode, 137u);
        QCOMPARE(statistics.workerExitSignal, 9u);
        QCOMPARE(statistics.faultReason, 4u);
        QCOMPARE(std::atomic_ref<std::uint8_t>(*prepared.faultFlag).load(), 1);
        QCOMPARE(plugin->readiness(-1), 3);
        QByteArray info;
        QVERIFY(!plugin->info(info, error));
        QCOMPARE(error, QStringLiteral("插件隔离状态需要重新加载插件"));
        // Stopping keeps the crash as the fault.
        plugin->stop();
        QCOMPARE(plugin->statistics().faultReason, 4u);
        QCOMPARE(plugin->status(), IsolatedPlugin::Status::Cancelled);
    }
};

} // namespace test_isolated_plugin_faults

QTEST_GUILESS_MAIN(test_isolated_plugin_faults::TestIsolatedPluginFaults)
#include "test_isolated_plugin_faults.moc"
