#include "core/audio/engine/engine_data.h"

namespace zolv::engine {

// The monitor handover needs the output paths' render side. Until the paths can confirm one, no
// handover is ever armed: the callers restart the lanes instead, and nothing is left to settle.
void WasapiAudio::Data::settleOutputCommands(bool) {}

bool WasapiAudio::Data::armMonitorHandover(OutputPath &, std::uint64_t, std::uint64_t, const ControlCommand &,
                                           ControlOutcome &)
{
    return false;
}

void WasapiAudio::Data::restartDirectStream(StreamClient &stream)
{
    // Render from a cleared state; the stream holds no device client to stop and start yet.
    stream.storedSnapshot = PathSnapshot{};
    stream.fadeRemaining = 0;
}

} // namespace zolv::engine
