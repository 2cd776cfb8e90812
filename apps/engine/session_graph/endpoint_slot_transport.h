#pragma once

#include <QString>

#include <cstdint>

namespace zolv::engine {

// The virtual endpoint transport as a session graph application clears its slots: bit 0 is the
// live slot, bits 1 to 4 the slots mix2 to mix5. Each clearing waits for the service's
// confirmation (at most 250 ms). Main thread.
class EndpointSlotTransport
{
public:
    virtual ~EndpointSlotTransport() = default;
    virtual bool isRunning() const = 0;
    virtual bool supportsSelectiveReset() const = 0;
    virtual bool resetSlots(std::uint32_t slotMask, QString &error) = 0;
    virtual bool resyncReturn(QString &error) = 0;
};

} // namespace zolv::engine
