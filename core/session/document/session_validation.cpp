/*
 * Checks a whole session document and, in the same walk, builds the graph description from it.
 * validateDocument tests the outer shape, size and counts, then lets DocumentValidation walk
 * sources, channels, mixes and sends in that order. Each object check either appends one entry to
 * the description or stops with a message, so entries stand at the same index as their objects.
 * SessionGraph then judges the result as a whole, and the caller's graph is filled only after it
 * agrees. A revalidation follows the same path but takes over unchanged effect chains from an
 * earlier result.
 */
#include "core/session/document/session_validation.h"

#include "core/session/document/effect_chain_validation.h"
#include "core/session/common/compact_json_size.h"
#include "core/session/common/field_checks.h"
#include "core/session/graph/session_graph.h"
#include "core/session/document/session_limits.h"
#include "core/session/document/session_records.h"
#include "core/session/common/string_hash.h"
#include "core/session/document/document_keys.h"

#include <QHash>
#include <QJsonArray>
#include <QStringList>

#include <algorithm>
#include <array>
#include <vector>

namespace zolv::session {

namespace {

const QString kCollectionMessage = QStringLiteral("集合必须为数组：");
const QString kCountMessage = QStringLiteral("音源、通道、发送或混音组数量超限");
const QString kSourceMessage = QStringLiteral("音源必须为对象");
const QString kChannelMessage = QStringLiteral("通道必须为对象");
const QString kMixMessage = QStringLiteral("混音组必须为对象");
const QString kSendMessage = QStringLiteral("发送必须为对象");
const QString kSourceKindMessage = QStringLiteral("音源类型无效");
const QString kProcessIdentityMessage = QStringLiteral("应用音源不能使用 PID 作为持久身份");
const QString kRepeatedIdentityMessage = QStringLiteral("同一音源身份不能重复创建");
const QString kSourceListMessage = QStringLiteral("通道音源列表无效");
const QString kSourceReferenceMessage = QStringLiteral("通道音源引用必须为标识");
const QString kExcludedListMessage = QStringLiteral("Mix-minus 排除音源必须为稳定 ID 数组");
const QString kExcludedEntryMessage = QStringLiteral("Mix-minus 排除音源无效、重复或不存在：");
const QString kProtectionDuckMessage = QStringLiteral("保护与闪避必须为对象");
const QString kMixMinusMessage =
    QStringLiteral("Mix-minus：混音组 %1 排除了音源 %2，不能连接包含该音源的通道 %3；请先拆分通道或修改排除设置");
const QString kGraphMessage = QStringLiteral("会话图无效：");
const QString kDuckTriggerTargetMessage = QStringLiteral("闪避触发源不能同时作为同一混音组的闪避目标");

const QString kSystemSourceRemovedKey = QStringLiteral("systemSourceRemoved");
const QString kAccentKey = QStringLiteral("accentIndex");
const QString kOnlyVoiceKey = QStringLiteral("onlyVoice");
const QString kDuckTargetKey = QStringLiteral("duckTarget");

const QStringList kSourceKinds{QStringLiteral("device"), QStringLiteral("application"),
                               QStringLiteral("virtual"), QStringLiteral("effects")};
const QString kProcessIdentityPrefix = QStringLiteral("pid:");

// Both limits are the top of whole-number choices starting at 0, so mode and detector each take 0
// or 1.
constexpr double kLastDuckMode = 1.0;
constexpr double kLastDuckDetector = 1.0;

// Exactly the required keys once the optional ones that are present are set aside.
bool checkRecordKeys(QJsonObject object, const QStringList &required, const QStringList &optional,
                     QString &error)
{
    // object is a copy, so removing keys leaves the caller's record alone. The values of optional
    // keys are not looked at here; the callers test them when they are present.
    for (const QString &key : optional)
        object.remove(key);
    return checkObjectFields(object, required, &error, true);
}

bool checkNumber(const QJsonObject &object, const char *key, double min, double max, float &target,
                 QString &error)
{
    const QJsonValue value = object.value(QLatin1StringView(key));
    // The range is tested on the double, before it is narrowed to float; on failure target keeps
    // its value. Fractions pass, unlike the index-like fields that ask checkNumberField for whole
    // numbers.
    if (!checkNumberField(value, min, max, &error))
        return false;
    target = static_cast<float>(value.toDouble());
    return true;
}

bool checkSwitch(const QJsonObject &object, const QString &key, bool &target, QString &error)
{
    const QJsonValue value = object.value(key);
    // A number such as 1 is no substitute for true: toBool would quietly give false for it, so the
    // type is tested first.
    if (!checkBoolField(value, &error))
        return false;
    target = value.toBool();
    return true;
}

// An earlier, successful validation: the document it checked and the description it gave.
struct EarlierValidation {
    // References, not copies: both objects must outlive the validation. description is mutable
    // because its chains are handed to takeOverEffectChain.
    const QJsonObject &document;
    GraphSpec &description;
};

// The document walk, one call's state: the identifier set shared by every object and effect,
// the identities of the sources seen and the description being built.
class DocumentValidation {
public:
    // Keeps references to the three arrays, which validateDocument holds as locals for as long as
    // the walk runs. earlier is null for a full check.
    DocumentValidation(const QJsonArray &sources, const QJsonArray &channels, const QJsonArray &mixes,
                       EarlierValidation *earlier)
        : m_sources(sources), m_channels(channels), m_mixes(mixes), m_earlier(earlier)
    {
    }

