#pragma once

#include "core/audio/engine/engine_constants.h"

#include <QAudioFormat>

#include <algorithm>
#include <cstdint>

// What the Qt stream devices need of a Qt audio format, and their shared drift law.
namespace zolv::engine {

// 1, 2, 4 and 4 bytes for UInt8, Int16, Int32 and Float; 0 for an unknown sample format.
inline int streamBytesPerSample(QAudioFormat::SampleFormat sampleFormat)
{
    switch (sampleFormat) {
    case QAudioFormat::UInt8:
        return 1;
    case QAudioFormat::Int16:
        return 2;
    case QAudioFormat::Int32:
    case QAudioFormat::Float:
        return 4;
    default:
        return 0;
    }
}

inline int streamBytesPerFrame(const QAudioFormat &format)
{
    return streamBytesPerSample(format.sampleFormat()) * std::max(format.channelCount(), 0);
}

// The resampling ratio that steers a ring's fill (in ring frames) towards 1024 frames: above 1
// drains faster, limited to 1 +- 0.005 (reached at 1984 and at 64 frames).
inline double streamDriftRatio(std::uint64_t bufferedFrames)
{
    const double offset = (double(bufferedFrames) - kStreamDeviceTargetFrames) / kStreamDeviceDriftSpanFrames;
    return 1.0 + std::clamp(offset, -kStreamDeviceDriftLimit, kStreamDeviceDriftLimit);
}

} // namespace zolv::engine
