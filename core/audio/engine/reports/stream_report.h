#pragma once

#include "core/audio/engine/wasapi_audio.h"

#include <QJsonObject>

namespace zolv::engine {

struct StreamClient;

// The report of one endpoint stream: format, period and buffer sizes, the shared-mode period
// capabilities with the result of every setup call, device periods, endpoint buffering and event
// cadence. Without a stream: {connected: false}; without a format yet: {connected: engine runs}.
// Reads single values without locks and changes nothing; control thread.
QJsonObject streamClientJson(const WasapiAudio::Data &engine, const StreamClient *stream);
// The same made by `Members` (JsonMembers or JsonReportText).
template <typename Members>
typename Members::Object streamClient(const WasapiAudio::Data &engine, const StreamClient *stream);
// The same members added to `report`, for a report that goes on with members of its own.
template <typename Members>
void addStreamClientMembers(Members &report, const WasapiAudio::Data &engine, const StreamClient *stream);

} // namespace zolv::engine
