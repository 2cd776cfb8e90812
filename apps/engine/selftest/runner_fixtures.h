#pragma once

#include "core/audio/engine/engine_constants.h"
#include "core/audio/engine/rings/bulk_ring.h"
#include "core/audio/engine/wasapi_audio.h"

#include <cstdint>
#include <memory>

namespace zolv::engine::selftest {

// The engine object the ring groups share: a heap WasapiAudio whose engine thread never starts; the
// groups act as its engine thread by calling the command applier themselves. Its owner privacy
// byte lives beside it and outlives it.
struct RingFixtureEngine {
    std::uint8_t ownerPrivacy = 0;
    std::unique_ptr<WasapiAudio> audio;
};

// What the runner holds across groups, from the group that makes it to the end of the suite.
// Every exit of the suite (a failed check of any later group, or its end) releases them in reverse
// order of creation.
struct RunnerFixtures {
    RunnerFixtures() = default;
    ~RunnerFixtures()
    {
        ringEngine.reset(); // stop, the record's destructor, free
        stereoRing.reset();
    }
    RunnerFixtures(const RunnerFixtures &) = delete;
    RunnerFixtures &operator=(const RunnerFixtures &) = delete;

    std::unique_ptr<StereoFifo<kDirectFifoFrames>> stereoRing; // the ring checks
    std::unique_ptr<RingFixtureEngine> ringEngine;              // the ring fixture engine's groups
};

} // namespace zolv::engine::selftest
