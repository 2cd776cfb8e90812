#pragma once

#include <QJsonValue>

namespace zolv::engine {

// Whether a control request's `id` may be run after the connection's last admitted id: a JSON number
// (not a text or a boolean), finite, integral, at least 1, at most 2^53-1 and above `lastRequestId`.
bool isAdmissibleId(const QJsonValue &id, double lastRequestId);

} // namespace zolv::engine
