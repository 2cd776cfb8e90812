/*
 * Checks whether an identifier is taken anywhere in a description, and steps from a derived
 * candidate to the first free one. All object kinds and effect entries share one identifier space,
 * so every list is searched.
 */
#include "core/audio/graph/description/graph_identifiers.h"

#include "core/audio/graph/graph_constants.h"

#include <algorithm>
#include <vector>

namespace zolv::session::graph {

namespace {

bool chainUses(const std::vector<EffectNodeSpec> &effects, std::uint64_t id)
{
    return std::any_of(effects.begin(), effects.end(), [id](const EffectNodeSpec &effect) {
        return effect.idHash == id;
    });
}

template <typename Element>
bool listUses(const std::vector<Element> &elements, std::uint64_t id)
{
    return std::any_of(elements.begin(), elements.end(), [id](const Element &element) {
        if (element.id == id)
            return true;
        // Decided at compile time: elements with an effect chain have it searched too, the others
        // compare only their own identifier.
        if constexpr (requires { element.effects; })
            return chainUses(element.effects, id);
        else
            return false;
    });
}

} // namespace

bool identifierInUse(const GraphSpec &description, std::uint64_t id)
{
    return listUses(description.sources, id) || listUses(description.channels, id)
        || listUses(description.sends, id) || listUses(description.mixes, id)
        || listUses(description.outputs, id);
}

std::uint64_t deriveUniqueId(const GraphSpec &description, std::uint64_t base, std::uint64_t tag)
{
    // Base 5 and tag 3 start at 6 with the top bit set. The result is not reserved: add the new
    // object before deriving again, or equal arguments return the same identifier.
    std::uint64_t candidate = (base ^ tag) | kDerivedIdentifierBit;
    while (identifierInUse(description, candidate)) {
        candidate += kDerivedIdentifierStep; // wraps modulo 2^64
        if (candidate == 0)
            candidate = kDerivedIdentifierBit;
    }
    return candidate;
}

} // namespace zolv::session::graph
