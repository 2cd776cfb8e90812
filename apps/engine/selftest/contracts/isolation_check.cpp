/*
 * Reads two process-wide Qt settings and changes neither, so isolation must be installed
 * beforehand.
 */
#include "apps/engine/selftest/contracts/isolation_check.h"

#include <QSettings>
#include <QStandardPaths>

namespace zolv::engine::contracts {

bool isolatedStorageInstalled()
{
    // Both halves are needed: one covers QSettings, the other the QStandardPaths locations.
    return QSettings::defaultFormat() == QSettings::IniFormat && QStandardPaths::isTestModeEnabled();
}

} // namespace zolv::engine::contracts
