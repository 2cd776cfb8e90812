#pragma once

#include <cstdint>

namespace zolv::session {
struct GraphSpec;
}

namespace zolv::engine {

// Whether `source` reaches `mix` in the graph description: through an unmuted channel with a
// positive gain that lists it and an enabled send with a positive level into the mix. With a stage
// key (an effect's identifier or key) the question is whether the source reaches that effect: a
// channel effect needs the channel to list the source; a send effect needs an audible send from a
// channel that lists it; a mix effect asks about that mix. A zero source never reaches. Pure; any
// thread.
bool routePlanReaches(const session::GraphSpec &spec, std::uint64_t source, std::uint64_t mix,
                      std::uint64_t stageKey);

} // namespace zolv::engine
