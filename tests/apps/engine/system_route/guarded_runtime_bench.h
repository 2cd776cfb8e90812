#pragma once

#include "../runtime/runtime_over_fakes.h"
#include "fixtures/scripted_route_guardians.h"
#include "inventory_outputs.h"
#include "platform/host/audio/sim_world/sim_audio_world.h"
#include "platform/host/timing/virtual_services.h"

#include <QFile>
#include <QJsonArray>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>

// A product-mode Runtime on a fresh simulated world whose inventory lists the speakers and a
// virtual cable, with the scripted guardian double in place of the guardian process.

namespace fixture {

struct GuardedRuntimeBench
{
    static inline const QString kSpeakers = QStringLiteral("{0.0.0.00000000}.{speakers}");
    static inline const QString kCable = QStringLiteral("{0.0.0.00000000}.{cable-input}");

    QTemporaryDir directory;
    zolv::platform::host::VirtualServices services;
    std::unique_ptr<zolv::platform::host::SimAudioWorld> world;
    ScriptedRouteGuardians *guardians = nullptr;
    RuntimeOverFakes bench;

    // The test run's runtime and data folders go under the temporary directory.
    bool isolate()
    {
        if (!directory.isValid())
            return false;
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(directory.path()));
        QStandardPaths::setTestModeEnabled(true);
        return true;
    }

    // `script` adjusts the guardian double before the Runtime is made; waits for the inventory.
    zolv::engine::Runtime &make(const std::function<void(ScriptedRouteGuardians &)> &script = {})
    {
        bench.runtime.reset();
        world = std::make_unique<zolv::platform::host::SimAudioWorld>(services);
        for (const QString &id : {kSpeakers, kCable}) {
            zolv::platform::host::SimEndpoint endpoint;
            endpoint.id = id.toStdU16String();
            world->addEndpoint(endpoint);
        }
        zolv::engine::Runtime &runtime = bench.make(directory.path(), {}, [&](SeamFakes &fakes) {
            auto made = std::make_unique<ScriptedRouteGuardians>(*world);
            if (script)
                script(*made);
            guardians = made.get();
            fakes.ownedGuardians = std::move(made);
            fakes.discovery->setInventory(
                QJsonObject{{QStringLiteral("inputs"), QJsonArray()},
                            {QStringLiteral("outputs"),
                             QJsonArray{inventoryOutput(kSpeakers), inventoryOutput(kCable, R"({"virtual": true})")}},
                            {QStringLiteral("endpointService"), false}});
        });
        [&] { QTRY_VERIFY(runtime.inventoryReady()); }();
        return runtime;
    }

    void reset()
    {
        bench.runtime.reset();
        world.reset();
    }
};

} // namespace fixture
