#pragma once

#include <QJsonObject>
#include <QString>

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
};

} // namespace zolv::engine
