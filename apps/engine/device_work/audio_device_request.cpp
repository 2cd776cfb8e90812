#include "apps/engine/device_work/audio_device_request.h"

#include "core/audio/engine/ownership/audio_stop_context.h"

namespace zolv::engine {

AudioDeviceRequest::AudioDeviceRequest()
{
    session::initVoiceChainDefaults(mixSettings);
}

bool AudioDeviceRequest::isCancelled() const
{
    return (cancelFlag && cancelFlag->load(std::memory_order_acquire)) || (stopContext && stopContext->isSet());
}

std::shared_ptr<AudioStopContext> makeAudioStopContext()
{
    return std::make_shared<AudioStopContext>();
}

} // namespace zolv::engine
