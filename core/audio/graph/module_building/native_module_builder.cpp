/*
 * Turns the module-backed effects of a document into prepared instances and hangs them on the
 * entries of a graph description. A build collects the effects by identifier text, adds aliases
 * for slot copies and sound-effect slots, reuses or builds an instance for each text, and last
 * resolves each entry's hash to its text and instance. The stages share the maps of one build
 * object and depend on this order: aliases look up collected effects, and attaching looks up
 * finished records. Free effects receive their settings as a generated value table, the others as
 * constructor arguments or as a state blob.
 */
#include "core/audio/graph/module_building/native_module_builder.h"

#include "core/audio/modules/lsp_module.h"
#include "core/audio/modules/lsp_parameter_value.h"
#include "core/audio/modules/reverb_module.h"
#include "core/audio/graph/module_building/catalog_event_mapping.h"
#include "core/audio/graph/module_building/native_module_texts.h"
#include "core/audio/graph/module_building/native_parameter_events.h"
#include "core/audio/smart_voice/smart_voice_module.h"
#include "core/session/common/string_hash.h"
#include "core/session/effects/effect_catalog.h"
#include "core/session/graph/effect_slot_ids.h"
#include "effects/free/free_effect_values.h"
#include "effects/free/module_adapter.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <map>
#include <memory>

namespace zolv::session {

namespace texts = native_module_texts;

namespace {

const QString kIdKey = QStringLiteral("id");
const QString kTypeKey = QStringLiteral("type");
const QString kParametersKey = QStringLiteral("parameters");
const QString kEffectsKey = QStringLiteral("effects");

// The free effects a module adapter runs, in adapter kind order.
constexpr const char16_t *kFreeAdapterTypes[] = {u"free.input", u"free.stereo_position", u"free.equalizer8",
                                                  u"free.voice_delay"};

// The position in the list is the number handed to the adapter, so reordering the list would
// change which effect runs: "free.equalizer8" gives 2. The answer is -1 for a type without an
// adapter.
int freeAdapterKind(const QString &typeId)
{
    for (int kind = 0; kind < int(std::size(kFreeAdapterTypes)); ++kind) {
        if (typeId == QStringView(kFreeAdapterTypes[kind]))
            return kind;
    }
    return -1;
}

// The "free." test goes by prefix, so a free type outside the adapter list also passes here. If
// the catalog offers it, buildModule turns it down later with a text that names the type.
bool isModuleBackedType(const QString &typeId)
{
    return typeId.startsWith(u"free.") || typeId == u"pro.smartVoice" || isNativeOssModuleType(typeId);
}

// The visitor may change the entry it is given, and its first false ends the whole walk, later
// chains included. Nothing is returned, so a caller that needs the outcome keeps it in a captured
// variable.
template <typename Visit>
void forEachModuleEntry(GraphSpec &description, Visit visit)
{
    auto visitChain = [&](std::vector<EffectNodeSpec> &effects) {
        for (EffectNodeSpec &entry : effects) {
            if (entry.kind == EffectKind::Module && !visit(entry))
                return false;
        }
        return true;
    };
    for (GraphChannel &channel : description.channels) {
        if (!visitChain(channel.effects))
            return;
    }
    for (GraphSend &send : description.sends) {
        if (!visitChain(send.effects))
            return;
    }
    for (GraphMix &mix : description.mixes) {
        if (!visitChain(mix.effects))
            return;
    }
}

// One build: the document's module-backed effects by identifier text and the description's
// identifiers mapped to those texts.
class ModuleBuild {
public:
    ModuleBuild(const QJsonObject &document, const QJsonObject &catalog, const zolv::modules::ModuleFormat &format)
        : m_document(document), m_format(format)
    {
        // When a type appears twice in the catalog, the later entry replaces the earlier one.
        for (const QJsonValue &value : catalog.value(kEffectsKey).toArray()) {
            const QJsonObject entry = value.toObject();
            m_catalog.insert_or_assign(entry.value(u"typeId").toString(), entry);
        }
    }

