/*
 * Turns the JSON "effects" array of one chain into EffectNodeSpec records, refusing with a message
 * at the first rule that does not hold. validateEffectChain gives each element to checkInstance,
 * which settles the member set, then the identifier, type and switch, then any locked ids, and
 * last lets checkFamily pick the parameter check by type. Two tables built on first use, the
 * available catalog modules and the eight member layouts, spare repeated lookups. The caller's
 * identifier set runs through every call, so chains must be checked in document order for a
 * repeated id to be refused at its second place. takeOverEffectChain repeats only that identifier
 * check for an array that passed before.
 */
#include "core/session/document/effect_chain_validation.h"

#include "core/session/common/compact_json_size.h"
#include "core/session/effects/effect_catalog.h"
#include "core/session/document/effect_chain_utilities.h"
#include "core/session/effects/effect_parameter_validation.h"
#include "core/session/document/eq_ownership.h"
#include "core/session/common/field_checks.h"
#include "core/session/document/session_limits.h"
#include "core/session/packages/smart_voice_settings.h"
#include "core/session/common/string_hash.h"
#include "core/session/settings/voice_chain_validation.h"
#include "core/session/document/document_keys.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QStringList>

#include <array>

namespace zolv::session {

namespace {

// The place marker receives kMaximumChainEffects when validateEffectChain refuses, so the text
// follows the constant.
const QString kChainLengthMessage = QStringLiteral("每条效果链最多 %1 个实例");
const QString kInstanceMessage = QStringLiteral("效果实例必须为对象");
const QString kMatcherStateTypeMessage = QStringLiteral("匹配状态类型无效");
const QString kMatcherStateMessage = QStringLiteral("匹配状态无效或过大");
const QString kOwnershipMessage = QStringLiteral("均衡器来源元数据无效");
const QString kParametersMessage = QStringLiteral("效果参数无效");
const QString kLockListMessage = QStringLiteral("锁定参数列表无效");
const QString kLockEntryMessage = QStringLiteral("锁定参数不存在或重复");
const QString kModuleKeysMessage = QStringLiteral("原生效果器不可用或参数不完整");
const QString kModuleSwitchMessage = QStringLiteral("原生效果器开关类型无效");
const QString kModuleRangeMessage = QStringLiteral("原生效果器参数超出范围");
const QString kModuleShapeMessage = QStringLiteral("原生效果器数组形状无效");
const QString kModuleElementMessage = QStringLiteral("原生效果器数组值无效");
// This text spells its limit out, while checkFamily compares with kUnknownModuleStateMaxBytes; a
// change of one needs the other.
const QString kUnknownStateMessage = QStringLiteral("未知模块状态超过 64 KiB");

const QString kNativeStateKey = QStringLiteral("nativeState");

const QString kMatcherType = QStringLiteral("oss.matcher");
const QString kSmartVoiceType = QStringLiteral("pro.smartVoice");
const QString kCatalogFamilyPrefix = QStringLiteral("free.");
// Compared with the decoded bytes, not with the text. Because the tag is three bytes long, it
// fills one Base64 group, so an accepted text begins with "WkxT".
const QByteArray kMatcherStateTag = QByteArrayLiteral("ZLS");

// A saved matcher state: standard Base64 of at most 512 KiB that starts with the state tag.
bool isValidMatcherState(const QString &text)
{
    // With the abort option one foreign character fails the whole text; the default decoding would
    // skip it and accept a damaged state.
    const auto decoded = QByteArray::fromBase64Encoding(text.toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    // The size limit counts decoded bytes, so the text itself may be about a third longer.
    return decoded.decodingStatus == QByteArray::Base64DecodingStatus::Ok
           && decoded.decoded.size() <= kMatcherStateMaxBytes && decoded.decoded.startsWith(kMatcherStateTag);
}

// The types that may carry an ownership record. Comparing JSON values rather than strings means
// that a missing or non-text type simply matches neither.
bool isEqualizerType(const QJsonValue &type)
{
    return type == QJsonValue(QStringLiteral("free.equalizer8")) || type == QJsonValue(QStringLiteral("oss.equalizer"));
}

// Checks one parameter of a catalog module by its descriptor's "type". The field helpers get no
// error target, so the module messages chosen here are the ones reported. A descriptor whose type
// is none of the three known words is refused like a wrongly shaped array.
bool checkModuleParameter(const QJsonObject &descriptor, const QJsonValue &value, QString &error)
{
    const QString type = descriptor.value(kTypeKey).toString();
    if (type == u"boolean")
        return checkBoolField(value, nullptr) || refuse(error, kModuleSwitchMessage);
    if (type == u"number")
        return numberWithinDescriptor(descriptor, value) || refuse(error, kModuleRangeMessage);
    if (type != u"array")
        return refuse(error, kModuleShapeMessage);
    const QJsonArray elements = value.toArray();
    // A descriptor without a numeric "length" yields -1, which no array size equals, so the value
    // is refused. The isArray test is needed besides, because toArray turns a non-array into an
    // empty array, which would match a length of 0.
    if (!value.isArray() || elements.size() != descriptor.value(QLatin1StringView("length")).toDouble(-1.0))
        return refuse(error, kModuleShapeMessage);
    const QJsonArray defaults = descriptor.value(QLatin1StringView("default")).toArray();
    for (qsizetype index = 0; index < elements.size(); ++index) {
        const QJsonValue element = elements.at(index);
        // The default at the same position decides what an element must be. With defaults [true,
        // 0.5] the first element must be a boolean and the second a number within the descriptor's
        // range; the one "min" and "max" serve all numeric elements.
        const bool valid = defaults.at(index).isBool() ? checkBoolField(element, nullptr)
                                                       : numberWithinDescriptor(descriptor, element);
        if (!valid)
            return refuse(error, kModuleElementMessage);
    }
    return true;
}

// What the check of a catalog module needs of its entry, read once per type id.
struct CatalogModule {
    // Sends the parameters to parseSmartVoiceSettings instead of through the descriptions.
    bool smartVoice = false;
    QStringList members; // of the entry's "defaults"
    std::vector<std::pair<QString, QJsonObject>> descriptions; // of its "parameters", in key order
};

// The available catalog modules by type id; the catalog never changes once built.
const CatalogModule *availableCatalogModule(const QString &type)
{
    // Initialisation of a local static runs once even when several threads arrive together. The
    // hash is const afterwards, so the pointers handed out below stay valid for the life of the
    // program.
    static const QHash<QString, CatalogModule> modules = [] {
        QHash<QString, CatalogModule> built;
        const QJsonArray effects = effectCatalog().value(QLatin1StringView("effects")).toArray();
        for (const QJsonValue &effect : effects) {
            const QString typeId = effect.toObject().value(QLatin1StringView("typeId")).toString();
            const QJsonObject entry = findCatalogEffect(typeId);
            // Only a boolean true makes an entry available; a missing member or another type
            // leaves it out. A repeated type id is skipped, as its entry was looked up by that id
            // already.
            if (built.contains(typeId) || entry.value(QLatin1StringView("available")) != QJsonValue(true))
                continue;
            CatalogModule module;
            module.smartVoice = typeId == kSmartVoiceType;
            module.members = entry.value(QLatin1StringView("defaults")).toObject().keys();
            const QJsonObject descriptions = entry.value(kParametersKey).toObject();
            for (auto it = descriptions.constBegin(); it != descriptions.constEnd(); ++it)
                module.descriptions.emplace_back(it.key(), it.value().toObject());
            built.insert(typeId, module);
        }
        return built;
    }();
    const auto found = modules.constFind(type);
    return found != modules.constEnd() ? &found.value() : nullptr;
}

// An effect of an available catalog module: exactly the entry's default members, each within
// its description (Smart Voice brings its own complete check).
bool checkCatalogModule(const CatalogModule &module, const QJsonObject &parameters, QString &error)
{
    // The member set is settled before any value is read, so a missing or surplus key is reported
    // as such and not as a value out of range.
    if (!checkObjectFields(parameters, module.members, nullptr, true))
        return refuse(error, kModuleKeysMessage);
    if (module.smartVoice) {
        SmartVoiceSettings settings;
        return parseSmartVoiceSettings(parameters, settings, error);
    }
    for (const auto &[name, description] : module.descriptions) {
        if (!checkModuleParameter(description, parameters.value(name), error))
            return false;
    }
    return true;
}

bool isCatalogFamily(const QString &type)
{
    return type.startsWith(kCatalogFamilyPrefix) || type == kSmartVoiceType;
}

// Decides the family of one instance and checks its parameters into node.
bool checkFamily(const QString &type, const QJsonObject &parameters, EffectNodeSpec &node, QString &error)
{
    // The tests run from the most specific to the most general and the first match decides. A
    // "free." type that effectKindFromType knows is therefore checked by its own contract and
    // never reaches the catalog.
    if (type == u"voice") {
        node.kind = EffectKind::Voice;
        return validateVoiceChainParameters(parameters, node.voiceChain, error);
    }
    if (type == u"gain") {
        static const QStringList gainMembers{QStringLiteral("gainDb")};
        static const OrderedMembers orderedGainMembers(gainMembers);
        node.kind = EffectKind::Gain;
        QList<QJsonValue> members;
        // The quick read handles the usual case of exactly one "gainDb" member. When it fails,
        // checkObjectFields goes over the same object again to word the refusal, and the gain is
        // still converted if that fuller check accepts the members.
        if (readExactMembers(parameters, orderedGainMembers, members))
            return gainDbToLinear(members.constFirst(), node.gain, &error, kGainEffectMaximumDb);
        return checkObjectFields(parameters, gainMembers, &error, true)
               && gainDbToLinear(parameters.value(QLatin1StringView("gainDb")), node.gain, &error,
                                 kGainEffectMaximumDb);
    }
    // The starting value is a placeholder and is used only after effectKindFromType has returned
    // true.
    EffectKind kind = EffectKind::Voice;
    if (effectKindFromType(type, kind)) {
        node.kind = kind;
        return validateEffectParameters(type, parameters, node, error);
    }
    if (isCatalogFamily(type)) {
        // A catalog type that is not available gets no module and falls through to the size check
        // below, so a document that uses it still loads, with that effect silent.
        if (const CatalogModule *module = availableCatalogModule(type)) {
            node.kind = EffectKind::Module;
            return checkCatalogModule(*module, parameters, error);
        }
    }
    // A type this build does not know keeps its state but plays silent.
    if (compactJsonSize(parameters) > kUnknownModuleStateMaxBytes)
        return refuse(error, kUnknownStateMessage);
    // Silence is expressed as a plain gain of zero, which needs no kind of its own for unknown
    // types. A state of exactly the maximum size is still accepted.
    node.kind = EffectKind::Gain;
    node.gain = 0.0f;
    return true;
}

// The members an instance carries, the four it must have and those of the optional ones that
// are present, in the order an object keeps its keys, with the places of the four.
struct InstanceShape {
    // Holds no names until instanceShape fills it.
    OrderedMembers members{QStringList()};
    // This and the next three are positions in the value list that readExactMembers fills. They
    // differ between shapes, since an optional key that sorts earlier moves the later ones.
    qsizetype id = 0;
    qsizetype type = 0;
    qsizetype enabled = 0;
    qsizetype parameters = 0;
};

// The order of this list has no meaning for the positions; instanceShape takes those from the
// sorted keys of an example object.
const QStringList &requiredInstanceMembers()
{
    static const QStringList members{kIdKey, kTypeKey, kEnabledKey, kParametersKey};
    return members;
}

// One shape for each combination of locked ids, equaliser ownership and native state.
const InstanceShape &instanceShape(bool locked, bool ownership, bool nativeState)
{
    // The index is a set of bits: 1 for locked ids, 2 for ownership, 4 for native state. Locked
    // ids with native state are shape 1 + 4 = 5. The tests in the loop and the return expression
    // must use the same bits.
    static const std::array<InstanceShape, 8> shapes = [] {
        std::array<InstanceShape, 8> built;
        for (int combination = 0; combination < 8; ++combination) {
            // Only the keys of the example matter. Its values are null and not undefined, because
            // inserting an undefined value would remove the key instead of adding it.
            QJsonObject example;
            for (const QString &name : requiredInstanceMembers())
                example.insert(name, QJsonValue());
            if (combination & 1)
                example.insert(kLockedKey, QJsonValue());
            if (combination & 2)
                example.insert(kOwnershipKey, QJsonValue());
            if (combination & 4)
                example.insert(kNativeStateKey, QJsonValue());
            // QJsonObject returns its keys sorted, which gives the stored order. The plain shape
            // reads enabled, id, parameters, type, so parameters is at 2; with lockedParameterIds
            // in front of it, it moves to 3.
            const QStringList names = example.keys();
            InstanceShape &shape = built[std::size_t(combination)];
            shape.members = OrderedMembers(names);
            shape.id = names.indexOf(kIdKey);
            shape.type = names.indexOf(kTypeKey);
            shape.enabled = names.indexOf(kEnabledKey);
            shape.parameters = names.indexOf(kParametersKey);
        }
        return built;
    }();
    return shapes[(locked ? 1 : 0) | (ownership ? 2 : 0) | (nativeState ? 4 : 0)];
}

// members is the caller's scratch list, kept between instances.
bool checkInstance(const QJsonValue &value, QSet<QString> &identifiers, EffectNodeSpec &node,
                   QList<QJsonValue> &members, QString &error)
{
    if (!value.isObject())
        return refuse(error, kInstanceMessage);
    const QJsonObject instance = value.toObject();
    // Most instances carry just the four members, which one walk confirms without looking for
    // each optional one.
    const bool plain = instance.size() == qsizetype(requiredInstanceMembers().size())
        && readExactMembers(instance, instanceShape(false, false, false).members, members);
    // Four members that are exactly the required ones leave no room for an optional one, so a
    // plain instance skips these three lookups.
    const bool locked = !plain && instance.contains(kLockedKey);
    const bool ownership = !plain && instance.contains(kOwnershipKey);
    const bool nativeState = !plain && instance.contains(kNativeStateKey);

    // The type is read from the object here, since members need not be filled yet. Only the
    // matcher may carry a saved state, and on another type even a well-formed state is refused.
    if (nativeState) {
        const QJsonValue state = instance.value(kNativeStateKey);
        if (instance.value(kTypeKey) != QJsonValue(kMatcherType) || !state.isString())
            return refuse(error, kMatcherStateTypeMessage);
        if (!isValidMatcherState(state.toString()))
            return refuse(error, kMatcherStateMessage);
    }
    if (ownership && (!isEqualizerType(instance.value(kTypeKey)) || !isValidEqOwnership(instance.value(kOwnershipKey))))
        return refuse(error, kOwnershipMessage);
    // For a plain instance this is the same shape that the quick read above used, so the positions
    // fit the list in both cases.
    const InstanceShape &shape = instanceShape(locked, ownership, nativeState);
    if (!plain && !readExactMembers(instance, shape.members, members)) {
        // The full check words the refusal: the members less the optional ones must be exactly
        // the four.
        QJsonObject keyed = instance;
        // Removing a key that is absent does nothing, so the three calls need no conditions.
        keyed.remove(kLockedKey);
        keyed.remove(kOwnershipKey);
        keyed.remove(kNativeStateKey);
        if (!checkObjectFields(keyed, requiredInstanceMembers(), &error, true))
            return false;
        // Drops whatever the failed read left and refills the list in the order of the shape,
        // because the positions used below count from its start.
        members.clear();
        for (const QString &name : shape.members.names())
            members.append(instance.value(name));
    }
    const QJsonValue id = members.at(shape.id);
    const QJsonValue type = members.at(shape.type);
    const QJsonValue enabled = members.at(shape.enabled);
    const QJsonValue parametersValue = members.at(shape.parameters);
    // The first failing check stops the rest and its message is the one reported.
    if (!checkIdentifier(id, identifiers, &error) || !checkTextField(type, kEffectTypeMaxLength, &error)
        || !checkBoolField(enabled, &error))
        return false;
    if (!parametersValue.isObject()) {
        // A message left by an earlier check of the caller's stays.
        if (error.isEmpty())
            error = kParametersMessage;
        return false;
    }
    const QJsonObject parameters = parametersValue.toObject();
    // Comes after the object test because each locked id must name a key of parameters.
    if (locked && !checkLockedParameterIds(instance.value(kLockedKey), parameters, error))
        return false;

    node.idHash = fnv1a64(id.toString());
    // A switched-off effect is only marked as bypassed; its parameters still pass through every
    // check below.
    node.bypassed = !enabled.toBool();
    if (!checkFamily(type.toString(), parameters, node, error))
        return false;
    // Only these two kinds take a sidechain key here. Zero means none and covers a missing,
    // non-text or empty channel id, so that the hash of an empty string is never taken for a
    // channel.
    if (node.kind == EffectKind::Resonance || node.kind == EffectKind::Vst3) {
        const QString keying = parameters.value(QLatin1StringView("sidechainChannelId")).toString();
        node.sidechainKey = keying.isEmpty() ? 0 : fnv1a64(keying);
    }
    return true;
}

} // namespace

// An empty list is accepted. With parameters "a" and "b", the list ["b", "a"] passes, ["a", "a"]
// fails at its second entry and ["c"] fails because no such parameter exists.
bool checkLockedParameterIds(const QJsonValue &value, const QJsonObject &parameters, QString &error)
{
    if (!isArrayOfSize(value, 0, kMaximumLockedParameters))
        return refuse(error, kLockListMessage);
    QSet<QString> seen;
    for (const QJsonValue &entry : value.toArray()) {
        if (!entry.isString() || !parameters.contains(entry.toString()) || seen.contains(entry.toString()))
            return refuse(error, kLockEntryMessage);
        seen.insert(entry.toString());
    }
    return true;
}

bool validateEffectChain(const QJsonValue &effects, QSet<QString> &identifiers,
                         std::vector<EffectNodeSpec> &chain, QString &error)
{
    if (!isArrayOfSize(effects, 0, kMaximumChainEffects))
        return refuse(error, kChainLengthMessage.arg(kMaximumChainEffects));
    const QJsonArray instances = effects.toArray();
    // Each record is built in its final place: a record is large and a chain short.
    chain.reserve(chain.size() + std::size_t(instances.size()));
    // One list serves all instances, so its storage can be reused from one to the next.
    QList<QJsonValue> members;
    for (const QJsonValue &value : instances) {
        // The record is appended before it is checked and filled through the returned reference. A
        // refused one is half filled and is taken off again, so chain holds only records that
        // passed.
        if (!checkInstance(value, identifiers, chain.emplace_back(), members, error)) {
            chain.pop_back();
            return false;
        }
    }
    return true;
}

// The caller must pass the records that belong to this very array; nothing here compares the two.
// Unlike validateEffectChain, success replaces chain instead of appending to it. A refusal happens
// before the move, so checked and chain keep their contents.
bool takeOverEffectChain(const QJsonValue &effects, QSet<QString> &identifiers,
                         std::vector<EffectNodeSpec> &checked, std::vector<EffectNodeSpec> &chain,
                         QString &error)
{
    // Every other check of an instance reads the instance alone, so it passes again.
    for (const QJsonValue &instance : effects.toArray()) {
        if (!checkIdentifier(instance.toObject().value(kIdKey), identifiers, &error))
            return false;
    }
    chain = std::move(checked);
    return true;
}

} // namespace zolv::session
