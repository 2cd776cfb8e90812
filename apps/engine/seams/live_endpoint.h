#pragma once

namespace zolv::engine {

// The Runtime's own link to the virtual live endpoint, used while no native audio session holds a
// link of its own. Main thread only.
class LiveEndpoint
{
public:
    virtual ~LiveEndpoint() = default;
    virtual bool isRunning() const = 0;
    // A marker round trip of at most 250 ms, then the return ring is emptied; false when the
    // endpoint did not confirm.
    virtual bool resyncReturn() = 0;
    virtual void stop() = 0;
};

} // namespace zolv::engine
