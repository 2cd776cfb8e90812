// The sound board's play and stops on the Runtime: "effect", "effectStop" and "effectsStop", the
// start of a loaded clip in one of the eight playback slots (formal plays take slot 0 with their
// own copy of the effects source's chains; previews take slots 1 to 7 and reach the monitor only),
// and the fallback path's block of the slots. Every check comes before any change; the play works
// on copies of the playback and chain records.

#include "apps/engine/runtime/runtime.h"

#include "apps/engine/control/control_reply.h"
#include "apps/engine/sound_effects/effect_spool.h"
#include "apps/engine/sound_effects/effect_spool_reader.h"
#include "apps/engine/sound_effects/sound_effect_playback.h"
#include "core/audio/engine/block/effect_stream_reader.h"
#include "core/audio/engine/wasapi_audio.h"
#include "core/session/document/session_normalisation.h"
#include "core/session/graph/graph_spec.h"

#include <QFileInfo>

#include <cmath>

namespace zolv::engine {

namespace {

const QString kArgPreview = QStringLiteral("preview");
const QString kArgAction = QStringLiteral("action");
const QString kEffectPlaySupplyShort = QStringLiteral("音效磁盘缓存供给不足，本次播放已停止");

// An absent key passes, since the play falls back on a default for it; a key that is present, even
// as null, goes through isNumberWithin.
bool presentNumberWithin(const QJsonObject &args, const char *key, double limit)
{
    const QJsonValue value = args.value(QLatin1String(key));
    return value.isUndefined() || isNumberWithin(value, limit);
}

// The command's argument checks in their order: the first refusal's text, empty when all pass.
QString effectArgumentRefusal(const QJsonObject &args)
{
    for (const char *key : {"gain", "monitor", "live"})
        if (!presentNumberWithin(args, key, 1.0))
            return QStringLiteral("音效发送与增益应在 0 至 1 之间");
    for (const char *key : {"fadeInMs", "fadeOutMs"})
        if (!presentNumberWithin(args, key, 5000.0))
            return QStringLiteral("音效淡入淡出应在 0 至 5000 毫秒之间");
    // An end of 0 or no end at all switches the order check off, because it stands for the end of
    // the file. With start 5, an end of 3 or of 5 is refused, while an end of 0 passes. The order
    // is compared only after both values have passed their own checks.
    const QJsonValue start = args.value(QStringLiteral("start"));
    const QJsonValue end = args.value(QStringLiteral("end"));
    const bool startValid = start.isUndefined() || isNumberWithin(start, INFINITY);
    const bool endValid = end.isUndefined() || isNumberWithin(end, INFINITY);
    if (!startValid || !endValid || (end.toDouble(0.0) > 0.0 && !(end.toDouble() > start.toDouble(0.0))))
        return QStringLiteral("音效裁剪区间无效，结束为 0 表示文件末尾");
    const QJsonValue id = args.value(QStringLiteral("id"));
    if (!id.isUndefined() && !isCueIdValue(id))
        return QStringLiteral("音效标识无效");
    for (const char *key : {"preview", "loop"}) {
        const QJsonValue value = args.value(QLatin1String(key));
        if (!value.isUndefined() && !value.isBool())
            return QStringLiteral("音效开关必须为布尔值");
    }
    // A missing action is fine: playSoundEffect then takes "restart".
    const QJsonValue action = args.value(kArgAction);
    if (!action.isUndefined()
        && !(action.isString()
             && QStringList{QStringLiteral("restart"), QStringLiteral("toggle"), QStringLiteral("overlap")}.contains(
                 action.toString())))
        return QStringLiteral("音效触发方式无效");
    return {};
}

} // namespace

// While a device tick is bound, its records are the ones in force and those of the sound board are
// not. Callers fetch the reference afresh in each command, because the answer depends on whether a
// tick is bound at that moment.
EffectPlaybackSlots &Runtime::effectPlaybackRecords()
{
    return m_boundDeviceWork.faultTick ? m_boundDeviceWork.faultTick->effectPlaybackSlots : m_soundBoard.playbackRecords;
}

const EffectPlaybackSlots &Runtime::soundEffectPlaybackRecords() const
{
    return m_boundDeviceWork.faultTick ? m_boundDeviceWork.faultTick->effectPlaybackSlots : m_soundBoard.playbackRecords;
}

// Does nothing without a running engine. With a bound tick the same call also brings that tick's
// meters up to date.
void Runtime::collectEngineRetirements()
{
    if (WasapiAudio *engine = runningEngine()) {
        if (m_boundDeviceWork.faultTick)
            engine->collectRetiredAndMeters(m_boundDeviceWork.faultTick->meters);
        else
            engine->collectRetired();
    }
}

// Refusals come in a fixed order (emergency mute, file, device, arguments) and change nothing.
// After them a preview toggle may end the command as a stop; otherwise the clip is looked up by
// its source key and handed to playSoundEffect.
QJsonObject Runtime::effectPlayCommand(const QJsonObject &args)
{
    if (m_mixState.settings.emergency)
        return makeResult(false, QStringLiteral("请先解除紧急静音，再明确播放音效"));
    const QJsonValue pathValue = args.value(QStringLiteral("path"));
    if (!pathValue.isString() || !QFileInfo(pathValue.toString()).isFile())
        return makeResult(false, QStringLiteral("音效文件不存在"));
    if (!nativeAudioRunning())
        return makeResult(false, QStringLiteral("请先启动音频设备"));
    if (const QString refusal = effectArgumentRefusal(args); !refusal.isEmpty())
        return makeResult(false, refusal);

    const int id = args.value(QStringLiteral("id")).toInt(-1);
    const bool preview = args.value(kArgPreview).toBool(false);
    // The toggle is settled before the clip is looked up, so a running preview can be switched off
    // even when its clip is no longer loaded. If no preview of this cue plays, the command goes on
    // and starts one.
    if (preview && id >= 0 && args.value(kArgAction) == QJsonValue(QStringLiteral("toggle"))) {
        const EffectPlaybackSlots &records = effectPlaybackRecords();
        const bool previewing = std::any_of(records.begin(), records.end(), [id](const SoundEffectReader &record) {
            return record.playing && record.preview && record.cueId == id;
        });
        if (previewing) {
            QString error;
            // The second call runs only when the stop succeeded, so error still holds the stop's
            // own reason after a failure.
            const bool stopped = stopSoundEffect(id, true, error) && engageEmergencyMute(true, false, error, false);
            return makeResult(stopped, stopped ? QString() : error);
        }
    }

    const QString path = pathValue.toString();
    // The key is worked out from the file as it is now, so a file that changed since it was
    // prepared finds no entry. The cue's record is then marked unloaded, which tells the client to
    // prepare it again.
    const QString key = m_seams.soundEffects->clipSourceKey(path);
    LoadedEffect *entry = key.isEmpty() ? nullptr : m_seams.soundEffects->useLoadedEffect(key);
    if (!entry) {
        m_seams.soundEffects->markClipUnloaded(id, path, key);
        return makeResult(false, QStringLiteral("素材未缓存或已变化，请重新准备"));
    }
    m_errorText.clear();
    // The entry may go while the play runs (a budget evicts what only the list holds).
    const LoadedEffect clip = *entry;
    QString error;
    if (!playSoundEffect(clip, args, error)) {
        // It stays the Runtime's error, which the state document shows.
        m_errorText = error;
        return makeResult(false, error);
    }
    return makeResult(true, QString());
}

// Picks a slot on copies of the records, fills it with a reader or with the samples in memory,
// applies the chain of a formal play, and only then asks the engine to start. The running playback
// records are replaced in the last step, so a return before it leaves the playing clips' records
// as they were.
bool Runtime::playSoundEffect(const LoadedEffect &entry, const QJsonObject &options, QString &error)
{
    const int id = options.value(QStringLiteral("id")).toInt(-1);
    const bool preview = options.value(kArgPreview).toBool(false);
    const QString action = options.value(kArgAction).toString(QStringLiteral("restart"));
    // A preview takes the place of an earlier one of the same cue, except with "overlap" or
    // without an id: id -1 would otherwise match other previews that have no id.
    const bool replacesPreview = preview && id >= 0 && action != QLatin1String("overlap");
    const std::shared_ptr<WasapiAudio> engine = sessionEngine();

    // Sends to individual mixes travel in the slot's chain, which is applied only when there is an
    // engine. Without one, a formal play that asks for them is refused rather than played with the
    // wrong routing.
    if (!engine && !preview && options.contains(QStringLiteral("mixes"))) {
        error = QStringLiteral("当前音频后端尚未提供音效矩阵发送");
        return false;
    }
    // Previews skip the plug-in check, since no chain is made for them further down.
    if (!preview) {
        session::GraphSpec description;
        if (!session::checkSessionDocument(m_routing.sessionDocument, description, error)
            || !checkSoundEffectPathPlugins(m_routing.sessionDocument, description, error))
            return false;
    }
    if (engine)
        collectEngineRetirements();
    // Readers of ended clips are let go in the running records, before the copy is taken. Done on
    // the copy alone, a refused play would leave them held.
    EffectPlaybackSlots &running = effectPlaybackRecords();
    for (SoundEffectReader &record : running)
        if (!record.playing)
            record.reader.reset();

    EffectPlaybackSlots records = running;
    SoundEffectSlots chains = effectSlotRecords();
    for (std::size_t n = 0; n < kSoundEffectSlots; ++n) {
        // A formal play replaces every formal clip, whatever its cue; a preview replaces only
        // previews of its own cue. The chain is cleared with the record, so a replaced slot counts
        // as free in the search below, even if it was holding a tail.
        const bool replaced = preview ? replacesPreview && records[n].cueId == id && records[n].preview
                                      : !records[n].preview;
        if (replaced) {
            records[n].playing = false;
            chains[n] = SoundEffectSlot{};
        }
    }
    // Bit n set means slot n may not be used. A preview starts with bit 0 set, which keeps it off
    // the formal slot. With a chain still active in slot 2 its mask is 1 | 4 = 5, and slot 1 is
    // the first that can be free.
    std::uint8_t slotMask = preview ? 1u : 0u;
    for (std::size_t n = 0; n < kSoundEffectSlots; ++n)
        if (chains[n].active)
            slotMask |= std::uint8_t(1u << n);
    // This search only settles whether a slot is left, so that a full board gets its own message.
    // The slot that really is used comes from the started record further down. A slot is taken
    // while its clip plays or while its chain is active.
    int slot = -1;
    if (!preview && !records[0].playing && (slotMask & 1u) == 0)
        slot = 0;
    for (int n = 1; slot < 0 && n < int(kSoundEffectSlots); ++n)
        if (!records[std::size_t(n)].playing && (slotMask >> n & 1u) == 0)
            slot = n;
    if (slot < 0) {
        error = QStringLiteral("8 个音效槽均在播放或保留尾音，请等待或停止音效");
        return false;
    }

    // These two sends are fixed here and overwrite whatever the command carried under the same
    // names.
    QJsonObject playOptions = options;
    playOptions.insert(QStringLiteral("return"), 1);
    playOptions.insert(QStringLiteral("record"), 0);
    SoundEffectReader *started = nullptr;
    // Positions count interleaved stereo samples, hence frames * 2: a clip of 48000 frames has
    // 96000 samples. startSoundEffect works out the range first, because the stream reader needs
    // its start, end and loop.
    if (entry.diskPcm) {
        started = startSoundEffect(records, entry.diskPcm->frames * 2, playOptions, error, slotMask);
        if (!started)
            return false;
        started->reader = openEffectStreamReader(entry.diskPcm, started->startSample, started->endSample, started->loop, error);
        if (!started->reader)
            return false;
    } else {
        started = startSoundEffectTaps(records, entry.samples, playOptions, error, slotMask);
        if (!started)
            return false;
    }
    // started points into the local records, so its distance from the first element is the slot
    // number. It stays usable until records is moved at the end; nothing may replace records
    // before that.
    slot = int(started - records.data());
    for (SoundEffectReader &record : records)
        if (record.playing)
            record.returnGain = 1.0f;

    if (engine && !preview) {
        SoundEffectSlot chain;
        // The chain begins with the gains that startSoundEffect settled on, not with the raw
        // options; only "mixes" is passed on as it came. The serial is raised even if applying the
        // chains then fails, so no number is used twice.
        chain.active = true;
        chain.serial = ++m_soundBoard.slotSerial;
        chain.gains = QJsonObject{{QStringLiteral("monitor"), double(started->monitorGain)},
                                  {QStringLiteral("live"), double(started->liveGain)}};
        if (options.contains(QStringLiteral("mixes")))
            chain.gains.insert(QStringLiteral("mixes"), options.value(QStringLiteral("mixes")));
        chains[std::size_t(slot)] = chain;
        if (!applySoundEffectSlotChains(std::move(chains), error, {}))
            return false;
        // chains has been moved away, so the key is read back from the applied records. It must be
        // in place before effectPlayRequest turns the record into the engine's request.
        started->sourceId = effectSlotRecords()[std::size_t(slot)].key;
    }
    if (engine) {
        bool accepted = true;
        // The engine stops the replaced preview before it starts the new one. A refused stop skips
        // the start, and either refusal latches an audio fault.
        if (replacesPreview) {
            accepted = engine->stopEffectSlot(id, true, error);
            collectEngineRetirements();
        }
        if (accepted) {
            accepted = engine->playEffect(std::uint32_t(slot), effectPlayRequest(*started), error);
            collectEngineRetirements();
        }
        if (!accepted) {
            latchAudioFault(error, false);
            return false;
        }
    }
    running = std::move(records);
    return true;
}

// The engine goes first: if it refuses, the records still show the clip as playing. Afterwards all
// slots with this cue and the same preview flag are ended, which may be several after overlapping
// plays.
bool Runtime::stopSoundEffect(int cueId, bool preview, QString &error)
{
    if (cueId > 31)
        return false;
    if (WasapiAudio *engine = runningEngine()) {
        const bool stopped = engine->stopEffectSlot(cueId, preview, error);
        if (!stopped) {
            latchAudioFault(error, false);
            return false;
        }
        collectEngineRetirements();
    }
    EffectPlaybackSlots &records = effectPlaybackRecords();
    SoundEffectSlots chains = effectSlotRecords();
    bool changed = false;
    for (std::size_t n = 0; n < kSoundEffectSlots; ++n) {
        SoundEffectReader &record = records[n];
        if (record.cueId != cueId || record.preview != preview)
            continue;
        record.playing = false;
        record.reader.reset();
        // A formal clip's chain stays active with its routes silenced, so the slot remains taken
        // in playSoundEffect's mask. A preview, or a slot without a chain, is cleared at once.
        if (!preview && chains[n].active) {
            chains[n].gains = silenceSoundEffectRoutes(chains[n].gains);
            changed = true;
        } else {
            // Has to be read before the next line resets the slot, or the removal of an active
            // chain would go unnoticed and not be applied.
            changed = changed || chains[n].active;
            chains[n] = SoundEffectSlot{};
        }
    }
    if (changed && !applySoundEffectSlotChains(std::move(chains), error, {}))
        return false;
    // A formal stop also ends a load in flight for this cue.
    if (!preview)
        m_seams.soundEffects->cancelLoadOf(cueId);
    return true;
}

QJsonObject Runtime::effectStopCommand(const QJsonObject &args)
{
    const QJsonValue idValue = args.value(QStringLiteral("id"));
    const QJsonValue previewValue = args.value(kArgPreview);
    if (!isCueIdValue(idValue) || !previewValue.isBool())
        return makeResult(false, QStringLiteral("音效停止标识无效"));
    const int id = idValue.toInt();
    const bool preview = previewValue.toBool();
    const EffectPlaybackSlots &records = effectPlaybackRecords();
    const SoundEffectSlots &chains = effectSlotRecords();
    // A cue counts as formally playing while its chain is active too, so a stop still reaches a
    // clip that has ended but keeps its tail.
    bool formalPlaying = false;
    for (std::size_t n = 0; n < kSoundEffectSlots; ++n)
        formalPlaying = formalPlaying
                        || (records[n].cueId == id && !records[n].preview && (records[n].playing || chains[n].active));
    // Nothing of the cue sounds, so only its load is cancelled and the mute is left alone. A
    // preview stop has no such short cut.
    if (!preview && !formalPlaying) {
        m_seams.soundEffects->cancelLoadOf(id);
        return makeResult(true, QString());
    }
    QString error;
    if (!stopSoundEffect(id, preview, error) || !engageEmergencyMute(true, !preview, error, false))
        return makeResult(false, error);
    return makeResult(true, QString());
}

// Ends formal plays and previews alike. The engine is asked first, and a refusal leaves the
// records untouched. Active chains are silenced, not cleared, so their slots are not free for a
// new clip straight away.
QJsonObject Runtime::effectsStopCommand()
{
    QString error;
    if (WasapiAudio *engine = runningEngine()) {
        if (!engine->stopAllEffects(error)) {
            latchAudioFault(error, false);
            return makeResult(false, error);
        }
        collectEngineRetirements();
    }
    for (SoundEffectReader &record : effectPlaybackRecords()) {
        record.playing = false;
        record.reader.reset();
    }
    SoundEffectSlots chains = effectSlotRecords();
    for (SoundEffectSlot &chain : chains)
        if (chain.active)
            chain.gains = silenceSoundEffectRoutes(chain.gains);
    if (!applySoundEffectSlotChains(std::move(chains), error, {}))
        return makeResult(false, error);
    // Queued loads go as well, and their records fall back from "queued" to "unloaded".
    m_seams.soundEffects->invalidateEffectLoads(true);
    if (!engageEmergencyMute(true, true, error, false))
        return makeResult(false, error);
    return makeResult(true, QString());
}

// The readers are looked at after the mix, so a reader that failed during this very block is
// reported in the same call.
void Runtime::checkSoundEffectSupply(float *monitor, float *live, float *ret, std::int64_t frames)
{
    EffectPlaybackSlots &records = effectPlaybackRecords();
    mixSoundEffectReaders(records, monitor, live, ret, frames);
    for (const SoundEffectReader &record : records)
        if (record.reader && record.reader->failed())
            m_errorText = kEffectPlaySupplyShort;
}

} // namespace zolv::engine
