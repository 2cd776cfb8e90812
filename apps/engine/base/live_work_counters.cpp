/*
 * Defines two of the process-wide atomic work counts, both starting at zero.
 */
#include "apps/engine/base/live_work_counters.h"

namespace zolv::engine {

std::atomic<quint32> liveDeviceWorkThreadCount{0};
std::atomic<quint32> discoveryActivityCount{0};

} // namespace zolv::engine
