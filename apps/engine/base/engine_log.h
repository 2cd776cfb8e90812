#pragma once

#include <QString>

namespace zolv::engine {

// Writes one line of the engine's log (standard error) and flushes it, so the line is there even when
// the process ends hard right after.
//
// Thread use: any thread; each line is written with one call.
void writeEngineLog(const QString &line);

} // namespace zolv::engine
