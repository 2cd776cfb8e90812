#include "core/audio/engine/engine_data.h"

namespace zolv::engine {

// The virtual endpoint transport's share of a block. A refused write latches the transport failure;
// the block itself still succeeds, and later blocks leave the transport alone until a command
// installs one again.
void WasapiAudio::Data::writeEndpointTransport(std::uint32_t frames)
{
    if (!transport || transportFailed.load(std::memory_order_acquire) != 0)
        return;
    bool written = false;
    if (multiSlot == 1) {
        const float *sources[kVirtualOutputSlots];
        for (std::size_t slot = 0; slot < kVirtualOutputSlots; ++slot) {
            const float *mix = nullptr;
            if (installedGraph && slotMixKeys[slot] != 0 && !mixSettings.outputMuted)
                mix = graphBlock->mixOutputBuffer(*installedGraph, slotMixKeys[slot]);
            sources[slot] = mix ? mix : silenceBlock.data();
        }
        written = transportQueries->writeSlots(*transport, sources, silenceBlock.data(), frames);
    } else {
        written = transportQueries->writeLive(*transport, liveBlock.data(), silenceBlock.data(), frames);
    }
    if (!written)
        transportFailed.exchange(1);
}

} // namespace zolv::engine
