#pragma once

#include "core/audio/engine/paths/engine_plans.h"
#include "platform/adapters/transport/endpoint_discovery.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <array>
#include <optional>
#include <vector>

namespace zolv::session {
struct GraphSpec;
}

namespace zolv::engine {

struct AudioDeviceRequest;
class SessionTransport;

// What an audio start and stop need of the neighbouring subsystems (routing persistence, session
// commits, external sources): checks of a plan, the graph of a document, the inventory's channel
// facts, and the hooks a stop runs. Main thread only.
class StartServices
{
public:
    virtual ~StartServices() = default;
    // The routing safety check over a plan: blocked devices, recording cables as monitors, loops through
    // recorded endpoints. A null transport means the one in use.
    virtual bool validateMonitorRoutes(const QJsonArray &inputs, const QJsonArray &outputs, const QJsonObject &document,
                                       const QJsonObject &preview, QString &error,
                                       const SessionTransport *transport = nullptr) = 0;
    // The graph of the document with the sound-effect slots wired in.
    virtual bool wireEffectSlots(const QJsonObject &document, session::GraphSpec &graph, QString &error) = 0;
    // The input bindings checked and turned into engine claims.
    virtual bool validateInputBindings(const QJsonArray &inputs, const QJsonObject &document,
                                       std::vector<InputBinding> &claims, QString &error) = 0;
    // While an imported workspace starts its devices, rebuilds the request's output claims from the
    // import's preview output and preview mix; false stops the start with the error.
    virtual bool applyImportedPreviewOutputs(AudioDeviceRequest &request, QString &error) = 0;
    // The inventory's channel count of an endpoint; 0 when unknown or the inventory is not ready.
    virtual int endpointChannelCount(const QString &endpointId, bool input) const = 0;
    virtual bool outputLacksRecordingEndpoint(const QString &endpointId) const = 0;
    // The output an ordinary stream plays virtual slot 0..4 into (an inventory-style id: Base64 of
    // the endpoint id), empty while that output is not there (the slot's binding then plays
    // nowhere); nothing where the endpoint transport carries the slots.
    virtual std::optional<QString> virtualSlotOutput(int slot) const
    {
        Q_UNUSED(slot);
        return std::nullopt;
    }
    // The outputs of all the slots, as virtualSlotOutput gives them one by one.
    using SlotOutputs = std::array<QString, platform::kTransportSlotCount>;
    virtual std::optional<SlotOutputs> virtualSlotOutputs() const
    {
        if (!virtualSlotOutput(0))
            return std::nullopt;
        SlotOutputs outputs;
        for (int slot = 0; slot < platform::kTransportSlotCount; ++slot)
            outputs[std::size_t(slot)] = virtualSlotOutput(slot).value_or(QString());
        return outputs;
    }

    // Hooks of the stop and the emergency mute.
    virtual void cancelPendingStateSaves() = 0;
    virtual void recheckApplicationCaptures() = 0;
    virtual void restoreWindowsOutputAfterStop() = 0;
    virtual void saveProcessSourceDescriptors() = 0;
};

} // namespace zolv::engine
