/*
 * Compares the session document in force with a changed one and works out which channels, sends
 * and mixes carry different audio, then lists the hosted effects on them. The result builds up in
 * one PluginImpact whose id sets only grow. Changed channels come first, because the send,
 * side-chain and duck steps all read them; sends then mark the mixes they feed, and a repeated
 * pass over the candidate follows side-chains until no new owner turns up. The effects are listed
 * last, from the finished sets.
 */
#include "apps/engine/prepared_changes/plugin_impact_analysis.h"

#include "core/session/document/session_operations.h"

#include <QJsonArray>

#include <algorithm>
#include <array>

namespace zolv::engine {

namespace {

const QString kId = QStringLiteral("id");
const QString kEffects = QStringLiteral("effects");

// A missing key or a value that is not an array reads as an empty list, so callers loop over
// nothing instead of checking first.
QJsonArray listOf(const QJsonObject &document, const char *name)
{
    return document.value(QLatin1String(name)).toArray();
}

// Gives the first match, or an empty object when there is none; callers ask hasId first, so that a
// missing entry is not compared as one without keys.
QJsonObject findById(const QJsonArray &list, const QJsonValue &id)
{
    for (const QJsonValue &entry : list) {
        if (entry.toObject().value(kId) == id)
            return entry.toObject();
    }
    return {};
}

bool hasId(const QJsonArray &list, const QJsonValue &id)
{
    for (const QJsonValue &entry : list) {
        if (entry.toObject().value(kId) == id)
            return true;
    }
    return false;
}

// A key missing on both sides counts as equal, but a key missing on one side differs from an
// explicit value: no "muted" against "muted": false is a change.
bool sameKeys(const QJsonObject &a, const QJsonObject &b, std::initializer_list<const char *> keys)
{
    for (const char *key : keys) {
        if (a.value(QLatin1String(key)) != b.value(QLatin1String(key)))
            return false;
    }
    return true;
}

// A missing value is not an empty array, so a record without its "effects" list does not pass as
// empty and its removal is not treated as harmless.
bool isEmptyArray(const QJsonValue &value)
{
    return value.isArray() && value.toArray().isEmpty();
}

// The request is exactly {"action": action, "id": …}.
bool isBareRemoval(const QJsonObject &request, const char *action)
{
    return request.size() == 2 && request.contains(kId) && request.value(QStringLiteral("action")) == QJsonValue(QLatin1String(action));
}

// Whether any effect side-chains from the channel or any mix ducks on it.
bool referencesChannel(const QJsonObject &document, const QString &channelId)
{
    for (const char *list : {"channels", "sends", "mixes"}) {
        for (const QJsonValue &owner : listOf(document, list)) {
            for (const QJsonValue &effect : owner.toObject().value(kEffects).toArray()) {
                if (effect.toObject().value(QStringLiteral("parameters")).toObject().value(QStringLiteral("sidechainChannelId"))
                    == QJsonValue(channelId))
                    return true;
            }
        }
    }
    // The duck's "enabled" flag is not looked at, so a switched-off duck that names the channel
    // still counts as a reference, as does a disabled effect above.
    for (const QJsonValue &mix : listOf(document, "mixes")) {
        if (mix.toObject().value(QStringLiteral("duck")).toObject().value(QStringLiteral("triggerChannelId")) == QJsonValue(channelId))
            return true;
    }
    return false;
}

// A channel is unchanged when some candidate entry has its id and the same sources, mute and
// effects. A removed channel finds no such entry and counts as changed; an edit to another field
// alone does not.
void collectChangedChannels(const QJsonObject &current, const QJsonObject &candidate, PluginImpact &impact)
{
    const QJsonArray before = listOf(current, "channels");
    const QJsonArray after = listOf(candidate, "channels");
    for (const QJsonValue &value : before) {
        const QJsonObject channel = value.toObject();
        const bool unchanged = std::any_of(after.begin(), after.end(), [&](const QJsonValue &other) {
            const QJsonObject next = other.toObject();
            return next.value(kId) == channel.value(kId) && sameKeys(channel, next, {"sourceIds", "muted", "effects"});
        });
        if (!unchanged)
            impact.changedChannels.insert(channel.value(kId).toString());
    }
    for (const QJsonValue &value : after) {
        if (!hasId(before, value.toObject().value(kId)))
            impact.changedChannels.insert(value.toObject().value(kId).toString());
    }
}

// Replays the removal on a copy of the current document and demands a result equal to the whole
// candidate, so one further difference gives false, as does a removal that the session operation
// rejects.
bool isSendRemovalOnly(const QJsonObject &current, const QJsonObject &candidate, const QJsonObject &request,
                       const QString &reason)
{
    if (reason != QLatin1String("sessionRemoval") || !isBareRemoval(request, "send.remove"))
        return false;
    QJsonObject edited = current;
    QString error;
    return session::applySessionOperation(edited, QStringLiteral("send.remove"), QJsonObject{{kId, request.value(kId)}}, error)
        && edited == candidate;
}

// The request removes this effect-less send from an empty channel that stays as it is.
bool isHarmlessSendRemoval(const QJsonObject &current, const QJsonObject &candidate, const QJsonObject &request,
                           const QString &reason, const QJsonObject &send)
{
    if (reason != QLatin1String("sessionRemoval") || !isBareRemoval(request, "send.remove") || !request.value(kId).isString()
        || request.value(kId) != send.value(kId) || !isEmptyArray(send.value(kEffects)))
        return false;
    const QJsonArray channels = listOf(current, "channels");
    const QJsonValue channelId = send.value(QStringLiteral("channelId"));
    if (!hasId(channels, channelId))
        return false;
    const QJsonObject channel = findById(channels, channelId);
    // contains() compares whole objects, so the channel must be in the candidate with every field
    // as it was, not just the three keys that collectChangedChannels compares.
    return isEmptyArray(channel.value(QStringLiteral("sourceIds"))) && isEmptyArray(channel.value(kEffects))
        && listOf(candidate, "channels").contains(channel);
}

// Needs changedChannels filled first. For example, removing send s1, which feeds mix m1 from a
// channel with sources, marks both: s1 has no effects left to list in the candidate, but those of
// m1 will be listed.
void collectAffectedSends(const QJsonObject &current, const QJsonObject &candidate, const QJsonObject &request,
                          const QString &reason, const QString &removedEmptyChannel, PluginImpact &impact)
{
    const QJsonArray after = listOf(candidate, "sends");
    for (const QJsonValue &value : listOf(current, "sends")) {
        const QJsonObject send = value.toObject();
        const QString channelId = send.value(QStringLiteral("channelId")).toString();
        bool affected = false;
        if (hasId(after, send.value(kId))) {
            const QJsonObject next = findById(after, send.value(kId));
            affected = !sameKeys(send, next, {"muted", "enabled", "effects"}) || impact.changedChannels.count(channelId) > 0;
        } else {
            // The size test matters because an empty removedEmptyChannel stands for no such
            // removal, and a send without a string channelId also reads as empty; the two would
            // otherwise match.
            affected = !(removedEmptyChannel.size() > 0 && channelId == removedEmptyChannel)
                && !isHarmlessSendRemoval(current, candidate, request, reason, send);
        }
        if (affected) {
            impact.affectedSends.insert(send.value(kId).toString());
            impact.affectedMixes.insert(send.value(QStringLiteral("mixId")).toString());
        }
    }
}

// A mix missing from the candidate is passed over, since it has no effects left there to list.
void collectChangedMixes(const QJsonObject &current, const QJsonObject &candidate, PluginImpact &impact)
{
    const QJsonArray after = listOf(candidate, "mixes");
    for (const QJsonValue &value : listOf(current, "mixes")) {
        const QJsonObject mix = value.toObject();
        if (hasId(after, mix.value(kId)) && !sameKeys(mix, findById(after, mix.value(kId)), {"muted", "excludedSourceIds", "effects"}))
            impact.affectedMixes.insert(mix.value(kId).toString());
    }
}

// Side-chains pull their owners in, and a pulled-in channel pulls in its sends on the next pass.
void propagateThroughCandidate(const QJsonObject &candidate, PluginImpact &impact)
{
    const std::array<std::pair<const char *, std::set<QString> *>, 3> owners{
        {{"channels", &impact.changedChannels}, {"sends", &impact.affectedSends}, {"mixes", &impact.affectedMixes}}};
    // Take ch1 changed, ch2 with an effect side-chained to ch1, and send s2 from ch2 to m2. The
    // first pass adds ch2 and sets the flag; the second adds s2 and m2, finds ch2 already known
    // and ends the loop. New ids come from the candidate's finite lists, so the loop also ends
    // when channels side-chain each other.
    bool added = true;
    while (added) {
        added = false;
        for (const QJsonValue &value : listOf(candidate, "sends")) {
            const QJsonObject send = value.toObject();
            if (impact.changedChannels.count(send.value(QStringLiteral("channelId")).toString())) {
                impact.affectedSends.insert(send.value(kId).toString());
                impact.affectedMixes.insert(send.value(QStringLiteral("mixId")).toString());
            }
        }
        for (const auto &[list, ids] : owners) {
            for (const QJsonValue &owner : listOf(candidate, list)) {
                for (const QJsonValue &effect : owner.toObject().value(kEffects).toArray()) {
                    const QJsonValue sidechain = effect.toObject().value(QStringLiteral("parameters")).toObject().value(
                        QStringLiteral("sidechainChannelId"));
                    // The insert comes last, so it runs for real matches alone, and its result
                    // tells a new owner from a known one; without that the loop would not stop.
                    if (sidechain.isString() && impact.changedChannels.count(sidechain.toString())
                        && ids->insert(owner.toObject().value(kId).toString()).second)
                        added = true;
                }
            }
        }
    }
}

} // namespace

bool isEmptyChannelRemoval(const QJsonObject &current, const QJsonObject &candidate, const QJsonObject &request)
{
    if (!isBareRemoval(request, "channel.remove") || !request.value(kId).isString())
        return false;
    const QJsonValue id = request.value(kId);
    const QJsonArray channels = listOf(current, "channels");
    if (!hasId(channels, id) || hasId(listOf(candidate, "channels"), id))
        return false;
    // Looks at every entry with this id instead of the first match, so duplicates must all be
    // empty.
    for (const QJsonValue &channel : channels) {
        if (channel.toObject().value(kId) == id
            && (!isEmptyArray(channel.toObject().value(QStringLiteral("sourceIds"))) || !isEmptyArray(channel.toObject().value(kEffects))))
            return false;
    }
    for (const QJsonValue &send : listOf(current, "sends")) {
        if (send.toObject().value(QStringLiteral("channelId")) == id && !isEmptyArray(send.toObject().value(kEffects)))
            return false;
    }
    return !referencesChannel(current, id.toString()) && !referencesChannel(candidate, id.toString());
}

PluginImpact analysePluginImpact(const QJsonObject &current, const QJsonObject &candidate, const QJsonObject &request,
                                 const QString &reason)
{
    PluginImpact impact;
    collectChangedChannels(current, candidate, impact);
    impact.sendRemovalOnly = isSendRemovalOnly(current, candidate, request, reason);
    const QString removedEmptyChannel = reason == QLatin1String("sessionRemoval") && isEmptyChannelRemoval(current, candidate, request)
        ? request.value(kId).toString()
        : QString();
    collectAffectedSends(current, candidate, request, reason, removedEmptyChannel, impact);
    collectChangedMixes(current, candidate, impact);
    propagateThroughCandidate(candidate, impact);

    // Ducks are followed after the propagation, when changedChannels is final. A mix added here
    // pulls in nothing further, because side-chains and ducks start from channels.
    for (const QJsonValue &value : listOf(candidate, "mixes")) {
        const QJsonObject duck = value.toObject().value(QStringLiteral("duck")).toObject();
        if (duck.value(QStringLiteral("enabled")).toBool(false)
            && impact.changedChannels.count(duck.value(QStringLiteral("triggerChannelId")).toString()))
            impact.affectedMixes.insert(value.toObject().value(kId).toString());
    }
    // A send pulled in by its own side-chain was added without its mix, so the mix is added here,
    // before the effects are listed.
    for (const QJsonValue &value : listOf(candidate, "sends")) {
        if (impact.affectedSends.count(value.toObject().value(kId).toString()))
            impact.affectedMixes.insert(value.toObject().value(QStringLiteral("mixId")).toString());
    }

    const std::array<std::pair<const char *, const std::set<QString> *>, 3> owners{
        {{"channels", &impact.changedChannels}, {"sends", &impact.affectedSends}, {"mixes", &impact.affectedMixes}}};
    for (const auto &[list, ids] : owners) {
        for (const QJsonValue &owner : listOf(candidate, list)) {
            if (!ids->count(owner.toObject().value(kId).toString()))
                continue;
            for (const QJsonValue &effect : owner.toObject().value(kEffects).toArray()) {
                const QJsonObject record = effect.toObject();
                // A missing "enabled" counts as on; an explicit false is what leaves a "vst3"
                // effect out.
                if (record.value(QStringLiteral("type")) == QJsonValue(QStringLiteral("vst3"))
                    && record.value(QStringLiteral("enabled")) != QJsonValue(false))
                    impact.affectedEffects.append(record.value(kId).toString());
            }
        }
    }
    return impact;
}

} // namespace zolv::engine
