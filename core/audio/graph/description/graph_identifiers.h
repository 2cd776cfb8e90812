#pragma once

#include "core/session/graph/graph_spec.h"

#include <cstdint>

namespace zolv::session::graph {

// Whether any source, channel, send, mix or output of the description, or any effect entry of
// any chain, carries this identifier.
bool identifierInUse(const GraphSpec &description, std::uint64_t id);

// An identifier no object of the description uses, derived from a base identifier and a tag:
// (base XOR tag) with the top bit set, then stepping on by the golden-ratio constant (0 becomes
// the top bit alone) while the candidate is taken. A pure function of its arguments; never fails.
// Control-side threads (whoever grows a description).
std::uint64_t deriveUniqueId(const GraphSpec &description, std::uint64_t base, std::uint64_t tag);

} // namespace zolv::session::graph
