#include "core/audio/engine/ownership/audio_stop_context.h"

namespace zolv::engine {

AudioStopContext::AudioStopContext()
{
    auto created = std::make_unique<platform::host::Event>(platform::host::EventReset::Manual);
    if (created->isOpen())
        event = std::move(created);
}

void AudioStopContext::set()
{
    flags.fetch_or(kCancelRequested, std::memory_order_acq_rel);
    if (event)
        event->set();
}

} // namespace zolv::engine
