#pragma once

#include "core/audio/graph/stages/primed_limiter.h"
#include "core/session/graph/graph_limits.h"

#include <cstddef>
#include <mutex>
#include <vector>

namespace zolv::session::graph {

// Mix limiters that were primed and never ran. Every graph built for a running one creates a
// limiter per mix, and the handover keeps the running limiters, so the new ones come back unused
// with the retired graph: kept here, the next graph with a mix of the same settings takes one
// instead of instantiating and priming the library limiter again (the bulk of a rebuild's work).
//
// Thread: control side only (graph construction and the freeing of retired graphs, on any
// control-side thread); a mutex guards the store. Never the engine thread.
class LimiterSpares {
public:
    // Two graphs' worth of mixes: the running graph's successor and one built beside it (a tuning
    // comparison or an audio start).
    static constexpr std::size_t kDefaultCapacity = 2 * kGraphMaximumMixes;

    // The process-wide store.
    static LimiterSpares &shared();

    // A spare primed with exactly these settings, or an empty instance.
    LspInstance take(const LimiterPriming &priming);
    // Keeps an unused limiter while there is room, else destroys it.
    void keep(LspInstance instance, const LimiterPriming &priming);

    // How many spares are kept at most; 0 keeps none (every graph then creates its own). Drops
    // the spares beyond it.
    void setCapacity(std::size_t capacity);
    std::size_t count() const;

private:
    struct Spare {
        LimiterPriming priming;
        LspInstance instance;
    };

    mutable std::mutex m_mutex;
    std::vector<Spare> m_spares;
    std::size_t m_capacity;

    LimiterSpares();
};

} // namespace zolv::session::graph