    bool run(GraphSpec &description, const ModuleRecordTable &previous, ModuleRecordTable &next, QString &error)
    {
        collectEffects();
        // Slot copies go first because they register their own hashes, and the sound-effect path
        // may contain such a copy. In the other order its lookup would fail with
        // kSlotSourceMissing.
        if (!addSlotCopyAliases(description, error) || !addSoundEffectAliases(description, error))
            return false;
        // By now the aliases are ordinary entries of this map and get instances of their own. A
        // failure here leaves the records made so far in `next`, so after false the table must not
        // be taken as complete.
        for (const auto &[idText, effect] : m_effects) {
            if (!buildOrReuse(idText, effect, previous, next, error))
                return false;
        }
        return attach(description, next, error);
    }

private:
    void collectEffects()
    {
        for (const char16_t *owner : {u"channels", u"sends", u"mixes"}) {
            for (const QJsonValue &holder : m_document.value(QStringView(owner)).toArray()) {
                for (const QJsonValue &value : holder.toObject().value(kEffectsKey).toArray()) {
                    const QJsonObject effect = value.toObject();
                    if (!isModuleBackedType(effect.value(kTypeKey).toString()))
                        continue;
                    const QString id = effect.value(kIdKey).toString();
                    // For a repeated identifier text the last effect object wins. The hash added
                    // below is what attach looks up from an entry's idHash, so both sides must
                    // hash the identifier text in the same way.
                    m_effects.insert_or_assign(id, effect);
                    m_idTexts.emplace(fnv1a64(id), id);
                }
            }
        }
    }

    // A slot copy gets a module of its own under "runtime:" + its decimal identifier.
    bool addAlias(std::uint64_t entryId, std::uint64_t sourceEffectId, QString &error)
    {
        const auto source = m_idTexts.find(sourceEffectId);
        if (source == m_idTexts.end()) {
            error = QString::fromUtf16(texts::kSlotSourceMissing);
            return false;
        }
        const QString alias = QStringLiteral("runtime:") + QString::number(entryId);
        // The lookup cannot miss, since a text enters m_idTexts only after its effect is in
        // m_effects. The copy keeps the source's type, parameters and state but gets its own
        // identifier; entry 42, for example, is stored as "runtime:42".
        QJsonObject copy = m_effects.at(source->second);
        copy.insert(kIdKey, alias);
        m_effects.insert_or_assign(alias, copy);
        m_idTexts.emplace(entryId, alias);
        return true;
    }

    bool addSlotCopyAliases(GraphSpec &description, QString &error)
    {
        bool ok = true;
        forEachModuleEntry(description, [&](EffectNodeSpec &entry) {
            // A zero source marks an entry that is not a copy, and it needs no alias.
            if (entry.sourceEffectId != 0)
                ok = addAlias(entry.idHash, entry.sourceEffectId, error);
            return ok;
        });
        return ok;
    }

    // The first sound-effect slot's copies of the effects on the sound-effect source's path.
    bool addSoundEffectAliases(const GraphSpec &description, QString &error)
    {
        std::uint64_t effectsSource = 0;
        bool found = false;
        for (const QJsonValue &value : m_document.value(u"sources").toArray()) {
            const QJsonObject source = value.toObject();
            if (source.value(u"kind").toString() == u"effects"
                && source.value(u"identity").toString() == u"builtin:effects") {
                // Hashed because the channels list their sources by hash, not by text. If several
                // sources match, the last one counts.
                effectsSource = fnv1a64(source.value(kIdKey).toString());
                found = true;
            }
        }
        // Without the built-in sound-effect source there is nothing to copy, which is a success
        // and not an error.
        if (!found)
            return true;
        std::vector<std::uint64_t> channels;
        auto aliasChain = [&](const std::vector<EffectNodeSpec> &effects) {
            for (const EffectNodeSpec &entry : effects) {
                if (entry.kind != EffectKind::Module)
                    continue;
                // The slot identifier is a hash of the text made for slot 0 and this entry, so the
                // same entry gets the same alias in every build. That lets a later build find the
                // alias's record in `previous`.
                const std::uint64_t slotId = fnv1a64(effectSlotEffectId(0, entry.idHash));
                if (!addAlias(slotId, entry.idHash, error))
                    return false;
            }
            return true;
        };
        for (const GraphChannel &channel : description.channels) {
            if (std::find(channel.sourceIds.begin(), channel.sourceIds.end(), effectsSource) == channel.sourceIds.end())
                continue;
            // The sends below are chosen by this list, so all channels must be walked before the
            // first send is looked at. The mixes take no part.
            channels.push_back(channel.id);
            if (!aliasChain(channel.effects))
                return false;
        }
        for (const GraphSend &send : description.sends) {
            if (std::find(channels.begin(), channels.end(), send.channelId) != channels.end()
                && !aliasChain(send.effects))
                return false;
        }
        return true;
    }

    // An instance is prepared for one format, so a difference in any of the three values rules out
    // reuse. One prepared for blocks of 512 frames is not taken for 1024, even at the same rate
    // and channel count.
    static bool sameFormat(const zolv::modules::ModuleFormat &a, const zolv::modules::ModuleFormat &b)
    {
        return a.sampleRate == b.sampleRate && a.channels == b.channels && a.maxBlockFrames == b.maxBlockFrames;
    }

