#pragma once

#include "apps/engine/session_graph/hosted_plugin.h"

#include <QJsonValue>
#include <QLocalSocket>
#include <QPointer>
#include <QString>

#include <memory>
#include <vector>

namespace zolv::engine {

// An enable of a hosted plug-in that waits for its "prepare" job, and the request that is owed the
// acknowledgement once the job has ended.
struct HeldPluginEnable
{
    std::shared_ptr<PluginJob> job;
    QString instanceId;
    QPointer<QLocalSocket> requester;
    QJsonValue requestId = QJsonValue(QJsonValue::Null);
    quint64 ownerGeneration = 0; // 0 while no request is attached
    quint32 faultEpoch = 0;
};

using HeldPluginEnables = std::vector<HeldPluginEnable>;

} // namespace zolv::engine
