#pragma once

// What the plug-in manager does before a plug-in is added, over the engine's control socket: a scan
// of the plug-in's folder, waited for. A module runs only once its scan vouches for it.
#include "apps/engine/control/control_test_client.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace fixture {

// A folder holding links to the bundles, for a scan of just those.
inline bool linkPluginBundles(const QStringList &bundles, const QString &into)
{
    for (const QString &bundle : bundles)
        if (!QFile::link(bundle, into + "/" + QDir(bundle).dirName()))
            return false;
    return true;
}

// A scan of the folder, waited for: true when every module in it came out usable.
inline bool scanPluginFolderUsable(ControlTestClient &client, int &id, const QString &folder)
{
    // Asked again while the engine's start still settles.
    QJsonObject ack;
    ControlTestClient::spinUntil(
        [&] {
            ack = client.request(id++, "pluginScan", QJsonObject{{"directories", QJsonArray{folder}}});
            return ack.value("code") != QJsonValue("lifecycle_busy");
        },
        20000);
    if (!ack.value("ok").toBool()) {
        qWarning("%s", QJsonDocument(ack).toJson(QJsonDocument::Compact).constData());
        return false;
    }
    QJsonObject scan;
    if (!ControlTestClient::spinUntil(
            [&] {
                scan = client.newestState().value("plugins").toObject().value("scan").toObject();
                return scan.value("busy") == QJsonValue(false);
            },
            60000))
        return false;
    const QJsonArray results = scan.value("results").toArray();
    bool usable = !results.isEmpty() && scan.value("cancelled") == QJsonValue(false);
    for (const QJsonValue &result : results)
        usable = usable && result.toObject().value("ok") == QJsonValue(true);
    if (!usable)
        qWarning("%s", QJsonDocument(scan).toJson(QJsonDocument::Compact).constData());
    return usable;
}

} // namespace fixture
