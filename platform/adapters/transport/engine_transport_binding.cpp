/*
 * Hands the engine a table of small functions that forward to EndpointTransport, through which it
 * asks for readiness and writes its mixes.
 */
#include "platform/adapters/transport/engine_transport_binding.h"

#include "core/audio/engine/bindings/transport_queries.h"
#include "platform/adapters/transport/endpoint_transport.h"

namespace zolv::platform {

namespace {

// Entries are matched by position, so their order must follow the members of
// EndpointTransportQueries. Namespace scope keeps the table alive for the whole run.
const engine::EndpointTransportQueries kQueries{
    [](const EndpointTransport &transport) { return transport.isRunning(); },
    [](const EndpointTransport &transport, std::uint32_t slot) { return transport.slotReady(slot); },
    [](EndpointTransport &transport, const float *const slotBuffers[5], const float *returnBuffer,
       std::uint32_t frames) { return transport.writeSlots(slotBuffers, returnBuffer, frames); },
    [](EndpointTransport &transport, const float *live, const float *returnBuffer, std::uint32_t frames) {
        return transport.writeLive(live, returnBuffer, frames);
    },
};

} // namespace

void bindEndpointTransportToEngine()
{
    engine::bindEndpointTransportQueries(kQueries);
}

} // namespace zolv::platform
