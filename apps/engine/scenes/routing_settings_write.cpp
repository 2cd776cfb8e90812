#include "apps/engine/scenes/routing_settings_write.h"

#include "apps/engine/seams/settings_store.h"

namespace zolv::engine {

namespace {

const QString kWriteUnfinished = QStringLiteral("设备绑定保存未完成，已保留原配置并禁止自动启动；请检查配置存储");

void applyBatch(SettingsStore &store, const SettingsBatch &values)
{
    for (const auto &[key, value] : values) {
        if (value.isValid())
            store.setValue(key, value);
        else
            store.remove(key);
    }
}

bool syncedCleanly(SettingsStore &store)
{
    store.sync();
    return store.status() == QSettings::NoError;
}

} // namespace

bool writeSettingsWithPendingMarker(SettingsStore &store, const SettingsBatch &values, QString &error)
{
    SettingsBatch snapshot;
    for (const auto &entry : values)
        snapshot.append({entry.first, store.contains(entry.first) ? store.value(entry.first) : QVariant()});

    // The marker reached the store: it stays there, with every key back as it was.
    const auto fail = [&] {
        store.setValue(kRoutingWritePendingKey, true);
        applyBatch(store, snapshot);
        store.sync();
        error = kWriteUnfinished;
        return false;
    };

    const bool markerStored = store.contains(kRoutingWritePendingKey);
    store.setValue(kRoutingWritePendingKey, true);
    if (!syncedCleanly(store)) {
        // Nothing of this write reached the store: a marker kept in memory would tell the next start
        // of an interrupted write that never happened, once a later sync stores it.
        if (!markerStored)
            store.remove(kRoutingWritePendingKey);
        store.sync();
        error = kWriteUnfinished;
        return false;
    }
    applyBatch(store, values);
    if (!syncedCleanly(store))
        return fail();
    store.remove(kRoutingWritePendingKey);
    if (!syncedCleanly(store))
        return fail();
    return true;
}

bool writeRoutingSettings(SettingsStore &store, bool &bindingsUsable, QString &bindingError, const SettingsBatch &values,
                          QString &error)
{
    if (!bindingsUsable) {
        error = bindingError;
        return false;
    }
    if (writeSettingsWithPendingMarker(store, values, error))
        return true;
    bindingsUsable = false;
    bindingError = error;
    return false;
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
            QStringLiteral("devices/automaticMonitorEndpointV1"),
            QStringLiteral("devices/applicationSelectionsV1")};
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