    // Leaves one record under idText in `next`, or none when the catalog does not offer the type.
    // `previous` is only read; a reused instance gains an owner by being shared between the two
    // tables.
    bool buildOrReuse(const QString &idText, const QJsonObject &effect, const ModuleRecordTable &previous,
                      ModuleRecordTable &next, QString &error)
    {
        const QString type = effect.value(kTypeKey).toString();
        const auto catalogEntry = m_catalog.find(type);
        // An absent or non-boolean "available" counts as unavailable. Such an effect is skipped
        // without an error, and the build fails later, in attach, only if the description has a
        // Module entry for it.
        if (catalogEntry == m_catalog.end() || catalogEntry->second.value(u"available") != QJsonValue(true))
            return true;
        const QJsonObject parameters = effect.value(kParametersKey).toObject();
        // Lenient: characters outside the alphabet are skipped, decoding never fails.
        const QByteArray state = QByteArray::fromBase64(effect.value(u"nativeState").toString().toLatin1());
        const bool openSource = type.startsWith(u"oss.");

        const auto old = previous.find(idText);
        // Type, decoded state and format are fixed when an instance is built, so all of them must
        // match before the parameters are compared at all.
        if (old != previous.end() && old->second.typeId == type && old->second.instance
            && old->second.nativeState == state && sameFormat(old->second.instance->format, m_format)) {
            const ModuleRecord &record = old->second;
            if (openSource) {
                std::vector<ParameterEvent> events;
                if (mapNativeParameterEvents(record, parameters, events, catalogEntry->second)) {
                    m_events.insert_or_assign(idText, std::move(events));
                    // The record takes the new parameters although the instance is the old one,
                    // because the events bring the module up to them and the next build compares
                    // against this record. If the mapping fails, control falls through to a fresh
                    // build.
                    next.insert_or_assign(idText, ModuleRecord{type, parameters, record.instance, state, 0});
                    return true;
                }
            } else if (record.parameters == parameters && record.updatedLive == 0) {
                // Modules outside oss.* are reused only with equal parameters and no live update
                // since they were built; otherwise they are built anew. No events are stored for
                // them.
                next.insert_or_assign(idText, record);
                return true;
            }
        }

        std::shared_ptr<NativeModuleInstance> instance;
        if (!buildModule(type, parameters, state, catalogEntry->second, instance, error))
            return false;
        // Only oss.* records keep the decoded state, which the next build compares in its reuse
        // test.
        next.insert_or_assign(idText, ModuleRecord{type, parameters, instance, openSource ? state : QByteArray(), 0});
        return true;
    }

    // Takes over the module and prepares it for the build's format. On failure the error is the
    // given prefix followed by the module's own reason.
    bool prepare(std::unique_ptr<zolv::modules::Processor> module, const QByteArray &state, const char16_t *prefix,
                 std::shared_ptr<NativeModuleInstance> &instance, QString &error)
    {
        QByteArray reason;
        if (!makeNativeModuleInstance(instance, std::move(module), m_format, reason, state)) {
            error = QString::fromUtf16(prefix) + QString::fromUtf8(reason);
            return false;
        }
        return true;
    }

    bool buildModule(const QString &type, const QJsonObject &parameters, const QByteArray &state,
                     const QJsonObject &catalogEntry, std::shared_ptr<NativeModuleInstance> &instance, QString &error)
    {
        // Must stand before the general "oss." branch, which would otherwise catch this type and
        // build an LspModule for it. A parameter that is not a number is passed as 0.0.
        if (type == u"oss.reverb") {
            // The decoded state only takes part in the reuse test.
            zolv::opensource::ReverbModule::InitialValues values;
            for (auto it = parameters.begin(); it != parameters.end(); ++it)
                values.emplace_back(it.key(), it.value().toDouble(0.0));
            return prepare(std::make_unique<zolv::opensource::ReverbModule>(std::move(values)), {}, texts::kModulePrefix,
                           instance, error);
        }
        if (type.startsWith(u"oss.")) {
            // The decoded state goes to the constructor here, so the state argument of prepare
            // stays empty.
            return prepare(std::make_unique<zolv::opensource::LspModule>(
                               type.toStdString(), zolv::opensource::lspParameterList(parameters), state),
                           {}, texts::kModulePrefix, instance, error);
        }
        if (type == u"pro.smartVoice") {
            // This module gets its parameters as compact JSON through the state argument; the
            // effect's "nativeState" is not passed on.
            return prepare(std::make_unique<zolv::engine::SmartVoiceModule>(),
                           QJsonDocument(parameters).toJson(QJsonDocument::Compact), texts::kSmartVoicePrefix, instance,
                           error);
        }
        const int kind = freeAdapterKind(type);
        if (kind < 0) {
            error = QString::fromUtf16(texts::kUnknownFreeEffect) + type;
            return false;
        }
        QByteArray values;
        if (!freeEffectValuesState(type, parameters, catalogEntry, values, error))
            return false;
        return prepare(std::make_unique<zolv::freefx::ModuleAdapter>(static_cast<std::uint32_t>(kind)), values,
                       texts::kFreeModulePrefix, instance, error);
    }

