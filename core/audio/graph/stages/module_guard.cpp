/*
 * Runs one block through a module behind two gates: the arguments are checked before the module is
 * called, and its output is scanned for NaN and infinity afterwards. Both ways of failing meet in
 * one clearing step that trusts none of the sizes it was given.
 */
#include "core/audio/graph/stages/module_guard.h"

#include "core/session/graph/graph_limits.h"
#include "core/session/modules/module_checks.h"

#include <algorithm>
#include <cmath>

namespace zolv::session::graph {

namespace {

using zolv::modules::ModuleBlock;
using zolv::modules::ModuleFormat;

bool validEvents(const ParameterEvent *events, std::size_t count, std::uint64_t frames)
{
    // A null list is accepted only together with a count of zero.
    if (count > kGraphMaximumParameterEvents || (count > 0 && !events))
        return false;
    std::uint32_t previousOffset = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const ParameterEvent &event = events[i];
        // Equal offsets pass, so several events may fall on one frame; with 128 frames the last
        // valid offset is 127.
        if (!std::isfinite(event.value) || event.frameOffset >= frames || event.frameOffset < previousOffset)
            return false;
        previousOffset = event.frameOffset;
    }
    return true;
}

bool validCall(const ModuleFormat &format, const ModuleBlock &block, const ParameterEvent *events,
               std::size_t eventCount)
{
    return isValidModuleFormat(format) && block.input && block.output && block.frames >= 1
        && block.frames <= format.maxBlockFrames && block.frames <= block.capacity
        && validEvents(events, eventCount, block.frames);
}

} // namespace

bool processModuleSafely(zolv::modules::Processor &processor, const ModuleFormat &format, const ModuleBlock &block,
                         const ParameterEvent *events, std::size_t eventCount)
{
    if (validCall(format, block, events, eventCount) && processor.process(block, events, eventCount)) {
        const float *output = block.output;
        const std::uint64_t samples = std::uint64_t(format.channels) * block.frames;
        if (std::all_of(output, output + samples, [](float sample) { return std::isfinite(sample); }))
            return true;
    }
    // The format may be the very thing that was refused, so the channel count is checked again
    // before it sizes the fill. The smallest of the three frame counts bounds it: frames 512,
    // capacity 256 and maximum 480 clear 256 frames per channel.
    if (block.output && format.channels >= 1 && format.channels <= kModuleMaximumChannels) {
        const std::uint64_t frames = std::min({block.frames, block.capacity, format.maxBlockFrames});
        std::fill(block.output, block.output + std::uint64_t(format.channels) * frames, 0.0f);
    }
    return false;
}

} // namespace zolv::session::graph
