#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>

namespace zolv::engine {

// What one plug-in scan works on, copied when it starts: the user's folders ("/" separators), the
// worker program, the scan cache and disable-record folders, the retry flag and the cancel flag the
// control keeps too (a newer scan replaces the control's, never this one).
struct PluginScanInputs
{
    QStringList directories;
    QString workerPath;
    QString cacheDirectory;
    QString quarantineDirectory;
    bool retry = false;
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
};

// The scan: the modules of the folders, each scanned with a 15 s time-out. Blocks the calling pool
// thread for the whole run. Gives {"busy": false, "cancelled": the flag now, "results": one record
// per module}.
QJsonObject runPluginScanTask(const PluginScanInputs &inputs);

// Tests only: the module discovery and scan replaced by `scan` (empty: the real ones).
void overridePluginScanModules(std::function<QJsonArray(const PluginScanInputs &)> scan);

} // namespace zolv::engine
