#pragma once

#include <QJsonObject>
#include <QString>

namespace zolv::session::graph {
struct DuckProbe;
}

namespace zolv::engine {

// "duckTelemetry": what the engine measured for the inspected (mix, target channel) pair, from the
// Runtime's copy of the newest block's duck record. Every non-finite reading is an explicit null.
QJsonObject duckTelemetry(const QString &mixId, const QString &targetChannelId,
                          const session::graph::DuckProbe &record, bool running);

} // namespace zolv::engine
