#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>

// The argument check that every sound-pad operation (a name beginning with "effect" that no earlier
// row of the dispatcher takes) passes before its own handler.

namespace zolv::engine {

// The per-mix sends of a sound-effect request: at most five mix ids, each mapping to a gain from 0
// to 1. An absent value passes. False with the user text in error; error is untouched on success.
bool parseSoundEffectMixGains(const QJsonValue &mixes, QString &error);

// The refusal of a sound-pad request whose keys or "mixes" are not accepted; nothing when it may go on.
std::optional<QJsonObject> checkSoundEffectArguments(const QJsonObject &args);

} // namespace zolv::engine
