#pragma once

#include <QLatin1StringView>

#include <cstdint>

namespace zolv::engine {

// What an external source's status says of its capture in "captureState", "captureNeedsRestart",
// "receivedFrames", "nonZeroFrames" and "inputPeak", read without building the rest of the status.
struct ExternalCaptureFacts
{
    QLatin1StringView captureState;
    bool needsRestart = false;
    std::uint64_t receivedFrames = 0;
    std::uint64_t nonZeroFrames = 0;
    float inputPeak = 0.0f;
};

} // namespace zolv::engine
