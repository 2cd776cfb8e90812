#pragma once

#include "apps/engine/session_graph/hosted_plugin.h"

#include <QJsonObject>
#include <QString>

namespace zolv::session {
struct GraphSpec;
}

namespace zolv::engine {

// Plug-in control and jobs. Main thread only.
class PluginControl
{
public:
    virtual ~PluginControl() = default;
    // Every operation whose name begins with "plugin".
    virtual QJsonObject pluginCommand(const QString &op, const QJsonObject &args) = 0;
    virtual bool isScanRunning() const = 0;
    // Sets the running scan's shared cancel flag.
    virtual void cancelScan() = 0;

    // A session graph application: creates or reuses an isolated plug-in for every "vst3" effect of
    // the document, binds them into the description's stages and fills instances. Without hosted
    // plug-ins there is nothing to build.
    virtual bool buildPluginInstances(const QJsonObject &document, session::GraphSpec &description,
                                      PluginInstanceMap &instances, QString &error)
    {
        Q_UNUSED(document);
        Q_UNUSED(description);
        Q_UNUSED(instances);
        Q_UNUSED(error);
        return true;
    }
    // A whole-session reload cancels the pending plug-in operations of the old session.
    virtual void cancelOperationsForReload() {}
};

} // namespace zolv::engine
