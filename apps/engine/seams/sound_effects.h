#pragma once

#include "apps/engine/session_graph/sound_effect_slot_route.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <array>
#include <optional>

namespace zolv::engine {

// Sound-effect playback, as far as the dispatcher reaches it. Main thread only.
class SoundEffects
{
public:
    virtual ~SoundEffects() = default;
    // The argument-key check for names beginning with "effect" that reach it; a reply ends the dispatch.
    virtual std::optional<QJsonObject> checkArgumentKeys(const QString &op, const QJsonObject &args) = 0;

    // The eight playback slots as the graph wiring reads them; a graph application hands the rewired
    // copy back once its document is committed. No slot plays until playback lands.
    virtual SoundEffectSlotRoutes slotRoutes() const { return {}; }
    virtual void assignSlotRoutes(const SoundEffectSlotRoutes &routes) { Q_UNUSED(routes); }
    // The 32 prepared-clip status slots (empty: free) and the source keys of the clips held in memory.
    virtual std::array<QJsonObject, 32> preparedEffectStatusSlots() const { return {}; }
    virtual QStringList loadedSoundEffects() const { return {}; }
    // The play-options check of one slot: false with its message.
    virtual bool checkPlayOptions(const QJsonObject &options, QString &error)
    {
        Q_UNUSED(options);
        Q_UNUSED(error);
        return true;
    }
};

} // namespace zolv::engine
