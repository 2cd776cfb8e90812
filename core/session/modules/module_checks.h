#pragma once

#include "core/session/graph/graph_limits.h"
#include "core/session/modules/module_processor.h"

namespace zolv::session {

// A format every module accepts alike: a module rate, 1 or 2 channels, blocks of 1 to 1024 frames.
inline bool isValidModuleFormat(const zolv::modules::ModuleFormat &format)
{
    return isModuleSampleRate(format.sampleRate) && format.channels >= 1
        && format.channels <= kModuleMaximumChannels && format.maxBlockFrames >= 1
        && format.maxBlockFrames <= kGraphMaximumBlockFrames;
}

// A timing a graph can use: healthy, a bounded latency and a finite tail below the bound unless
// the tail is declared infinite.
inline bool isUsableModuleTiming(const zolv::modules::ModuleTiming &timing)
{
    return timing.status == 0 && timing.latencyFrames <= kModuleMaximumLatencyFrames
        && (timing.infiniteTail || timing.tailFrames < kModuleTailFramesBound);
}

} // namespace zolv::session