    bool checkSource(const QJsonValue &value, QString &error);
    // index is the object's place in its collection; it selects both the earlier chain to compare
    // with and the reserved storage.
    bool checkChannel(const QJsonValue &value, qsizetype index, QString &error);
    bool checkMix(const QJsonValue &value, qsizetype index, QString &error);
    bool checkSend(const QJsonValue &value, qsizetype index, QString &error);

    GraphSpec &description() { return m_description; }

    // Reserves every chain's records before the walk: allocated together they cost far less
    // than between the many small allocations of the walk.
    void reserveChains(const QJsonArray &channels, const QJsonArray &sends, const QJsonArray &mixes);

private:
    // "id", "name", "icon", "gainDb", "muted" and "effects", shared by channels and mixes (the
    // owner at index of collectionKey).
    bool checkStrip(const QJsonObject &object, const QString &collectionKey, qsizetype index, double maximumGainDb,
                    std::uint64_t &id, float &gain, bool &muted, std::vector<EffectNodeSpec> &effects,
                    QString &error);
    // The earlier validation's records of the owner at index of the collection, when its "effects"
    // array is the one the owner has now; null otherwise.
    std::vector<EffectNodeSpec> *keptChain(const QString &collectionKey, qsizetype index,
                                           const QJsonObject &owner) const;
    // The "effects" of the owner at index of collectionKey, checked into chain.
    bool checkEffects(const QJsonObject &owner, const QString &collectionKey, qsizetype index,
                      std::vector<EffectNodeSpec> &chain, QString &error);
    bool checkExcludedSources(const QJsonObject &mix, QString &error);
    // indexOfId on a collection that has passed its checks (its ids are distinct texts), by a
    // table built on first use.
    int placeOf(const QJsonArray &collection, QHash<QString, int> &places, const QString &id);
    static bool checkProtection(const QJsonObject &protection, GraphMix &entry, QString &error);
    static bool checkDuck(const QJsonObject &duck, GraphMix &entry, QString &error);
    bool defaultDuckTarget(const QString &channelId, const QString &mixId);

