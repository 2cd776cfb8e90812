/*
 * Moves a graph description list by list through one helper, which also empties the list it took
 * from.
 */
#include "core/session/graph/graph_spec.h"

#include <utility>

namespace zolv::session {

namespace {

template <typename Element>
void moveList(std::vector<Element> &target, std::vector<Element> &source)
{
    target = std::move(source);
    // The standard leaves a moved-from vector in an unspecified state, so it is emptied
    // explicitly.
    source.clear();
}

} // namespace

void moveAssignGraphSpec(GraphSpec &target, GraphSpec &source)
{
    // Without this exit a self-move would clear all five lists.
    if (&target == &source)
        return;
    moveList(target.sources, source.sources);
    moveList(target.channels, source.channels);
    moveList(target.sends, source.sends);
    moveList(target.mixes, source.mixes);
    moveList(target.outputs, source.outputs);
    target.loudnessMetering = source.loudnessMetering;
    target.monitorMixId = source.monitorMixId;
    target.monitorSourceId = source.monitorSourceId;
}

} // namespace zolv::session
