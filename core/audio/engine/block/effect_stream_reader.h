#pragma once

#include <cstdint>

namespace zolv::engine {

// A streamed sound-effect clip: the playback side opens one over a range of a spooled clip and
// hands it to an effect slot. Kept alive by the control side's reader table until the slot's key
// comes back through retirement.
//
// Thread use: read on the engine thread only (one block per call); the queries from any thread.
class EffectStreamReader
{
public:
    virtual ~EffectStreamReader() = default;
    // Writes `frames` interleaved stereo frames into `block`; false ends the clip.
    virtual bool read(float *block, std::uint32_t frames) = 0;
    // Whether that many frames can be read now.
    virtual bool canRead(std::uint32_t frames) const = 0;
    // Interleaved samples of the whole clip (its frames x 2).
    virtual std::int64_t totalSamples() const = 0;
    // True once a read has failed.
    virtual bool failed() const = 0;
};

} // namespace zolv::engine
