#pragma once

#include "plugins/bundles/plugin_fingerprint.h"
#include "plugins/scan_rules/plugin_architecture.h"

#include <QString>

namespace zolv::engine {

// The options of one scan run.
struct ScanOptions {
    qint32 timeoutMs = 15000; // one module's time budget
    bool retry = false;       // explicit rescan: records are not used, a success lifts the disable record
    qint32 cacheRecordLimit = 256;
    plugins::FingerprintLimits fingerprintLimits{2147483648, 16384, 32768};
    QString hostArchitecture = plugins::pluginHostArchitecture(); // "x64" here; empty: no bundle check
};

} // namespace zolv::engine
