/*
 * Builds the engine-side state of a capture endpoint and its lanes, and returns it to an unprimed
 * state on a restart. The capture comes first, since each lane takes its converter's input rate
 * from the capture's path.
 */
#include "core/audio/engine/paths/input/input_capture.h"

#include "core/audio/engine/paths/input/input_path.h"

#include <cmath>

namespace zolv::engine {

namespace {

std::uint32_t deviceRate(const InputPath &path)
{
    return path.stream && path.stream->format ? path.stream->format->nSamplesPerSec : 0;
}

} // namespace

std::unique_ptr<InputCapture> makeInputCapture(std::shared_ptr<InputPath> path)
{
    auto capture = std::make_unique<InputCapture>();
    if (path && path->stream && path->stream->format) {
        const double rate = path->stream->format->nSamplesPerSec;
        // Device frames for the largest engine block, rounded up with two spare, then multiplied
        // by the channel count because scratch is interleaved.
        const std::size_t frames =
            std::size_t(std::ceil(rate * kMaxBlockFrames / kEngineSampleRate * kInputNeedFactor)) + 2;
        capture->scratch.assign(frames * path->stream->format->nChannels, 0.0f);
    }
    if (path)
        capture->seenResyncMark = path->resyncMark.load();
    capture->wasRunning = 1;
    capture->path = std::move(path);
    return capture;
}

InputLane &addInputLane(InputCapture &capture, std::uint64_t sourceKey, std::int32_t left, std::int32_t right,
                        bool primary)
{
    auto lane = std::make_unique<InputLane>();
    lane->sourceKey = sourceKey;
    lane->leftChannel = left;
    lane->rightChannel = right;
    lane->primary = primary ? 1 : 0;
    const std::uint32_t rate = capture.path ? deviceRate(*capture.path) : 0;
    // Without a known device rate the lane is still added, but its converter is left
    // uninitialised.
    if (rate != 0)
        initSincResampler(lane->resampler, rate, kEngineSampleRate);
    capture.lanes.push_back(std::move(lane));
    // The lane lives on the heap, so this reference survives later growth of the vector.
    return *capture.lanes.back();
}

// The learnt queue margin and the supply counters are left untouched.
void restartInputCapture(InputCapture &capture, std::uint64_t mark)
{
    capture.primed = 0;
    capture.ratio = 1.0;
    capture.drift.reset();
    capture.ratioPpm.store(0.0);
    capture.seenResyncMark = mark;
    capture.fadeInRemaining = 0;
    for (const auto &lane : capture.lanes) {
        lane->resetConditioning();
        lane->block.fill(0.0f);
        lane->peakLeft.store(0.0f);
        lane->peakRight.store(0.0f);
    }
}

} // namespace zolv::engine
