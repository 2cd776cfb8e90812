#pragma once

#include <QString>

#include <cstdint>

namespace zolv::platform {
class EndpointTransport;
}

namespace zolv::engine {

// The virtual endpoint transport of one audio session, as the device work drives it: started on the
// preparation thread with the session's slot mask, told to stop from any thread, destroyed (which
// joins its link) only on the retirement thread.
class SessionTransport
{
public:
    virtual ~SessionTransport() = default;
    // Connects to the endpoint service and starts the slots of `slotMask`; false with `error`.
    virtual bool start(std::uint32_t slotMask, QString &error) = 0;
    // Marks the link stopping and signals it, without waiting.
    virtual void requestStop() = 0;
    virtual bool isRunning() const = 0;
    // The endpoint id found for virtual slot 0..4 (empty when none), and whether that slot is
    // negotiated and ready.
    virtual QString slotEndpointId(std::uint32_t) const { return {}; }
    virtual bool slotReady(std::uint32_t) const { return false; }
    // Empties the return ring after a marker round trip; a link that cannot tell answers false
    // (unconfirmed), so the caller keeps the outputs muted.
    virtual bool resyncReturn() { return false; }
    // What the engine is handed in its commands.
    virtual platform::EndpointTransport *native() = 0;
};

} // namespace zolv::engine
