#pragma once

// A product-mode Runtime over the seam fakes with its own device work, bound to a simulated world
// of headphones (with a WAV copy), speakers and a microphone playing a 1 kHz tone; its first
// inventory (the world's three endpoints) is accepted before the Runtime is handed out. Its settings
// live on memory-backed storage: a start's commit syncs them within the real-clock confirmation limit.

#include "apps/engine/device_work/audio_device_control.h"
#include "apps/engine/device_work/audio_device_work.h"
#include "apps/engine/base/audio_host_choice.h"
#include "fixtures/memory_backed_folder.h"
#include "runtime_over_fakes.h"

#include "../device_work/session_tone.h"

#include "core/audio/graph/engine_binding/session_graph_binding.h"
#include "platform/host/timing/services.h"

#include <QJsonArray>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>

namespace fixture {

// Stereo endpoints, with the device format the start-up planner reads.
inline QJsonObject inventoryEntry(const char *endpoint)
{
    return QJsonObject{{QStringLiteral("id"), inventoryId(endpoint)},
                       {QStringLiteral("channels"), 2},
                       {QStringLiteral("preferredFormat"), QJsonObject{{QStringLiteral("channels"), 2}}},
                       {QStringLiteral("supportsEngineFormat"), true}};
}

inline QJsonObject headphoneBinding()
{
    return QJsonObject{{QStringLiteral("id"), QStringLiteral("binding-monitor")},
                       {QStringLiteral("endpointId"), inventoryId("headphones")},
                       {QStringLiteral("mixId"), QStringLiteral("mix-monitor")},
                       {QStringLiteral("left"), 0},
                       {QStringLiteral("right"), 1}};
}

inline zolv::engine::StartupRoutingPlan headphonePlan()
{
    zolv::engine::StartupRoutingPlan plan;
    plan.outputs = QJsonArray{headphoneBinding()};
    plan.inputs = QJsonArray{QJsonObject{{QStringLiteral("sourceId"), QStringLiteral("source-mic")},
                                         {QStringLiteral("endpointId"), inventoryId("mic")},
                                         {QStringLiteral("left"), 0},
                                         {QStringLiteral("right"), 1}}};
    // As the routing decisions hand it over: the configuration it was made from is the same.
    plan.preferredInputs = plan.inputs;
    plan.preferredOutputs = plan.outputs;
    return plan;
}

struct BoundRuntime {
    BoundRuntime() { zolv::engine::bindSessionGraphLibrary(); }
    ~BoundRuntime() { reset(); }

    zolv::engine::Runtime &make(const std::function<void(SeamFakes &)> &adjust = {},
                                const std::function<void(QSettings &)> &setup = {}, bool waitForInventory = true)
    {
        using namespace zolv::platform::host;
        reset();
        auto choice = std::make_unique<zolv::engine::AudioHostChoice>();
        auto simulated = std::make_unique<SimAudioWorld>(realServices());
        simulated->addEndpoint(simEndpoint(u"headphones", SimFlow::Render, scratch.filePath(QStringLiteral("monitor.wav"))));
        simulated->addEndpoint(simEndpoint(u"speakers", SimFlow::Render));
        SimEndpoint microphone = simEndpoint(u"mic", SimFlow::Capture);
        microphone.capture.amplitude = microphoneAmplitude;
        microphone.capture.backlogFrames = 48000;
        simulated->addEndpoint(microphone);
        world = simulated.get();
        choice->devices = std::move(simulated);
        zolv::engine::installAudioHostChoice(std::move(choice));
        zolv::engine::AudioDeviceWork::resetStartedOnceForTesting();

        zolv::engine::Runtime &runtime = bench.make(settingsRoot->path(), setup, [&](SeamFakes &fakes) {
            fakes.ownedDeviceWork.reset();
            fakes.deviceWork = nullptr;
            fakes.discovery->setInventory(QJsonObject{
                {QStringLiteral("inputs"), QJsonArray{inventoryEntry("mic")}},
                {QStringLiteral("outputs"), QJsonArray{inventoryEntry("headphones"), inventoryEntry("speakers")}},
                {QStringLiteral("endpointService"), false}});
            if (adjust)
                adjust(fakes);
        });
        if (waitForInventory)
            [&] { QTRY_VERIFY(runtime.inventoryReady()); }();
        return runtime;
    }

    void reset()
    {
        bench.runtime.reset();
        // The retirement thread may still close the world's endpoints; freeing the world under it
        // would crash the test instead of letting it report what failed.
        if (!zolv::engine::AudioDeviceWork::waitForPendingWork(kSessionStepPatienceMs))
            qFatal("the device work is still running: the simulated world cannot be freed");
        QThreadPool::globalInstance()->waitForDone();
        zolv::engine::installAudioHostChoice(nullptr);
        world = nullptr;
    }

    SeamFakes &fakes() { return *bench.fakes; }

    // Starts the headphone plan and runs device ticks until the tick has committed it. A start that
    // a slow machine lets go stale (the inventory moved on under it) is asked again.
    bool startHeadphonePlan() { return startPlan(headphonePlan()); }

    bool startPlan(const zolv::engine::StartupRoutingPlan &plan)
    {
        zolv::engine::AudioDeviceControl &control = *bench.runtime->audioDeviceControl();
        QDeadlineTimer deadline(60000);
        // Each refusal once, with the ownership word it met: a start refused throughout says why.
        QString lastRefusal;
        std::uint64_t lastWord = 0;
        int refusals = 0;
        while (!deadline.hasExpired() && !control.audioRunning) {
            QString error;
            if (!control.isAudioEngaged() && !bench.runtime->beginAudioDeviceStart(plan, error)) {
                ++refusals;
                const std::uint64_t word = bench.runtime->audioOwnershipWord();
                if (error != lastRefusal || word != lastWord)
                    qWarning("start: %s (ownership word %llx)", qPrintable(error), static_cast<unsigned long long>(word));
                lastRefusal = error;
                lastWord = word;
            }
            bench.fire(zolv::engine::RuntimeTimer::PeriodicTick);
            QTest::qWait(5);
        }
        if (!control.audioRunning)
            qWarning("the start was refused %d times: %s; the runtime's error: %s", refusals, qPrintable(lastRefusal),
                     qPrintable(bench.runtime->errorText()));
        return control.audioRunning;
    }

    QTemporaryDir scratch;
    std::unique_ptr<QTemporaryDir> settingsRoot = memoryBackedFolder();
    // The peak of the microphone's tone, both channels.
    double microphoneAmplitude = 0.5;
    RuntimeOverFakes bench;
    zolv::platform::host::SimAudioWorld *world = nullptr;
};

} // namespace fixture
