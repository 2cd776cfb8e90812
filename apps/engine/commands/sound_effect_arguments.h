#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>

// The argument check that every sound-pad operation (a name beginning with "effect" that no earlier
// row of the dispatcher takes) passes before its own handler.

namespace zolv::engine {

// The refusal of a sound-pad request whose keys or "mixes" are not accepted; nothing when it may go on.
std::optional<QJsonObject> checkSoundEffectArguments(const QJsonObject &args);

} // namespace zolv::engine
