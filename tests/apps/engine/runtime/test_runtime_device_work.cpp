// The Runtime's own device work over the audio host the program chose: a start opens the chosen
// endpoints of the simulated world and plays the session, the lifecycle gate reads the Runtime's
// neighbours at the time of the test, and a seam given for the device work replaces it.

#include "apps/engine/device_work/audio_device_work.h"
#include "apps/engine/runtime/audio_host_choice.h"
#include "apps/engine/runtime/runtime.h"
#include "core/audio/graph/engine_binding/session_graph_binding.h"
#include "platform/host/timing/services.h"
#include "runtime_over_fakes.h"

#include "../device_work/session_tone.h"

#include <QJsonArray>
#include <QTemporaryDir>
#include <QTest>

using namespace zolv::engine;
using namespace zolv::platform::host;
using namespace fixture;

namespace {

QString inventoryId(const char *endpoint)
{
    return QString::fromLatin1(QByteArray(endpoint).toBase64());
}

QJsonObject endpointEntry(const char *endpoint)
{
    return QJsonObject{{QStringLiteral("id"), inventoryId(endpoint)}, {QStringLiteral("channels"), 2}};
}

StartupRoutingPlan headphonePlan()
{
    StartupRoutingPlan plan;
    plan.outputs = QJsonArray{QJsonObject{{QStringLiteral("id"), QStringLiteral("binding-monitor")},
                                          {QStringLiteral("endpointId"), inventoryId("headphones")},
                                          {QStringLiteral("mixId"), QStringLiteral("mix-monitor")},
                                          {QStringLiteral("left"), 0},
                                          {QStringLiteral("right"), 1}}};
    plan.inputs = QJsonArray{QJsonObject{{QStringLiteral("sourceId"), QStringLiteral("source-mic")},
                                         {QStringLiteral("endpointId"), inventoryId("mic")},
                                         {QStringLiteral("left"), 0},
                                         {QStringLiteral("right"), 1}}};
    return plan;
}

// What the gate reads from the Runtime's neighbours.
enum class Busy { None, CapturePending, SceneStoreRunning, SceneSaveScheduled };

} // namespace

class TestRuntimeDeviceWork : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_directory;
    RuntimeOverFakes m_bench;
    SimAudioWorld *m_world = nullptr;

    // A product-mode Runtime with its own device work over a simulated world of headphones (with a
    // WAV copy), speakers and a microphone playing the tone; its first inventory is accepted.
    Runtime &makeBound(const std::function<void(SeamFakes &)> &adjust = {})
    {
        auto choice = std::make_unique<AudioHostChoice>();
        auto world = std::make_unique<SimAudioWorld>(realServices());
        world->addEndpoint(simEndpoint(u"headphones", SimFlow::Render, m_directory.filePath(QStringLiteral("monitor.wav"))));
        world->addEndpoint(simEndpoint(u"speakers", SimFlow::Render));
        world->addEndpoint(simEndpoint(u"mic", SimFlow::Capture));
        m_world = world.get();
        choice->devices = std::move(world);
        installAudioHostChoice(std::move(choice));
        AudioDeviceWork::resetStartedOnceForTesting();

        Runtime &runtime = m_bench.make(m_directory.path(), {}, [&](SeamFakes &fakes) {
            fakes.ownedDeviceWork.reset();
            fakes.deviceWork = nullptr;
            fakes.discovery->setInventory(
                QJsonObject{{QStringLiteral("inputs"), QJsonArray{endpointEntry("mic")}},
                            {QStringLiteral("outputs"), QJsonArray{endpointEntry("headphones"), endpointEntry("speakers")}},
                            {QStringLiteral("endpointService"), false}});
            if (adjust)
                adjust(fakes);
        });
        [&] { QTRY_VERIFY(runtime.inventoryReady()); }();
        return runtime;
    }

