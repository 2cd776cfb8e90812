/*
 * Supplies the non-trivial parts of an audio start request: its defaults, its cancel test, and the
 * helpers that turn endpoint names into slot numbers and checked claims into engine bindings.
 * AudioDeviceWork validates such a request and polls isCancelled() while the start runs.
 */
#include "apps/engine/device_work/audio_device_request.h"

#include "core/audio/engine/ownership/audio_stop_context.h"

namespace zolv::engine {

AudioDeviceRequest::AudioDeviceRequest()
{
    session::initVoiceChainDefaults(mixSettings);
}

bool AudioDeviceRequest::isCancelled() const
{
    // Either signal is enough, and a missing one counts as not set.
    return (cancelFlag && cancelFlag->load(std::memory_order_acquire)) || (stopContext && stopContext->isSet());
}

int endpointSlotIndex(const QString &endpointId)
{
    // The position in this list is the slot number, so "zolv-endpoint:mix2" gives 1; reordering
    // the names would renumber the slots.
    static const char *const names[kVirtualOutputSlots] = {"zolv-endpoint:live", "zolv-endpoint:mix2",
                                                           "zolv-endpoint:mix3", "zolv-endpoint:mix4",
                                                           "zolv-endpoint:mix5"};
    for (int slot = 0; slot < int(kVirtualOutputSlots); ++slot)
        if (endpointId == QLatin1StringView(names[slot]))
            return slot;
    return -1;
}

std::vector<OutputBinding> engineOutputBindings(const std::vector<OutputClaim> &claims)
{
    std::vector<OutputBinding> bindings;
    bindings.reserve(claims.size());
    // Order is kept; noRecordingEndpoint and isSlotOutput are not passed on.
    for (const OutputClaim &claim : claims)
        bindings.push_back(OutputBinding{claim.endpointId, claim.mixHash, claim.left, claim.right,
                                         std::uint8_t(claim.monitor ? 1 : 0), 0});
    return bindings;
}

std::shared_ptr<AudioStopContext> makeAudioStopContext()
{
    return std::make_shared<AudioStopContext>();
}

} // namespace zolv::engine
