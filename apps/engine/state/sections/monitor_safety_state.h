#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>

namespace zolv::engine {

// "monitorSafety" up to its "reason" and "systemPlaybackCaptureMode": the engine's copy policy
// (the "protect" default without a native engine), whether it applies now, whether the system has
// a live virtual endpoint and what the user is told. The copy warning completes it.
QJsonObject monitorSafetySummary(const std::optional<QJsonObject> &copyPolicy, bool available,
                                 bool liveVirtualEndpointFound, const QString &guardedOutputId);

} // namespace zolv::engine
