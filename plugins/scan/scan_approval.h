#pragma once

// Whether a module may run in a worker at all: only a module the scan found usable, unchanged since
// (its own and the worker's fingerprints), for the very class asked for. A module named by a received
// workspace, preset or client edit that was never scanned here does not run.
#include <QDeadlineTimer>
#include <QString>

#include <functional>

namespace zolv::engine {

enum class ScanApproval { approved, unscanned, cancelled };

// Reads the scan cache record for the module's clean path and both current fingerprints:
// `approved` when it is a usable result of this protocol that lists `classId` (any letter case)
// as a usable audio-effect class; `cancelled` when `cancelled` (may be empty) answered true on the
// way; `unscanned` for everything else (no record, a changed module or worker, another class, a
// fingerprint that cannot be made in time).
ScanApproval scanApprovalOf(const QString &cacheDirectory, const QString &modulePath, const QString &classId,
                            const QString &workerPath, QDeadlineTimer deadline, const std::function<bool()> &cancelled);

} // namespace zolv::engine
