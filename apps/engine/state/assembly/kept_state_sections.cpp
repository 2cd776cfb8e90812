/*
 * Shapes readings supplied by the caller into the JSON sections of the engine state. Each function
 * works from its argument alone and none calls another, so they can run in any order.
 * Capabilities, legacy scenes and the recovery status are built by helpers elsewhere, the rest
 * here.
 */
#include "apps/engine/state/assembly/kept_state_sections.h"

#include "apps/engine/seams/settings_store.h"
#include "apps/engine/state/sections/audio_path_state.h"
#include "apps/engine/state/sections/effect_catalog_state.h"

namespace zolv::engine {

QJsonObject KeptStateSections::sessionHistorySection(const HistoryReadings &readings)
{
    return QJsonObject{{QStringLiteral("canUndo"), readings.canUndo}, {QStringLiteral("canRedo"), readings.canRedo}};
}

QJsonObject KeptStateSections::effectAuditionSection(const AuditionReadings &readings)
{
    return QJsonObject{{QStringLiteral("id"), readings.effectId}, {QStringLiteral("mode"), readings.mode}};
}

QJsonObject KeptStateSections::deviceDiscoverySection(const DiscoveryReadings &readings)
{
    // Ready wins over an error: a ready reading with an error text still reports "ready", and the
    // text goes out in "error". With neither, the status stays "discovering", whatever "pending"
    // says.
    QString status = QStringLiteral("discovering");
    if (readings.ready)
        status = QStringLiteral("ready");
    else if (!readings.error.isEmpty())
        status = QStringLiteral("failed");
    return QJsonObject{{QStringLiteral("ready"), readings.ready}, {QStringLiteral("pending"), readings.pending},
                       {QStringLiteral("status"), status}, {QStringLiteral("error"), readings.error},
                       {QStringLiteral("warning"), readings.warning}};
}

QJsonObject KeptStateSections::busProcessingLatencySection(const ProcessingLatencyReadings &readings)
{
    return QJsonObject{{QStringLiteral("monitor"), latencyMs(readings.monitorBusFrames)},
                       {QStringLiteral("live"), latencyMs(readings.liveFrames)}};
}

QJsonObject KeptStateSections::capabilitiesSection(const CapabilityFacts &facts)
{
    return engine::sessionCapabilities(facts);
}

QJsonArray KeptStateSections::legacyScenesSection(const LegacyScenesReadings &readings)
{
    const SettingsStore *store = readings.store;
    // Without a store the test answers false for every key, so a null pointer is never followed.
    return engine::savedLegacyScenes([store](const QString &key) { return store && store->contains(key); });
}

QJsonObject KeptStateSections::autoRecoverySection(const AudioRecoveryState::StatusReadings &readings)
{
    QJsonObject recovery = AudioRecoveryState::statusOf(readings);
    // Inserted last, so this reading replaces any "armed" value the status already carries.
    recovery.insert(QStringLiteral("armed"), readings.armed);
    return recovery;
}

} // namespace zolv::engine
