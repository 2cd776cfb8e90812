/*
 * Assembles the effect catalog as JSON and looks entries up in it. The built-in table becomes a
 * package object that goes through the same registry as the two manifest files; the registry's
 * summary then gets uniform tier and product flags, and the module descriptors and the "smart"
 * entry are appended behind it. The result is kept in a function-local static, and the lookup
 * index is a second static derived from it on first use.
 */
#include "core/session/effects/effect_catalog.h"

#include "core/session/effects/builtin_effect_parameters.h"
#include "core/session/effects/effect_kind.h"
#include "core/session/packages/effect_package_registry.h"
#include "core/session/packages/effect_package_resources.h"
#include "core/session/effects/effect_presets.h"
#include "core/session/effects/effect_record.h"
#include "core/session/modules/module_descriptor_catalog.h"

#include <QHash>
#include <QJsonArray>

using namespace Qt::StringLiterals;

namespace zolv::session {

namespace {

const QString kBuiltinPackageId = u"zolv.builtin"_s;
const QString kBuiltinVersion = u"1"_s;
const QString kManifestBrokenMessage = u"可信模块清单缺失或损坏"_s;
const QString kProductEntryType = u"voicechanger"_s;

struct BuiltinType {
    const char16_t *typeId;
    const char16_t *name;
};

// Catalog order of the built-in types.
constexpr BuiltinType kBuiltinTypes[] = {
    {u"stereo", u"立体声工具"},        {u"expander", u"人声扩展器"},   {u"equalizer", u"参数均衡器"},
    {u"compressor", u"压缩器"},         {u"reverb", u"空间混响"},        {u"transform", u"人声变形"},
    {u"adaptiveeq", u"自适应曲线 EQ"}, {u"softclip", u"软削波"},        {u"deesser", u"去齿音"},
    {u"pitch", u"音高校正"},            {u"denoise", u"降噪"},           {u"resonance", u"智能共振抑制器"},
    {u"voice", u"原有人声处理链"},      {u"gain", u"增益"},              {u"voicechanger", u"变声"},
};

// Array order is the order of these entries in the catalog.
constexpr const char16_t *kOpenSourceTypes[] = {
    u"oss.denoise", u"oss.autogain", u"oss.equalizer", u"oss.compressor", u"oss.deesser", u"oss.reverb", u"oss.limiter",
};

// Goes to the loader together with the free manifest, as kVoiceHostTypes does with the voice
// manifest; the pairing is made in assembleEffectCatalog.
const QSet<QString> kFreeHostTypes{u"free.input"_s, u"free.stereo_position"_s, u"free.equalizer8"_s,
                                   u"free.voice_delay"_s};
const QSet<QString> kVoiceHostTypes{u"pro.smartVoice"_s};

// Keeps "effects" an array even on failure, so code that iterates it, such as the index in
// findCatalogEffect, finds no entries and needs no special case.
QJsonObject failureForm(const QString &error)
{
    return QJsonObject{
        {u"effects"_s, QJsonArray()},
        {u"thirdPartyAvailable"_s, false},
        {u"error"_s, error},
    };
}

// The built-in package handed to the reader, and the set of its types the engine implements.
QJsonObject builtinPackage(QSet<QString> &implementedTypes)
{
    QJsonArray effects;
    for (const BuiltinType &builtin : kBuiltinTypes) {
        const QString typeId = QString::fromUtf16(builtin.typeId);
        EffectKind kind{};
        const bool hasKind = effectKindFromType(typeId, kind);
        // "voice" and "gain" have no row in the type-to-kind table, so effectKindFromType reports
        // false for them and they are named here. Another type added to kBuiltinTypes without a
        // kind would be listed as unavailable and left out of implementedTypes.
        const bool available = hasKind || typeId == u"voice" || typeId == u"gain";
        QJsonObject entry{
            {u"type"_s, typeId},
            {u"typeId"_s, typeId},
            {u"contractVersion"_s, 1},
            {u"version"_s, kBuiltinVersion},
            {u"tier"_s, u"free"_s},
            {u"name"_s, QString::fromUtf16(builtin.name)},
            {u"available"_s, available},
            {u"defaults"_s, builtinEffectDefaults(typeId)},
        };
        // Types without a kind, "voice" and "gain", carry defaults but no parameter descriptions
        // or presets.
        if (hasKind) {
            entry.insert(u"parameters"_s, effectParameterDescriptions(typeId));
            entry.insert(u"presets"_s, builtinEffectPresets(typeId));
        }
        if (available)
            implementedTypes.insert(typeId);
        effects.append(entry);
    }
    return QJsonObject{
        {u"contractVersion"_s, 1},
        {u"packageId"_s, kBuiltinPackageId},
        {u"version"_s, kBuiltinVersion},
        {u"effects"_s, effects},
    };
}

// Appended after the loop that rewrites tier and productEntry, so it has to supply both itself.
QJsonObject smartEntry()
{
    return QJsonObject{
        {u"type"_s, u"smart"_s},         {u"typeId"_s, u"smart"_s},     {u"name"_s, u"智能调音"_s},
        {u"tier"_s, u"free"_s},          {u"productEntry"_s, true},     {u"available"_s, true},
        {u"defaults"_s, QJsonObject()},
    };
}

}  // namespace

QJsonArray openSourceCatalogEntries()
{
    QJsonArray entries;
    for (const char16_t *typeId : kOpenSourceTypes)
        entries.append(cachedModuleDescriptorCatalog(QString::fromUtf16(typeId)));
    return entries;
}

QJsonObject assembleEffectCatalog(const QString &freeManifestPath, const QString &voiceManifestPath)
{
    QSet<QString> implementedTypes;
    // Fills implementedTypes as a side effect, so it must run before the registry reads the
    // package.
    const QJsonObject package = builtinPackage(implementedTypes);

    EffectPackageRegistry registry;
    QString error;
    if (!readEffectPackageManifest(registry, package, implementedTypes, error))
        return failureForm(error);
    // The || stops at the first failure, so the voice manifest is not loaded when the free one is
    // refused. A loader that fails without setting a message gets the general one.
    if (!loadEffectPackageResource(registry, error, freeManifestPath, kFreeHostTypes)
        || !loadEffectPackageResource(registry, error, voiceManifestPath, kVoiceHostTypes))
        return failureForm(error.isEmpty() ? kManifestBrokenMessage : error);

    QJsonObject catalog = registry.catalogSummary();
    QJsonArray effects = catalog.value(u"effects"_s).toArray();
    // Overwrites the tier of each registry entry, including those from the voice manifest, and
    // marks "voicechanger" as the sole product entry among them. The module and smart entries are
    // added later and keep their own values.
    for (qsizetype i = 0; i < effects.size(); ++i) {
        QJsonObject entry = effects.at(i).toObject();
        entry.insert(u"tier"_s, u"free"_s);
        entry.insert(u"productEntry"_s, entry.value(u"typeId"_s) == QJsonValue(kProductEntryType));
        // toObject gave a separate copy, so the changed entry has to be put back.
        effects.replace(i, entry);
    }
    for (const QJsonValue &entry : openSourceCatalogEntries())
        effects.append(entry);
    effects.append(cachedModuleDescriptorCatalog(u"oss.matcher"_s));
    effects.append(smartEntry());
    // The array is likewise a copy; without this insert the catalog would still hold the
    // registry's list.
    catalog.insert(u"effects"_s, effects);
    return catalog;
}

QJsonObject buildEffectCatalog()
{
    // The manifests are read through ":/" resource paths, which resolve only once the resources
    // are registered.
    ensureEffectPackageResources();
    return assembleEffectCatalog(QString::fromUtf16(kFreeEffectsManifestPath),
                                 QString::fromUtf16(kVoiceModuleManifestPath));
}

QJsonObject effectCatalog()
{
    // Built once, thread-safely; later calls hand out copies of the shared value.
    static const QJsonObject catalog = buildEffectCatalog();
    // A failure form is kept in the same way: it is returned for the rest of the process and the
    // manifests are not read again.
    return catalog;
}

QJsonObject findCatalogEffect(const QString &typeId)
{
    // "free.input" goes on to the index, while "stereo" or "oss.denoise" returns an empty object
    // here.
    if (!typeId.startsWith(u"free.") && !typeId.startsWith(u"pro."))
        return {};
    // The catalog never changes once built, so its entries are indexed once; the first entry of
    // a type id is the one found.
    static const QHash<QString, QJsonObject> entries = [] {
        QHash<QString, QJsonObject> index;
        const QJsonArray effects = effectCatalog().value(u"effects"_s).toArray();
        for (const QJsonValue &entry : effects) {
            const QJsonValue entryTypeId = entry[u"typeId"_s];
            // An entry that is not an object, or has no string type id, yields a non-string value
            // and is skipped.
            if (entryTypeId.isString() && !index.contains(entryTypeId.toString()))
                index.insert(entryTypeId.toString(), entry.toObject());
        }
        return index;
    }();
    // An unknown id gives a default-constructed, empty object.
    return entries.value(typeId);
}

}  // namespace zolv::session
