/*
 * Keeps one process-wide pointer to the table of graph functions, and the fallback table it starts
 * at. The fallback entries ignore their arguments and answer with null, zero, false or an empty
 * value. Binding stores the pointer with release order and reading loads it with acquire order, so
 * a thread that sees a new table also sees what was written to it before binding.
 */
#include "core/audio/engine/block/graph_block_operations.h"

#include "core/session/graph/graph_spec.h"

#include <atomic>

namespace zolv::engine {

namespace {

const session::GraphSpec &emptySpec(const session::SessionGraph &)
{
    // Static because the caller gets a reference that must stay valid after the return.
    static const session::GraphSpec empty;
    return empty;
}
bool refuseRender(session::SessionGraph &, const GraphBlockSource *, std::size_t, std::uint32_t, std::uint32_t,
                  AnalyzerBlock *)
{
    return false;
}
const float *noBuffer(session::SessionGraph &, std::uint64_t)
{
    return nullptr;
}
bool noTap(session::SessionGraph &, std::uint64_t, std::uint64_t, float *, std::uint32_t, bool)
{
    return false;
}
std::int32_t noLatency(session::SessionGraph &, std::uint64_t)
{
    return 0;
}
bool notBypassable(session::SessionGraph &, std::uint64_t)
{
    return false;
}
void ignoreKey(session::SessionGraph &, std::uint64_t) {}
void ignoreDuckInspect(session::SessionGraph &, std::uint64_t, std::uint64_t) {}
void ignoreTarget(session::SessionGraph &, std::uint64_t, std::int32_t) {}
const float *noCapture(session::SessionGraph &)
{
    return nullptr;
}
std::int32_t noCaptureLatency(session::SessionGraph &)
{
    return 0;
}
std::uint64_t noRoutedSources(session::SessionGraph &, std::uint64_t, std::uint64_t)
{
    return 0;
}
void ignoreMasks(session::SessionGraph &, const std::uint64_t *, std::size_t) {}
void noMeters(const session::SessionGraph &, MeterSnapshot &) {}
void forgetNothing(session::SessionGraph &, std::uint64_t) {}
SourceRestartMixes resetNoMix(session::SessionGraph &, std::uint64_t, bool)
{
    return {};
}

// Entries match the fields of GraphBlockOperations by position. Some fields share a signature,
// such as setMeterSink and forgetSource, so the compiler accepts those two swapped.
constexpr GraphBlockOperations kUnboundBlockOperations{
    emptySpec, refuseRender, noBuffer, noBuffer, noTap, noLatency, noLatency, notBypassable, ignoreKey,
    ignoreDuckInspect, ignoreTarget, noCapture, noCaptureLatency, noRoutedSources, ignoreMasks, noMeters,
    forgetNothing, resetNoMix};

std::atomic<const GraphBlockOperations *> boundBlockOperations{&kUnboundBlockOperations};

} // namespace

const GraphBlockOperations &unboundGraphBlockOperations()
{
    return kUnboundBlockOperations;
}

const GraphBlockOperations &boundGraphBlockOperations()
{
    return *boundBlockOperations.load(std::memory_order_acquire);
}

// Keeps only the address, so the table must outlive its use; references handed out earlier still
// name the previous table.
void bindGraphBlockOperations(const GraphBlockOperations &operations)
{
    boundBlockOperations.store(&operations, std::memory_order_release);
}

} // namespace zolv::engine
