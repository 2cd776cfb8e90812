/*
 * Turns meter blocks, source peaks and sound-effect slot facts into the JSON sections of the
 * engine state. The meter sections are written straight to text, and their object forms parse that
 * same text, so a change to the writer reaches both. The effect lists are built directly as Qt
 * arrays, and latencies are converted from frames to milliseconds.
 */
#include "apps/engine/state/sections/audio_path_state.h"

#include "apps/engine/state/writing/json_text_object.h"
#include "apps/engine/state/writing/state_json.h"

#include <QJsonDocument>

namespace zolv::engine {

namespace {

// A floating-point rate keeps fractions of a millisecond in latencyMs.
constexpr double kLatencyRateHz = 48000.0;

JsonTextObject pairOf(const audio::StereoMeter &meter)
{
    JsonTextObject pair;
    insertBusOutput(pair, meter);
    return pair;
}

} // namespace

// pairOf goes through here too, so a bus, its sources and its modules all use the same member
// names for their levels.
void insertBusOutput(JsonTextObject &bus, const audio::StereoMeter &output)
{
    bus.insertPair(QStringLiteral("peak"), output.peakLeft, output.peakRight);
    bus.insertPair(QStringLiteral("rms"), output.rmsLeft, output.rmsRight);
}

JsonTextObject busMeterObject(const audio::VoiceChainMeterBlock &block, bool modulesMetered)
{
    // Starting from the output pair puts "peak" and "rms" directly on the bus, where
    // insertBusOutput can later replace them.
    JsonTextObject bus = pairOf(block.output);
    JsonTextObject sources;
    sources.insert(QStringLiteral("mic"), pairOf(block.sources[audio::VoiceChainSourceMic]));
    sources.insert(QStringLiteral("music"), pairOf(block.sources[audio::VoiceChainSourceMusic]));
    sources.insert(QStringLiteral("system"), pairOf(block.sources[audio::VoiceChainSourceSystem]));
    sources.insert(QStringLiteral("effects"), pairOf(block.sources[audio::VoiceChainSourceEffects]));
    bus.insert(QStringLiteral("sources"), sources);
    bus.insert(QStringLiteral("compressorReductionDb"), double(block.compressorReductionDb));
    bus.insert(QStringLiteral("limiterReductionDb"), double(block.limiterReductionDb));
    bus.insert(QStringLiteral("duckReductionDb"), double(block.duckReductionDb));
    // The array is assembled as raw text. Its opening bracket is one byte, so a size above 1 means
    // an entry is already there and a comma has to come first; the first entry gets none.
    QByteArray modules = "[";
    for (const audio::StripModuleMeter &module : block.modules) {
        JsonTextObject entry;
        entry.insert(QStringLiteral("input"), pairOf(module.input));
        entry.insert(QStringLiteral("output"), pairOf(module.output));
        entry.insert(QStringLiteral("gainReductionDb"), double(module.gainReductionDb));
        if (modules.size() > 1)
            modules.append(',');
        entry.appendTo(modules);
    }
    modules.append(']');
    bus.insertText(QStringLiteral("modules"), modules);
    // The module records and reductions are written whatever this flag says, so a reader has to
    // look at it before using them.
    bus.insert(QStringLiteral("modulesMetered"), modulesMetered);
    QByteArray eqDynamic = "[";
    // Same comma rule as for the modules: offsets 0.5 and -1 give [0.5,-1], and the first one is
    // written without a comma.
    for (float offset : block.eqDynamicDb) {
        if (eqDynamic.size() > 1)
            eqDynamic.append(',');
        appendJsonNumber(eqDynamic, offset);
    }
    eqDynamic.append(']');
    bus.insertText(QStringLiteral("eqDynamicDb"), eqDynamic);
    bus.insertPair(QStringLiteral("truePeak"), block.truePeak[0], block.truePeak[1]);
    bus.insert(QStringLiteral("gateReductionDb"), double(block.gateReductionDb));
    bus.insert(QStringLiteral("deessReductionDb"), double(block.deessReductionDb));
    bus.insert(QStringLiteral("denoiseSpeechProbability"), double(block.denoiseSpeechProbability));
    return bus;
}

namespace {

// Keys become decimal text because a JSON number read as a double is exact only up to 2^53, while
// these use the full 64 bits.
QJsonArray decimalKeys(const std::vector<std::uint64_t> &keys)
{
    QJsonArray texts;
    for (std::uint64_t key : keys)
        texts.append(decimalText(key));
    return texts;
}

} // namespace

QByteArray busMetersText(const audio::VoiceChainMeterBlock &monitor, const audio::VoiceChainMeterBlock &live,
                         bool modulesMetered)
{
    JsonTextObject meters;
    meters.insert(QStringLiteral("monitor"), busMeterObject(monitor, modulesMetered));
    meters.insert(QStringLiteral("live"), busMeterObject(live, modulesMetered));
    return meters.text();
}

QJsonObject busMetersState(const audio::VoiceChainMeterBlock &monitor, const audio::VoiceChainMeterBlock &live,
                           bool modulesMetered)
{
    // Each call writes the text and parses it again, so a caller that needs only the text does
    // less work with busMetersText.
    return QJsonDocument::fromJson(busMetersText(monitor, live, modulesMetered)).object();
}

QByteArray sourceMetersText(const std::array<float, 8> &sourcePeaks)
{
    JsonTextObject meters;
    // Steps through the peaks two at a time: "mic" takes 0 and 1, "music" 2 and 3, "system" 4 and
    // 5, "effects" 6 and 7. That uses up all eight, so another source name needs a larger array.
    int index = 0;
    for (const char *source : {"mic", "music", "system", "effects"}) {
        JsonTextObject peak;
        peak.insertPair(QStringLiteral("peak"), sourcePeaks[index], sourcePeaks[index + 1]);
        meters.insert(QLatin1String(source), peak);
        index += 2;
    }
    return meters.text();
}

QJsonObject sourceMetersState(const std::array<float, 8> &sourcePeaks)
{
    return QJsonDocument::fromJson(sourceMetersText(sourcePeaks)).object();
}

double latencyMs(std::int64_t frames)
{
    // 480 frames give 480 * 1000 / 48000 = 10 ms.
    return double(frames) * 1000.0 / kLatencyRateHz;
}

QJsonArray activeEffectsState(const std::vector<SoundEffectSlotFacts> &slotFacts)
{
    QJsonArray active;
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
        // Wiring alone decides here: a slot that plays without being wired appears in
        // activeEffectsState but not in this list.
        if (!facts.wired)
            continue;
        // A wired slot that no longer plays stays listed with "tailWaiting" true, the exact
        // opposite of "playing".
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

// Counts by the same test as activeEffectsState, so the result equals the length of that array.
int playingEffectCount(const std::vector<SoundEffectSlotFacts> &slotFacts)
{
    int count = 0;
    for (const SoundEffectSlotFacts &facts : slotFacts)
        count += facts.playing ? 1 : 0;
    return count;
}

} // namespace zolv::engine
