/*
 * Turns play options into a running slot record, then renders the slots into the output buffers. A
 * start checks the options, resolves the trim to float positions, picks a slot, stops what the new
 * play replaces and fills the record; a refusal returns before any record has changed. The mix
 * moves the position of each playing record forward and clears its playing flag when the region
 * ends. The two halves share just the slot array, and a playing slot must hold samples or a reader
 * before it is mixed.
 */
#include "apps/engine/sound_effects/sound_effect_playback.h"

#include "apps/engine/commands/sound_effect_arguments.h"
#include "core/audio/engine/block/effect_stream_reader.h"
#include "core/session/common/sound_effect_fields.h"
#include "core/session/common/string_hash.h"
#include "core/session/graph/effect_slot_ids.h"

#include <QJsonValue>

#include <algorithm>
#include <array>
#include <cmath>

namespace zolv::engine {

namespace {

const QString kOptionPreview = QStringLiteral("preview");
const QString kOptionAction = QStringLiteral("action");
const QString kActionOverlap = QStringLiteral("overlap");

// Absent, or a finite JSON number from 0 to limit.
bool inRangeOrAbsent(const QJsonValue &value, double limit)
{
    // A missing key is undefined and passes; an explicit JSON null is not undefined and fails the
    // number check.
    return value.isUndefined() || isNumberWithin(value, limit);
}

bool boolOrAbsent(const QJsonValue &value)
{
    return value.isUndefined() || value.isBool();
}

float gainOf(const QJsonObject &options, const QString &key, float fallback)
{
    return float(options.value(key).toDouble(double(fallback)));
}

// The lowest slot the play may take: a formal play replaces a running formal play or takes a free
// slot; a preview takes a free slot or restarts the same cue's preview (not for "overlap").
int chooseSlot(const EffectPlaybackSlots &records, std::uint8_t slotMask, bool preview, int id, const QString &action)
{
    for (int i = 0; i < int(records.size()); ++i) {
        const SoundEffectReader &record = records[std::size_t(i)];
        // A set mask bit keeps a stopped slot busy. A formal play takes the first slot that is
        // free or runs a formal clip, whatever the action: with slot 0 in preview, slot 1 free and
        // slot 2 formal it gets slot 1, and startSoundEffect then stops slot 2.
        const bool busy = record.playing || (slotMask >> i & 1u) != 0;
        const bool qualifies = preview ? !busy
                                             || (id >= 0 && action != kActionOverlap && record.playing && record.cueId == id
                                                 && record.preview)
                                       : (record.playing && !record.preview) || !busy;
        if (qualifies)
            return i;
    }
    return -1;
}

} // namespace

bool isNumberWithin(const QJsonValue &value, double limit)
{
    if (!value.isDouble())
        return false;
    const double number = value.toDouble();
    return std::isfinite(number) && number >= 0.0 && number <= limit;
}

bool isCueIdValue(const QJsonValue &value)
{
    return isNumberWithin(value, 31.0) && std::floor(value.toDouble()) == value.toDouble();
}

bool parseSoundEffectPlayback(const QJsonObject &options, QString &error)
{
    if (!session::parseSoundEffectMixGains(options.value(QStringLiteral("mixes")), error))
        return false;
    for (const char *key : {"gain", "monitor", "live", "return", "record"}) {
        if (!inRangeOrAbsent(options.value(QLatin1String(key)), 1.0)) {
            error = QStringLiteral("音效音量或发送超出范围");
            return false;
        }
    }
    for (const char *key : {"start", "end", "fadeInMs", "fadeOutMs"}) {
        // Fades are given in milliseconds and the trim in seconds, hence the separate limits.
        const double limit = QLatin1String(key).startsWith(QLatin1String("fade")) ? 5000.0 : 21600.0;
        if (!inRangeOrAbsent(options.value(QLatin1String(key)), limit)) {
            error = QStringLiteral("音效裁剪或淡化参数无效");
            return false;
        }
    }
    if (!boolOrAbsent(options.value(kOptionPreview)) || !boolOrAbsent(options.value(QStringLiteral("loop")))) {
        error = QStringLiteral("音效开关参数无效");
        return false;
    }
    const QJsonValue action = options.value(kOptionAction);
    if (!action.isUndefined()
        && !(action.isString()
             && QStringList{QStringLiteral("restart"), kActionOverlap, QStringLiteral("toggle")}.contains(action.toString()))) {
        error = QStringLiteral("未知音效播放方式");
        return false;
    }
    return true;
}

SoundEffectReader *startSoundEffect(EffectPlaybackSlots &records, std::int64_t totalSamples, const QJsonObject &options,
                                    QString &error, std::uint8_t slotMask)
{
    // A frame is two floats, so an odd count cannot be whole stereo frames. A null clip arrives
    // from startSoundEffectTaps as 0.
    if (totalSamples <= 0 || totalSamples % 2 != 0) {
        error = QStringLiteral("音效没有有效双声道音频");
        return nullptr;
    }
    if (!parseSoundEffectPlayback(options, error))
        return nullptr;
    const QJsonValue idValue = options.value(QStringLiteral("id"));
    if (!idValue.isUndefined()
        && !(idValue.isDouble() && std::floor(idValue.toDouble()) == idValue.toDouble() && idValue.toDouble() >= -1.0
             && idValue.toDouble() <= 31.0)) {
        error = QStringLiteral("音效标识无效");
        return nullptr;
    }
    // -1 stands for a play without a cue; a preview with it matches no running preview and so
    // replaces nothing.
    const int id = idValue.isUndefined() ? -1 : int(idValue.toDouble());
    const bool preview = options.value(kOptionPreview).toBool(false);
    const QString action = options.value(kOptionAction).toString(QStringLiteral("restart"));
    const double start = options.value(QStringLiteral("start")).toDouble(0.0);
    const double end = options.value(QStringLiteral("end")).toDouble(0.0);
    const double duration = double(totalSamples / 2) / kEffectSampleRate;
    // An end of 0, or none, means the end of the clip.
    const double effectiveEnd = end > 0.0 ? end : duration;
    // The end may pass the duration by one frame, to absorb rounding in the seconds; the min below
    // brings it back to the clip's length.
    if (start >= effectiveEnd || start >= duration || effectiveEnd > duration + 1.0 / kEffectSampleRate) {
        error = QStringLiteral("裁剪区间超出音效时长 %1 秒").arg(duration, 0, 'f', 2);
        return nullptr;
    }
    // Truncating to whole frames before doubling keeps both positions even, so a region starts on
    // a frame boundary: 0.25 s is 12000 frames, position 24000.
    const std::int64_t startSample = 2 * std::int64_t(std::trunc(start * kEffectSampleRate));
    const std::int64_t endSample = std::min(2 * std::int64_t(std::trunc(effectiveEnd * kEffectSampleRate)), totalSamples);
    // Two times within one frame pass the check in seconds but truncate to the same position:
    // 0.00001 s and 0.00002 s are 0.48 and 0.96 frames, both 0.
    if (endSample - startSample <= 0) {
        error = QStringLiteral("音效裁剪区间不足一帧");
        return nullptr;
    }
    // Must come before the flags are cleared below: a running formal slot whose mask bit is set
    // qualifies only through its playing flag. A failure here also leaves the running clips alone.
    const int slot = chooseSlot(records, slotMask, preview, id, action);
    if (slot < 0) {
        error = QStringLiteral("8 个音效播放槽均在播放或保留尾音，请等待或停止音效");
        return nullptr;
    }
    // A formal play stops every formal record and leaves previews running; a preview stops only
    // earlier previews of its own cue, and none for "overlap".
    for (SoundEffectReader &record : records) {
        const bool replaced = preview ? id >= 0 && action != kActionOverlap && record.cueId == id && record.preview
                                      : !record.preview;
        if (replaced)
            record.playing = false;
    }

    SoundEffectReader &record = records[std::size_t(slot)];
    // The reset also drops the old samples and reader, which is how startSoundEffectTaps
    // recognises the record that still needs its clip.
    record = SoundEffectReader{};
    record.cueId = id;
    record.preview = preview;
    record.position = startSample;
    record.startSample = startSample;
    record.endSample = endSample;
    record.gain = gainOf(options, QStringLiteral("gain"), 1.0f);
    record.monitorGain = gainOf(options, QStringLiteral("monitor"), 1.0f);
    record.liveGain = gainOf(options, QStringLiteral("live"), 1.0f);
    record.returnGain = gainOf(options, QStringLiteral("return"), 1.0f);
    // Without a "record" option the recording follows the live send: live 0.3 gives record 0.3.
    record.recordGain = gainOf(options, QStringLiteral("record"), record.liveGain);
    // A preview is heard on the monitor alone, whatever sends the options ask for; "gain" still
    // applies.
    if (preview) {
        record.monitorGain = 1.0f;
        record.liveGain = record.returnGain = record.recordGain = 0.0f;
    }
    const std::int64_t span = (endSample - startSample) / 2;
    const auto fadeFrames = [&](const char *key) {
        const double milliseconds = options.value(QLatin1String(key)).toDouble(0.0);
        // A fade is at most as long as the region: 500 ms is 24000 frames, cut to 12000 when the
        // region has 12000.
        return std::min(std::int64_t(std::trunc(milliseconds * kEffectSampleRate / 1000.0)), span);
    };
    record.fadeInFrames = fadeFrames("fadeInMs");
    record.fadeOutFrames = fadeFrames("fadeOutMs");
    record.loop = options.value(QStringLiteral("loop")).toBool(false);
    record.playing = true;
    record.formal = !preview;
    return &record;
}

SoundEffectReader *startSoundEffectTaps(EffectPlaybackSlots &records, const std::shared_ptr<const std::vector<float>> &pcm,
                                        const QJsonObject &options, QString &error, std::uint8_t slotMask)
{
    const std::int64_t total = pcm ? std::int64_t(pcm->size()) : 0;
    SoundEffectReader *started = startSoundEffect(records, total, options, error, slotMask);
    if (!started)
        return nullptr;
    // Records that already have a source keep it; the new one shares ownership, so the clip
    // outlives its other holders while the record refers to it.
    for (SoundEffectReader &record : records)
        if (record.playing && !record.samples && !record.reader)
            record.samples = pcm;
    return started;
}

QJsonObject silenceSoundEffectRoutes(const QJsonObject &routes)
{
    QJsonObject silent = routes;
    silent.insert(QStringLiteral("monitor"), 0);
    silent.insert(QStringLiteral("live"), 0);
    // "mixes" is added only if the routes had it, with its keys kept, while "monitor" and "live"
    // are set even when absent.
    if (routes.contains(QStringLiteral("mixes"))) {
        QJsonObject mixes = routes.value(QStringLiteral("mixes")).toObject();
        for (auto it = mixes.begin(); it != mixes.end(); ++it)
            it.value() = 0;
        silent.insert(QStringLiteral("mixes"), mixes);
    }
    return silent;
}

void mixSoundEffectReaders(EffectPlaybackSlots &records, float *monitor, float *live, float *ret, std::int64_t frames,
                           float *record)
{
    // With no frames the buffers are left as they are, not cleared.
    if (frames <= 0)
        return;
    const std::int64_t count = frames * 2;
    std::fill(monitor, monitor + count, 0.0f);
    std::fill(live, live + count, 0.0f);
    std::fill(ret, ret + count, 0.0f);
    if (record)
        std::fill(record, record + count, 0.0f);

    std::array<float, std::size_t(kEffectMixBlockFrames) * 2> block;
    for (SoundEffectReader &slot : records) {
        if (!slot.playing)
            continue;
        if (slot.reader) {
            // The stack buffer holds no more than this many frames.
            if (frames > kEffectMixBlockFrames) {
                slot.playing = false;
                continue;
            }
            // A one-shot slot reads only what is left: position 47980 with end 48000 asks for 10
            // frames. A looping slot asks for the full block, so the reader must deliver the audio
            // already wrapped.
            const std::int64_t wanted =
                slot.loop ? frames : std::min(frames, std::max<std::int64_t>(0, slot.endSample - slot.position) / 2);
            if (wanted != 0 && !slot.reader->read(block.data(), std::uint32_t(wanted))) {
                slot.playing = false;
                continue;
            }
        }
        for (std::int64_t k = 0; k < count; ++k) {
            // Tested before each float, so a loop can wrap in mid-block. A one-shot clip that ends
            // exactly with the block stays marked as playing until the next call.
            if (slot.position >= slot.endSample) {
                if (!slot.loop) {
                    slot.playing = false;
                    break;
                }
                slot.position = slot.startSample;
            }
            // Dividing by 2 gives both channels of a frame the same fade. A 4-frame fade-in runs
            // 0, 0.25, 0.5, 0.75, then 1; a 4-frame fade-out ends 0.75, 0.5, 0.25, 0. Where they
            // overlap the smaller wins, and a loop repeats both on each pass.
            float fade = 1.0f;
            if (slot.fadeInFrames > 0)
                fade = std::min(float((slot.position - slot.startSample) / 2) / float(slot.fadeInFrames), 1.0f);
            if (slot.fadeOutFrames > 0)
                fade = std::min(float((slot.endSample - slot.position - 1) / 2) / float(slot.fadeOutFrames), fade);
            // Streamed audio is indexed from the start of this block, in-memory audio from the
            // start of the clip.
            const float sample = slot.reader ? block[std::size_t(k)] : (*slot.samples)[std::size_t(slot.position)];
            ++slot.position;
            const float value = fade * (sample * slot.gain);
            monitor[k] += value * slot.monitorGain;
            live[k] += value * slot.liveGain;
            ret[k] += value * slot.returnGain;
            if (record)
                record[k] += value * slot.recordGain;
        }
    }
}

std::uint64_t hashEffectSlotNodeKey(const QString &prefix, const QString &kind, std::uint64_t index)
{
    return session::fnv1a64(prefix + kind + QLatin1Char(':') + QString::number(index));
}

QString effectSlotInstanceKey(std::uint64_t slot, std::uint64_t effectKey)
{
    return QStringLiteral("runtime:") + QString::number(session::fnv1a64(session::effectSlotEffectId(slot, effectKey)));
}

EffectPlayRequest effectPlayRequest(const SoundEffectReader &record)
{
    EffectPlayRequest request;
    request.samples = record.samples;
    request.reader = record.reader;
    // Equal to the region start until the record has been mixed.
    request.playStart = record.position;
    request.regionStart = record.startSample;
    request.regionEnd = record.endSample;
    request.fadeInFrames = record.fadeInFrames;
    request.fadeOutFrames = record.fadeOutFrames;
    request.gain = record.gain;
    request.monitorGain = record.monitorGain;
    request.liveGain = record.liveGain;
    request.cueIndex = record.cueId;
    request.preview = record.preview;
    request.loop = record.loop;
    request.stopOthers = record.formal;
    // startSoundEffect resets sourceId, so a formal play needs it set on the record before this
    // call.
    request.targetSourceKey = record.preview ? 0 : record.sourceId;
    return request;
}

} // namespace zolv::engine
