#include "core/audio/engine/engine_data.h"

namespace zolv::engine {

MeterSnapshot &WasapiAudio::Data::resetMeterSnapshot(MeterSnapshot &snapshot)
{
    snapshot.framePosition = 0;
    snapshot.bindingKey = 0;
    snapshot.appliedSequence = 0;
    snapshot.blockFrames = 0;
    snapshot.micMuted = 0;
    snapshot.muted = 0;
    snapshot.monitorStrip = {};
    snapshot.liveStrip = {};
    snapshot.sourcePeaks.fill(0.0f);
    snapshot.monitorPeak = 0.0f;
    snapshot.livePeak = 0.0f;
    snapshot.channelPeaks.fill(0.0f);
    snapshot.monitorStageLatency = 0;
    snapshot.liveLatency = 0;
    snapshot.monitorLatency = 0;
    // A default meter record is the empty one: levels 0, loudness readings at minus infinity.
    snapshot.channelMeters.fill({});
    snapshot.mixMeters.fill({});
    snapshot.sendMeters.fill({});
    snapshot.channelMeterCount = 0;
    snapshot.mixMeterCount = 0;
    snapshot.sendMeterCount = 0;
    return snapshot;
}

} // namespace zolv::engine
