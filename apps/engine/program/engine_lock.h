#pragma once

#include <QString>

namespace zolv::engine {

// File name of the per-user engine lock inside the data location's "locks" directory: one engine runs
// per data location and socket name. The digest covers the cleaned data location, a zero byte and the
// socket name.
QString engineLockFileName(const QString &dataLocation, const QString &socketName);

} // namespace zolv::engine