    const QJsonArray &m_sources;
    const QJsonArray &m_channels;
    const QJsonArray &m_mixes;
    EarlierValidation *m_earlier;
    // Reserved record storage by owner: channels, sends, mixes.
    std::array<std::vector<std::vector<EffectNodeSpec>>, 3> m_reservedChains;
    // Ids of objects and effects share one set, so a channel and a mix cannot have the same id
    // either.
    QSet<QString> m_identifiers;
    QSet<QString> m_identities;
    // Id to index tables, filled by placeOf on the first lookup, so that a lookup per send does
    // not scan the collection again.
    QHash<QString, int> m_sourcePlaces;
    QHash<QString, int> m_channelPlaces;
    QHash<QString, int> m_mixPlaces;
    GraphSpec m_description;
};

bool DocumentValidation::checkSource(const QJsonValue &value, QString &error)
{
    if (!value.isObject())
        return refuse(error, kSourceMessage);
    const QJsonObject source = value.toObject();
    if (!checkObjectFields(source,
                           {kIdKey, kNameKey, QStringLiteral("kind"), QStringLiteral("identity"),
                            QStringLiteral("microphone")},
                           &error, true)
        || !checkIdentifier(source.value(kIdKey), m_identifiers, &error)
        || !checkTextField(source.value(kNameKey), kNameMaxLength, &error)
        || !checkTextField(source.value(QLatin1StringView("identity")), kIdentityMaxLength, &error, true))
        return false;
    GraphSource entry;
    if (!checkSwitch(source, QStringLiteral("microphone"), entry.live, error))
        return false;
    const QString kind = source.value(QLatin1StringView("kind")).toString();
    if (!source.value(QLatin1StringView("kind")).isString() || !kSourceKinds.contains(kind))
        return refuse(error, kSourceKindMessage);
    const QString identity = source.value(QLatin1StringView("identity")).toString();
    // Process numbers change from run to run. "pid:42" and "PID:42" are refused for an
    // application; other kinds are not tested for the prefix.
    if (kind == u"application" && identity.startsWith(kProcessIdentityPrefix, Qt::CaseInsensitive))
        return refuse(error, kProcessIdentityMessage);
    if (!identity.isEmpty()) {
        // The kind is part of the key: "device:x" and "virtual:x" may stand together, a second
        // "device:x" is refused.
        const QString key = kind + u':' + identity;
        if (m_identities.contains(key))
            return refuse(error, kRepeatedIdentityMessage);
        m_identities.insert(key);
    }
    entry.id = fnv1a64(source.value(kIdKey).toString());
    m_description.sources.push_back(entry);
    return true;
}

// Decides whether an owner's chain can skip the full check. Owners are compared by index: after
// channel 0 is removed, the old channel 1 stands at 0 and is compared with the old channel 0, so a
// chain that moved is normally checked afresh. That costs time only, as a null answer leads to
// validateEffectChain.
std::vector<EffectNodeSpec> *DocumentValidation::keptChain(const QString &collectionKey, qsizetype index,
                                                           const QJsonObject &owner) const
{
    if (!m_earlier)
        return nullptr;
    const QJsonArray owners = m_earlier->document.value(collectionKey).toArray();
    if (index >= owners.size())
        return nullptr;
    const QJsonValue effects = owner.value(kEffectsKey);
    // The comparison goes by content through the whole array, so any changed parameter ends the
    // reuse.
    if (owners.at(index).toObject().value(kEffectsKey) != effects)
        return nullptr;
    GraphSpec &earlier = m_earlier->description;
    std::vector<EffectNodeSpec> *chain = nullptr;
    const auto at = std::size_t(index);
    if (collectionKey == kChannelsKey && at < earlier.channels.size())
        chain = &earlier.channels[at].effects;
    else if (collectionKey == kSendsKey && at < earlier.sends.size())
        chain = &earlier.sends[at].effects;
    else if (collectionKey == kMixesKey && at < earlier.mixes.size())
        chain = &earlier.mixes[at].effects;
    // One record per effect is expected. A different count means the description does not fit the
    // document, so the chain is checked in full.
    if (!chain || qsizetype(chain->size()) != effects.toArray().size())
        return nullptr;
    return chain;
}

void DocumentValidation::reserveChains(const QJsonArray &channels, const QJsonArray &sends, const QJsonArray &mixes)
{
    // This order gives the slots 0, 1 and 2 that checkEffects looks up; the two must change
    // together.
    const QJsonArray *collections[] = {&channels, &sends, &mixes};
    for (std::size_t collection = 0; collection < m_reservedChains.size(); ++collection) {
        std::vector<std::vector<EffectNodeSpec>> &chains = m_reservedChains[collection];
        chains.resize(std::size_t(collections[collection]->size()));
        // Runs before the elements are checked. toObject and toArray give empty results for a
        // value of the wrong type, so a malformed owner reserves nothing and is left to the walk.
        for (std::size_t owner = 0; owner < chains.size(); ++owner) {
            // A longer chain is refused, so it needs no more room.
            const qsizetype count = collections[collection]->at(qsizetype(owner)).toObject().value(kEffectsKey).toArray().size();
            chains[owner].reserve(std::size_t(std::min(count, kMaximumChainEffects)));
        }
    }
}

bool DocumentValidation::checkEffects(const QJsonObject &owner, const QString &collectionKey, qsizetype index,
                                      std::vector<EffectNodeSpec> &chain, QString &error)
{
    const QJsonValue effects = owner.value(kEffectsKey);
    // Both paths get the shared identifier set, because an unchanged chain may still hold an id
    // that another object now uses.
    if (std::vector<EffectNodeSpec> *kept = keptChain(collectionKey, index, owner))
        return takeOverEffectChain(effects, m_identifiers, *kept, chain, error);
    const std::size_t collection = collectionKey == kChannelsKey ? 0 : collectionKey == kSendsKey ? 1 : 2;
    // In a revalidation nothing was reserved, so there is no slot and the chain starts without
    // room. Otherwise the reserved vector is moved out, which works because each owner is checked
    // once.
    if (std::size_t(index) < m_reservedChains[collection].size())
        chain = std::move(m_reservedChains[collection][std::size_t(index)]);
    return validateEffectChain(effects, m_identifiers, chain, error);
}

bool DocumentValidation::checkStrip(const QJsonObject &object, const QString &collectionKey, qsizetype index,
                                    double maximumGainDb, std::uint64_t &id, float &gain, bool &muted,
                                    std::vector<EffectNodeSpec> &effects, QString &error)
{
    // The conditions run left to right and stop at the first failure, so error names the first bad
    // field. checkIdentifier may already have put the id into the shared set, but a refusal ends
    // the whole walk, so nothing is undone.
    if (!checkIdentifier(object.value(kIdKey), m_identifiers, &error)
        || !checkTextField(object.value(kNameKey), kNameMaxLength, &error)
        || !checkTextField(object.value(kIconKey), kIconMaxLength, &error, true)
        || !gainDbToLinear(object.value(kGainKey), gain, &error, maximumGainDb)
        || !checkSwitch(object, kMutedKey, muted, error)
        || !checkEffects(object, collectionKey, index, effects, error))
        return false;
    id = fnv1a64(object.value(kIdKey).toString());
    // A gain within the decibel limit may still exceed what the description takes in linear form;
    // it is lowered to that maximum, not refused.
    gain = std::min(gain, kDescriptionMaximumGain);
    return true;
}

bool DocumentValidation::checkChannel(const QJsonValue &value, qsizetype index, QString &error)
{
    if (!value.isObject())
        return refuse(error, kChannelMessage);
    const QJsonObject channel = value.toObject();
    GraphChannel entry;
    if (!checkObjectFields(channel,
                           {kIdKey, kNameKey, kIconKey, QStringLiteral("sourceIds"), kGainKey, kMutedKey,
                            kEffectsKey},
                           &error, true)
        || !checkStrip(channel, kChannelsKey, index, kChannelMaximumGainDb, entry.id, entry.gain, entry.muted,
                       entry.effects, error))
        return false;
    const QJsonValue sourceIds = channel.value(QLatin1StringView("sourceIds"));
    if (!isArrayOfSize(sourceIds, 0, kMaximumChannelSources))
        return refuse(error, kSourceListMessage);
    for (const QJsonValue &sourceId : sourceIds.toArray()) {
        // Unknown and repeated sources are the graph's to refuse.
        if (!sourceId.isString() || sourceId.toString().isEmpty())
            return refuse(error, kSourceReferenceMessage);
        // The description holds ids only as 64-bit hashes of their text; checkSource stored the
        // same hash, which is how a reference meets its target.
        entry.sourceIds.push_back(fnv1a64(sourceId.toString()));
    }
    m_description.channels.push_back(std::move(entry));
    return true;
}

int DocumentValidation::placeOf(const QJsonArray &collection, QHash<QString, int> &places, const QString &id)
{
    // An empty table stands for not yet built, so an empty collection is merely looped over again.
    // For a repeated id the first index stays, as a scan from the front would find.
    if (places.isEmpty()) {
        for (qsizetype index = 0; index < collection.size(); ++index) {
            const QString elementId = collection.at(index).toObject().value(kIdKey).toString();
            if (!places.contains(elementId))
                places.insert(elementId, int(index));
        }
    }
    return places.value(id, -1);
}

bool DocumentValidation::checkExcludedSources(const QJsonObject &mix, QString &error)
{
    const QJsonValue excluded = mix.value(kExcludedKey);
    if (!isArrayOfSize(excluded, 0, kMaximumExcludedSources))
        return refuse(error, kExcludedListMessage);
    // A set of its own, not m_identifiers: the source ids are already in there and each entry
    // would count as repeated. No error text is asked of the helper, since the message here names
    // the entry itself.
    QSet<QString> listed;
    for (const QJsonValue &sourceId : excluded.toArray()) {
        if (!checkIdentifier(sourceId, listed, nullptr) || placeOf(m_sources, m_sourcePlaces, sourceId.toString()) < 0)
            return refuse(error, kExcludedEntryMessage + sourceId.toString());
    }
    return true;
}

bool DocumentValidation::checkProtection(const QJsonObject &protection, GraphMix &entry, QString &error)
{
    // Read only to check its type; the value is dropped because the limiter is switched on below
    // in any case.
    bool enabled = true;
    if (!checkObjectFields(protection,
                           {kEnabledKey, QStringLiteral("ceilingDb"), QStringLiteral("releaseMs"),
                            QStringLiteral("truePeak"), QStringLiteral("lookaheadMs")},
                           &error, true)
        || !checkSwitch(protection, kEnabledKey, enabled, error)
        || !checkNumber(protection, "ceilingDb", -12.0, -0.1, entry.limiterCeilingDb, error)
        || !checkNumber(protection, "releaseMs", 10.0, 1000.0, entry.limiterReleaseMs, error)
        || !checkSwitch(protection, QStringLiteral("truePeak"), entry.limiterTruePeak, error)
        || !checkNumber(protection, "lookaheadMs", 1.0, 5.0, entry.limiterLookaheadMs, error))
        return false;
    // Every mix output is protected, whatever the stored switch says.
    entry.limiterEnabled = true;
    entry.lspDynamics = true;
    return true;
}

bool DocumentValidation::checkDuck(const QJsonObject &duck, GraphMix &entry, QString &error)
{
    // music and system are only type-checked here. defaultDuckTarget reads them again from the
    // document when a send has no target switch of its own.
    bool music = false;
    bool system = false;
    if (!checkRecordKeys(duck,
                         {kEnabledKey, QStringLiteral("triggerChannelId"), QStringLiteral("thresholdDb"),
                          QStringLiteral("attenuationDb"), QStringLiteral("attackMs"), QStringLiteral("holdMs"),
                          QStringLiteral("releaseMs"), QStringLiteral("music"), QStringLiteral("system"),
                          QStringLiteral("hysteresisDb"), QStringLiteral("sidechainHPHz"),
                          QStringLiteral("detector")},
                         {kOnlyVoiceKey, kModeKey}, error)
        || !checkSwitch(duck, kEnabledKey, entry.duckEnabled, error)
        || !checkTextField(duck.value(QLatin1StringView("triggerChannelId")), kReferenceMaxLength, &error, true)
        || !checkSwitch(duck, QStringLiteral("music"), music, error)
        || !checkSwitch(duck, QStringLiteral("system"), system, error))
        return false;
    // Defaults for a duck without the optional members, such as the twelve-member record of
    // duckFromMixSettings.
    entry.duckOnlyVoice = false;
    if (duck.contains(kOnlyVoiceKey) && !checkSwitch(duck, kOnlyVoiceKey, entry.duckOnlyVoice, error))
        return false;
    entry.duckMode = 0;
    if (duck.contains(kModeKey)) {
        if (!checkNumberField(duck.value(kModeKey), 0.0, kLastDuckMode, &error, true))
            return false;
        entry.duckMode = static_cast<std::uint32_t>(duck.value(kModeKey).toDouble());
    }
    // Limits include their end points: a holdMs of 0 and a thresholdDb of -60 pass, an attackMs of
    // 0.5 does not.
    if (!checkNumber(duck, "thresholdDb", -60.0, 0.0, entry.duckThresholdDb, error)
        || !checkNumber(duck, "attenuationDb", -30.0, 0.0, entry.duckAttenuationDb, error)
        || !checkNumber(duck, "attackMs", 1.0, 200.0, entry.duckAttackMs, error)
        || !checkNumber(duck, "holdMs", 0.0, 2000.0, entry.duckHoldMs, error)
        || !checkNumber(duck, "releaseMs", 20.0, 3000.0, entry.duckReleaseMs, error)
        || !checkNumber(duck, "hysteresisDb", 0.0, 12.0, entry.duckHysteresisDb, error)
        || !checkNumber(duck, "sidechainHPHz", 0.0, 1000.0, entry.duckSidechainHPHz, error)
        || !checkNumberField(duck.value(QLatin1StringView("detector")), 0.0, kLastDuckDetector, &error, true))
        return false;
    entry.duckDetector = static_cast<std::uint32_t>(duck.value(QLatin1StringView("detector")).toDouble());
    const QString trigger = duck.value(QLatin1StringView("triggerChannelId")).toString();
    // 0 stands for no trigger; an empty text is not hashed, so it cannot be taken for a channel's
    // id.
    entry.duckTriggerChannelId = trigger.isEmpty() ? 0 : fnv1a64(trigger);
    return true;
}

bool DocumentValidation::checkMix(const QJsonValue &value, qsizetype index, QString &error)
{
    if (!value.isObject())
        return refuse(error, kMixMessage);
    const QJsonObject mix = value.toObject();
    GraphMix entry;
    if (!checkRecordKeys(mix,
                         {kIdKey, kNameKey, kIconKey, kGainKey, kMutedKey, kEffectsKey,
                          QStringLiteral("protection"), QStringLiteral("duck")},
                         {kExcludedKey, kAccentKey}, error)
        || !checkStrip(mix, kMixesKey, index, kMixMaximumGainDb, entry.id, entry.gain, entry.muted, entry.effects,
                       error))
        return false;
    // The accent index is checked but does not enter the description, so it has no effect on the
    // graph.
    if (mix.contains(kAccentKey) && !checkNumberField(mix.value(kAccentKey), 0.0, kMaximumAccentIndex, &error, true))
        return false;
    if (mix.contains(kExcludedKey) && !checkExcludedSources(mix, error))
        return false;
    const QJsonValue protection = mix.value(QLatin1StringView("protection"));
    const QJsonValue duck = mix.value(QLatin1StringView("duck"));
    // The type is tested first because toObject would turn another type into an empty object, and
    // the refusal would then speak of its keys instead.
    if (!protection.isObject() || !duck.isObject())
        return refuse(error, kProtectionDuckMessage);
    if (!checkProtection(protection.toObject(), entry, error) || !checkDuck(duck.toObject(), entry, error))
        return false;
    m_description.mixes.push_back(std::move(entry));
    return true;
}

// Used for a send without "duckTarget". Only the two channels with the fixed ids below can be
// ducked by default, each by its own switch in the mix: with "music" true and "system" false,
// channel-music gives true and channel-system false. Other channels and an unknown mix give false.
bool DocumentValidation::defaultDuckTarget(const QString &channelId, const QString &mixId)
{
    const int mixIndex = placeOf(m_mixes, m_mixPlaces, mixId);
    if (mixIndex < 0)
        return false;
    const QJsonObject duck = m_mixes.at(mixIndex).toObject().value(QLatin1StringView("duck")).toObject();
    if (channelId == u"channel-music")
        return duck.value(QLatin1StringView("music")).toBool();
    if (channelId == u"channel-system")
        return duck.value(QLatin1StringView("system")).toBool();
    return false;
}

bool DocumentValidation::checkSend(const QJsonValue &value, qsizetype index, QString &error)
{
    if (!value.isObject())
        return refuse(error, kSendMessage);
    const QJsonObject send = value.toObject();
    GraphSend entry;
    bool enabled = true;
    bool muted = false;
    if (!checkRecordKeys(send,
                         {kIdKey, QStringLiteral("channelId"), QStringLiteral("mixId"), kEnabledKey, kGainKey,
                          kMutedKey, kEffectsKey},
                         {kDuckTargetKey}, error)
        || !checkIdentifier(send.value(kIdKey), m_identifiers, &error)
        || !checkTextField(send.value(QLatin1StringView("channelId")), kReferenceMaxLength, &error)
        || !checkTextField(send.value(QLatin1StringView("mixId")), kReferenceMaxLength, &error)
        || !checkSwitch(send, kEnabledKey, enabled, error) || !checkSwitch(send, kMutedKey, muted, error)
        || !gainDbToLinear(send.value(kGainKey), entry.gain, &error, kMixMaximumGainDb)
        || !checkEffects(send, kSendsKey, index, entry.effects, error))
        return false;
    entry.gain = std::min(entry.gain, kDescriptionMaximumGain);
    bool explicitTarget = false;
    if (send.contains(kDuckTargetKey) && !checkSwitch(send, kDuckTargetKey, explicitTarget, error))
        return false;

    const QString channelId = send.value(QLatin1StringView("channelId")).toString();
    const QString mixId = send.value(QLatin1StringView("mixId")).toString();
    entry.id = fnv1a64(send.value(kIdKey).toString());
    entry.channelId = fnv1a64(channelId);
    entry.mixId = fnv1a64(mixId);
    // A send is off when either switch says so: enabled false or muted true. It still enters the
    // description, which keeps the indexes in step with the document.
    entry.disabled = muted || !enabled;

    const int mixIndex = placeOf(m_mixes, m_mixPlaces, mixId);
    const int channelIndex = placeOf(m_channels, m_channelPlaces, channelId);
    // An unknown mix or channel has no lists to compare, so the test is skipped and the unresolved
    // ids go on into the description for the graph check.
    if (mixIndex >= 0 && channelIndex >= 0) {
        const QJsonObject mix = m_mixes.at(mixIndex).toObject();
        const QString excluded = firstExcludedSource(m_channels.at(channelIndex).toObject(), mix);
        // The three-text arg fills the places in one pass, so a mix named "%2" is shown as it is.
        if (!excluded.isEmpty())
            return refuse(error, kMixMinusMessage.arg(mix.value(kNameKey).toString(), excluded, channelId));
    }
    // Presence decides, not the value: "duckTarget": false on a music send wins over a mix whose
    // "music" is true.
    entry.duckTarget = send.contains(kDuckTargetKey) ? explicitTarget : defaultDuckTarget(channelId, mixId);
    m_description.sends.push_back(std::move(entry));
    return true;
}

// A trigger that is also a target gets a message of its own; other codes fall back to errorText.
QString graphRefusal(Error code)
{
    if (code == Error::duckTriggerTarget)
        return kGraphMessage + kDuckTriggerTargetMessage;
    return kGraphMessage + QString::fromLatin1(errorText(code));
}

bool validateDocument(const QJsonObject &document, EarlierValidation *earlier, GraphSpec &graph, QString &error)
{
    // The removal flag is the one optional member. It is checked and taken out of this copy so
    // that the exact key test can ask for five members: "schema" and the four collections.
    QJsonObject top = document;
    if (top.contains(kSystemSourceRemovedKey)) {
        if (!checkBoolField(top.value(kSystemSourceRemovedKey), &error))
            return false;
        top.remove(kSystemSourceRemovedKey);
    }
    const QStringList collections{kSourcesKey, kChannelsKey, kSendsKey, kMixesKey};
    if (!checkObjectFields(top, QStringList{QStringLiteral("schema")} + collections, &error, true)
        || !checkNumberField(top.value(QLatin1StringView("schema")), kSessionSchemaVersion, kSessionSchemaVersion,
                             &error))
        return false;
    // Measures the given document, so the removal flag counts towards the size. Standing before
    // the walk, it spares an oversized document the costly checks.
    if (compactJsonSize(document) > kSessionDocumentMaxBytes)
        return refuse(error, kDocumentSizeMessage);
    for (const QString &key : collections) {
        if (!top.value(key).isArray())
            return refuse(error, kCollectionMessage + key);
    }
    const QJsonArray sources = top.value(kSourcesKey).toArray();
    const QJsonArray channels = top.value(kChannelsKey).toArray();
    const QJsonArray sends = top.value(kSendsKey).toArray();
    const QJsonArray mixes = top.value(kMixesKey).toArray();
    if (sources.size() > kMaximumSources || channels.size() > kMaximumChannels || sends.size() > kMaximumSends
        || mixes.size() < kMinimumMixes || mixes.size() > kMaximumMixes)
        return refuse(error, kCountMessage);

    DocumentValidation validation(sources, channels, mixes, earlier);
    // A check after an edit takes most chains over and needs no room for them.
    if (!earlier)
        validation.reserveChains(channels, sends, mixes);
    for (const QJsonValue &source : sources) {
        if (!validation.checkSource(source, error))
            return false;
    }
    for (qsizetype index = 0; index < channels.size(); ++index) {
        if (!validation.checkChannel(channels.at(index), index, error))
            return false;
    }
    for (qsizetype index = 0; index < mixes.size(); ++index) {
        if (!validation.checkMix(mixes.at(index), index, error))
            return false;
    }
    // Sends come last because checkSend looks up both their channel and their mix through placeOf,
    // whose tables are meant for collections already checked. Mixes follow sources for the same
    // reason: their exclusions name sources.
    for (qsizetype index = 0; index < sends.size(); ++index) {
        if (!validation.checkSend(sends.at(index), index, error))
            return false;
    }

    GraphSpec &description = validation.description();
    // The first source marked as microphone becomes the monitored one and further marked ones are
    // ignored. Without one, monitorSourceId keeps its initial value.
    for (const QJsonValue &source : sources) {
        if (source.toObject().value(QLatin1StringView("microphone")).toBool()) {
            description.monitorSourceId = fnv1a64(source.toObject().value(kIdKey).toString());
            break;
        }
    }
    // Set only when the mix exists, so the description does not name a monitor mix that is absent.
    if (indexOfId(mixes, kMonitorMixId) >= 0)
        description.monitorMixId = fnv1a64(kMonitorMixId);

    Error code = Error::ok;
    // Judges the description with the stored duck switches still in place; they are cleared only
    // afterwards.
    if (!SessionGraph::validate(description, kValidationSampleRate, kValidationBlockFrames, &code))
        return refuse(error, graphRefusal(code));
    // The duck of a mix is driven by the live mix settings, never by the stored document.
    for (GraphMix &mix : description.mixes)
        mix.duckEnabled = false;
    // The last step, so any refusal above leaves graph as it was.
    moveAssignGraphSpec(graph, description);
    return true;
}

} // namespace

bool validateSessionDocument(const QJsonObject &document, GraphSpec &graph, QString &error)
{
    return validateDocument(document, nullptr, graph, error);
}

// earlierGraph must be the description that earlierDocument gave, in the same order, because its
// chains are found by index and only their length is compared. They may be taken over, so do not
// rely on its content afterwards, even when this call refuses.
bool revalidateSessionDocument(const QJsonObject &document, const QJsonObject &earlierDocument,
                               GraphSpec &earlierGraph, GraphSpec &graph, QString &error)
{
    EarlierValidation earlier{earlierDocument, earlierGraph};
    return validateDocument(document, &earlier, graph, error);
}

} // namespace zolv::session