private slots:
    void initTestCase()
    {
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_directory.path()));
        bindSessionGraphLibrary();
    }

    void cleanup()
    {
        m_bench.runtime.reset();
        QVERIFY(AudioDeviceWork::waitForPendingWork(10000));
        QThreadPool::globalInstance()->waitForDone();
        installAudioHostChoice(nullptr);
        m_world = nullptr;
    }

    // The start opens only the planned endpoints, the adopted session plays the microphone's tone on
    // the headphones, and the Runtime's end stops it and lets the session retire.
    void aStartOpensTheChosenEndpointsAndPlaysTheSession()
    {
        Runtime &runtime = makeBound();
        AudioDeviceControl *control = runtime.audioDeviceControl();
        QVERIFY(control);
        QString error;
        QVERIFY2(runtime.beginAudioDeviceStart(headphonePlan(), error), qPrintable(error));
        QVERIFY(control->isAudioEngaged());
        std::unique_ptr<PreparationJob> job = waitForPreparedStart(*control);
        QVERIFY(job);
        QVERIFY2(job->ok, qPrintable(job->message));
        QVERIFY(m_world->activations(u"headphones") > 0);
        QVERIFY(m_world->activations(u"mic") > 0);
        QCOMPARE(m_world->activations(u"speakers"), 0);

        QVERIFY(adoptPreparedStart(*job, *control, runtime.audioOwnershipWord(), runtime.mixSettings()));
        job.reset();
        const PlayedSound played{*m_world};
        QVERIFY(played.waitForTone());

        // Nothing audible once the stop has returned; the Runtime's end lets the session retire,
        // which closes the headphones.
        QVERIFY(control->stopAudioDevices());
        const std::uint64_t heldFrom = m_world->renderStats(u"headphones").writtenFrames;
        m_bench.runtime.reset();
        QVERIFY(AudioDeviceWork::waitForPendingWork(10000));
        SimRenderStats stats;
        const std::vector<float> samples = m_world->renderedSamples(u"headphones", &stats);
        QVERIFY(stats.stops > 0);
        const std::uint64_t kept = samples.size() / 2;
        const std::uint64_t firstKept = stats.writtenFrames - kept;
        QVERIFY(heldFrom >= firstKept);
        QVERIFY(measure(samples, std::size_t(heldFrom - firstKept), std::size_t(stats.writtenFrames - heldFrom)).peak
                < 1e-6);
    }

    // The gate reads the neighbours when it is asked, not when the device work was bound: a pending
    // plug-in capture or a running scene store refuse a start; a scheduled scene save counts only
    // for the strict test.
    void theLifecycleGateReadsTheNeighboursNow_data()
    {
        QTest::addColumn<Busy>("busy");
        QTest::addColumn<bool>("loose");
        QTest::addColumn<bool>("strict");
        QTest::newRow("idle") << Busy::None << false << false;
        QTest::newRow("plug-in capture pending") << Busy::CapturePending << true << true;
        QTest::newRow("scene store running") << Busy::SceneStoreRunning << true << true;
        QTest::newRow("scene save scheduled") << Busy::SceneSaveScheduled << false << true;
    }
    void theLifecycleGateReadsTheNeighboursNow()
    {
        QFETCH(Busy, busy);
        QFETCH(bool, loose);
        QFETCH(bool, strict);
        FakeCommits *commits = nullptr;
        Runtime &runtime = makeBound([&](SeamFakes &fakes) { commits = fakes.commits; });
        AudioDeviceControl &control = *runtime.audioDeviceControl();
        QVERIFY(!control.isLifecycleBusy(true));
        commits->capturePending = busy == Busy::CapturePending;
        commits->sceneStoreRunning = busy == Busy::SceneStoreRunning;
        if (busy == Busy::SceneSaveScheduled)
            runtime.scheduleSceneSave();
        QCOMPARE(control.isLifecycleBusy(false), loose);
        QCOMPARE(control.isLifecycleBusy(true), strict);

        QString error;
        const bool started = runtime.beginAudioDeviceStart(headphonePlan(), error);
        QCOMPARE(started, !loose);
        if (loose)
            QCOMPARE(error, QStringLiteral("音频正在处理其他操作，请等待停止完成后再启动"));
    }

    // A device-work seam given to the Runtime stands in for its own: nothing is bound, a start is
    // refused and the seam answers the gates.
    void aGivenSeamReplacesTheDeviceWork()
    {
        Runtime &runtime = m_bench.make(m_directory.path());
        QVERIFY(!runtime.audioDeviceControl());
        QString error;
        QVERIFY(!runtime.beginAudioDeviceStart(headphonePlan(), error));
        QVERIFY(!error.isEmpty());
        m_bench.fakes->deviceWork->engaged = true;
        QCOMPARE(runtime.dispatchControlCommand(QStringLiteral("devices"), {}, false).value(QStringLiteral("code")),
                 QJsonValue(QStringLiteral("lifecycle_busy")));
    }
};

QTEST_MAIN(TestRuntimeDeviceWork)
#include "test_runtime_device_work.moc"
