/*
 * Keeps an atomic pointer to the transport queries in use, starting on a table whose functions
 * return false, so that readers need no null check before bindEndpointTransportQueries swaps in
 * another.
 */
#include "core/audio/engine/bindings/transport_queries.h"

#include <atomic>

namespace zolv::engine {

namespace {

bool notRunning(const platform::EndpointTransport &)
{
    return false;
}
bool noSlot(const platform::EndpointTransport &, std::uint32_t)
{
    return false;
}

bool refuseSlots(platform::EndpointTransport &, const float *const[5], const float *, std::uint32_t)
{
    return false;
}
bool refuseLive(platform::EndpointTransport &, const float *, const float *, std::uint32_t)
{
    return false;
}

constexpr EndpointTransportQueries kUnboundTransportQueries{notRunning, noSlot, refuseSlots, refuseLive};
std::atomic<const EndpointTransportQueries *> boundTransportQueries{&kUnboundTransportQueries};

} // namespace

const EndpointTransportQueries &unboundEndpointTransportQueries()
{
    return kUnboundTransportQueries;
}

const EndpointTransportQueries &boundEndpointTransportQueries()
{
    return *boundTransportQueries.load(std::memory_order_acquire);
}

void bindEndpointTransportQueries(const EndpointTransportQueries &queries)
{
    // Keeps the address, not a copy, so the table must outlive its readers; the release pairs with
    // the acquire load to show them a filled table.
    boundTransportQueries.store(&queries, std::memory_order_release);
}

} // namespace zolv::engine
