#pragma once

#include "apps/engine/state/writing/json_text_object.h"
#include "core/audio/voice/voice_chain_meters.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>

#include <array>
#include <cstdint>
#include <vector>

namespace zolv::engine {

// "busMeters": {"monitor", "live"}, each the mix's own meter pair with its sources, gain reductions,
// six module records, dynamic equaliser offsets, true peak and denoiser speech probability.
// "modulesMetered" says whether the voice chain made the blocks: while a session graph runs, the
// graph fills in the output levels alone and the chain's module records and reductions are not
// readings of anything that is heard.
// Both written straight to text, byte for byte what Qt's writer gives for the same document; the
// objects are that text read back.
QByteArray busMetersText(const audio::VoiceChainMeterBlock &monitor, const audio::VoiceChainMeterBlock &live,
                         bool modulesMetered = true);
QJsonObject busMetersState(const audio::VoiceChainMeterBlock &monitor, const audio::VoiceChainMeterBlock &live,
                           bool modulesMetered = true);
// One bus of "busMeters" as an object still to be written, and its output levels ("peak", "rms")
// put in place of the ones it holds.
JsonTextObject busMeterObject(const audio::VoiceChainMeterBlock &block, bool modulesMetered = true);
void insertBusOutput(JsonTextObject &bus, const audio::StereoMeter &output);

// "sourceMeters": {"mic", "music", "system", "effects"}, each {"peak": [left, right]}; the peaks in
// that order, left then right.
QByteArray sourceMetersText(const std::array<float, 8> &sourcePeaks);
QJsonObject sourceMetersState(const std::array<float, 8> &sourcePeaks);

// The three latencies of the path in use, in frames at 48 kHz.
struct PathLatencyFrames {
    std::int64_t monitorPath = 0;
    std::int64_t livePath = 0;
    std::int64_t monitorBus = 0;
};

double latencyMs(std::int64_t frames);

// One sound-effect playback slot: what its reader plays and how its chain is wired.
struct SoundEffectSlotFacts {
    std::int32_t effectId = 0;
    bool preview = false;
    bool playing = false;
    bool wired = false;
    std::uint64_t sourceKey = 0;
    std::vector<std::uint64_t> channelKeys;
    std::vector<std::uint64_t> sendKeys;
};

// "activeEffects" (the playing slotFacts) and "effectSlots" (the wired slotFacts).
QJsonArray activeEffectsState(const std::vector<SoundEffectSlotFacts> &slotFacts);
QJsonArray effectSlotsState(const std::vector<SoundEffectSlotFacts> &slotFacts);
int playingEffectCount(const std::vector<SoundEffectSlotFacts> &slotFacts);

} // namespace zolv::engine
