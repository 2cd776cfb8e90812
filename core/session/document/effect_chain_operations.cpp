/*
 * Edits the effect chain of a channel, send or mix. applyEffectOperation checks the request's
 * fields, then reads the owner and its chain into a ChainOwner, which holds copies; the helpers
 * edit those copies and storeChain writes them back into the working document. Add, update, remove
 * and move pass through the equaliser upkeep before the store, while copy and duplicate store
 * their target themselves and skip it.
 */
#include "core/session/document/effect_chain_operations.h"

#include "core/session/effects/effect_catalog.h"
#include "core/session/document/effect_chain_utilities.h"
#include "core/session/effects/effect_kind.h"
#include "core/session/effects/effect_record.h"
#include "core/session/document/eq_ownership.h"
#include "core/session/common/field_checks.h"
#include "core/session/document/session_operation_steps.h"
#include "core/session/document/document_keys.h"

#include <QJsonArray>
#include <QStringList>

namespace zolv::session {

namespace {

const QString kMissingOwnerMessage = QStringLiteral("效果操作缺少所属对象");
const QString kUnknownEffectActionMessage = QStringLiteral("未知效果操作");
const QString kInvalidOwnerMessage = QStringLiteral("效果所属对象无效");
const QString kOwnerAbsentMessage = QStringLiteral("效果所属对象不存在");
const QString kAddEffectItemMessage = QStringLiteral("添加效果需要 item");
const QString kOwnershipGrantMessage = QStringLiteral("手动添加效果不能授予自动调音所有权");
const QString kPitchRemovedMessage = QStringLiteral("修音功能已移除");
const QString kUnregisteredMessage = QStringLiteral("尚未注册的效果不能新建");
const QString kEffectUpdateMessage = QStringLiteral("效果实例或 patch 无效");
const QString kProtectedMembersMessage = QStringLiteral("不能修改效果标识、类型或来源所有权");
const QString kEffectAbsentMessage = QStringLiteral("效果实例不存在");
const QString kCopyTargetMessage = QStringLiteral("复制目标无效");
const QString kCopyTargetAbsentMessage = QStringLiteral("复制目标不存在");

const QString kOwnerTypeKey = QStringLiteral("ownerType");
const QString kOwnerIdKey = QStringLiteral("ownerId");
const QString kNewIdKey = QStringLiteral("newId");
const QString kTargetTypeKey = QStringLiteral("targetType");
const QString kTargetIdKey = QStringLiteral("targetId");

const QString kCopyAction = QStringLiteral("copy");
const QString kDuplicateAction = QStringLiteral("duplicate");

const QString kEffectIdPrefix = QStringLiteral("effect");
const QString kGainType = QStringLiteral("gain");
const QString kVoiceType = QStringLiteral("voice");

constexpr qsizetype kFreeEqualizerBands = 8;

// The fields of one action. Add and copy, whose index may be left out, have exact set to false.
struct RequestShape {
    QStringList keys;
    bool exact;
};

bool requestShape(const QString &action, RequestShape &shape)
{
    if (action == kAddAction)
        shape = {{kOwnerTypeKey, kOwnerIdKey, kItemKey, kIndexKey}, false};
    else if (action == kUpdateAction)
        shape = {{kOwnerTypeKey, kOwnerIdKey, kIdKey, kPatchKey}, true};
    else if (action == kRemoveAction)
        shape = {{kOwnerTypeKey, kOwnerIdKey, kIdKey}, true};
    else if (action == kMoveAction)
        shape = {{kOwnerTypeKey, kOwnerIdKey, kIdKey, kIndexKey}, true};
    else if (action == kCopyAction)
        shape = {{kOwnerTypeKey, kOwnerIdKey, kIdKey, kTargetTypeKey, kTargetIdKey, kIndexKey}, false};
    else if (action == kDuplicateAction)
        shape = {{kOwnerTypeKey, kOwnerIdKey, kIdKey, kNewIdKey}, true};
    else
        return false;
    return true;
}

// Lets the fields be checked before the action is looked at. A key that is new in one of the
// shapes above has to be listed here too.
const QStringList &everyRequestKey()
{
    static const QStringList keys{kOwnerTypeKey, kOwnerIdKey, kIdKey,          kNewIdKey,  kItemKey,
                                  kPatchKey,     kIndexKey,   kTargetTypeKey, kTargetIdKey};
    return keys;
}

// The channel, send or mix whose chain an operation edits, as read from the working copy.
struct ChainOwner {
    // The collection, the object and the chain are separate value copies, so an edit to the chain
    // reaches neither the object nor the document until storeChain runs.
    QString collectionKey;
    QJsonArray collection;
    int index = -1;
    QJsonObject object;
    QJsonArray chain;
};

// Finds a chain owner of objectKind by id. Sources have no chain that these operations edit.
bool findChainOwner(const QJsonObject &working, const QString &objectKind, const QString &id, ChainOwner &owner,
                    QString &error, const QString &invalidMessage, const QString &absentMessage)
{
    owner.collectionKey = collectionForObject(objectKind);
    // An empty collection key marks an unknown kind. A source is a known kind and therefore has to
    // be excluded by name.
    if (owner.collectionKey.isEmpty() || objectKind == kSourceObject)
        return refuse(error, invalidMessage);
    owner.collection = working.value(owner.collectionKey).toArray();
    owner.index = indexOfId(owner.collection, id);
    if (owner.index < 0)
        return refuse(error, absentMessage);
    owner.object = owner.collection.at(owner.index).toObject();
    owner.chain = owner.object.value(kEffectsKey).toArray();
    return true;
}

// Writes from the inside out, because each insert takes a copy: in another order the outer level
// would receive the old inner one. The whole collection is replaced, so storing an owner that was
// read before another store to the same collection would undo that store.
void storeChain(QJsonObject &working, ChainOwner &owner)
{
    owner.object.insert(kEffectsKey, owner.chain);
    owner.collection.replace(owner.index, owner.object);
    working.insert(owner.collectionKey, owner.collection);
}

// An owned LSP equaliser pauses while an enabled matcher shapes the same chain and resumes when
// the matcher goes; each change gets a fresh ownership record so the ownership still holds.
void keepEqualizersInStepWithMatcher(QJsonArray &chain)
{
    // Decided once for the whole chain, so a matcher counts whether it stands before or after the
    // equaliser.
    const bool matcherActive = hasEnabledMatcher(chain.constBegin(), chain.constEnd());
    for (qsizetype index = 0; index < chain.size(); ++index) {
        QJsonObject effect = chain.at(index).toObject();
        if (effect.value(kTypeKey) != QJsonValue(kLspEqualizerType) || !eqOwnershipHolds(effect))
            continue;
        const bool paused = effect.value(kOwnershipKey).toObject().value(kPausedKey) == QJsonValue(true);
        // Without a matcher, an equaliser that is off but not marked as paused stays off; only a
        // pause made on behalf of the matcher is lifted.
        if (!paused && !matcherActive)
            continue;
        // The enabled flag has to change before makeEqOwnership is called, so that the new record
        // is made from the effect in its new state.
        effect.insert(kEnabledKey, !matcherActive);
        chain.replace(index, makeEqOwnership(effect, kSmartTuningOrigin, matcherActive));
    }
}

// An element without a text type ranks with the last stage, as a type missing from the stage table
// does.
unsigned stageOfElement(const QJsonValue &element)
{
    const QJsonValue type = element.toObject().value(kTypeKey);
    return type.isString() ? effectChainStage(type.toString()) : kLastEffectChainStage;
}

// Before the first effect of a later stage, so a new effect goes last among its equals.
qsizetype stagePosition(const QJsonArray &chain, const QString &type)
{
    // In a chain of gain, compressor and reverb (stages 0, 7 and 10), a new "oss.compressor" has
    // stage 7; reverb is the first beyond it, so the result is 2. In a chain that was reordered by
    // hand the search still ends at the first later stage, even if equals follow it.
    const unsigned stage = effectChainStage(type);
    for (qsizetype index = 0; index < chain.size(); ++index) {
        if (stageOfElement(chain.at(index)) > stage)
            return index;
    }
    return chain.size();
}

bool isCreatableType(const QString &type)
{
    // Only the success of the lookup matters; kind is there because the call needs a place to
    // write to.
    EffectKind kind = EffectKind::Gain;
    if (type == kGainType || type == kVoiceType || effectKindFromType(type, kind))
        return true;
    // A flag that is absent, or anything but a boolean true, refuses the type.
    return findCatalogEffect(type).value(QLatin1StringView("available")) == QJsonValue(true);
}

// A channel that carries exactly one source, the user's microphone device.
bool isMicrophoneChannel(const QJsonObject &working, const QString &ownerType, const QJsonObject &owner)
{
    const QJsonArray sourceIds = owner.value(kSourceIdsKey).toArray();
    if (ownerType != kChannelObject || sourceIds.size() != 1 || !sourceIds.at(0).isString())
        return false;
    const QJsonArray sources = working.value(kSourcesKey).toArray();
    const int index = indexOfId(sources, sourceIds.at(0).toString());
    if (index < 0)
        return false;
    const QJsonObject source = sources.at(index).toObject();
    return source.value(QLatin1StringView("kind")) == QJsonValue(QStringLiteral("device"))
           && source.value(QLatin1StringView("microphone")) == QJsonValue(true);
}

QJsonArray repeated(const QJsonValue &value)
{
    QJsonArray values;
    for (qsizetype band = 0; band < kFreeEqualizerBands; ++band)
        values.append(value);
    return values;
}

// Given parameters complete the defaults rather than replace them.
void completeParameters(QJsonObject &changes, const QJsonObject &current)
{
    // The caller later merges changes over the current record, and that merge replaces
    // "parameters" as a whole. Filling in the current values first keeps those that were not
    // given: current {a: 1, b: 2} with given {b: 3} turns into {a: 1, b: 3}. Deeper objects are
    // not combined.
    const QJsonValue given = changes.value(kParametersKey);
    if (!given.isObject())
        return;
    QJsonObject parameters = current.value(kParametersKey).toObject();
    mergeJsonObjects(parameters, given.toObject());
    changes.insert(kParametersKey, parameters);
}

bool addEffect(const QJsonObject &working, const QString &ownerType, ChainOwner &owner, const QJsonObject &request,
               QString &error)
{
    const QJsonValue itemValue = request.value(kItemKey);
    if (!itemValue.isObject())
        return refuse(error, kAddEffectItemMessage);
    QJsonObject item = itemValue.toObject();
    if (item.contains(kOwnershipKey))
        return refuse(error, kOwnershipGrantMessage);
    const QJsonValue typeValue = item.value(kTypeKey);
    const QString type = typeValue.isString() ? typeValue.toString() : kGainType;
    // Comes before the general test so that this type gets its own message.
    if (type == kPitchType)
        return refuse(error, kPitchRemovedMessage);
    if (!isCreatableType(type))
        return refuse(error, kUnregisteredMessage);

    QJsonObject record = makeEffectRecord(makeInstanceId(kEffectIdPrefix), type);
    if (type == kFreeEqualizerType && !isMicrophoneChannel(working, ownerType, owner.object)) {
        // Anywhere but on a lone microphone the equaliser starts flat, every band on.
        QJsonObject parameters = record.value(kParametersKey).toObject();
        parameters.insert(QStringLiteral("eqType"), repeated(0));
        parameters.insert(QStringLiteral("eqDb"), repeated(0));
        parameters.insert(QStringLiteral("eqBandEnabled"), repeated(true));
        record.insert(kParametersKey, parameters);
    }
    // The item is merged over the finished defaults, so its members win: a given "id" takes the
    // place of the generated one, and given equaliser bands replace the flat ones.
    completeParameters(item, record);
    mergeJsonObjects(record, item);

    // The stage decides the position only if the request has no index. A given index may equal the
    // chain's size, which appends the effect.
    qsizetype position = stagePosition(owner.chain, type);
    if (request.contains(kIndexKey) && !readOperationIndex(request.value(kIndexKey), owner.chain.size(), position, error))
        return false;
    owner.chain.insert(position, record);
    return true;
}

bool updateEffect(ChainOwner &owner, int effectIndex, const QJsonObject &request, QString &error)
{
    const QJsonValue patchValue = request.value(kPatchKey);
    // The index is -1 if the chain has no effect with the requested id; that case shares its
    // message with a patch that is not an object.
    if (effectIndex < 0 || !patchValue.isObject())
        return refuse(error, kEffectUpdateMessage);
    QJsonObject patch = patchValue.toObject();
    // The mere presence of one of these members refuses the patch, even if its value equals the
    // current one.
    if (patch.contains(kIdKey) || patch.contains(kTypeKey) || patch.contains(kOwnershipKey))
        return refuse(error, kProtectedMembersMessage);
    QJsonObject effect = owner.chain.at(effectIndex).toObject();
    // Any real edit makes the equaliser the user's own.
    if (!patch.isEmpty())
        effect.remove(kOwnershipKey);
    completeParameters(patch, effect);
    mergeJsonObjects(effect, patch);
    owner.chain.replace(effectIndex, effect);
    return true;
}

// Copy and duplicate: a new entry of the effect, never with its ownership, and no chain upkeep.
bool copyEffect(QJsonObject &working, const QString &action, const ChainOwner &owner, int effectIndex,
                const QJsonObject &request, QString &error)
{
    if (effectIndex < 0)
        return refuse(error, kEffectAbsentMessage);
    const bool duplicate = action == kDuplicateAction;
    ChainOwner target;
    if (duplicate) {
        // A duplicate stays in its own chain, so the owner already read serves as the target. A
        // copy looks its target up by the request's own type and id.
        target = owner;
    } else if (!findChainOwner(working, request.value(kTargetTypeKey).toString(), request.value(kTargetIdKey).toString(),
                               target, error, kCopyTargetMessage, kCopyTargetAbsentMessage)) {
        return false;
    }

    // A duplicate goes right behind its original, so the effect at 2 gives index 3. A copy without
    // an index goes to the end of the target chain, not to its stage position as an added effect
    // does.
    const QJsonValue index = duplicate ? QJsonValue(effectIndex + 1)
                             : request.contains(kIndexKey) ? request.value(kIndexKey)
                                                           : QJsonValue(target.chain.size());
    qsizetype position = 0;
    if (!readOperationIndex(index, target.chain.size(), position, error))
        return false;

    // Taken from the original's chain, which for a copy may differ from the target's. Apart from
    // ownership and id, every member comes along, the enabled state and parameters included.
    QJsonObject entry = owner.chain.at(effectIndex).toObject();
    entry.remove(kOwnershipKey);
    entry.insert(kIdKey, duplicate ? request.value(kNewIdKey) : QJsonValue(makeInstanceId(kEffectIdPrefix)));
    target.chain.insert(position, entry);
    // Only the target is stored. Writing back the original's owner as well would wipe out the new
    // entry whenever both lie in the same collection.
    storeChain(working, target);
    return true;
}

} // namespace

bool applyEffectOperation(QJsonObject &working, const QString &action, const QJsonObject &request, QString &error)
{
    if (!checkObjectFields(request, everyRequestKey(), &error))
        return false;
    const QJsonValue ownerType = request.value(kOwnerTypeKey);
    const QJsonValue ownerId = request.value(kOwnerIdKey);
    if (!ownerType.isString() || !ownerId.isString())
        return refuse(error, kMissingOwnerMessage);
    RequestShape shape;
    if (!requestShape(action, shape))
        return refuse(error, kUnknownEffectActionMessage);
    // The first check accepts a key that belongs to another action, such as "patch" in a remove;
    // this one holds the request to its own action's keys.
    if (!checkObjectFields(request, shape.keys, &error, shape.exact))
        return false;

    ChainOwner owner;
    if (!findChainOwner(working, ownerType.toString(), ownerId.toString(), owner, error, kInvalidOwnerMessage,
                        kOwnerAbsentMessage))
        return false;
    // Add has no use for this result, since its request carries no id.
    const int effectIndex = indexOfId(owner.chain, request.value(kIdKey).toString());

    if (action == kCopyAction || action == kDuplicateAction)
        return copyEffect(working, action, owner, effectIndex, request, error);

    if (action == kAddAction) {
        if (!addEffect(working, ownerType.toString(), owner, request, error))
            return false;
    } else if (action == kUpdateAction) {
        if (!updateEffect(owner, effectIndex, request, error))
            return false;
    } else if (effectIndex < 0) {
        // Guards remove and move, which both need an existing effect; update has its own test.
        return refuse(error, kEffectAbsentMessage);
    } else if (action == kRemoveAction) {
        owner.chain.removeAt(effectIndex);
    } else if (!moveArrayElement(owner.chain, effectIndex, request.value(kIndexKey), error)) {
        // requestShape has already turned away unknown actions, so only a move gets here.
        return false;
    }
    // Runs after the edit, since adding, removing or switching a matcher decides whether
    // equalisers pause, and before the store, so that both changes land together.
    keepEqualizersInStepWithMatcher(owner.chain);
    storeChain(working, owner);
    return true;
}

} // namespace zolv::session
