/*
 * Flushes stdio by hand, because _exit skips the flush that exit would do.
 */
#include "platform/host/process_end.h"

#include <cstdio>
#include <unistd.h>

namespace zolv::platform::host {

void endProcessNow(int exitCode)
{
    std::fflush(nullptr);
    ::_exit(exitCode);
}

} // namespace zolv::platform::host
