/*
 * Translates between the session document and the smaller panel scene with its two targets.
 * panelSettingsFromDocument reads the mix, sends and channels of each target by their fixed ids
 * and lays the values over the previous scene or the defaults. applyPanelSceneToDocument goes the
 * other way: it migrates the new and the previous scene to the document's form, writes only
 * members that differ between them into a copy, and has the result normalised. Edits that the
 * panel did not make therefore survive.
 */
#include "core/session/document/panel_scene.h"

#include "core/session/common/field_checks.h"
#include "core/session/settings/mix_settings.h"
#include "core/session/migration/schema_migration.h"
#include "core/session/document/session_limits.h"
#include "core/session/document/session_normalisation.h"
#include "core/session/migration/target_settings.h"
#include "core/session/document/document_keys.h"

#include <QJsonArray>

#include <algorithm>
#include <array>
#include <cmath>

namespace zolv::session {

namespace {

// The ranges of a stored target: its master never boosts, a source level reaches +6 dB.
constexpr double kMaximumTargetMaster = 1.0;
// 20 * log10(2) is about 6.02 dB.
constexpr double kMaximumSourceLevel = 2.0;

// These names and the source names below are also parts of the document's ids, as in "mix-live"
// and "send-mic-live".
const std::array<const char *, 2> kTargetKeys{"monitor", "live"};
const std::array<const char *, 4> kSourceKeys{"mic", "music", "system", "effects"};

// Panel scene member and the mix's duck member it mirrors.
const std::array<std::pair<const char *, const char *>, 10> kDuckMembers{{
    {"duckThresholdDb", "thresholdDb"},
    {"duckAttenuationDb", "attenuationDb"},
    {"duckAttackMs", "attackMs"},
    {"duckHoldMs", "holdMs"},
    {"duckReleaseMs", "releaseMs"},
    {"duckMusic", "music"},
    {"duckSystem", "system"},
    {"duckHysteresisDb", "hysteresisDb"},
    {"duckSidechainHPHz", "sidechainHPHz"},
    {"duckDetector", "detector"},
}};

// Voice chain limiter member and the mix's protection member that holds it in schema 5.
const std::array<std::pair<const char *, const char *>, 5> kLimiterMembers{{
    {"limiter", "enabled"},
    {"limiterCeilingDb", "ceilingDb"},
    {"limiterReleaseMs", "releaseMs"},
    {"limiterTruePeak", "truePeak"},
    {"limiterLookaheadMs", "lookaheadMs"},
}};

const QString kProtectionKey = QStringLiteral("protection");
const QString kLimiterPrefix = QStringLiteral("limiter");

// A document level as linear gain: null is silence, a missing level is unity.
double linearGain(const QJsonValue &gainDb)
{
    if (gainDb.isNull())
        return 0.0;
    return std::pow(10.0, gainDb.toDouble() / 20.0);
}

QJsonObject objectById(const QJsonArray &elements, const QString &id)
{
    const int index = indexOfId(elements, id);
    // An unknown id gives an empty object, whose members all read as undefined, so callers need no
    // separate test.
    return index < 0 ? QJsonObject() : elements.at(index).toObject();
}

// Copies a member that the document holds; one it lacks keeps the scene's value.
void copyMember(QJsonObject &to, const QString &toKey, const QJsonObject &from, const QString &fromKey)
{
    const QJsonValue value = from.value(fromKey);
    // Inserting an undefined value would remove the key from the scene. Null is a value and is
    // copied.
    if (!value.isUndefined())
        to.insert(toKey, value);
}

// Fills the members that come from the mix. A mix at +3 dB would be a gain of 1.41 and is stored
// as 1.0. The limiter values go into voice, where the scene keeps them, although the document
// holds them in the mix.
void deriveMixMembers(QJsonObject &target, QJsonObject &voice, const QJsonObject &mix)
{
    target.insert(QStringLiteral("master"), std::min(linearGain(mix.value(kGainKey)), kMaximumTargetMaster));
    copyMember(target, kMutedKey, mix, kMutedKey);
    const QJsonObject protection = mix.value(kProtectionKey).toObject();
    for (const auto &[voiceKey, protectionKey] : kLimiterMembers)
        copyMember(voice, QLatin1StringView(voiceKey), protection, QLatin1StringView(protectionKey));
    const QJsonObject duck = mix.value(kDuckKey).toObject();
    // The duck's own switch becomes the target's duck member, while its settings become separate
    // members beside it.
    copyMember(target, kDuckKey, duck, kEnabledKey);
    for (const auto &[targetKey, duckKey] : kDuckMembers)
        copyMember(target, QLatin1StringView(targetKey), duck, QLatin1StringView(duckKey));
}

// The voice chain of a target lives in the "voice" effect of its microphone send; the limiter
// members stay with the mix's protection.
void deriveVoice(QJsonObject &voice, const QJsonObject &microphoneSend, const QString &targetKey)
{
    const QJsonObject effect = objectById(microphoneSend.value(kEffectsKey).toArray(), QStringLiteral("voice-") + targetKey);
    // Without the effect only the switch is cleared; the other voice settings keep the values of
    // the base scene.
    if (effect.isEmpty()) {
        voice.insert(kEnabledKey, false);
        return;
    }
    const QJsonObject parameters = effect.value(kParametersKey).toObject();
    for (auto it = parameters.constBegin(); it != parameters.constEnd(); ++it) {
        // The limiter members were already taken from the mix's protection, and a copy inside the
        // effect must not overwrite them.
        if (!it.key().startsWith(kLimiterPrefix))
            voice.insert(it.key(), it.value());
    }
    // Must follow the loop, which may have copied an "enabled" parameter. The voice is on only if
    // that parameter and the effect's own switch both allow it.
    if (effect.value(kEnabledKey) != QJsonValue(true))
        voice.insert(kEnabledKey, false);
}

// target comes in as the base scene and is overwritten member by member, so whatever the document
// cannot supply keeps its earlier value.
QJsonObject deriveTarget(const QJsonObject &document, const QString &targetKey, QJsonObject target)
{
    const QString mixId = QStringLiteral("mix-") + targetKey;
    const QJsonArray mixes = document.value(kMixesKey).toArray();
    const QJsonArray sends = document.value(kSendsKey).toArray();
    const QJsonArray channels = document.value(kChannelsKey).toArray();
    // This is a copy; its changes reach the target only through the insert at the end.
    QJsonObject voice = target.value(kVoiceKey).toObject();

    const int mixIndex = indexOfId(mixes, mixId);
    // A removed mix shows as muted, and its master, duck and limiter values stay as they were.
    if (mixIndex < 0)
        target.insert(kMutedKey, true);
    else
        deriveMixMembers(target, voice, mixes.at(mixIndex).toObject());

    for (const char *source : kSourceKeys) {
        const QString sourceKey = QLatin1StringView(source);
        const QString channelId = QStringLiteral("channel-") + sourceKey;
        const int sendIndex = indexOfId(sends, QStringLiteral("send-") + sourceKey + u'-' + targetKey);
        const int channelIndex = indexOfId(channels, channelId);
        const QJsonObject send = sendIndex < 0 ? QJsonObject() : sends.at(sendIndex).toObject();
        const QJsonObject channel = channelIndex < 0 ? QJsonObject() : channels.at(channelIndex).toObject();
        const QJsonValue sourceIds = channel.value(QLatin1StringView("sourceIds"));
        // A source counts as routed only if the send and channel exist, the send really joins this
        // channel to this mix, and the channel has at least one source. The ids alone are not
        // enough, because a send may have been pointed elsewhere.
        const bool routed = sendIndex >= 0 && channelIndex >= 0
                            && send.value(QLatin1StringView("channelId")) == QJsonValue(channelId)
                            && send.value(QLatin1StringView("mixId")) == QJsonValue(mixId) && sourceIds.isArray()
                            && !sourceIds.toArray().isEmpty();
        // Send and channel levels multiply. At -6 dB and +6 dB the result is about 1.0; at +6 dB
        // each it would be 3.98 and is held at 2.0.
        const double level = routed ? std::min(linearGain(send.value(kGainKey)) * linearGain(channel.value(kGainKey)),
                                               kMaximumSourceLevel)
                                    : 0.0;
        // A disabled or muted send affects only the mute flag, so the level stays visible in the
        // scene.
        const bool audible = routed && send.value(kEnabledKey) == QJsonValue(true)
                             && send.value(kMutedKey) != QJsonValue(true);
        target.insert(sourceKey, level);
        target.insert(sourceKey + QStringLiteral("Muted"), audible ? channel.value(kMutedKey).toBool() : true);
        // The microphone send is used even when it is not routed. A missing one arrives as an
        // empty object and switches the voice off.
        if (sourceKey == u"mic")
            deriveVoice(voice, send, targetKey);
    }
    target.insert(kVoiceKey, voice);
    return target;
}

// The new scene's mix or send merged into the document's element of the same id.
void mergeElement(QJsonObject &current, const QJsonObject &updated, const QJsonObject &old, bool hasPrevious,
                  bool mix, const QJsonArray &channels)
{
    for (const QString &key : {kGainKey, kMutedKey}) {
        // If the old and new scene both say -3 dB while the document says -8, the document keeps
        // -8. Without a previous scene every value is written.
        if (!hasPrevious || old.value(key) != updated.value(key))
            current.insert(key, updated.value(key));
    }
    if (mix) {
        for (const QString &key : {kProtectionKey, kDuckKey})
            current.insert(key, mergeChangedMembers(hasPrevious, current.value(key).toObject(),
                                                    updated.value(key).toObject(), old.value(key).toObject()));
        // Read after the merge, since the merge can bring in a trigger channel that the document
        // no longer has. Ducking is then switched off and its trigger cleared.
        QJsonObject duck = current.value(kDuckKey).toObject();
        const QString trigger = duck.value(kTriggerKey).toString();
        if (trigger.isEmpty() || indexOfId(channels, trigger) < 0) {
            duck.insert(kEnabledKey, false);
            duck.insert(kTriggerKey, QString());
            current.insert(kDuckKey, duck);
        }
        return;
    }
    QJsonArray effects = current.value(kEffectsKey).toArray();
    const QJsonArray oldEffects = old.value(kEffectsKey).toArray();
    for (const QJsonValue &value : updated.value(kEffectsKey).toArray()) {
        const QJsonObject updatedEffect = value.toObject();
        const QString effectId = updatedEffect.value(kIdKey).toString();
        const int index = indexOfId(effects, effectId);
        // An effect that was removed from the document is not brought back.
        if (index < 0)
            continue;
        QJsonObject effect = effects.at(index).toObject();
        const QJsonObject oldParameters = objectById(oldEffects, effectId).value(kParametersKey).toObject();
        // Only the parameters are merged; the effect's other members and its place in the chain
        // stay as the document has them.
        effect.insert(kParametersKey, mergeChangedMembers(hasPrevious, effect.value(kParametersKey).toObject(),
                                                          updatedEffect.value(kParametersKey).toObject(),
                                                          oldParameters));
        effects.replace(index, effect);
    }
    current.insert(kEffectsKey, effects);
}

} // namespace

// The scene starts from the schema number alone, so of previous only the two targets have an
// influence.
QJsonObject panelSettingsFromDocument(const QJsonObject &document, const QJsonObject &previous)
{
    QJsonObject scene{{QStringLiteral("schema"), kPanelSceneSchemaVersion}};
    for (const char *target : kTargetKeys) {
        const QString targetKey = QLatin1StringView(target);
        const QJsonValue base = previous.value(targetKey);
        // A previous scene without an object for this target is replaced by the default settings.
        scene.insert(targetKey, deriveTarget(document, targetKey,
                                             base.isObject() ? base.toObject() : targetSettingsJson(MixTargetSettings{})));
    }
    return scene;
}

bool applyPanelSceneToDocument(QJsonObject &document, const QJsonObject &scene, QString &error,
                               const QJsonObject &previous)
{
    QJsonObject updatedForm;
    QJsonObject oldForm;
    // Both scenes go through the same migration, so the comparison later sets like against like,
    // by the ids and units of the document.
    if (!migrateSchema4To5(scene, updatedForm, error))
        return false;
    // An empty object stands for no previous scene, and then every member of the new one counts as
    // changed.
    const bool hasPrevious = !previous.isEmpty();
    if (hasPrevious && !migrateSchema4To5(previous, oldForm, error))
        return false;

    // The merge works on a copy, so a half-merged state never appears in document.
    QJsonObject working = document;
    // Read once, because the loop replaces only the mixes and sends.
    const QJsonArray channels = working.value(kChannelsKey).toArray();
    for (const QString &collectionKey : {kMixesKey, kSendsKey}) {
        const bool mixes = collectionKey == kMixesKey;
        QJsonArray current = working.value(collectionKey).toArray();
        const QJsonArray oldElements = oldForm.value(collectionKey).toArray();
        for (const QJsonValue &value : updatedForm.value(collectionKey).toArray()) {
            const QJsonObject updated = value.toObject();
            const QString id = updated.value(kIdKey).toString();
            const int index = indexOfId(current, id);
            // A mix or send the user removed stays removed; the capture mix is not the panel's.
            if ((mixes && id == kCaptureMixId) || index < 0)
                continue;
            QJsonObject element = current.at(index).toObject();
            mergeElement(element, updated, objectById(oldElements, id), hasPrevious, mixes, channels);
            current.replace(index, element);
        }
        working.insert(collectionKey, current);
    }
    // The merged copy is handed over whole, after both collections are written, so its checks see
    // mixes and sends that belong together.
    return normalizeSessionDocument(document, working, error);
}

// With old {a: 1, b: 2}, updated {a: 1, b: 3} and current {a: 9, b: 2, c: 4} the result is {a: 9,
// b: 3, c: 4}. A key that old lacks counts as changed. Nothing is ever removed, not even a key
// that updated has dropped.
QJsonObject mergeChangedMembers(bool hasPrevious, QJsonObject current, const QJsonObject &updated,
                                const QJsonObject &old)
{
    for (auto it = updated.constBegin(); it != updated.constEnd(); ++it) {
        if (hasPrevious && old.value(it.key()) == it.value())
            continue;
        current.insert(it.key(), it.value());
    }
    return current;
}

} // namespace zolv::session
