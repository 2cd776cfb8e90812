/*
 * Turns a log line into UTF-8 bytes and pushes them to standard error at once.
 */
#include "apps/engine/base/engine_log.h"

#include <cstdio>

namespace zolv::engine {

void writeEngineLog(const QString &line)
{
    const QByteArray text = line.toUtf8() + '\n';
    std::fwrite(text.constData(), 1, size_t(text.size()), stderr);
    std::fflush(stderr);
}

} // namespace zolv::engine
