#pragma once

#include <functional>

namespace zolv::engine {

// The OBS connection and the resource service. Main thread only.
class StreamingServices
{
public:
    virtual ~StreamingServices() = default;
    // Called whenever either service's state changed.
    virtual void setChangedHandler(std::function<void()> changed) = 0;
    // Tells the streaming connection whether the engine's audio is up (running, no emergency mute).
    virtual void setEngineReady(bool ready) { (void)ready; }
};

} // namespace zolv::engine
