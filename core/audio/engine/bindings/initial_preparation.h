#pragma once

#include "core/audio/engine/paths/device_stream/path_start.h"
#include "core/audio/engine/paths/device_stream/stream_client.h"

#include <QString>

#include <cstdint>
#include <memory>

namespace zolv::engine {

namespace private_audio {
class MonitorStage;
}

// The user message for a graph library error code of an audio start.
QString graphErrorMessage(std::uint32_t code);

// Logs the warning line of a path that failed to start during an audio start (direction, mode,
// stages, reason and the stream's results) and returns its user text. The wait record's result
// stands in for `result` when the start's wait itself failed. Preparing thread.
QString reportPreparationFailure(bool input, std::int32_t mode, const StreamClient &stream,
                                 platform::host::HRESULT result, const PathStartWait &wait);

// A monitor limiter stage able to delay `delayFrames`.
std::shared_ptr<private_audio::MonitorStage> makeMonitorStage(std::uint32_t delayFrames);

} // namespace zolv::engine
