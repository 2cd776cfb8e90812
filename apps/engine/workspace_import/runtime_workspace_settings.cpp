// What a pending workspace import adds to the routing code: the workspace keys of a routing save, and
// the output claims of the device start that brings up its routing. Main thread.

#include "apps/engine/workspace_import/workspace_import.h"

#include "apps/engine/device_work/audio_device_request.h"
#include "apps/engine/scenes/compact_json_text.h"
#include "apps/engine/scenes/panel_scene_document.h"
#include "core/session/common/string_hash.h"

namespace zolv::engine {

namespace {

// Error text for a start that fails because the preview endpoint lacks the channel the import asks
// for.
const QString kPreviewDeviceGone = QStringLiteral("独立监听设备当前不可用");
// Binding id that marks the listening output: it sets the last field of a claim and picks the
// target when the import names no preview endpoint.
const QString kSettingsMonitorBinding = QStringLiteral("binding-monitor");
// Endpoints with this prefix get no new claim from their binding, because their existing claims
// are carried over.
const QString kVirtualSlotPrefix = QStringLiteral("zolv-endpoint:");

} // namespace

// Builds the batch from the import's staged values, not from the Runtime's current ones, and gives
// an empty batch when no import is pending. Selections and inputs are each turned into text once
// and stored under both a devices key and a workspace scene key, so the two copies cannot differ.
SettingsBatch Runtime::collectRoutingSettings() const
{
    if (!m_workspaceImport)
        return {};
    const WorkspaceImport &record = *m_workspaceImport;
    const QJsonObject &routing = record.routing;
    const QString selections = compactJsonText(record.stagedApplicationSelections);
    // A missing or mistyped "inputs" becomes an empty array, so its keys are still written and
    // replace whatever an earlier save left there.
    const QString inputs = compactJsonText(routing.value(QLatin1StringView("inputs")).toArray());
    // Kept as a raw value because a gain that is missing, null or text has to be told from a
    // number; such a gain is saved as 0.0.
    const QJsonValue gain = routing.value(QLatin1StringView("previewGain"));
    return SettingsBatch{
        {QStringLiteral("panelScenes/v5/workspace"), compactJsonText(record.document)},
        {QStringLiteral("panelScenes/active"), QStringLiteral("workspace")},
        {QStringLiteral("panelScenes/v4/workspace"), compactJsonText(zolv::engine::panelSceneJson(record.stagedMixSettings))},
        {QStringLiteral("devices/applicationSelectionsV1"), selections},
        {QStringLiteral("panelScenes/applicationSelectionsV1/workspace"), selections},
        {QStringLiteral("devices/inputBindingsV1"), inputs},
        {QStringLiteral("devices/inputBindingsSceneV1"), QStringLiteral("workspace")},
        {QStringLiteral("panelScenes/inputBindingsV1/workspace"), inputs},
        {QStringLiteral("devices/routingInitializedV1"), true},
        {QStringLiteral("devices/bindingsV1"), compactJsonText(routing.value(QLatin1StringView("outputs")).toArray())},
        {QStringLiteral("devices/previewOutputV1"), compactJsonText(routing.value(QLatin1StringView("preview")).toObject())},
        {QStringLiteral("devices/previewGainV1"), gain.isDouble() ? gain.toDouble() : 0.0},
        {QStringLiteral("devices/previewMutedV1"), routing.value(QLatin1StringView("previewMuted")).toBool(false)},
        {QStringLiteral("devices/previewMixV1"), routing.value(QLatin1StringView("previewMix")).toString()},
        {QStringLiteral("devices/previewLiveV1"), routing.value(QLatin1StringView("previewLive")).toBool(false)},
        {QStringLiteral("devices/audioMode"), routing.value(QLatin1StringView("audioMode")).toString()},
    };
}

// Rebuilds the claims from the request's own output bindings, with the imported preview mix laid
// over them. It returns true and changes nothing unless an import is starting. On false, error is
// set and the request still has its old claims, since they are replaced only at the end.
bool Runtime::applyImportedPreviewOutputs(AudioDeviceRequest &request, QString &error) const
{
    if (!isWorkspaceImportStarting())
        return true;
    // Dereferenced without a test of its own, so isWorkspaceImportStarting() must be true only
    // while an import is held.
    const QJsonObject &routing = m_workspaceImport->routing;
    const QJsonObject preview = routing.value(QLatin1StringView("preview")).toObject();
    const QString previewMix = routing.value(QLatin1StringView("previewMix")).toString();
    // The claims of virtual slots played by ordinary output streams stay as the start made them.
    std::vector<OutputClaim> claims;
    for (const OutputClaim &claim : request.outputClaims)
        if (claim.isSlotOutput)
            claims.push_back(claim);
    bool matched = false;
    for (const QJsonValue &element : request.routing.outputs) {
        const QJsonObject binding = element.toObject();
        const QString endpointId = binding.value(QLatin1StringView("endpointId")).toString();
        if (endpointId.startsWith(kVirtualSlotPrefix))
            continue;
        const bool listening = binding.value(QLatin1StringView("id")).toString() == kSettingsMonitorBinding;
        // Without a preview endpoint the listening binding is the target. Otherwise it is the
        // binding on the same endpoint with the same left channel; right is not compared. A
        // preview at left 2 matches a binding on that endpoint with left 2, but not one with left
        // 0.
        const bool target = preview.isEmpty()
            ? listening
            : preview.value(QLatin1StringView("endpointId")) == binding.value(QLatin1StringView("endpointId"))
                && binding.value(QLatin1StringView("left")) == preview.value(QLatin1StringView("left"));
        // Only the target takes the preview mix, and an empty preview mix leaves it the binding's
        // own.
        const QString mix = target && !previewMix.isEmpty() ? previewMix : binding.value(QLatin1StringView("mixId")).toString();
        // The claim carries the mix as a hash of its id, so both sides must hash the same text.
        OutputClaim claim{endpointId,
                          session::fnv1a64(mix),
                          std::int32_t(binding.value(QLatin1StringView("left")).toInteger()),
                          std::int32_t(binding.value(QLatin1StringView("right")).toInteger()),
                          target && !previewMix.isEmpty(),
                          listening};
        claims.push_back(claim);
        matched = matched || target;
    }
    // No binding covers the preview channels, so the preview mix needs a claim of its own.
    if (!preview.isEmpty() && !matched && !previewMix.isEmpty()) {
        const QString endpointId = preview.value(QLatin1StringView("endpointId")).toString();
        const std::int32_t right = std::int32_t(preview.value(QLatin1StringView("right")).toInteger());
        // Channels count from zero: right = 3 needs at least four channels, so a count of 2 fails
        // here, as does a count of 0.
        if (endpointChannelCount(endpointId, false) <= right) {
            error = kPreviewDeviceGone;
            return false;
        }
        claims.push_back(OutputClaim{endpointId, session::fnv1a64(previewMix),
                                     std::int32_t(preview.value(QLatin1StringView("left")).toInteger()), right, true,
                                     false});
    }
    request.outputClaims = std::move(claims);
    return true;
}

} // namespace zolv::engine
