#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <functional>

namespace zolv::engine {

// "effectCatalog": a copy of the catalog with "thirdPartyAvailable" from the plug-in status and one
// placeholder per effect type the session uses but the catalog lacks ("vst3" never gets one), in the
// order of first use over channels, sends and mixes.
QJsonObject effectCatalogState(QJsonObject catalog, const QJsonObject &plugins, const QJsonObject &sessionDocument);

// "savedLegacyScenes": "gaming", "sales" and "radio", each listed when any of its three stored
// scene keys (newest format first) exists.
QJsonArray savedLegacyScenes(const std::function<bool(const QString &key)> &storeContains);

// "error": a failed local monitor mute wins over the Runtime's last error.
QString stateErrorText(const QJsonObject &monitorMute, const QString &lastError);

} // namespace zolv::engine
