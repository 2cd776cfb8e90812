#pragma once

#include "core/audio/engine/engine_constants.h"
#include "core/audio/engine/rings/bulk_ring.h"
#include "core/audio/engine/rings/sinc_resampler.h"

#include <cstdint>

namespace zolv::engine {

struct StreamClient;

// Helpers of the direct device session. Engine thread only; none allocates.

// Up to `frames` converted frames from a direct-session FIFO through its converter at `ratio`; a
// frame is available while the FIFO holds one. The frames produced.
std::uint64_t sourceResampleRead(SincResampler &resampler, StereoFifo<kDirectFifoFrames> &fifo, float *out,
                                 std::uint64_t frames, double ratio);

// Writes `frames` stereo frames into a device buffer in the endpoint's format: a one-channel
// endpoint gets the mean of left and right, channels 0 and 1 left and right, further channels 0.
void writeEndpointFrames(const StreamClient &endpoint, const float *stereo, std::uint32_t frames,
                         std::uint8_t *destination);

// The stereo frame at `frame` of a capture packet in the stream's format (channel 0 twice for a
// one-channel stream).
StereoFrame readCaptureFrame(const StreamClient &stream, const std::uint8_t *packet, std::uint32_t frame);

} // namespace zolv::engine
