/*
 * Turns a worker's reply into a JSON object by checking its size, then its syntax, then its
 * parameter snapshot; the first check that fails ends the parse.
 */
#include "apps/engine/plugin_control/jobs/plugin_metadata.h"

#include "apps/engine/prepared_changes/plugin_parameter_snapshot.h"

#include <QJsonDocument>
#include <QJsonParseError>

namespace zolv::engine {

bool parsePluginMetadata(const QByteArray &reply, QJsonObject &metadata, QString &error, const QJsonValue &selection)
{
    if (reply.size() > kMaxPluginMetadataBytes) {
        error = QStringLiteral("插件元数据超出宿主缓存上限，未应用该快照");
        return false;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(reply, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        error = QStringLiteral("插件元数据格式无效，请重新读取插件状态");
        return false;
    }
    // From here the caller's object holds the new metadata even if the snapshot check then returns
    // false. The extracted values are dropped; just the verdict is used.
    metadata = document.object();
    QJsonObject values;
    return pluginParameterSnapshot(metadata, values, error, selection);
}

} // namespace zolv::engine
