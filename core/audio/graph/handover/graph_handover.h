#pragma once

#include "core/audio/graph/build/graph_implementation.h"

#include <cstdint>

// The state handover when a new graph replaces a running one: wherever both describe the same
// source, channel, send, mix or effect with the same routing, the new graph takes over the running
// state by exchanging owned objects and copying small values. The old graph is left with the new
// graph's fresh objects, to be freed on the control side.
//
// Thread: the engine thread, between blocks, with neither graph processing; the comparisons only
// read. No allocation, no freeing, no locks.
namespace zolv::session::graph {

void handOverGraphState(SessionGraph::Impl &next, SessionGraph::Impl &previous, const GraphHandoverHint &hint,
                        std::uint64_t previousToken);

// The two graphs differ at most in the named effect. anyKind: stricter (no holds, no sidechains,
// only denoise, plug-in, module and voice changer stages).
bool sameGraphShapeForEffect(const SessionGraph::Impl &next, const SessionGraph::Impl &previous,
                             std::uint64_t effectId, bool anyKind);

// The two graphs describe the same graph in every respect that affects running state.
bool graphUnchangedSince(const SessionGraph::Impl &next, const SessionGraph::Impl &previous);

} // namespace zolv::session::graph
