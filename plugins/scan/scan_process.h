#pragma once

// One module scanned by ZolvPluginWorker in scan mode ("--scan <module> --result <file>"), in a
// process of its own session and group that is bounded by a deadline and a cancel flag and reaped,
// group and all, before its result file is trusted. At most one scan process runs in the engine.
#include <QJsonObject>
#include <QString>

#include <atomic>

namespace zolv::platform::host {
class ProcessSystem;
}

namespace zolv::engine {

// How a scan process is watched (tests replace the process table).
struct ScanProcessSettings {
    const platform::host::ProcessSystem *processes = nullptr; // null: this machine's
    int reapTimeoutMs = 2000;
};

// The module's scan result: a scan failure ("busy", "start", "temporary", "cancelled", "timeout",
// "crash" with "exitCode", "cleanup"), the normalised record, or an empty object when the worker
// ended normally without a usable result. Blocks until the scan thread hands the result over; a
// second call while a worker is still alive or being reaped answers "busy" at once.
QJsonObject runScanProcess(const QString &modulePath, const QString &workerPath, int timeoutMs,
                           const std::atomic<bool> *cancel, const ScanProcessSettings &settings = {});

// Whether a scan process is admitted now (its worker starting, running or being reaped).
bool scanProcessAdmitted();

} // namespace zolv::engine
