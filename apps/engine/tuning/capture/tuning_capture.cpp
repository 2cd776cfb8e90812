/*
 * Makes and ends the sample store, a block of 768000 floats from the voice allocator; release must
 * name the same count, as that decides how much is zeroed.
 */
#include "apps/engine/tuning/capture/tuning_capture.h"

#include "apps/engine/tuning/capture/voice_memory.h"

#include <new>

namespace zolv::SmartTuning {

std::shared_ptr<Capture> Capture::create()
{
    float *samples = allocateVoiceFloats(2 * kCaptureFrames);
    if (!samples)
        return nullptr;
    try {
        return std::shared_ptr<Capture>(new Capture(samples));
    } catch (const std::bad_alloc &) {
        releaseVoiceFloats(samples, 2 * kCaptureFrames);
        return nullptr;
    }
}

Capture::~Capture()
{
    releaseVoiceFloats(m_samples, 2 * kCaptureFrames);
}

} // namespace zolv::SmartTuning
