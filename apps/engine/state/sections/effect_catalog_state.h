#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <functional>

namespace zolv::engine {

// "effectCatalog": a copy of the catalog with "thirdPartyAvailable" from the plug-in status and one
// placeholder per effect type the session uses but the catalog lacks ("vst3" never gets one), in the
// order of first use over channels, sends and mixes.
QJsonObject effectCatalogState(QJsonObject catalog, const QJsonObject &plugins, const QJsonObject &sessionDocument);
// The "available" member of the plug-in status ("plugins"), false when missing.
bool thirdPartyPluginsAvailable(const QJsonObject &plugins);
// The effect types the session uses that the catalog lacks, "vst3" never among them, in the order
// of first use over channels, sends and mixes: the types that get a placeholder.
QStringList missingEffectTypes(const QJsonObject &catalog, const QJsonObject &sessionDocument);

// "savedLegacyScenes": "gaming", "sales" and "radio", each listed when any of its three stored
// scene keys (newest format first) exists.
QJsonArray savedLegacyScenes(const std::function<bool(const QString &key)> &storeContains);

// "error": a failed local monitor mute wins over the Runtime's last error.
QString stateErrorText(const QJsonObject &monitorMute, const QString &lastError);

} // namespace zolv::engine
