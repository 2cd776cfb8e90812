/*
 * Converts a mix target between its struct and its stored JSON form. Both directions walk the same
 * member tables for levels and switches, and the reader takes its list of required keys from the
 * writer's output, so the two stay in step. Ducking, the detector and the voice chain are handled
 * by hand on each side.
 */
#include "core/session/migration/target_settings.h"

#include "core/session/common/field_checks.h"
#include "core/session/settings/mix_target_members.h"
#include "core/session/settings/voice_chain_parameters.h"
#include "core/session/settings/voice_chain_validation.h"
#include "core/session/document/document_keys.h"

#include <QStringList>

namespace zolv::session {

namespace {

const QString kIncompleteBusMessage = QStringLiteral("版本 4 总线参数必须完整且无未知字段");
const QString kDetectorKey = QStringLiteral("duckDetector");

constexpr std::uint8_t kDuckSwitchBit = 1;
constexpr double kLastDetector = 1.0;

const QStringList &targetKeys()
{
    // Obtained by writing default settings once: a member added to targetSettingsJson is at once
    // required by parseTargetSettings, and stored targets without it are then refused.
    static const QStringList keys = targetSettingsJson(MixTargetSettings{}).keys();
    return keys;
}

} // namespace

bool parseTargetSettings(const QJsonValue &value, MixTargetSettings &target, QString &error)
{
    // The field check gets no error pointer because one fixed message covers both a non-object and
    // a wrong set of fields.
    if (!value.isObject() || !checkObjectFields(value.toObject(), targetKeys(), nullptr, true)) {
        error = kIncompleteBusMessage;
        return false;
    }
    const QJsonObject object = value.toObject();
    // Passes the voice chain's own message through, and comes before the levels, so a voice error
    // is reported first.
    if (!validateVoiceChainParameters(object.value(kVoiceKey), target.voice, error))
        return false;
    for (const TargetLevelMember &member : kTargetLevelMembers) {
        const QJsonValue level = object.value(QLatin1StringView(member.name));
        // The limits come from the member table and are tested on the stored double, before it is
        // narrowed to float.
        if (!checkNumberField(level, member.low, member.high, &error))
            return false;
        target.*member.member = static_cast<float>(level.toDouble());
    }
    for (const TargetSwitchMember &member : kTargetSwitchMembers) {
        const QJsonValue flag = object.value(QLatin1StringView(member.name));
        if (!checkBoolField(flag, &error))
            return false;
        target.*member.member = flag.toBool();
    }
    const QJsonValue duck = object.value(kDuckKey);
    if (!checkBoolField(duck, &error))
        return false;
    // The struct keeps ducking as bits, while JSON holds a plain boolean. Just the switch bit
    // survives a round trip: a value of 3 is written as true and read back as 1.
    target.duck = duck.toBool() ? kDuckSwitchBit : 0;
    const QJsonValue detector = object.value(kDetectorKey);
    // The range check precedes the cast, so the conversion to an integer cannot overflow.
    if (!checkNumberField(detector, 0.0, kLastDetector, &error, true))
        return false;
    target.duckDetector = static_cast<std::int32_t>(detector.toDouble());
    return true;
}

QJsonObject targetSettingsJson(const MixTargetSettings &target)
{
    QJsonObject object;
    for (const TargetLevelMember &member : kTargetLevelMembers)
        object.insert(QLatin1StringView(member.name), static_cast<double>(target.*member.member));
    for (const TargetSwitchMember &member : kTargetSwitchMembers)
        object.insert(QLatin1StringView(member.name), target.*member.member);
    object.insert(kDuckKey, (target.duck & kDuckSwitchBit) != 0);
    object.insert(kDetectorKey, static_cast<int>(target.duckDetector));
    object.insert(kVoiceKey, voiceChainParameters(target.voice));
    return object;
}

} // namespace zolv::session
