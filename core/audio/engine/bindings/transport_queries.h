#pragma once

#include <cstdint>

namespace zolv::platform {
class EndpointTransport;
}

namespace zolv::engine {

// What an audio start asks of the virtual endpoint transport. The engine holds the transport only
// as an opaque pointer, so whoever builds transports binds these queries; until then a transport
// counts as not running and refuses every write. Any thread.
struct EndpointTransportQueries {
    bool (*isRunning)(const platform::EndpointTransport &transport);
    // Slot 0 to 4 (live, mix2 .. mix5) is negotiated and ready; false above 4.
    bool (*slotReady)(const platform::EndpointTransport &transport, std::uint32_t slot);
    // The engine thread's writes of one block: five slot buffers (live, mix2 .. mix5) or the live
    // buffer alone, a silent return buffer and the frame count. False: nothing was written.
    bool (*writeSlots)(platform::EndpointTransport &transport, const float *const slotBuffers[5],
                       const float *returnBuffer, std::uint32_t frames) = nullptr;
    bool (*writeLive)(platform::EndpointTransport &transport, const float *live, const float *returnBuffer,
                      std::uint32_t frames) = nullptr;
};

const EndpointTransportQueries &unboundEndpointTransportQueries();
// The queries new engine records start with; bound once, at start-up, before an engine is made.
const EndpointTransportQueries &boundEndpointTransportQueries();
void bindEndpointTransportQueries(const EndpointTransportQueries &queries);

} // namespace zolv::engine
