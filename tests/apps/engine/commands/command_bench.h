#pragma once

// A Runtime over the seam fakes with a confirmed inventory (headphones, speakers and a microphone,
// each with two channels), audio stopped unless the test attaches an engine.

#include "../runtime/runtime_over_fakes.h"

#include "core/audio/engine/wasapi_audio.h"
#include "core/session/settings/mix_settings.h"
#include "fixtures/inventory_entries.h"
#include "platform/host/timing/services.h"

#include <QJsonArray>
#include <QTest>

namespace fixture {

inline QString endpointOf(const char *name)
{
    return QString::fromLatin1(QByteArray(name).toBase64());
}

inline QJsonObject benchInventory(const QJsonObject &headphones = {})
{
    using zolv::testing::endpoint;
    return QJsonObject{
        {QStringLiteral("inputs"), QJsonArray{endpoint(endpointOf("mic"), QStringLiteral("Microphone"))}},
        {QStringLiteral("outputs"),
         QJsonArray{headphones.isEmpty() ? endpoint(endpointOf("headphones"), QStringLiteral("Headphones")) : headphones,
                    endpoint(endpointOf("speakers"), QStringLiteral("Speakers"))}},
        {QStringLiteral("endpointService"), false}};
}

struct CommandBench
{
    QTemporaryDir root;
    RuntimeOverFakes world;
    std::uint8_t safetyMute = 0;
    std::shared_ptr<zolv::engine::WasapiAudio> engine;

    zolv::engine::Runtime &make(const std::function<void(QSettings &)> &setup = {},
                                const std::function<void(SeamFakes &)> &prepare = {},
                                const QJsonObject &inventory = benchInventory())
    {
        zolv::engine::Runtime &runtime = world.make(root.path(), setup, [&](SeamFakes &fakes) {
            fakes.discovery->setInventory(inventory);
            if (prepare)
                prepare(fakes);
        });
        [&] { QTRY_VERIFY(runtime.inventoryReady()); }();
        return runtime;
    }

    // An engine object that exists but whose threads never started; `running` says audio runs.
    zolv::engine::WasapiAudio &attachIdleEngine(bool running)
    {
        using namespace zolv::engine;
        engine = std::make_shared<WasapiAudio>(&safetyMute, std::make_shared<AudioOwnershipWord>(ownership::kInitialWord),
                                               nullptr, 1, zolv::platform::host::realServices());
        world.runtime->attachAudioEngine(engine);
        world.runtime->setAudioRunning(running);
        return *engine;
    }

    SeamFakes &fakes() { return *world.fakes; }
    QJsonObject run(const QString &op, const QJsonObject &args, bool internal = false)
    {
        return world.runtime->dispatchControlCommand(op, args, internal);
    }
    QVariant stored(const QString &key) const { return world.fakes->settings->value(key); }
};

inline QJsonObject result(bool ok, const QString &error)
{
    return QJsonObject{{QStringLiteral("ok"), ok}, {QStringLiteral("error"), error}};
}

// What the mix settings must hold after a command, as a column of a data table.
using MixCheck = std::function<bool(const zolv::session::MixSettings &)>;

} // namespace fixture

Q_DECLARE_METATYPE(fixture::MixCheck)
