#pragma once

#include "apps/engine/device_work/start_services.h"

#include <QString>

#include <functional>
#include <utility>

namespace zolv::engine {

// The start services this engine has today: the graph straight from the document's validation, the
// routing safety check and the input claims of bindings/, channel facts from the device inventory,
// and on the sound server the virtual slots' own outputs. Stop hooks of subsystems not yet built do
// nothing.
class InventoryStartServices : public StartServices
{
public:
    // `cancelStateSaves`: what every audio stop runs to end the pending state saves (may be empty).
    InventoryStartServices(const QJsonObject *inventory, std::function<void()> cancelStateSaves = {})
        : m_inventory(inventory), m_cancelStateSaves(std::move(cancelStateSaves))
    {
    }

    bool validateMonitorRoutes(const QJsonArray &inputs, const QJsonArray &outputs, const QJsonObject &document,
                               const QJsonObject &preview, QString &error,
                               const SessionTransport *transport = nullptr) override;
    bool wireEffectSlots(const QJsonObject &document, session::GraphSpec &graph, QString &error) override;
    bool validateInputBindings(const QJsonArray &inputs, const QJsonObject &document,
                               std::vector<InputBinding> &claims, QString &error) override;
    bool applyImportedPreviewOutputs(AudioDeviceRequest &request, QString &error) override
    {
        return !importedPreviewOutputs || importedPreviewOutputs(request, error);
    }
    int endpointChannelCount(const QString &endpointId, bool input) const override;
    bool outputLacksRecordingEndpoint(const QString &endpointId) const override;
    std::optional<QString> virtualSlotOutput(int slot) const override;
    std::optional<SlotOutputs> virtualSlotOutputs() const override;
    void cancelPendingStateSaves() override
    {
        if (m_cancelStateSaves)
            m_cancelStateSaves();
    }
    void recheckApplicationCaptures() override
    {
        if (retireApplicationCaptures)
            retireApplicationCaptures();
    }
    void restoreWindowsOutputAfterStop() override
    {
        if (restoreWindowsOutput)
            restoreWindowsOutput();
    }
    void saveProcessSourceDescriptors() override
    {
        if (silenceExternalSources)
            silenceExternalSources();
    }

    // The external sources' parts of the stop and of the emergency mute, once they are bound.
    std::function<void()> retireApplicationCaptures;
    std::function<void()> silenceExternalSources;
    // The system route takeover's release and graph restore under an audio stop.
    std::function<void()> restoreWindowsOutput;
    // Where ordinary output streams play the virtual slots (the sound server): the slot's output.
    std::function<QString(int slot)> slotOutput;
    // The same for all the slots at once (one look at the server's outputs); without it, slotOutput
    // is asked slot by slot.
    std::function<SlotOutputs()> slotOutputs;
    // The recording endpoint of a virtual slot on the transport in use; empty when not discovered.
    std::function<QString(int slot)> slotEndpointInUse;
    // The workspace import's output claims for a start that brings up its routing.
    std::function<bool(AudioDeviceRequest &, QString &)> importedPreviewOutputs;

private:
    QJsonObject entryOf(const QString &endpointId, bool input) const;

    const QJsonObject *m_inventory;
    std::function<void()> m_cancelStateSaves;
};

} // namespace zolv::engine
