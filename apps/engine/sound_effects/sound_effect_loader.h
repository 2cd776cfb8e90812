#pragma once

#include "apps/engine/seams/sound_effects.h"
#include "apps/engine/sound_effects/clip_copy.h"
#include "apps/engine/sound_effects/effect_spool.h"
#include "apps/engine/sound_effects/loaded_effect.h"
#include "apps/engine/thread_handover/owner_thread_mailbox.h"

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace zolv::engine {

struct EffectLoad;

// The sound board's clips in the engine: one status record per cue, the prepare queue, the one load
// in flight (copy, decode, check, spill, analyse) and the list of decoded clips, bounded by the
// memory and disk budgets.
//
// Thread use: the main thread; the decoder hands its pieces over to it.
class SoundEffectLoader : public QObject, public SoundEffects
{
public:
    static constexpr int kCueCount = 32;
    static constexpr std::int64_t kMemoryClipLimit = 8388608;
    static constexpr std::int64_t kMemoryTotalLimit = 33554432;
    // Samples (two per frame) a clip may hold in memory; one more spills it.
    static constexpr std::int64_t kMemorySampleLimit = 2097152;

    explicit SoundEffectLoader(QObject *parent = nullptr);
    ~SoundEffectLoader() override;

    std::optional<QJsonObject> checkArgumentKeys(const QString &op, const QJsonObject &args) override;
    // The slots' routes as the last committed graph wired them: later graph applications wire the
    // playing slots again.
    SoundEffectSlotRoutes slotRoutes() const override { return m_slotRoutes; }
    void assignSlotRoutes(const SoundEffectSlotRoutes &routes) override { m_slotRoutes = routes; }
    std::array<QJsonObject, 32> preparedEffectStatusSlots() const override { return m_records; }
    QStringList loadedSoundEffects() const override;
    void attach(SoundEffectHost host) override;
    std::optional<QJsonObject> prepareEffect(const QJsonObject &args) override;
    bool isEffectLoading() const override { return m_loadingCount > 0; }
    void invalidateEffectLoads(bool unloadQueued) override;
    bool checkPlayOptions(const QJsonObject &options, QString &error) override;
    QString clipSourceKey(const QString &path) const override { return sourceKey(path); }
    LoadedEffect *useLoadedEffect(const QString &key) override;
    void markClipUnloaded(int cueId, const QString &path, const QString &key) override;
    void cancelLoadOf(int cueId) override;

    // The file's canonical path, size and modification time (ms) joined by "|".
    static QString sourceKey(const QString &path);

    // The prepare of a checked request: queues the cue's load, or marks it ready when the file is loaded.
    void soundEffectStatus(int cueId, const QString &path);
    void loadNextQueuedEffect();
    void loadEffect(const QString &path, const QJsonObject &job);

    // The budgets: true when the bytes fit, after evicting the least recently used clips that only
    // the list holds.
    bool reserveSoundEffectDisk(std::int64_t newTotal, EffectDiskReservation *reservation);
    bool reserveSoundEffectMemory(std::int64_t bytes);

    const std::vector<LoadedEffect> &loadedEffects() const { return m_loaded; }
    // Appends a decoded clip to the list, stamped as just used.
    void addLoadedEffect(LoadedEffect entry);
    LoadedEffect *findLoadedEffect(const QString &key);
    void stampUse(LoadedEffect &entry);
    int currentLoadId() const { return m_currentLoadId; }
    std::uint64_t effectGeneration() const { return m_generation; }
    const QList<QJsonObject> &prepareQueue() const { return m_queue; }
    const std::shared_ptr<EffectSpoolSession> &spoolSession() const { return m_spoolSession; }

private:
    // A clip's copy, made on a pool thread, on its way back to the load that asked for it.
    struct CopiedClip {
        std::shared_ptr<EffectLoad> load;
        ClipCopy copy;
    };

    bool isEffectLoadCurrent(const EffectLoad &load) const;
    void onClipCopied(CopiedClip copied);
    void failEffectLoad(const std::shared_ptr<EffectLoad> &load, const QString &message);
    void finishEffectLoad(const std::shared_ptr<EffectLoad> &load);
    void onDecodedBuffer(const std::shared_ptr<EffectLoad> &load);
    void onDecodeError(const std::shared_ptr<EffectLoad> &load, const QString &text);
    void onDecodeFinished(const std::shared_ptr<EffectLoad> &load);
    // Writes samples to the open spool file; false when the write falls short.
    bool writeSpool(EffectLoad &load, const float *data, std::int64_t count);
    std::int64_t memoryInUse() const;
    void armDrain(int milliseconds);
    void publish();

    SoundEffectHost m_host;
    SoundEffectSlotRoutes m_slotRoutes;
    std::array<QJsonObject, 32> m_records;
    QList<QJsonObject> m_queue;
    std::vector<LoadedEffect> m_loaded;
    int m_loadingCount = 0;
    int m_currentLoadId = -1;
    std::function<void()> m_cancel;
    std::uint64_t m_generation = 0;
    std::int64_t m_useCounter = 0;
    std::shared_ptr<EffectSpoolSession> m_spoolSession;
    // Last, so that it goes first: no copy is taken by a loader being destroyed.
    OwnerThreadMailbox<CopiedClip> m_copiedClips;
};

} // namespace zolv::engine
