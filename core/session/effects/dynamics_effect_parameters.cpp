/*
 * Turns the JSON members of the expander, equalizer, compressor, de-esser and reverb effects into
 * fields of an EffectNodeSpec. A table maps member names to a range and a destination; names
 * outside it go to the voice chain's own patch function, and "eqQ" has its own array reader.
 * Values are written as they pass, so a refusal leaves the earlier ones in the record. Rules that
 * compare several members run once the whole object has been read.
 */
#include "core/session/effects/effect_parameter_families.h"

#include "core/session/settings/voice_chain_parameters.h"

#include <QJsonArray>
#include <QLatin1StringView>

#include <algorithm>
#include <array>

namespace zolv::session {

namespace {

// The effect's members whose ranges differ from the voice chain's, or that the voice chain
// does not have; each stores into a voice-chain float, a record float or a record flag.
struct DynamicsMember {
    const char *name;
    double minimum;
    double maximum;
    // Exactly one of the three destinations is set in each row. readMember tests flag, then
    // chainNumber, and otherwise uses number without a check, so a row with none set would
    // dereference a null member pointer.
    float VoiceChainSettings::*chainNumber;
    float EffectNodeSpec::*number;
    bool EffectNodeSpec::*flag;
};

// Linear factors, 10^(dB/20): the makeup gain is checked and stored as a multiplier, not in
// decibels.
constexpr double kMakeupGainMinimum = 0.06309573444801933; // -24 dB
constexpr double kMakeupGainMaximum = 15.848931924611133;  // +24 dB

// The size must equal the number of rows, because surplus slots would be zero-filled with a null
// name and no destination. Flag rows carry 0.0 limits that are never read.
const std::array<DynamicsMember, 14> kDynamicsMembers{{
    {"gateThresholdDb", -80.0, 0.0, &VoiceChainSettings::gateThresholdDb, nullptr, nullptr},
    {"gateRatio", 1.0, 10.0, &VoiceChainSettings::gateRatio, nullptr, nullptr},
    {"gateRangeDb", 0.0, 60.0, &VoiceChainSettings::gateRangeDb, nullptr, nullptr},
    {"gateAttackMs", 0.1, 100.0, &VoiceChainSettings::gateAttackMs, nullptr, nullptr},
    {"gateHoldMs", 0.0, 500.0, &VoiceChainSettings::gateHoldMs, nullptr, nullptr},
    {"gateReleaseMs", 10.0, 2000.0, &VoiceChainSettings::gateReleaseMs, nullptr, nullptr},
    {"makeupGain", kMakeupGainMinimum, kMakeupGainMaximum, &VoiceChainSettings::makeupGain, nullptr, nullptr},
    {"reverbSeconds", 0.1, 10.0, &VoiceChainSettings::reverbSeconds, nullptr, nullptr},
    {"preDelayMs", 0.0, 200.0, &VoiceChainSettings::preDelayMs, nullptr, nullptr},
    {"reverbModDepthMs", 0.0, 2.0, nullptr, &EffectNodeSpec::reverbModDepthMs, nullptr},
    {"reverbModRateHz", 0.05, 2.0, nullptr, &EffectNodeSpec::reverbModRateHz, nullptr},
    {"compressorAutoMakeup", 0.0, 0.0, nullptr, nullptr, &EffectNodeSpec::compressorAutoMakeup},
    {"deessRelative", 0.0, 0.0, nullptr, nullptr, &EffectNodeSpec::deessRelative},
    {"linearPhase", 0.0, 0.0, nullptr, nullptr, &EffectNodeSpec::linearPhase},
}};

constexpr double kBandQualityMinimum = 0.1;
constexpr double kBandQualityMaximum = 18.0;

// Every band quality is read, each stored as it passes; all six must pass.
bool readBandQualities(const QJsonValue &value, EffectNodeSpec &spec)
{
    // The exact size is what makes qualities.at(band) valid for each index below.
    if (!isArrayOfSize(value, kEqualizerBandCount, kEqualizerBandCount))
        return false;
    const QJsonArray qualities = value.toArray();
    bool passed = true;
    for (int band = 0; band < kEqualizerBandCount; ++band) {
        // The read stands left of && so that it still runs after an earlier band has failed;
        // swapped, the remaining bands would be skipped and keep their old quality.
        passed = readNumberParameter(qualities.at(band), kBandQualityMinimum, kBandQualityMaximum,
                                     spec.voiceChain.eqQ[band])
            && passed;
    }
    return passed;
}

bool readMember(const QString &name, const QJsonValue &value, EffectNodeSpec &spec, QString &error)
{
    if (name == QLatin1StringView("eqQ"))
        return readBandQualities(value, spec);
    const auto member = std::find_if(kDynamicsMembers.begin(), kDynamicsMembers.end(),
                                     [&name](const DynamicsMember &candidate) { return name == QLatin1StringView(candidate.name); });
    // A name without a row takes the voice chain's ranges and its own error text.
    if (member == kDynamicsMembers.end())
        return applyProcessingPatch(spec.voiceChain, name, value, error);
    if (member->flag)
        return readBoolParameter(value, spec.*member->flag);
    float &target = member->chainNumber ? spec.voiceChain.*member->chainNumber : spec.*member->number;
    return readNumberParameter(value, member->minimum, member->maximum, target);
}

} // namespace

bool validateDynamicsParameters(const QString &type, const QJsonObject &parameters, EffectNodeSpec &spec,
                                QString &error)
{
    // Members in ascending name order, the order the object keeps them in.
    for (auto member = parameters.begin(); member != parameters.end(); ++member) {
        if (!readMember(member.key(), member.value(), spec, error))
            return refuse(error, QStringLiteral("效果器参数类型或范围无效：") + member.key());
    }
    // These comparisons need both values of a pair, so they wait until the loop has stored them.
    // They are strict: a low cut of 200 Hz with a high cut of 200 Hz is refused.
    const VoiceChainSettings &chain = spec.voiceChain;
    if (type == QLatin1StringView("expander") && !(chain.gateSidechainHPHz < chain.gateSidechainLPHz))
        return refuse(error, QStringLiteral("侧链低切必须低于高切"));
    if (type == QLatin1StringView("reverb") && !(chain.reverbLowCutHz < chain.reverbHighCutHz))
        return refuse(error, QStringLiteral("混响低切必须低于高切"));
    // The test against EqualizerHighShelf relies on the order of the enum: a type numbered above
    // it counts as having no movable gain.
    if (type == QLatin1StringView("equalizer")) {
        bool anyDynamic = false;
        for (int band = 0; band < kEqualizerBandCount; ++band) {
            // Only bells and shelves have a gain a dynamic band can move.
            if (chain.eqDynamic[band] && chain.eqType[band] > EqualizerHighShelf)
                return refuse(error, QStringLiteral("动态均衡仅支持钟形与搁架"));
            anyDynamic = anyDynamic || chain.eqDynamic[band];
        }
        // One dynamic band is enough to rule out linear phase, and the whole loop must finish
        // before this is known.
        if (spec.linearPhase && anyDynamic)
            return refuse(error, QStringLiteral("线性相位均衡不能与动态频段同时启用"));
    }
    return true;
}

} // namespace zolv::session
