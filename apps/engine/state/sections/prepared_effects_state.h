#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QStringList>

#include <array>

namespace zolv::engine {

inline constexpr std::size_t kPreparedEffectSlots = 32;

// "preparedEffects": every occupied prepared-clip slot in slot order; a "ready" clip whose source
// is no longer held in memory reads "unloaded".
QJsonArray preparedEffectsState(const std::array<QJsonObject, kPreparedEffectSlots> &statusSlots,
                                const QStringList &loadedSourceKeys);

} // namespace zolv::engine
