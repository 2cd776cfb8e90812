/*
 * Turns meter blocks, source peaks, frame counts and sound effect slots into the JSON shapes of
 * the state document. The functions keep no state, so each result depends on the arguments alone.
 * Both buses pass through one helper and so have the same keys, and the three effect functions
 * read one list of slot facts, where an entry's index is its slot number.
 */
#include "apps/engine/state/audio_path_state.h"

#include "apps/engine/state/meters_status.h"
#include "apps/engine/state/state_json.h"

namespace zolv::engine {

namespace {

// Every conversion to milliseconds assumes this rate, so frame counts passed to latencyMs must be
// counted at 48000 per second.
constexpr double kLatencyRateHz = 48000.0;

QJsonObject pairOf(const audio::StereoMeter &meter)
{
    return meterPairJson(meter.peakLeft, meter.peakRight, meter.rmsLeft, meter.rmsRight);
}

QJsonObject busMeterJson(const audio::VoiceChainMeterBlock &block)
{
    QJsonObject bus = pairOf(block.output);
    // Sources are picked by their enum index, not by position in this list, so the order here can
    // change without mixing up the meters.
    bus.insert(QStringLiteral("sources"), QJsonObject{
        {QStringLiteral("mic"), pairOf(block.sources[audio::VoiceChainSourceMic])},
        {QStringLiteral("music"), pairOf(block.sources[audio::VoiceChainSourceMusic])},
        {QStringLiteral("system"), pairOf(block.sources[audio::VoiceChainSourceSystem])},
        {QStringLiteral("effects"), pairOf(block.sources[audio::VoiceChainSourceEffects])},
    });
    bus.insert(QStringLiteral("compressorReductionDb"), double(block.compressorReductionDb));
    bus.insert(QStringLiteral("limiterReductionDb"), double(block.limiterReductionDb));
    bus.insert(QStringLiteral("duckReductionDb"), double(block.duckReductionDb));
    // Modules carry no name in the JSON; a reader can tell them apart only by their place in the
    // array, which follows block.modules.
    QJsonArray modules;
    for (const audio::StripModuleMeter &module : block.modules)
        modules.append(QJsonObject{{QStringLiteral("input"), pairOf(module.input)},
                                   {QStringLiteral("output"), pairOf(module.output)},
                                   {QStringLiteral("gainReductionDb"), double(module.gainReductionDb)}});
    bus.insert(QStringLiteral("modules"), modules);
    QJsonArray eqDynamic;
    for (float offset : block.eqDynamicDb)
        eqDynamic.append(double(offset));
    bus.insert(QStringLiteral("eqDynamicDb"), eqDynamic);
    bus.insert(QStringLiteral("truePeak"), pairJson(block.truePeak[0], block.truePeak[1]));
    bus.insert(QStringLiteral("gateReductionDb"), double(block.gateReductionDb));
    bus.insert(QStringLiteral("deessReductionDb"), double(block.deessReductionDb));
    bus.insert(QStringLiteral("denoiseSpeechProbability"), double(block.denoiseSpeechProbability));
    return bus;
}

// Keys are written as decimal text because a JSON number read as a double is exact only up to
// 2^53: 9007199254740993 would come back as 9007199254740992 and name another key.
QJsonArray decimalKeys(const std::vector<std::uint64_t> &keys)
{
    QJsonArray texts;
    for (std::uint64_t key : keys)
        texts.append(decimalText(key));
    return texts;
}

} // namespace

QJsonObject busMetersState(const audio::VoiceChainMeterBlock &monitor, const audio::VoiceChainMeterBlock &live)
{
    return QJsonObject{{QStringLiteral("monitor"), busMeterJson(monitor)}, {QStringLiteral("live"), busMeterJson(live)}};
}

QJsonObject sourceMetersState(const std::array<float, 8> &sourcePeaks)
{
    QJsonObject meters;
    int index = 0;
    // The peaks lie in pairs in this order: mic at 0 and 1, music at 2 and 3, system at 4 and 5,
    // effects at 6 and 7. The index moves on by two for each name, so four names use up all eight
    // values.
    for (const char *source : {"mic", "music", "system", "effects"}) {
        meters.insert(QLatin1String(source),
                      QJsonObject{{QStringLiteral("peak"), pairJson(sourcePeaks[index], sourcePeaks[index + 1])}});
        index += 2;
    }
    return meters;
}

double latencyMs(std::int64_t frames)
{
    // 480 frames give 480 * 1000 / 48000 = 10 ms. The conversion to double comes first, so parts
    // of a millisecond are kept: 24 frames give 0.5.
    return double(frames) * 1000.0 / kLatencyRateHz;
}

QJsonArray activeEffectsState(const std::vector<SoundEffectSlotFacts> &slotFacts)
{
    QJsonArray active;
    // Idle slots are skipped but the numbering is not closed up: if only slot 3 plays, the array
    // has one entry whose "slot" is 3.
    for (std::size_t slot = 0; slot < slotFacts.size(); ++slot)
        if (slotFacts[slot].playing)
            active.append(QJsonObject{{QStringLiteral("id"), slotFacts[slot].effectId},
                                      {QStringLiteral("preview"), slotFacts[slot].preview},
                                      {QStringLiteral("slot"), int(slot)}});
    return active;
}

QJsonArray effectSlotsState(const std::vector<SoundEffectSlotFacts> &slotFacts)
{
    QJsonArray wired;
    for (std::size_t slot = 0; slot < slotFacts.size(); ++slot) {
        const SoundEffectSlotFacts &facts = slotFacts[slot];
        // Wiring decides here, not playback. A slot that is wired but no longer playing stays
        // listed with "tailWaiting" true, and one that plays without being wired appears only in
        // activeEffectsState.
        if (!facts.wired)
            continue;
        wired.append(QJsonObject{{QStringLiteral("slot"), int(slot)},
                                 {QStringLiteral("id"), facts.effectId},
                                 {QStringLiteral("sourceId"), decimalText(facts.sourceKey)},
                                 {QStringLiteral("playing"), facts.playing},
                                 {QStringLiteral("tailWaiting"), !facts.playing},
                                 {QStringLiteral("channels"), decimalKeys(facts.channelKeys)},
                                 {QStringLiteral("sends"), decimalKeys(facts.sendKeys)}});
    }
    return wired;
}

int playingEffectCount(const std::vector<SoundEffectSlotFacts> &slotFacts)
{
    int count = 0;
    // Counts by the same flag that activeEffectsState filters on, so the count equals that array's
    // length for the same facts.
    for (const SoundEffectSlotFacts &facts : slotFacts)
        count += facts.playing ? 1 : 0;
    return count;
}

} // namespace zolv::engine
