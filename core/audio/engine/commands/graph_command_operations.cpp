/*
 * Keeps one process-wide pointer to the table of graph functions. It starts at a built-in table
 * whose entries do nothing, refuse or report nothing, so a reader always gets callable functions,
 * and binding replaces just the pointer.
 */
#include "core/audio/engine/commands/graph_command_operations.h"

#include <atomic>

namespace zolv::engine {

namespace {

void keepNoState(session::SessionGraph &, session::SessionGraph &, const session::EffectCarryOver &, std::uint64_t)
{
}
void noReset(session::SessionGraph &) {}
void noActivity(session::SessionGraph &, bool) {}
bool noMix(session::SessionGraph &, std::uint64_t)
{
    return false;
}
bool refuseLevels(session::SessionGraph &, const ControlCommand &)
{
    return false;
}
bool refuseBypass(session::SessionGraph &, std::uint64_t, bool)
{
    return false;
}
bool refuseParameters(session::SessionGraph &, std::uint64_t, const void *, const session::ParameterEvent *,
                      std::uint32_t)
{
    return false;
}
bool refuseDenoise(session::SessionGraph &, std::uint64_t, float, float)
{
    return false;
}
bool refuseToggles(session::SessionGraph &, const LimiterToggle *, std::uint64_t)
{
    return false;
}
std::uint32_t noLatency(const session::SessionGraph &)
{
    return 0;
}
bool noSource(const session::SessionGraph &, std::uint64_t)
{
    return false;
}
bool unprepared(session::GraphSpec &)
{
    return false;
}
std::shared_ptr<session::SessionGraph> unbuilt(const session::GraphSpec &, std::uint32_t, std::uint64_t,
                                               std::uint32_t &error)
{
    // Cleared so that a null graph does not come with a leftover error code.
    error = 0;
    return nullptr;
}

// Initialised by position, so the order must follow the struct. A swap between entries of the same
// signature would still compile: noMix fills both mixBypassable and mixRetained, and noLatency
// both latency queries.
constexpr GraphCommandOperations kUnboundCommandOperations{
    keepNoState, noReset, noActivity, noMix, noMix, refuseLevels, refuseBypass, refuseParameters,
    refuseDenoise, refuseToggles, noLatency, noSource, unprepared, unbuilt, noLatency};

std::atomic<const GraphCommandOperations *> boundCommandOperations{&kUnboundCommandOperations};

} // namespace

const GraphCommandOperations &unboundGraphCommandOperations()
{
    return kUnboundCommandOperations;
}

const GraphCommandOperations &boundGraphCommandOperations()
{
    return *boundCommandOperations.load(std::memory_order_acquire);
}

// Stores the address without copying, so the table must outlive its readers. The release store
// pairs with the acquire load above, which makes the table's contents visible along with the
// pointer.
void bindGraphCommandOperations(const GraphCommandOperations &operations)
{
    boundCommandOperations.store(&operations, std::memory_order_release);
}

} // namespace zolv::engine
