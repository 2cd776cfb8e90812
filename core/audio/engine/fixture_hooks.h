#pragma once

#include "core/audio/engine/wasapi_audio.h"

#include <cstdint>

namespace zolv::platform::host {
class DiscoverySelection;
}

namespace zolv::engine {

// The hooks through which the engine's native self-tests steer a no-device engine from inside: a
// context and five slots that the engine thread and the analyzer thread call at fixed points.
// after-commands runs after every applied command batch and tick at each timer wake before the due
// frames are computed (false from either leaves the loop); capture stands in for draining the
// direct capture; exit runs once after the loop, before a native fault is published; analyzerWait
// runs around the analyzer's wait with kinds 0 to 3. Honoured only in fixture mode inside the
// isolated no-device installation; production never installs one.
struct FixtureHooks {
    void *context = nullptr;
    bool (*afterCommands)(WasapiAudio::Data &, void *) = nullptr;
    bool (*tick)(WasapiAudio::Data &, void *) = nullptr;
    bool (*capture)(WasapiAudio::Data &, bool discard, void *) = nullptr;
    void (*exit)(WasapiAudio::Data &, void *) = nullptr;
    void (*analyzerWait)(WasapiAudio::Data &, void *, int kind, std::uint32_t waitResult) = nullptr;
};

enum class FixtureThread { Engine, Analyzer };

enum class FixturePermission {
    NoHooks,  // none installed: run as in production
    Allowed,  // fixture mode inside the isolated no-device installation
    Refused,  // installed without fixture mode or outside the installation
};

// The decision itself, against a given discovery selection (the process's in production).
FixturePermission fixtureHookPermission(const WasapiAudio::Data &data,
                                        platform::host::DiscoverySelection &selection);

// The hooks the calling engine or analyzer thread may use: null when none are installed. Ends the
// process when hooks are installed outside fixture mode or the isolated installation.
const FixtureHooks *acceptedFixtureHooks(const WasapiAudio::Data &data, FixtureThread thread);

// Ends the process when a no-device fixture engine is about to touch a physical endpoint (open a
// stream, call the endpoint layer, attach a transport).
void refusePhysicalEndpointInFixture(const WasapiAudio::Data &data);

} // namespace zolv::engine
