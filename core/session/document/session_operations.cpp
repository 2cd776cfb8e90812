/*
 * Turns a named edit request into a changed copy of the session document and hands that copy on
 * for normalisation. The operation text is split into object and action; effect edits go to the
 * effect chain code, the rest load one collection, change it as a separate array and write it back
 * to the working copy. Edits with consequences, such as removing a channel, change other
 * collections of the working copy on the way. Helpers that refuse fill error and return false, and
 * since they touch only the copy, nothing has to be rolled back.
 */
#include "core/session/document/session_operations.h"

#include "core/session/document/effect_chain_operations.h"
#include "core/session/document/effect_chain_utilities.h"
#include "core/session/document/eq_ownership.h"
#include "core/session/common/field_checks.h"
#include "core/session/document/session_normalisation.h"
#include "core/session/document/session_operation_steps.h"
#include "core/session/document/session_records.h"
#include "core/session/document/template_level.h"
#include "core/session/document/document_keys.h"

#include <QJsonArray>
#include <QSet>
#include <QStringList>

namespace zolv::session {

namespace {

const QString kFormatMessage = QStringLiteral("会话操作格式无效");
const QString kUnknownObjectMessage = QStringLiteral("未知会话对象");
const QString kUnknownActionMessage = QStringLiteral("未知会话操作");
const QString kProtectionMessage = QStringLiteral("输出末级保护固定开启，不能关闭");
const QString kAddItemMessage = QStringLiteral("添加对象需要 item");
const QString kUpdateMessage = QStringLiteral("对象不存在或 patch 无效");
const QString kStableIdMessage = QStringLiteral("不能修改稳定标识");
const QString kMissingMessage = QStringLiteral("对象不存在");

const QString kEffectObject = QStringLiteral("effect");
const QString kSendObject = QStringLiteral("send");
const QString kMixObject = QStringLiteral("mix");

const QString kChannelIdKey = QStringLiteral("channelId");
const QString kMixIdKey = QStringLiteral("mixId");
const QString kSystemRemovedKey = QStringLiteral("systemSourceRemoved");

// Sources that stay when the last channel listing them goes; the system source may go, and the
// document then remembers that the user removed it.
const QSet<QString> &keptBuiltinSources()
{
    static const QSet<QString> sources{QStringLiteral("source-mic"), QStringLiteral("source-music"),
                                       QStringLiteral("source-effects")};
    return sources;
}

// The keys a request must carry for action. An empty list means the action is unknown, which
// applyCollectionOperation turns into a refusal, so an action without keys could not be expressed
// here.
QStringList requestKeys(const QString &action)
{
    if (action == kAddAction)
        return {kItemKey};
    if (action == kUpdateAction)
        return {kIdKey, kPatchKey};
    if (action == kRemoveAction)
        return {kIdKey};
    if (action == kMoveAction)
        return {kIdKey, kIndexKey};
    return {};
}

// A missing key or a value of another type gives an empty array, so callers can loop without a
// test.
QJsonArray arrayAt(const QJsonObject &document, const QString &key)
{
    return document.value(key).toArray();
}

// Lets edit change every element of a collection of the working copy; edit returns whether it
// changed the element.
template <typename Edit>
void editElements(QJsonObject &working, const QString &collectionKey, Edit edit)
{
    QJsonArray elements = arrayAt(working, collectionKey);
    for (qsizetype index = 0; index < elements.size(); ++index) {
        QJsonObject element = elements.at(index).toObject();
        // toObject gave a copy, so a changed element has to be put back into the array.
        if (edit(element))
            elements.replace(index, element);
    }
    working.insert(collectionKey, elements);
}

QSet<QString> textsOf(const QJsonArray &values)
{
    QSet<QString> texts;
    for (const QJsonValue &value : values)
        texts.insert(value.toString());
    return texts;
}

// An object handed in by a request never brings smart tuning's equaliser ownership with it.
void stripChainOwnership(QJsonObject &object)
{
    const QJsonValue effects = object.value(kEffectsKey);
    if (effects.isArray())
        object.insert(kEffectsKey, stripEqOwnership(effects.toArray()));
}

// Values that are not texts are kept, so a malformed entry stays visible to the later checks
// instead of vanishing here.
QJsonArray withoutTexts(const QJsonArray &values, const QSet<QString> &texts)
{
    QJsonArray kept;
    for (const QJsonValue &value : values) {
        if (!value.isString() || !texts.contains(value.toString()))
            kept.append(value);
    }
    return kept;
}

// Keeps the sends of the working copy for which keep is true, in their order.
template <typename Keep>
void keepSends(QJsonObject &working, Keep keep)
{
    QJsonArray kept;
    for (const QJsonValue &send : arrayAt(working, kSendsKey)) {
        if (keep(send.toObject()))
            kept.append(send);
    }
    working.insert(kSendsKey, kept);
}

// Drops every send whose member key names id.
void dropSendsNaming(QJsonObject &working, const QString &key, const QString &id)
{
    keepSends(working, [&](const QJsonObject &send) { return send.value(key).toString() != id; });
}

// Mix-minus after an edit of a mix's exclusions: no send may carry an excluded source into it.
void dropExcludedSends(QJsonObject &working, const QJsonObject &mix)
{
    const QString mixId = mix.value(kIdKey).toString();
    const QJsonArray channels = arrayAt(working, kChannelsKey);
    keepSends(working, [&](const QJsonObject &send) {
        const int channelIndex = indexOfId(channels, send.value(kChannelIdKey).toString());
        // Only sends into this mix are at stake. One whose channel is unknown stays, since there
        // is no source list to compare and dropping it would hide the broken reference.
        return send.value(kMixIdKey).toString() != mixId || channelIndex < 0
               || firstExcludedSource(channels.at(channelIndex).toObject(), mix).isEmpty();
    });
}

// Sources that only the removed channel listed go with it, and leave every mix's exclusions.
void dropOrphanedSources(QJsonObject &working, const QJsonArray &remainingChannels, const QJsonObject &removedChannel)
{
    QSet<QString> stillListed;
    for (const QJsonValue &channel : remainingChannels)
        stillListed.unite(textsOf(channel.toObject().value(kSourceIdsKey).toArray()));
    const QSet<QString> removedListed = textsOf(removedChannel.value(kSourceIdsKey).toArray());

    QSet<QString> dropped;
    QJsonArray kept;
    for (const QJsonValue &source : arrayAt(working, kSourcesKey)) {
        const QString id = source.toObject().value(kIdKey).toString();
        // With the removed channel listing A and B and a remaining channel listing B, only A is
        // dropped. A source that no channel listed stays, because the removed channel must have
        // named it.
        if (removedListed.contains(id) && !stillListed.contains(id) && !keptBuiltinSources().contains(id))
            dropped.insert(id);
        else
            kept.append(source);
    }
    if (dropped.isEmpty())
        return;
    working.insert(kSourcesKey, kept);

    editElements(working, kMixesKey, [&dropped](QJsonObject &mix) {
        mix.insert(kExcludedKey, withoutTexts(mix.value(kExcludedKey).toArray(), dropped));
        return true;
    });
}

// A removed source leaves every channel's list and every mix's exclusions.
void forgetSource(QJsonObject &working, const QString &sourceId)
{
    const QSet<QString> removed{sourceId};
    editElements(working, kChannelsKey, [&removed](QJsonObject &channel) {
        channel.insert(kSourceIdsKey, withoutTexts(channel.value(kSourceIdsKey).toArray(), removed));
        return true;
    });
    editElements(working, kMixesKey, [&removed](QJsonObject &mix) {
        // The list is optional in a mix; without this test a mix that never had one would gain an
        // empty list.
        if (!mix.contains(kExcludedKey))
            return false;
        mix.insert(kExcludedKey, withoutTexts(mix.value(kExcludedKey).toArray(), removed));
        return true;
    });
}

// A duck triggered by a removed channel has nothing left to listen to.
void releaseDuckTriggers(QJsonObject &working, const QString &channelId)
{
    editElements(working, kMixesKey, [&channelId](QJsonObject &mix) {
        QJsonObject duck = mix.value(kDuckKey).toObject();
        if (duck.value(kTriggerKey).toString() != channelId)
            return false;
        // Both members change together: validation accepts an empty trigger as no trigger at all,
        // and with the duck switched off the mix does not wait for a channel that is gone.
        duck.insert(kEnabledKey, false);
        duck.insert(kTriggerKey, QString());
        mix.insert(kDuckKey, duck);
        return true;
    });
}

// Builds the defaults that an add request is merged over. Sources leave early because their record
// has no gain member; the last branch makes a send from whatever kind is left, so a new collection
// kind needs its own branch here.
QJsonObject newRecord(const QString &objectKind, const QJsonObject &working)
{
    const QString id = makeInstanceId(objectKind);
    if (objectKind == kSourceObject)
        return makeSourceRecord(id, QStringLiteral("新音源"));
    QJsonObject record;
    if (objectKind == kChannelObject) {
        record = makeChannelRecord(id, QStringLiteral("新通道"));
    } else if (objectKind == kMixObject) {
        record = makeMixRecord(id, QStringLiteral("新混音"));
        // The default duck names a fixed trigger channel. In a document without the microphone
        // channel that would be a dangling reference, so the trigger is emptied.
        if (indexOfId(arrayAt(working, kChannelsKey), kMicrophoneChannelId) < 0) {
            QJsonObject duck = record.value(kDuckKey).toObject();
            duck.insert(kTriggerKey, QString());
            record.insert(kDuckKey, duck);
        }
    } else {
        record = makeSendRecord(id);
    }
    // Replaces the builders' 0 dB with the template gain, for channels, mixes and sends alike; a
    // gain in the item still wins in the merge.
    record.insert(kGainKey, kTemplateGainDb);
    return record;
}

bool addElement(QJsonObject &working, const QString &objectKind, QJsonArray &elements, const QJsonObject &request,
                QString &error)
{
    const QJsonValue itemValue = request.value(kItemKey);
    if (!itemValue.isObject())
        return refuse(error, kAddItemMessage);
    QJsonObject item = itemValue.toObject();
    stripChainOwnership(item);
    QJsonObject record = newRecord(objectKind, working);
    // The item's members go over the defaults, including an id if it brings one; the generated id
    // serves only when the item has none.
    mergeJsonObjects(record, item);
    elements.append(record);
    return true;
}

bool updateElement(QJsonObject &working, const QString &objectKind, QJsonArray &elements, int index,
                   const QJsonObject &request, QString &error)
{
    const QJsonValue patchValue = request.value(kPatchKey);
    if (index < 0 || !patchValue.isObject())
        return refuse(error, kUpdateMessage);
    QJsonObject patch = patchValue.toObject();
    stripChainOwnership(patch);
    // The test is for the key alone, so a patch that repeats the element's present id is refused
    // as well.
    if (patch.contains(kIdKey))
        return refuse(error, kStableIdMessage);
    QJsonObject element = elements.at(index).toObject();
    // A mix's protection takes the patch's keys over the stored ones: switching the limiter names
    // only "enabled" and keeps the output limiter's settings.
    const QJsonValue protection = patch.value(kProtectionKey);
    if (objectKind == kMixObject && protection.isObject() && element.value(kProtectionKey).isObject()) {
        QJsonObject merged = element.value(kProtectionKey).toObject();
        mergeJsonObjects(merged, protection.toObject());
        patch.insert(kProtectionKey, merged);
    }
    mergeJsonObjects(element, patch);
    elements.replace(index, element);
    // The merged element is passed because working still holds the old mix until
    // applyCollectionOperation stores the array.
    if (objectKind == kMixObject && patch.contains(kExcludedKey))
        dropExcludedSends(working, element);
    return true;
}

// Takes the element out of elements, then clears what referred to it in the other collections. The
// helpers must not write the collection being edited: applyCollectionOperation stores elements
// over it afterwards and their change would be lost.
bool removeElement(QJsonObject &working, const QString &objectKind, QJsonArray &elements, int index, QString &error)
{
    if (index < 0)
        return refuse(error, kMissingMessage);
    const QJsonObject removed = elements.takeAt(index).toObject();
    const QString removedId = removed.value(kIdKey).toString();
    if (objectKind == kChannelObject) {
        // working still lists the removed channel here, so the remaining channels are passed in;
        // reading them from working would count its sources as still listed and drop none.
        dropOrphanedSources(working, elements, removed);
        dropSendsNaming(working, kChannelIdKey, removedId);
        releaseDuckTriggers(working, removedId);
    } else if (objectKind == kMixObject) {
        dropSendsNaming(working, kMixIdKey, removedId);
    } else if (objectKind == kSourceObject) {
        forgetSource(working, removedId);
    }
    return true;
}

bool applyCollectionOperation(QJsonObject &working, const QString &objectKind, const QString &action,
                              const QJsonObject &request, QString &error)
{
    const QString collectionKey = collectionForObject(objectKind);
    if (collectionKey.isEmpty())
        return refuse(error, kUnknownObjectMessage);
    const QStringList keys = requestKeys(action);
    if (keys.isEmpty())
        return refuse(error, kUnknownActionMessage);
    if (!checkObjectFields(request, keys, &error, true))
        return false;
    if (objectKind == kMixObject && (action == kAddAction || action == kUpdateAction)) {
        const QJsonObject changes = request.value(action == kAddAction ? kItemKey : kPatchKey).toObject();
        const QJsonValue enabled = changes.value(kProtectionKey).toObject().value(kEnabledKey);
        // Only a literal false is caught here. A missing switch passes, and a value of another
        // type is left to validation.
        if (enabled == QJsonValue(false))
            return refuse(error, kProtectionMessage);
    }

    QJsonArray elements = arrayAt(working, collectionKey);
    // indexOfId answers below zero for an id it cannot find, which the update, remove and move
    // paths turn into a refusal; an add does not use it.
    const int index = indexOfId(elements, request.value(kIdKey).toString());
    bool applied = false;
    if (action == kAddAction)
        applied = addElement(working, objectKind, elements, request, error);
    else if (action == kUpdateAction)
        applied = updateElement(working, objectKind, elements, index, request, error);
    else if (action == kRemoveAction)
        applied = removeElement(working, objectKind, elements, index, error);
    else if (index < 0)
        applied = refuse(error, kMissingMessage);
    else
        applied = moveArrayElement(elements, index, request.value(kIndexKey), error);
    if (!applied)
        return false;
    working.insert(collectionKey, elements);
    return true;
}

bool hasSystemSource(const QJsonObject &document)
{
    return indexOfId(arrayAt(document, kSourcesKey), kSystemSourceId) >= 0;
}

} // namespace

bool applySessionOperation(QJsonObject &document, const QString &operation, const QJsonObject &request,
                           QString &error)
{
    error = QString();
    const QStringList parts = operation.split(u'.');
    // Exactly one point is allowed: "channel" gives one part and "channel.move.up" three, and both
    // are refused.
    if (parts.size() != 2)
        return refuse(error, kFormatMessage);
    const QString &objectKind = parts.at(0);
    const QString &action = parts.at(1);

    // Qt shares the data until working is first changed, so the copy is cheap and document keeps
    // its content through a refusal.
    QJsonObject working = document;
    if (objectKind == kEffectObject) {
        if (!applyEffectOperation(working, action, request, error))
            return false;
    } else {
        if (!applyCollectionOperation(working, objectKind, action, request, error))
            return false;
        const bool removal = action == kRemoveAction && (objectKind == kSourceObject || objectKind == kChannelObject);
        // Compares the document before and after, since the system source can go directly or as an
        // orphan of a removed channel. The flag is set only on the step from present to absent.
        if (removal && hasSystemSource(document) && !hasSystemSource(working))
            working.insert(kSystemRemovedKey, true);
        // Adding the system source back under its fixed id takes the user's removal back; a source
        // with another id leaves the flag alone.
        if (objectKind == kSourceObject && action == kAddAction
            && request.value(kItemKey).toObject().value(kIdKey) == QJsonValue(kSystemSourceId))
            working.remove(kSystemRemovedKey);
    }
    return normalizeSessionDocument(document, working, error);
}

} // namespace zolv::session
