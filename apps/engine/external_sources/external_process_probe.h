#pragma once

#include "platform/host/timing/services.h"

#include <QJsonObject>

#include <atomic>
#include <cstdint>

// The engine option "probe-external-process": meters one process tree through a copy-only process
// loopback for about two seconds, opening no output and recording nothing, and reports what arrived.
// Runs on the one-shot mode's main thread and keeps its Qt event loop turning while it waits.
namespace zolv::engine {

// What the probe's sink counts; written on the capture thread, read after the capture stopped.
struct ProbeMeter {
    std::atomic<std::uint64_t> frames{0};
    std::atomic<std::uint64_t> nonZeroFrames{0};
    std::atomic<float> peak{0.0f};
};

bool probeMeterSink(void *meter, const float *frames, std::uint64_t count, std::int64_t capturedTicks);

QJsonObject probeExternalProcess(std::uint32_t pid, platform::host::Services &services = platform::host::realServices());

} // namespace zolv::engine
