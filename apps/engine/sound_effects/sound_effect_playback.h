#pragma once

#include "apps/engine/faults/sound_effect_slots.h"
#include "apps/engine/sound_effects/effect_analysis.h"
#include "core/audio/engine/block/effect_play_request.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

// The eight playback slots of the sound board: the play options, the start of a clip on a slot
// with its trim, fades and gains, the silencing of a slot's routes and the mix of the slots over
// one block. Clips are 48000 Hz interleaved stereo float; positions count floats (two per frame).
// Main thread, except that the engine renders from the copies it is handed.

namespace zolv::engine {

// The largest block a streamed slot reads in one go; a larger block stops it.
inline constexpr std::int64_t kEffectMixBlockFrames = 4096;

// A finite JSON number from 0 to limit (a number held in a string is none).
bool isNumberWithin(const QJsonValue &value, double limit);
// A cue id as the commands take it: a whole JSON number from 0 to 31.
bool isCueIdValue(const QJsonValue &value);

// The play options ("mixes", gains and sends, trim and fades, switches, "action") as a slot and the
// slot graph take them: false with the first refusal in error.
bool parseSoundEffectPlayback(const QJsonObject &options, QString &error);

// Checks the options and the trim against a clip of totalSamples floats, chooses a slot (slots
// whose bit is set in slotMask are busy) and starts the clip on it. Nothing with error set.
SoundEffectReader *startSoundEffect(EffectPlaybackSlots &records, std::int64_t totalSamples, const QJsonObject &options,
                                    QString &error, std::uint8_t slotMask);
// startSoundEffect over an in-memory clip, which the record just started then holds; that record.
SoundEffectReader *startSoundEffectTaps(EffectPlaybackSlots &records, const std::shared_ptr<const std::vector<float>> &pcm,
                                        const QJsonObject &options, QString &error, std::uint8_t slotMask);

// A copy of a slot's routes with "monitor", "live" and every member of "mixes" at 0.
QJsonObject silenceSoundEffectRoutes(const QJsonObject &routes);

// One block of every playing slot, slot 0 first: the monitor, live and return buffers (and record,
// when given) are set to the sums of frames x 2 floats. Streamed slots read at most
// kEffectMixBlockFrames frames; no allocation.
void mixSoundEffectReaders(EffectPlaybackSlots &records, float *monitor, float *live, float *ret, std::int64_t frames,
                           float *record = nullptr);

// fnv1a64 of prefix + kind + ":" + index in decimal: the node ids of a slot's graph copies.
std::uint64_t hashEffectSlotNodeKey(const QString &prefix, const QString &kind, std::uint64_t index);

// The plug-in instance key of slot `slot`'s copy of the effect whose id hashes to effectKey:
// "runtime:" and the decimal fnv1a64 of the copy's identifier text.
QString effectSlotInstanceKey(std::uint64_t slot, std::uint64_t effectKey);

// What the audio engine is handed of a started record.
EffectPlayRequest effectPlayRequest(const SoundEffectReader &record);

} // namespace zolv::engine
