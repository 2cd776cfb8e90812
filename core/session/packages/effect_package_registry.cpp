/*
 * Registers effect packages in two phases: the manifest head, its resources and then its effects
 * are checked while copies are built up, and the registry is written only after the last check.
 * The resource ids gathered first are what the effects' references are tested against, so that
 * order matters. Type ids share one space across packages, so a clash with an earlier package is
 * refused like one inside the manifest. The host's type set never decides acceptance, only whether
 * a catalog entry is marked available. Nothing here locks the registry, so callers must not fill
 * it from two threads at once.
 */
#include "core/session/packages/effect_package_registry.h"

#include "core/session/packages/effect_package_limits.h"
#include "core/session/common/field_checks.h"
#include "core/session/packages/manifest_parameter_schema.h"
#include "core/session/packages/manifest_value_rules.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

using namespace Qt::StringLiterals;

namespace zolv::session {

namespace {

using namespace effect_package_limits;

const QString kUnavailableReason = QStringLiteral("模块尚未编译并接入宿主");

// A range with both ends at 1 makes the number check an equality test, so 2 is refused. Used for
// the manifest and for an effect's own optional contractVersion.
bool isContractVersion(const QJsonValue &value)
{
    return checkNumberField(value, kContractVersion, kContractVersion, nullptr);
}

// Tests each candidate as a range of one point: 48000 passes against 44100, 48000 and 96000 at the
// second try, while 47999 matches none of them.
bool isFormatValue(const QJsonValue &value, std::initializer_list<double> allowed)
{
    for (const double candidate : allowed) {
        if (checkNumberField(value, candidate, candidate, nullptr))
            return true;
    }
    return false;
}

// "channels" or "sampleRates": 1 to 3 supported values, none repeated.
bool checkFormatList(const QJsonObject &effect, const QString &key, std::initializer_list<double> allowed,
                     QString &error)
{
    if (!effect.contains(key))
        return true;
    const QJsonValue value = effect.value(key);
    if (!isArrayOfSize(value, 1, kMaxFormatEntries)) {
        error = QStringLiteral("模块格式能力无效");
        return false;
    }
    const QJsonArray entries = value.toArray();
    for (qsizetype i = 0; i < entries.size(); ++i) {
        bool repeated = false;
        // Compares with the earlier entries only. The size check above caps the list at three, so
        // at most three comparisons run; [1, 2, 1] is refused at its third entry.
        for (qsizetype j = 0; j < i && !repeated; ++j)
            repeated = jsonValuesEqual(entries.at(i), entries.at(j));
        if (repeated || !isFormatValue(entries.at(i), allowed)) {
            error = QStringLiteral("模块格式不支持或重复");
            return false;
        }
    }
    return true;
}

// Fills resourceIds for the later reference checks. A manifest without "resources" leaves the set
// empty and is still accepted, but then an effect that names a resource is refused.
bool checkResources(const QJsonObject &manifest, QSet<QString> &resourceIds, QString &error)
{
    if (!manifest.contains(u"resources"))
        return true;
    const QJsonValue resources = manifest.value(u"resources");
    if (!isArrayOfSize(resources, 0, kMaxResources)) {
        error = QStringLiteral("模块资源引用无效");
        return false;
    }
    const QJsonArray elements = resources.toArray();
    for (const QJsonValue &element : elements) {
        // An entry may be a bare id or an object with an "id" member. Both forms land in the same
        // set, so "a" followed by {"id": "a"} counts as a duplicate.
        const QJsonValue id = element.isObject() ? element.toObject().value(u"id") : element;
        if (!isManifestIdentifier(id) || resourceIds.contains(id.toString())) {
            error = QStringLiteral("模块资源标识无效或重复");
            return false;
        }
        resourceIds.insert(id.toString());
    }
    return true;
}

// Needs the set completed by checkResources. The seen set belongs to one effect: two effects may
// use the same resource, but one effect may not list it twice.
bool checkResourceReferences(const QJsonObject &effect, const QSet<QString> &resourceIds, QString &error)
{
    if (!effect.contains(u"resourceIds"))
        return true;
    const QJsonValue value = effect.value(u"resourceIds");
    if (!isArrayOfSize(value, 0, kMaxResourceIdsPerEffect)) {
        error = QStringLiteral("效果资源依赖无效");
        return false;
    }
    QSet<QString> seen;
    const QJsonArray references = value.toArray();
    for (const QJsonValue &reference : references) {
        if (!isManifestIdentifier(reference) || !resourceIds.contains(reference.toString())
            || seen.contains(reference.toString())) {
            error = QStringLiteral("效果引用了缺失或重复资源");
            return false;
        }
        seen.insert(reference.toString());
    }
    return true;
}

// Checks the described parameters against the effect's defaults in one direction only: a
// description without a default is refused, while a default without a description passes.
bool checkParameters(const QJsonObject &effect, const QJsonObject &defaults, QString &error)
{
    if (!effect.contains(u"parameters"))
        return true;
    const QJsonValue value = effect.value(u"parameters");
    if (!value.isObject() || value.toObject().size() > kMaxParametersPerEffect) {
        error = QStringLiteral("参数描述无效");
        return false;
    }
    const QJsonObject parameters = value.toObject();
    for (auto it = parameters.begin(); it != parameters.end(); ++it) {
        // The key must be known to be in defaults before its value is looked up, because a missing
        // member would reach the schema check as an undefined value.
        if (!isManifestIdentifier(it.key()) || !defaults.contains(it.key()) || !it.value().isObject()
            || !validateParameterSchema(it.value().toObject(), defaults.value(it.key()))) {
            error = QStringLiteral("参数类型、单位、默认值或范围无效");
            return false;
        }
    }
    return true;
}

// Steps 8.1 to 8.12 for one element of "effects"; the working effects decide whether the typeId
// is already taken.
bool checkEffect(const QJsonValue &element, const QJsonObject &workingEffects, const QSet<QString> &resourceIds,
                 QString &error)
{
    if (!element.isObject()) {
        error = QStringLiteral("效果描述必须为对象");
        return false;
    }
    const QJsonObject effect = element.toObject();
    const QJsonValue typeId = effect.value(u"typeId");
    const QJsonValue tier = effect.value(u"tier");
    // The effects given here include those already accepted from this manifest, so a repeated
    // typeId is caught within one package too. Later checks rely on defaults being an object.
    if (!isManifestIdentifier(typeId) || workingEffects.contains(typeId.toString())
        || !checkTextField(effect.value(u"name"), kMaxNameLength, nullptr)
        || !checkTextField(effect.value(u"version"), kMaxVersionLength, nullptr)
        || !(tier == QJsonValue(u"free"_s) || tier == QJsonValue(u"pro"_s))
        || !effect.value(u"defaults").isObject()) {
        error = QStringLiteral("效果标识、版本、权益或默认状态无效或重复");
        return false;
    }
    // The optional "type" may only repeat typeId. The catalog entry overwrites it with typeId
    // anyway, so a differing value would otherwise vanish unnoticed.
    if (effect.contains(u"type") && effect.value(u"type") != typeId) {
        error = QStringLiteral("稳定效果类型与 typeId 不一致");
        return false;
    }
    if (effect.contains(u"uiEntry") && !isPackageRelativePath(effect.value(u"uiEntry"))) {
        error = QStringLiteral("效果编辑器入口必须是包内相对路径");
        return false;
    }
    if (effect.contains(u"contractVersion") && !isContractVersion(effect.value(u"contractVersion"))) {
        error = QStringLiteral("效果契约版本不兼容");
        return false;
    }
    if (effect.contains(u"algorithm") && !checkTextField(effect.value(u"algorithm"), kMaxAlgorithmLength, nullptr)) {
        error = QStringLiteral("算法描述无效");
        return false;
    }
    for (const QString &key : {u"stateVersion"_s, u"latencySamples"_s, u"tailSamples"_s}) {
        if (effect.contains(key) && !checkNumberField(effect.value(key), 0.0, kMaxSampleCount, nullptr, true)) {
            error = QStringLiteral("状态版本、延迟或尾音无效");
            return false;
        }
    }
    if (effect.contains(u"infiniteTail") && !checkBoolField(effect.value(u"infiniteTail"), nullptr)) {
        error = QStringLiteral("无限尾音标记无效");
        return false;
    }
    // These checks and the two at the end set their own message, so the result is passed on
    // without writing error again.
    if (!checkFormatList(effect, u"channels"_s, {1.0, 2.0}, error)
        || !checkFormatList(effect, u"sampleRates"_s, {44100.0, 48000.0, 96000.0}, error))
        return false;
    if (effect.contains(u"sidechain") && !checkBoolField(effect.value(u"sidechain"), nullptr)) {
        error = QStringLiteral("侧链能力必须为布尔值");
        return false;
    }
    return checkResourceReferences(effect, resourceIds, error)
        && checkParameters(effect, effect.value(u"defaults").toObject(), error);
}

// Works on its own copy of an effect that checkEffect has accepted. The host's values are inserted
// over members of the same name, so a manifest that declares itself "available" or names another
// packageId has no influence on the entry.
QJsonObject makeCatalogEntry(QJsonObject effect, const QString &packageId, const QSet<QString> &hostTypes)
{
    const QString typeId = effect.value(u"typeId").toString();
    const bool available = hostTypes.contains(typeId);
    effect.insert(u"type", typeId);
    effect.insert(u"contractVersion", kContractVersion);
    effect.insert(u"packageId", packageId);
    effect.insert(u"available", available);
    // A "reason" from the manifest never survives: it is removed for an available effect and
    // replaced by the fixed text otherwise.
    if (available)
        effect.remove(u"reason");
    else
        effect.insert(u"reason", kUnavailableReason);
    return effect;
}

}  // namespace

QJsonObject EffectPackageRegistry::catalogSummary() const
{
    QJsonArray entries;
    // Walks order because QJsonObject sorts its members by key, so iterating effects would lose
    // the registration order. Both members must therefore hold the same type ids.
    for (const QString &typeId : order)
        entries.append(effects.value(typeId));
    return QJsonObject{
        {u"contractVersion"_s, kContractVersion},
        {u"packages"_s, packages},
        {u"effects"_s, entries},
        {u"thirdPartyAvailable"_s, false},
    };
}

bool readEffectPackageManifest(EffectPackageRegistry &registry, const QJsonObject &manifest,
                               const QSet<QString> &hostTypes, QString &error)
{
    error = QString();

    const QJsonValue packageId = manifest.value(u"packageId");
    if (!isContractVersion(manifest.value(u"contractVersion")) || !isManifestIdentifier(packageId)
        || !checkTextField(manifest.value(u"version"), kMaxVersionLength, nullptr) || !manifest.value(u"effects").isArray()) {
        error = QStringLiteral("模块清单版本、包标识或效果列表无效");
        return false;
    }
    const QJsonArray effects = manifest.value(u"effects").toArray();
    // The size is measured on the compact form, so whitespace in the source file does not count.
    // The package count is tested before insertion: with 31 registered one more fits, with 32 it
    // is refused.
    if (QJsonDocument(manifest).toJson(QJsonDocument::Compact).size() > kMaxManifestBytes
        || effects.size() > kMaxEffectsPerPackage || registry.packages.size() >= kMaxPackages) {
        error = QStringLiteral("模块清单超过容量限制");
        return false;
    }
    // Comes after the capacity check, so a package offered again to a full registry is reported as
    // over capacity, not as already registered.
    if (registry.packages.contains(packageId.toString())) {
        error = QStringLiteral("模块包已注册");
        return false;
    }
    if (manifest.contains(u"cmakeEntry") && !isPackageRelativePath(manifest.value(u"cmakeEntry"))) {
        error = QStringLiteral("模块构建入口必须是包内相对路径");
        return false;
    }
    QSet<QString> resourceIds;
    if (!checkResources(manifest, resourceIds, error))
        return false;

    // Work on copies so that a refusal part-way leaves the registry untouched.
    QJsonObject workingEffects = registry.effects;
    QStringList workingOrder = registry.order;
    for (const QJsonValue &element : effects) {
        if (!checkEffect(element, workingEffects, resourceIds, error))
            return false;
        const QJsonObject entry = makeCatalogEntry(element.toObject(), packageId.toString(), hostTypes);
        const QString typeId = entry.value(u"typeId").toString();
        // Inserted before the next element is checked, which is what lets checkEffect see
        // duplicates within this manifest.
        workingEffects.insert(typeId, entry);
        workingOrder.append(typeId);
    }

    // Nothing from here on can refuse. The three members change together, so effects, order and
    // packages stay in step.
    registry.effects = workingEffects;
    registry.order = workingOrder;
    registry.packages.insert(packageId.toString(), manifest.value(u"version"));
    return true;
}

// A path to an embedded manifest needs ensureEffectPackageResources to have run first; otherwise
// the file does not open and the call returns false without a message.
bool loadEffectPackageResource(EffectPackageRegistry &registry, QString &error, const QString &path,
                               const QSet<QString> &hostTypes)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return false;
    // Error is reset only from here on, so after one of the returns above it may still hold the
    // text of an earlier call.
    return readEffectPackageManifest(registry, document.object(), hostTypes, error);
}

}  // namespace zolv::session
