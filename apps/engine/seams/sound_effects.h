#pragma once

#include "apps/engine/session_graph/sound_effect_slot_route.h"
#include "apps/engine/sound_effects/loaded_effect.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <array>
#include <functional>
#include <optional>

namespace zolv::engine {

// What sound-effect loading asks of the Runtime that holds it.
struct SoundEffectHost
{
    // True while the audio side is not idle: no load starts meanwhile.
    std::function<bool()> audioEngaged;
    // Pushes the state document (not forced).
    std::function<void()> publishState;
    // Playback slots that do not play let go of their stream readers and, with the flag, of their
    // in-memory samples, so that a budget may evict what only the loaded list still holds.
    std::function<void(bool samplesToo)> releaseIdleSlots;
};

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

    // Bound once by the Runtime after its seams are complete.
    virtual void attach(SoundEffectHost host) { Q_UNUSED(host); }
    // "effectPrepare" after the key check; nothing when clips are not loaded by this engine.
    virtual std::optional<QJsonObject> prepareEffect(const QJsonObject &args)
    {
        Q_UNUSED(args);
        return std::nullopt;
    }
    // True while a clip load is in flight.
    virtual bool isEffectLoading() const { return false; }
    // Audio stops: the prepare queue is dropped, the load in flight is cancelled and, with the flag,
    // queued cues show "unloaded".
    virtual void invalidateEffectLoads(bool unloadQueued) { Q_UNUSED(unloadQueued); }
    // The play-options check of one slot: false with its message.
    virtual bool checkPlayOptions(const QJsonObject &options, QString &error)
    {
        Q_UNUSED(options);
        Q_UNUSED(error);
        return true;
    }

    // What a play asks of the loaded clips. The source key of a clip file (empty when clips are
    // not loaded by this engine).
    virtual QString clipSourceKey(const QString &path) const
    {
        Q_UNUSED(path);
        return {};
    }
    // The loaded clip with this source key, stamped as just used; null when it is not loaded.
    virtual LoadedEffect *useLoadedEffect(const QString &key)
    {
        Q_UNUSED(key);
        return nullptr;
    }
    // A play found the cue's file no longer loaded: the record with this path shows "unloaded".
    virtual void markClipUnloaded(int cueId, const QString &path, const QString &key)
    {
        Q_UNUSED(cueId);
        Q_UNUSED(path);
        Q_UNUSED(key);
    }
    // A stop of the cue: the load in flight for it, if any, is cancelled.
    virtual void cancelLoadOf(int cueId) { Q_UNUSED(cueId); }
};

} // namespace zolv::engine
