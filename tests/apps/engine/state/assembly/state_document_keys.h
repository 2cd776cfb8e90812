#pragma once

// The top-level keys of every state document the engine pushes, as the desktop program reads them.

#include <QJsonObject>
#include <QStringList>

namespace fixture {

inline const QStringList &stateDocumentKeys()
{
    static const QStringList keys{
        "deviceAutoSwitch", "autoRecovery", "audioSafety", "protocolVersion", "mixerSchemaVersion", "session",
        "sessionRevision", "obs", "sessionMeters", "effectTelemetry", "duckTelemetry", "effectAudition",
        "sessionHistory", "sessionBindings", "previewSelection", "audioMode", "sourceBindings", "startupRouting",
        "effectCatalog", "tuning", "resources", "plugins", "sessionCapabilities", "sessionDocumentCapabilities",
        "windowsMonitorMute", "monitorSafety", "enginePid", "busCount", "running", "micMuted", "micRecoveryPending",
        "microphoneNoiseGate", "microphoneNoiseGateThresholdDb", "outputMuted", "emergency", "previewLive",
        "sidechainAudition", "error", "scene", "savedLegacyScenes", "monitor", "live", "levels",
        "windowsSystemRoute", "sourceMeters", "busMeters", "external", "system", "devices", "deviceDiscovery",
        "externalSources", "inputId", "monitorId", "outputId", "latencyMs", "monitorProcessingLatencyMs",
        "liveProcessingLatencyMs", "denoiseAvailable", "audioIo", "spectrum", "busProcessingLatencyMs",
        "virtualEndpointAvailable", "virtualEndpoint", "liveOutputStatus", "preparedEffects", "activeEffects",
        "effectSlots", "effectCount", "effectLoading"};
    return keys;
}

// The document's keys that are not among the 69, and the 69 that are missing, as one text ("" when
// the document has exactly them). "audioHost" is the program's own report of its audio host.
inline QString stateKeyMismatch(const QJsonObject &state)
{
    QStringList extra;
    for (const QString &key : state.keys())
        if (!stateDocumentKeys().contains(key) && key != QLatin1String("audioHost"))
            extra.append(key);
    QStringList missing;
    for (const QString &key : stateDocumentKeys())
        if (!state.contains(key))
            missing.append(key);
    if (extra.isEmpty() && missing.isEmpty())
        return {};
    return QStringLiteral("extra: ") + extra.join(u',') + QStringLiteral("; missing: ") + missing.join(u',');
}

} // namespace fixture
