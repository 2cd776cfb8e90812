#pragma once

#include "core/audio/engine/wasapi_audio.h"

#include <QJsonObject>

namespace zolv::engine {

struct StreamClient;
class JsonTextObject;

// The report of one endpoint stream: format, period and buffer sizes, the shared-mode period
// capabilities with the result of every setup call, device periods, endpoint buffering and event
// cadence. Without a stream: {connected: false}; without a format yet: {connected: engine runs}.
// Reads single values without locks and changes nothing; control thread.
QJsonObject streamClientJson(const WasapiAudio::Data &engine, const StreamClient *stream);
// Two of the readings the report gives, as it gives them; none without a format.
struct StreamClientReadings {
    bool present = false;
    double submittedFrames = 0.0;
    double processedUs = 0.0;
};
// The same members added to `report`, for a report that goes on with members of its own.
StreamClientReadings addStreamClientMembers(JsonTextObject &report, const WasapiAudio::Data &engine,
                                            const StreamClient *stream);
// The "sampleRate" the report gives `stream`; 0 when it gives none.
double streamSampleRate(const StreamClient *stream);

} // namespace zolv::engine
