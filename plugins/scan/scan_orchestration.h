#pragma once

// One scan run over a list of VST3 modules. Each module is reported from its disable record, served
// from the scan cache, scanned afresh in a worker, or refused with a reason, while the cache and the
// disable records stay consistent across a dying engine, a cancel and a scan that never ran.
#include "plugins/scan/scan_options.h"

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>

namespace zolv::engine {

// Scans one module: module path, worker path, remaining milliseconds, cancel flag.
using ModuleScanFunction =
    std::function<QJsonObject(const QString &, const QString &, int, const std::atomic<bool> *)>;

// The scan command's entry. Runs on the calling (background) thread and blocks it for the whole
// run; one worker process at a time. `cancel` (may be null) is polled between and within steps; a
// cancel restores each module's disable record as it was. `cacheDirectory`: cache location +
// "/plugins"; `quarantineDirectory`: application-local data + "/plugin-quarantine" (empty: the cache
// directory + "-quarantine"). One record per module reached, in order.
QJsonArray scanPluginModules(const QStringList &modules, const QString &workerPath, const QString &cacheDirectory,
                             int timeoutMs, bool retry, const std::atomic<bool> *cancel,
                             const QString &quarantineDirectory);

// The run itself with its per-module scan function (scanPluginModules passes runScanProcess).
QJsonArray orchestratePluginScan(const QStringList &modules, const QString &workerPath, const QString &cacheDirectory,
                                 const QString &quarantineDirectory, const ScanOptions &options,
                                 const std::atomic<bool> *cancel, const ModuleScanFunction &scan);

// ("cancelled", "插件扫描已取消") when cancelled, else ("timeout", "插件扫描超时") when the deadline
// has passed, else empty.
QJsonObject scanInterruption(QDeadlineTimer deadline, const std::atomic<bool> *cancel);

} // namespace zolv::engine
