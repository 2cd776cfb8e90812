/*
 * Keeps request ids strictly rising: after 7, the numbers 8 and 12 pass, while 7, 8.5 and the text
 * "8" fail.
 */
#include "apps/engine/control/request_id.h"

#include "apps/engine/base/engine_limits.h"

#include <cmath>

namespace zolv::engine {

bool isAdmissibleId(const QJsonValue &id, double lastRequestId)
{
    if (!id.isDouble())
        return false;
    const double value = id.toDouble();
    return std::isfinite(value) && std::floor(value) == value && value >= 1.0 && value <= kMaxRequestId
        && value > lastRequestId;
}

} // namespace zolv::engine
