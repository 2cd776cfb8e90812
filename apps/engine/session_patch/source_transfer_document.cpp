/*
 * Moves one source to the end of a target channel's source list and takes it out of every other
 * channel. All edits are made on working copies, and the caller's document is replaced only in the
 * last step, so a refusal at any point leaves it as it was. A requested new channel is appended
 * first with an empty source list; the same loop that handles existing channels then finds it by
 * id and gives it the source.
 */
#include "apps/engine/session_patch/source_transfer_document.h"

#include <QJsonArray>

#include <algorithm>

namespace zolv::engine {

namespace {

const QString kTransferId = QStringLiteral("id");
const QString kSourceId = QStringLiteral("sourceId");
const QString kSourceIds = QStringLiteral("sourceIds");
const QString kNewChannel = QStringLiteral("newChannel");
const QString kTargetChannelId = QStringLiteral("targetChannelId");
const QString kTransferChannels = QStringLiteral("channels");

// Both lists are sorted, so callers may name the wanted keys in any order. An extra key fails just
// as a missing one does.
bool hasExactKeys(const QJsonObject &object, const QStringList &keys)
{
    QStringList present = object.keys();
    QStringList wanted = keys;
    present.sort();
    wanted.sort();
    return present == wanted;
}

// An entry that is not an object yields an undefined id, which equals no string, so it is passed
// over.
bool holdsId(const QJsonArray &entries, const QString &id)
{
    return std::any_of(entries.begin(), entries.end(),
                       [&](const QJsonValue &entry) { return entry.toObject().value(kTransferId) == QJsonValue(id); });
}

// Appends the new channel, still without its source, and its sends. A reason when refused.
QString addNewChannel(const QJsonValue &request, const QString &sourceId, QJsonObject &document, QJsonArray &channels,
                      QString &channelId)
{
    if (!request.isObject())
        return QStringLiteral("新通道参数无效");
    const QJsonObject fields = request.toObject();
    // The key check comes with a type check on every value, so the strings read below are what the
    // request really held and not defaults from a failed conversion.
    if (!hasExactKeys(fields, {QStringLiteral("icon"), kTransferId, QStringLiteral("name")})
        || std::any_of(fields.begin(), fields.end(), [](const QJsonValue &value) { return !value.isString(); }))
        return QStringLiteral("新通道仅接受标识、名称和图标");
    channelId = fields.value(kTransferId).toString();
    // A duplicate id has to be refused: the move loop treats every channel with the target id as
    // the target, so two of them would both receive the source.
    if (holdsId(channels, channelId))
        return QStringLiteral("新通道标识已存在");
    channels.append(QJsonObject{{kTransferId, channelId},
                                {QStringLiteral("name"), fields.value(QStringLiteral("name"))},
                                {QStringLiteral("icon"), fields.value(QStringLiteral("icon"))},
                                {kSourceIds, QJsonArray{}},
                                {QStringLiteral("gainDb"), 0},
                                {QStringLiteral("muted"), false},
                                {QStringLiteral("effects"), QJsonArray{}}});
    QJsonArray sends = document.value(QStringLiteral("sends")).toArray();
    // One send is made per mix that accepts the source. Channel "c1" and mix "m1" give the id
    // "send-transfer-c1-m1".
    for (const QJsonValue &value : document.value(QStringLiteral("mixes")).toArray()) {
        const QJsonObject mix = value.toObject();
        if (mix.value(QStringLiteral("excludedSourceIds")).toArray().contains(QJsonValue(sourceId)))
            continue;
        const QJsonValue mixId = mix.value(kTransferId);
        sends.append(QJsonObject{{kTransferId, QStringLiteral("send-transfer-") + channelId + QLatin1Char('-') + mixId.toString()},
                                 {QStringLiteral("channelId"), channelId},
                                 {QStringLiteral("mixId"), mixId},
                                 {QStringLiteral("enabled"), true},
                                 {QStringLiteral("gainDb"), kTransferSendGainDb},
                                 {QStringLiteral("muted"), false},
                                 {QStringLiteral("effects"), QJsonArray{}}});
    }
    // The sends are stored in the working document here, while the channel list stays in the
    // caller's array until the move has succeeded.
    document.insert(QStringLiteral("sends"), sends);
    return {};
}

} // namespace

bool isSourceTransferShape(const QJsonObject &arguments)
{
    // Only the type of "sourceId" is settled here; the target id or the new channel's fields are
    // checked during the move, where a reason can be given.
    return (hasExactKeys(arguments, {kNewChannel, kSourceId}) || hasExactKeys(arguments, {kSourceId, kTargetChannelId}))
        && arguments.value(kSourceId).isString();
}

SourceTransferChange moveSourceForTransfer(const QJsonObject &arguments, QJsonObject &document, QString &error)
{
    // A Qt JSON object shares its data until written to, so this copy costs little and makes every
    // early return free of side effects.
    QJsonObject working = document;
    const QString sourceId = arguments.value(kSourceId).toString();
    if (!holdsId(working.value(QStringLiteral("sources")).toArray(), sourceId)) {
        error = QStringLiteral("待转移音源已不存在");
        return SourceTransferChange::Refused;
    }
    QJsonArray channels = working.value(kTransferChannels).toArray();
    QString targetId;
    if (arguments.contains(kNewChannel)) {
        error = addNewChannel(arguments.value(kNewChannel), sourceId, working, channels, targetId);
        if (!error.isEmpty())
            return SourceTransferChange::Refused;
    } else {
        const QJsonValue target = arguments.value(kTargetChannelId);
        if (!target.isString()) {
            error = QStringLiteral("目标通道标识无效");
            return SourceTransferChange::Refused;
        }
        targetId = target.toString();
    }

    bool targetFound = false;
    bool changed = false;
    for (qsizetype index = 0; index < channels.size(); ++index) {
        QJsonObject channel = channels.at(index).toObject();
        const QJsonArray held = channel.value(kSourceIds).toArray();
        QJsonArray kept;
        // Every occurrence is dropped, including duplicates, and the target gets exactly one back
        // at the end. Moving s turns a target of [a, s, b] into [a, b, s], while [a, b, s] comes
        // out equal and counts as unchanged.
        for (const QJsonValue &source : held) {
            if (source != QJsonValue(sourceId))
                kept.append(source);
        }
        const bool isTarget = channel.value(kTransferId) == QJsonValue(targetId);
        if (isTarget)
            kept.append(sourceId);
        targetFound = targetFound || isTarget;
        if (kept != held) {
            changed = true;
            channel.insert(kSourceIds, kept);
            // The channel read from the array is a copy, so it must be put back for the edit to
            // count.
            channels.replace(index, channel);
        }
    }
    // This can be decided only after the whole walk. By then other channels may have lost the
    // source, but only in the local array, which is discarded.
    if (!targetFound) {
        error = QStringLiteral("目标通道已不存在");
        return SourceTransferChange::Refused;
    }
    // A request with a new channel does not end here, since that channel's list went from empty to
    // holding the source.
    if (!changed)
        return SourceTransferChange::Unchanged;
    working.insert(kTransferChannels, channels);
    document = working;
    return SourceTransferChange::Changed;
}

} // namespace zolv::engine
