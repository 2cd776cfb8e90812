#pragma once

#include <string_view>

namespace zolv::engine {

// Whether an external capture takes exactly what the guarded endpoint plays, so that the
// original playback counts as isolated: the capture is healthy, the guard enabled, the capture
// eligible (a whole-endpoint capture), and its target id is non-empty, holds no NUL and equals the
// endpoint's id unit for unit. Pure; any thread.
inline bool captureRouteMatches(bool healthy, std::u16string_view targetId, std::u16string_view endpointId, bool enabled,
                                bool eligible)
{
    return healthy && enabled && eligible && !targetId.empty() && targetId.find(char16_t(0)) == std::u16string_view::npos
        && targetId == endpointId;
}

} // namespace zolv::engine
