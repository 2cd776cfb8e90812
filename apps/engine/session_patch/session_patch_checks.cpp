/*
 * Answers three questions for a session patch from JSON objects and graph descriptions alone. The
 * two JSON checks compare key sets and values on copies of their input. The search for plug-in
 * copies joins two kinds of id: text ids from the document are hashed with fnv1a64 and matched
 * against the numeric ids in the graph descriptions, and each match goes back out as a
 * "runtime:<number>" string.
 */
#include "apps/engine/session_patch/session_patch_checks.h"

#include "core/session/common/string_hash.h"
#include "core/session/graph/effect_slot_ids.h"

#include <QJsonArray>

#include <algorithm>
#include <vector>

namespace zolv::engine {

namespace {

QString runtimeInstanceId(std::uint64_t key)
{
    return QStringLiteral("runtime:") + QString::number(key);
}

// The ids of the sources that play the sound board (kind "effects", identity "builtin:effects").
std::vector<std::uint64_t> soundBoardSourceKeys(const QJsonObject &document)
{
    std::vector<std::uint64_t> keys;
    for (const QJsonValue &value : document.value(QStringLiteral("sources")).toArray()) {
        const QJsonObject source = value.toObject();
        if (source.value(QStringLiteral("kind")) == QJsonValue(QStringLiteral("effects"))
            && source.value(QStringLiteral("identity")) == QJsonValue(QStringLiteral("builtin:effects")))
            keys.push_back(session::fnv1a64(source.value(QStringLiteral("id")).toString()));
    }
    return keys;
}

bool contains(const std::vector<std::uint64_t> &keys, std::uint64_t key)
{
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

} // namespace

// The size test and the loop together demand an exact key set: a sixth key fails the count, and a
// missing one fails the lookup.
bool isEnableToggle(const QJsonObject &arguments, const QString &reason)
{
    if (reason != QLatin1String("sessionRemoval")
        || arguments.value(QStringLiteral("action")) != QJsonValue(QStringLiteral("effect.update")))
        return false;
    // The optional key is dropped from a copy before counting. Removing an absent key does
    // nothing, so requests with and without it both come down to five keys.
    QJsonObject keys = arguments;
    keys.remove(QStringLiteral("preparedPluginEnable"));
    if (keys.size() != 5)
        return false;
    for (const char *key : {"action", "id", "ownerId", "ownerType", "patch"}) {
        if (!keys.contains(QLatin1String(key)))
            return false;
    }
    // A patch that is not an object becomes an empty one here and fails the key comparison.
    // {"enabled": 1} fails too, because a number is not a boolean.
    const QJsonObject patch = keys.value(QStringLiteral("patch")).toObject();
    return patch.keys() == QStringList{QStringLiteral("enabled")} && patch.value(QStringLiteral("enabled")).isBool();
}

// The parameters are taken by value, so the removals leave the caller's objects alone. A timing
// key present on one side only makes no difference either.
bool sameEffectIgnoringLatency(QJsonObject first, QJsonObject second)
{
    for (const char *timing : {"latencyFrames", "tailFrames"}) {
        first.remove(QLatin1String(timing));
        second.remove(QLatin1String(timing));
    }
    return first == second;
}

QSet<QString> pluginRuntimeCopyIds(const QString &effectId, const QJsonObject &document,
                                   const session::GraphSpec &slotDescription, const session::GraphSpec &description)
{
    const std::uint64_t effectKey = session::fnv1a64(effectId);
    QSet<QString> ids;
    const auto addSlotCopies = [&](const std::vector<session::EffectNodeSpec> &stages) {
        for (const session::EffectNodeSpec &stage : stages) {
            // In the slot graphs a copy has its own idHash and names its original in
            // sourceEffectId. In `description` below, the effect is matched by idHash itself.
            if (stage.kind == session::EffectKind::Vst3 && stage.sourceEffectId == effectKey)
                ids.insert(runtimeInstanceId(stage.idHash));
        }
    };
    for (const session::GraphChannel &channel : slotDescription.channels)
        addSlotCopies(channel.effects);
    for (const session::GraphSend &send : slotDescription.sends)
        addSlotCopies(send.effects);

    const std::vector<std::uint64_t> soundBoard = soundBoardSourceKeys(document);
    // Without a sound board source, `description` can add no copies and is not searched.
    if (soundBoard.empty())
        return ids;
    // This one id stands for the sound board's copy wherever it runs, so several matching channels
    // or sends still add a single entry to the set.
    const QString soundBoardCopy = runtimeInstanceId(session::fnv1a64(session::effectSlotEffectId(0, effectKey)));
    const auto addSoundBoardCopy = [&](const std::vector<session::EffectNodeSpec> &stages) {
        const bool runsEffect = std::any_of(stages.begin(), stages.end(), [&](const session::EffectNodeSpec &stage) {
            return stage.kind == session::EffectKind::Vst3 && stage.idHash == effectKey;
        });
        if (runsEffect)
            ids.insert(soundBoardCopy);
    };
    // Channels are walked before sends, because a send is matched by the id of a channel collected
    // here.
    std::vector<std::uint64_t> soundBoardChannels;
    for (const session::GraphChannel &channel : description.channels) {
        if (std::none_of(channel.sourceIds.begin(), channel.sourceIds.end(),
                         [&](std::uint64_t source) { return contains(soundBoard, source); }))
            continue;
        soundBoardChannels.push_back(channel.id);
        addSoundBoardCopy(channel.effects);
    }
    for (const session::GraphSend &send : description.sends) {
        if (contains(soundBoardChannels, send.channelId))
            addSoundBoardCopy(send.effects);
    }
    return ids;
}

} // namespace zolv::engine
