/*
 * Upgrades saved voice changer effects by walking the effect lists of the channels, sends and
 * mixes and converting entries that carry at least one legacy member. Such an entry is checked in
 * full against the legacy rules, stripped of the legacy members and checked again against the
 * current rules, so a damaged entry stops the migration instead of being repaired. The JSON
 * containers hand out copies, so a converted entry is written back up through its effect list,
 * owner and collection into the document.
 */
#include "core/session/migration/legacy_voice_changer.h"

#include "core/session/document/effect_chain_validation.h"
#include "core/session/effects/effect_node_spec.h"
#include "core/session/effects/effect_parameter_validation.h"
#include "core/session/common/field_checks.h"
#include "core/session/settings/voice_changer_schema.h"
#include "core/session/document/document_keys.h"

#include <QJsonArray>
#include <QStringList>

#include <array>

namespace zolv::session {

namespace {

const QString kIncompleteVoiceChangerMessage = QStringLiteral("旧变声参数必须是完整的已知版本");
const QString kScaleNotesMessage = QStringLiteral("旧变声音阶参数无效");
const QString kEmptyScaleMessage = QStringLiteral("旧变声自定义音阶不能为空");
const QString kHarmonyMessage = QStringLiteral("旧变声声部参数无效");

const QString kVoiceChangerType = QStringLiteral("voicechanger");
const QString kAiVoiceKey = QStringLiteral("aiVoice");
const QString kNotesKey = QStringLiteral("correctionNotes");
const QString kScaleKey = QStringLiteral("correctionScale");

// The aiVoice member is left out because only some legacy objects have it, and the functions below
// handle it separately. The list must stay below kScaleKey and kNotesKey, since globals in one
// source file are initialised in order of definition.
const QStringList kLegacyKeys{
    QStringLiteral("correctionPreserveFormants"), QStringLiteral("correctionKey"), kScaleKey, kNotesKey,
    QStringLiteral("correctionReferenceHz"), QStringLiteral("correctionSpeedMs"),
    QStringLiteral("correctionStrength"), QStringLiteral("correctionHysteresisCents"),
    QStringLiteral("correctionToleranceCents"), QStringLiteral("correctionMinConfidence"),
    QStringLiteral("harmonyVoices"), QStringLiteral("harmonySemitones"), QStringLiteral("harmonyDb"),
    QStringLiteral("leadDb"),
};

struct LegacyNumber {
    const char *key;
    double min;
    double max;
    bool integral;
};

// Checked in this order after the mode and the preserve-formants switch.
const std::array<LegacyNumber, 10> kLegacyNumbers{{
    {"correctionKey", 0.0, 11.0, true},
    {"correctionScale", 0.0, 3.0, true},
    {"correctionReferenceHz", 430.0, 450.0, false},
    {"correctionSpeedMs", 0.0, 500.0, false},
    {"correctionStrength", 0.0, 1.0, false},
    {"correctionHysteresisCents", 0.0, 100.0, false},
    {"correctionToleranceCents", 0.0, 100.0, false},
    {"correctionMinConfidence", 0.0, 1.0, false},
    {"harmonyVoices", 0.0, 3.0, true},
    {"leadDb", -60.0, 12.0, false},
}};

struct HarmonyArray {
    const char *key;
    double min;
    double max;
};

const std::array<HarmonyArray, 2> kHarmonyArrays{{
    {"harmonySemitones", -24.0, 24.0},
    {"harmonyDb", -60.0, 12.0},
}};

constexpr qsizetype kScaleNoteCount = 12;
constexpr qsizetype kHarmonyVoiceCount = 3;
constexpr double kLastLegacyMode = 3.0;
constexpr double kLastAiVoiceMode = 4.0;
constexpr double kCustomScale = 3.0;
// The current voice changer has the modes below this one.
constexpr double kFirstRetiredMode = 2.0;

const QStringList kCollections{QStringLiteral("channels"), QStringLiteral("sends"), QStringLiteral("mixes")};

// One legacy member is enough here, while checkLegacyParameters then demands the full set, so an
// object holding just leadDb of the old members is refused rather than passed over unconverted.
bool isLegacy(const QJsonObject &parameters)
{
    if (parameters.contains(kAiVoiceKey))
        return true;
    for (const QString &key : kLegacyKeys) {
        if (parameters.contains(key))
            return true;
    }
    return false;
}

bool checkLegacyParameters(const QJsonObject &parameters, QString &error)
{
    const bool aiVoice = parameters.contains(kAiVoiceKey);
    // A legacy object is the current member set plus the legacy keys, which is why removing those
    // keys in convertEffect leaves a current object. A member added to voiceChangerDefaults()
    // therefore also becomes expected of legacy objects.
    QStringList expected = voiceChangerDefaults().keys() + kLegacyKeys;
    if (aiVoice)
        expected.append(kAiVoiceKey);
    if (!checkObjectFields(parameters, expected, nullptr, true))
        return refuse(error, kIncompleteVoiceChangerMessage);

    // The mode may go up to 3 without aiVoice and up to 4 with it; aiVoice has its own range of 0
    // to 4 and is tested only when present.
    if (!checkNumberField(parameters.value(kModeKey), 0.0, aiVoice ? kLastAiVoiceMode : kLastLegacyMode, &error,
                          true)
        || (aiVoice && !checkNumberField(parameters.value(kAiVoiceKey), 0.0, kLastAiVoiceMode, &error, true))
        || !checkBoolField(parameters.value(QLatin1StringView("correctionPreserveFormants")), &error))
        return false;
    for (const LegacyNumber &number : kLegacyNumbers) {
        if (!checkNumberField(parameters.value(QLatin1StringView(number.key)), number.min, number.max, &error,
                              number.integral))
            return false;
    }

    const QJsonValue notes = parameters.value(kNotesKey);
    if (!isArrayOfSize(notes, kScaleNoteCount, kScaleNoteCount))
        return refuse(error, kScaleNotesMessage);
    bool anyNote = false;
    for (const QJsonValue &note : notes.toArray()) {
        if (!checkBoolField(note, &error))
            return false;
        anyNote = anyNote || note.toBool();
    }
    // The scale has already passed as a whole number from 0 to 3, so the exact comparison holds.
    // Scale 3 with twelve false notes is refused, while scales 0 to 2 accept the same notes.
    if (parameters.value(kScaleKey).toDouble() == kCustomScale && !anyNote)
        return refuse(error, kEmptyScaleMessage);

    for (const HarmonyArray &harmony : kHarmonyArrays) {
        const QJsonValue voices = parameters.value(QLatin1StringView(harmony.key));
        if (!isArrayOfSize(voices, kHarmonyVoiceCount, kHarmonyVoiceCount))
            return refuse(error, kHarmonyMessage);
        for (const QJsonValue &voice : voices.toArray()) {
            if (!checkNumberField(voice, harmony.min, harmony.max, &error))
                return false;
        }
    }
    return true;
}

// Converts one legacy effect entry in place.
bool convertEffect(QJsonObject &effect, QString &error)
{
    // Every check that can fail runs before the first insert into effect, so a refusal leaves the
    // entry as it was.
    const QJsonObject legacy = effect.value(QLatin1StringView("parameters")).toObject();
    if (!checkLegacyParameters(legacy, error))
        return false;

    QJsonObject converted = legacy;
    for (const QString &key : kLegacyKeys)
        converted.remove(key);
    converted.remove(kAiVoiceKey);
    // Modes 0 and 1 survive with their values; 2 and above are retired. A retired mode is set to 0
    // for the moment so that the remaining values can still be put through the current validator.
    const bool retiredMode = legacy.value(kModeKey).toDouble() >= kFirstRetiredMode;
    if (retiredMode)
        converted.insert(kModeKey, 0);

    EffectNodeSpec scratch;
    if (!validateEffectParameters(kVoiceChangerType, converted, scratch, error)
        || !checkBoolField(effect.value(QLatin1StringView("enabled")), &error))
        return false;

    if (effect.contains(kLockedKey)) {
        // Locks are checked against the legacy object because they may name members that were just
        // stripped.
        const QJsonValue locked = effect.value(kLockedKey);
        if (!checkLockedParameterIds(locked, legacy, error))
            return false;
        QJsonArray kept;
        // With locks on leadDb and on the mode key, the first is dropped and the second stays. The
        // list is written back even when it ends up empty.
        for (const QJsonValue &key : locked.toArray()) {
            if (converted.contains(key.toString()))
                kept.append(key);
        }
        effect.insert(kLockedKey, kept);
    }
    if (retiredMode) {
        // The defaults come in last, after the entry's own values and locks were checked. Mode 3
        // thus ends as a disabled effect with default values that keeps its surviving locks.
        converted = voiceChangerDefaults();
        effect.insert(QStringLiteral("enabled"), false);
    }
    effect.insert(QStringLiteral("parameters"), converted);
    return true;
}

} // namespace

bool migrateLegacyVoiceChanger(QJsonObject &document, QString &error)
{
    for (const QString &collectionKey : kCollections) {
        if (!document.value(collectionKey).isArray())
            continue;
        QJsonArray collection = document.value(collectionKey).toArray();
        bool changed = false;
        for (qsizetype ownerIndex = 0; ownerIndex < collection.size(); ++ownerIndex) {
            QJsonObject owner = collection.at(ownerIndex).toObject();
            if (!collection.at(ownerIndex).isObject() || !owner.value(QLatin1StringView("effects")).isArray())
                continue;
            QJsonArray effects = owner.value(QLatin1StringView("effects")).toArray();
            bool ownerChanged = false;
            for (qsizetype index = 0; index < effects.size(); ++index) {
                QJsonObject effect = effects.at(index).toObject();
                const QJsonValue parameters = effect.value(QLatin1StringView("parameters"));
                if (effect.value(QLatin1StringView("type")) != QJsonValue(kVoiceChangerType) || !parameters.isObject()
                    || !isLegacy(parameters.toObject()))
                    continue;
                if (!convertEffect(effect, error))
                    return false;
                effects.replace(index, effect);
                ownerChanged = true;
            }
            if (ownerChanged) {
                owner.insert(QStringLiteral("effects"), effects);
                collection.replace(ownerIndex, owner);
                changed = true;
            }
        }
        // Written back per collection, so converted channels are already in the document when an
        // entry under sends is refused.
        if (changed)
            document.insert(collectionKey, collection);
    }
    return true;
}

} // namespace zolv::session
