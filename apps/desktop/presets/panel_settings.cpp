/*
 * Builds the default mixer panel, checks JSON panels against the session model's member lists and
 * picks a panel out of the engine state. The default panel doubles as the schema: its sizes tell
 * an exact check how many members to expect, and its keys decide which state members are kept. A
 * panel check reaches the nested voice chain by calling checkPanelSettings again through
 * checkPanelMember. The functions share no state beyond constants.
 */
#include "apps/desktop/presets/panel_settings.h"

#include "core/session/settings/mix_settings.h"
#include "core/session/settings/mix_target_members.h"
#include "core/session/settings/voice_chain_members.h"

#include <QJsonArray>
#include <QVariantList>

#include <charconv>
#include <cmath>
#include <type_traits>

namespace zolv::desktop {

namespace {

using session::MixTargetSettings;
using session::VoiceChainSettings;
using session::VoiceMemberLimits;

// Two panel members that the target member lists leave to their own writers: the duck switch
// (bit 0 of the target's duck byte) and the duck detector (0 peak, 1 RMS).
constexpr char kDuckSwitch[] = "duck";
constexpr char kDuckDetector[] = "duckDetector";
constexpr char kVoice[] = "voice";

// A stored float as the decimal it was written from (0.15f reads 0.15, not 0.150000006).
double shortestDouble(float value)
{
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    // to_chars writes no terminating null, so the text goes through a string before strtod reads
    // it.
    return std::strtod(std::string(text, end).c_str(), nullptr);
}

// Whatever is not one of the three scalar types is taken as a range of bands and converted element
// by element through this same template, so a list of switches stays a list of bools.
template <typename T>
QVariant defaultValue(const T &value)
{
    if constexpr (std::is_same_v<T, bool>)
        return value;
    else if constexpr (std::is_same_v<T, float>)
        return shortestDouble(value);
    else if constexpr (std::is_same_v<T, std::int32_t>)
        return int(value);
    else {
        QVariantList bands;
        for (const auto &band : value)
            bands.append(defaultValue(band));
        return bands;
    }
}

QVariantMap defaultVoice()
{
    const VoiceChainSettings defaults;
    QVariantMap voice;
    session::forEachVoiceChainMember([&](const char *name, auto member, const VoiceMemberLimits &) {
        voice.insert(QLatin1String(name), defaultValue(defaults.*member));
    });
    return voice;
}

// JSON numbers arrive as doubles, so an integer member is tested by value: 3.0 passes, 3.5 does
// not.
bool isWhole(double value)
{
    return value == std::floor(value);
}

// Both bounds are inclusive. Strings and bools fail at once, as nothing is converted to a number.
bool numberInRange(const QJsonValue &value, double low, double high, bool whole)
{
    if (!value.isDouble())
        return false;
    const double number = value.toDouble();
    return std::isfinite(number) && number >= low && number <= high && (!whole || isWhole(number));
}

bool boolBands(const QJsonValue &value)
{
    if (!value.isArray() || value.toArray().size() != session::kEqualizerBandCount)
        return false;
    for (const QJsonValue &band : value.toArray()) {
        if (!band.isBool())
            return false;
    }
    return true;
}

bool numberBands(const QJsonValue &value, const VoiceMemberLimits &limits, bool whole)
{
    if (!value.isArray() || value.toArray().size() != session::kEqualizerBandCount)
        return false;
    for (const QJsonValue &band : value.toArray()) {
        if (!numberInRange(band, limits.low, limits.high, whole))
            return false;
        // Being in range is not enough for a slope member; the value must also be one that
        // isBandSlope accepts.
        if (limits.slopesOnly && !session::isBandSlope(band.toDouble()))
            return false;
    }
    return true;
}

// One voice member against its entry of the member list; unknown names fail.
bool checkVoiceMember(const QString &key, const QJsonValue &value)
{
    bool known = false;
    bool passes = false;
    session::forEachVoiceChainMember([&](const char *name, auto member, const VoiceMemberLimits &limits) {
        // The callback has no way to end the walk, so after a match the remaining members are
        // skipped here.
        if (known || key != QLatin1String(name))
            return;
        known = true;
        using T = std::remove_cvref_t<decltype(VoiceChainSettings{}.*member)>;
        // The branch is chosen at compile time for each member's type. The scalar types must come
        // first, because they have no value_type for the later tests to name.
        if constexpr (std::is_same_v<T, bool>)
            passes = value.isBool();
        else if constexpr (std::is_same_v<T, float>)
            passes = numberInRange(value, limits.low, limits.high, false);
        else if constexpr (std::is_same_v<T, std::int32_t>)
            passes = numberInRange(value, limits.low, limits.high, true);
        else if constexpr (std::is_same_v<typename T::value_type, bool>)
            passes = boolBands(value);
        else
            passes = numberBands(value, limits, std::is_same_v<typename T::value_type, std::int32_t>);
    });
    return known && passes;
}

bool checkPanelMember(const QString &key, const QJsonValue &value, bool exact)
{
    // `exact` is passed on, so a lenient panel check is lenient about its voice chain too.
    if (key == QLatin1String(kVoice))
        return value.isObject() && checkPanelSettings(value.toObject(), true, exact);
    if (key == QLatin1String(kDuckSwitch))
        return value.isBool();
    if (key == QLatin1String(kDuckDetector))
        return numberInRange(value, 0.0, 1.0, true);
    for (const session::TargetSwitchMember &member : session::kTargetSwitchMembers) {
        if (key == QLatin1String(member.name))
            return value.isBool();
    }
    for (const session::TargetLevelMember &member : session::kTargetLevelMembers) {
        if (key == QLatin1String(member.name))
            return numberInRange(value, member.low, member.high, false);
    }
    return false;
}

// Only bell and shelf bands may work as dynamic bands.
bool dynamicBandsFitTheirShapes(const QJsonObject &voice)
{
    const QJsonArray dynamic = voice.value(QStringLiteral("eqDynamic")).toArray();
    const QJsonArray types = voice.value(QStringLiteral("eqType")).toArray();
    // A missing list reads as empty, so nothing is compared: six dynamic flags without eqType give
    // min(6, 0) = 0 bands and pass, as a lenient check needs.
    const qsizetype bands = std::min(dynamic.size(), types.size());
    for (qsizetype band = 0; band < bands; ++band) {
        // Relies on the order of the shape numbers: EqualizerLowCut and everything above it must
        // be shapes that cannot be dynamic.
        if (dynamic.at(band).toBool() && types.at(band).toDouble() >= double(session::EqualizerLowCut))
            return false;
    }
    return true;
}

} // namespace

QVariantMap defaultVoiceChainParameters()
{
    const MixTargetSettings defaults;
    QVariantMap panel;
    for (const session::TargetLevelMember &member : session::kTargetLevelMembers)
        panel.insert(QLatin1String(member.name), shortestDouble(defaults.*member.member));
    for (const session::TargetSwitchMember &member : session::kTargetSwitchMembers)
        panel.insert(QLatin1String(member.name), defaults.*member.member);
    // Only bit 0 is the switch: a duck byte of 3 reads as on, 2 as off.
    panel.insert(QLatin1String(kDuckSwitch), (defaults.duck & 1) != 0);
    panel.insert(QLatin1String(kDuckDetector), int(defaults.duckDetector));
    panel.insert(QLatin1String(kVoice), defaultVoice());
    return panel;
}

bool checkPanelSettings(const QJsonObject &object, bool isVoice, bool exact)
{
    // Comparing counts is enough: keys in a JSON object are unique and the loop below fails
    // unknown ones, so the right number of known members means that none is missing.
    if (exact) {
        const QVariantMap panel = defaultVoiceChainParameters();
        const qsizetype expected = isVoice ? panel.value(QLatin1String(kVoice)).toMap().size() : panel.size();
        if (object.size() != expected)
            return false;
    }
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        if (!(isVoice ? checkVoiceMember(it.key(), it.value()) : checkPanelMember(it.key(), it.value(), exact)))
            return false;
    }
    // Runs last, when each member present has already passed its own type and range check.
    return !isVoice || dynamicBandsFitTheirShapes(object);
}

QJsonObject panelSettingsFromState(const QVariantMap &state)
{
    QJsonObject panel;
    const QVariantMap defaults = defaultVoiceChainParameters();
    for (auto it = defaults.constBegin(); it != defaults.constEnd(); ++it) {
        // A member the state lacks is left out and not filled with its default, so the result may
        // be smaller than the default panel. Values are converted but not range-checked here.
        const auto given = state.constFind(it.key());
        if (given != state.constEnd())
            panel.insert(it.key(), QJsonValue::fromVariant(given.value()));
    }
    return panel;
}

} // namespace zolv::desktop
