#include "apps/engine/bindings/routing_settings_write.h"

#include "apps/engine/seams/settings_store.h"

namespace zolv::engine {

namespace {

// One sync with its observers, then its status.
bool syncedCleanly(SettingsStore &store, unsigned stage, const SettingsSyncObserver &beforeSync,
                   const SettingsSyncObserver &afterSync)
{
    if (beforeSync)
        beforeSync(stage);
    store.sync();
    if (afterSync)
        afterSync(stage);
    return store.status() == QSettings::NoError;
}

} // namespace

void applySettingsBatch(SettingsStore &store, const SettingsBatch &values)
{
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        if (it.value().isValid())
            store.setValue(it.key(), it.value());
        else
            store.remove(it.key());
    }
}

bool writeSettingsWithPendingMarker(SettingsStore &store, const SettingsBatch &values, bool keepMarker, QString &error,
                                    const SettingsSyncObserver &beforeSync, const SettingsSyncObserver &afterSync)
{
    // Only the user's own file counts: a key that only a fallback (the organisation's file, the
    // system-wide one) holds must not be copied into it by a rollback.
    const bool fallbacks = store.fallbacksEnabled();
    store.setFallbacksEnabled(false);
    SettingsBatch snapshot;
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        snapshot.insert(it.key(), store.contains(it.key()) ? store.value(it.key()) : QVariant());
    store.setFallbacksEnabled(fallbacks);

    const auto fail = [&](bool rollBack) {
        store.setValue(kRoutingWritePendingKey, true);
        if (rollBack)
            applySettingsBatch(store, snapshot);
        // Nothing more can be done when this one fails too: the marker tells the next start.
        syncedCleanly(store, FailureStage, beforeSync, afterSync);
        error = kRoutingWriteFailedText;
        return false;
    };

    store.setValue(kRoutingWritePendingKey, true);
    if (!syncedCleanly(store, MarkerSetStage, beforeSync, afterSync))
        return fail(false);
    applySettingsBatch(store, values);
    if (!syncedCleanly(store, ValuesWrittenStage, beforeSync, afterSync))
        return fail(true);
    if (keepMarker)
        return true;
    store.remove(kRoutingWritePendingKey);
    if (!syncedCleanly(store, MarkerRemovedStage, beforeSync, afterSync))
        return fail(true);
    return true;
}

QStringList routingSaveKeys(const QString &scene)
{
    return {QStringLiteral("devices/inputBindingsV1"),
            QStringLiteral("devices/inputBindingsSceneV1"),
            QStringLiteral("panelScenes/inputBindingsV1/") + scene,
            QStringLiteral("devices/routingInitializedV1"),
            QStringLiteral("devices/bindingsV1"),
            QStringLiteral("devices/previewOutputV1"),
            QStringLiteral("devices/audioMode"),
            QStringLiteral("devices/previewMixV1"),
            QStringLiteral("devices/automaticMonitorEndpointV1")};
}

std::optional<QJsonDocument> storedJson(const QVariant &value, qsizetype maxBytes)
{
    const QByteArray bytes = value.toByteArray();
    if (bytes.size() > maxBytes)
        return std::nullopt;
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return std::nullopt;
    return document;
}

} // namespace zolv::engine