    // Gives every Module entry its instance, failing on the first entry whose hash has no text or
    // whose text has no record. Entries visited before the failure keep what they were given.
    bool attach(GraphSpec &description, const ModuleRecordTable &next, QString &error)
    {
        bool ok = true;
        forEachModuleEntry(description, [&](EffectNodeSpec &entry) {
            const auto idText = m_idTexts.find(entry.idHash);
            if (idText == m_idTexts.end()) {
                error = QString::fromUtf16(texts::kIdentityUnresolved);
                return ok = false;
            }
            const auto record = next.find(idText->second);
            if (record == next.end()) {
                error = QString::fromUtf16(texts::kInstanceNotPrepared);
                return ok = false;
            }
            entry.moduleReference = record->second.instance;
            // Only oss.* modules that were reused have events; a newly built module already
            // started from the current parameters.
            const auto events = m_events.find(idText->second);
            if (events != m_events.end())
                entry.moduleEvents = events->second;
            return true;
        });
        return ok;
    }

    // Held by reference, so the document must outlive the build object.
    const QJsonObject &m_document;
    zolv::modules::ModuleFormat m_format;
    std::map<QString, QJsonObject> m_catalog;                       // by "typeId"
    std::map<QString, QJsonObject> m_effects;                       // by identifier text
    std::map<std::uint64_t, QString> m_idTexts;                     // identifier -> text, first wins
    std::map<QString, std::vector<ParameterEvent>> m_events;        // of reused oss.* modules
};

} // namespace

bool freeEffectValuesState(const QString &typeId, const QJsonObject &parameters, const QJsonObject &catalogEntry,
                           QByteArray &state, QString &error)
{
    // Signed, so that a negative event id can be compared without turning into a huge index. With
    // 176 values the last index is 175.
    constexpr std::int64_t kLastIndex = std::int64_t(zolv::freefx::kValueCount) - 1;
    QJsonArray values;
    // Indexes that no descriptor maps to stay at 0.0.
    std::vector<double> table(zolv::freefx::kValueCount, 0.0);
    const QJsonObject descriptors = catalogEntry.value(kParametersKey).toObject();
    for (auto it = descriptors.begin(); it != descriptors.end(); ++it) {
        const QJsonObject descriptor = it.value().toObject();
        // The loop follows the descriptors, not the parameters, so a parameter unknown to the
        // catalog is ignored. A missing array parameter fails the array test below.
        const QJsonValue value = parameters.value(it.key());
        if (catalog_events::isScalarDescriptor(descriptor)) {
            const std::int64_t index = catalog_events::scalarEventId(descriptor);
            if (index < 0 || index > kLastIndex) {
                error = QString::fromUtf16(texts::kEventIdOutOfRange);
                return false;
            }
            table[std::size_t(index)] = catalog_events::eventValue(value);
            continue;
        }
        const catalog_events::ArrayMapping mapping = catalog_events::arrayMapping(descriptor);
        const QJsonArray elements = value.toArray();
        // The emptiness test keeps the index of element -1 from being asked for. Only the last
        // element is held against the table's end, which relies on indexes that do not fall as the
        // element number grows.
        if (!mapping.usable() || !value.isArray() || elements.size() != mapping.length
            || (!elements.isEmpty() && mapping.index(elements.size() - 1) > kLastIndex)) {
            error = QString::fromUtf16(texts::kArrayMappingInvalid);
            return false;
        }
        for (qsizetype i = 0; i < elements.size(); ++i)
            table[std::size_t(mapping.index(i))] = catalog_events::eventValue(elements.at(i));
    }
    for (double number : table)
        values.append(number);
    // `state` is assigned only here, so a failed call leaves the caller's bytes as they were.
    state = QJsonDocument(QJsonObject{{QStringLiteral("schemaVersion"), 1},
                                      {QStringLiteral("typeId"), typeId},
                                      {QStringLiteral("values"), values}})
                .toJson(QJsonDocument::Compact);
    return true;
}

bool buildNativeEffectModules(const QJsonObject &document, GraphSpec &description, const ModuleRecordTable &previous,
                              ModuleRecordTable &next, QString &error, const zolv::modules::ModuleFormat &format,
                              const QJsonObject &catalog)
{
    ModuleBuild build(document, catalog, format);
    return build.run(description, previous, next, error);
}

bool buildNativeEffectModules(const QJsonObject &document, GraphSpec &description, const ModuleRecordTable &previous,
                              ModuleRecordTable &next, QString &error, const zolv::modules::ModuleFormat &format)
{
    return buildNativeEffectModules(document, description, previous, next, error, format, effectCatalog());
}

} // namespace zolv::session
