#pragma once

#include "lib/dsp-modules/module_metadata.h"

#include <lilv/lilv.h>
#include <lv2/urid/urid.h>

#include <cstdint>
#include <memory>
#include <vector>

// One running LV2 instance of a module, with the values of its control ports and the buffers of
// its atom ports. Creation and destruction are not real-time safe (they go through the LV2 world's
// lock); connectAudio and run are, and are called by the thread that drives the instance.

namespace zolv::lsp {

class PluginSlot
{
public:
    // Instantiates and activates the module with every control port at its initial value, then
    // runs kSettleFrames of silence so that the module has applied its settings and reported its
    // latency. The audio ports stay on the slot's own scratch until connectAudio. Null on failure.
    static std::unique_ptr<PluginSlot> create(const ModuleMetadata &metadata, double sampleRate);
    ~PluginSlot();

    PluginSlot(const PluginSlot &) = delete;
    PluginSlot &operator=(const PluginSlot &) = delete;

    // Current values of the control ports, by LV2 port index (other entries are unused).
    float *values() { return values_.data(); }
    const float *values() const { return values_.data(); }

    void connectAudio(std::uint32_t lv2Index, float *buffer);
    void run(std::uint32_t frames);

    // The latency the module reported on its last run, in frames.
    std::uint32_t latency() const;

private:
    PluginSlot() = default;
    void prepareAtomBuffers();

    const ModuleMetadata *metadata_ = nullptr;
    LilvInstance *instance_ = nullptr;
    bool active_ = false;
    std::vector<float> values_;
    std::vector<std::vector<std::uint64_t>> atomBuffers_;  // by LV2 index; 64-bit aligned
    std::vector<std::vector<float>> settleBuffers_;         // by LV2 index, audio ports only
    std::vector<std::uint32_t> atomIndexes_;                 // LV2 indexes of the atom ports
    std::int32_t latencyIndex_ = -1;
    LV2_URID sequenceType_ = 0;
    LV2_URID chunkType_ = 0;
};

} // namespace zolv::lsp
