#pragma once

#include "platform/host/timing/wait_handle.h"

namespace zolv::platform::host {

enum class EventReset { Manual, Automatic };

// An event object: set signals it; a manual-reset event stays signalled until reset, an
// auto-reset event is consumed by the one wait that returns for it (two sets before a wait signal
// it once). Created unsignalled; isOpen() is false when the system refused a descriptor.
//
// Thread use: set and reset from any thread; close only by the owner once no thread waits on it.
class Event final : public WaitHandle
{
public:
    explicit Event(EventReset reset);
    ~Event() override;

    bool set();
    bool reset();
    void close();
};

} // namespace zolv::platform::host
