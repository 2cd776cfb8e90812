/*
 * Checks the effect manifests built into the program as Qt resources, and the files they name,
 * against the package registry, the parameter schema validator and the smart voice reader. Both
 * manifests are parsed once into shared members; the tests then register them as they stand, or
 * edit a copy and register that, expecting success or one fixed message. Sounds and presets are
 * opened from the source tree instead, so that tree must be present at run time. Many checks
 * address effects and resources by array position, so the order of entries in the manifests
 * matters here.
 */
#include "core/session/packages/effect_package_registry.h"
#include "core/session/packages/effect_package_resources.h"
#include "core/session/packages/manifest_parameter_schema.h"
#include "core/session/packages/smart_voice_settings.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

namespace test_shipped_effect_packages {

using namespace zolv::session;
using namespace Qt::StringLiterals;

namespace {

const QString kFreeManifest = u":/zolv/modules/effects/free/manifest.json"_s;
const QString kVoiceManifest = u":/zolv/modules/resources/pro/module-manifest.json"_s;
// The type sets are passed to the loader along with a manifest, each package with its own set. A
// type added to a manifest has to be added here as well, and to the ordered list in
// registersBothPackagesInEitherOrder.
const QSet<QString> kFreeTypes{u"free.input"_s, u"free.stereo_position"_s, u"free.equalizer8"_s,
                               u"free.voice_delay"_s};
const QSet<QString> kVoiceTypes{u"pro.smartVoice"_s};
// Compared as a whole string, so rewording the message in the manifest reader fails the tests that
// expect a refusal.
const QString kSchemaMessage = u"参数类型、单位、默认值或范围无效"_s;

// A file that cannot be opened and text that does not parse to a JSON object both end as an empty
// object. No error is reported here; initTestCase turns the empty result into a failure.
QJsonObject readManifest(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

// An index past the end yields an empty object rather than an error, which is why tests that
// depend on a position also check the type id or the array size.
QJsonObject effectAt(const QJsonObject &manifest, int index)
{
    return manifest.value(u"effects"_s).toArray().at(index).toObject();
}

// The manifest is taken by value, so the shared member stays as loaded. toArray() returns a copy
// too, so the edited array has to be inserted again to take effect. The index must already exist,
// because replace() does not extend the array.
QJsonObject withEffect(QJsonObject manifest, int index, const QJsonObject &effect)
{
    QJsonArray effects = manifest.value(u"effects"_s).toArray();
    effects.replace(index, effect);
    manifest.insert(u"effects"_s, effects);
    return manifest;
}

// Each call uses a new registry, so an earlier registration cannot influence the outcome, for
// example by already holding the same package.
bool registers(const QJsonObject &manifest, const QSet<QString> &hostTypes, QString &error)
{
    EffectPackageRegistry registry;
    return readEffectPackageManifest(registry, manifest, hostTypes, error);
}

// ZOLV_SOURCE_DIR must be a string literal supplied by the build, since QStringLiteral is applied
// to it. Manifest paths are relative and are resolved against that directory.
QString sourcePath(const QString &relative)
{
    return QDir(QStringLiteral(ZOLV_SOURCE_DIR)).filePath(relative);
}

}  // namespace

class TestShippedEffectPackages : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void registersBothPackagesInEitherOrder();
    void freeDefaultsMatchTheirDescriptors();
    void everyDefaultKeyIsNeeded();
    void descriptorDefaultChangeIsRefused();
    void unreferencedResourceMayGo();
    void equalizerEventNumbers();
    void smartVoiceDefaultsPassTheStrictReader();
    void resourceFilesMatchTheirDigests();
    void presetFilesHoldCompleteFreeEffects();

private:
    // Filled once by initTestCase and only read afterwards. Tests that need a changed manifest
    // work on a copy, so they do not depend on the order in which they run.
    QJsonObject m_free;
    QJsonObject m_voice;
};

void TestShippedEffectPackages::initTestCase()
{
    // Has to come before the first path starting with ":/" is opened. If the resources were not
    // available, both manifests would be empty and the checks below would fail, and Qt Test then
    // skips the remaining tests.
    ensureEffectPackageResources();
    m_free = readManifest(kFreeManifest);
    m_voice = readManifest(kVoiceManifest);
    QVERIFY(!m_free.isEmpty());
    QVERIFY(!m_voice.isEmpty());
}

void TestShippedEffectPackages::registersBothPackagesInEitherOrder()
{
    EffectPackageRegistry registry;
    QString error;
    QVERIFY2(loadEffectPackageResource(registry, error, kFreeManifest, kFreeTypes), qPrintable(error));
    QVERIFY2(loadEffectPackageResource(registry, error, kVoiceManifest, kVoiceTypes), qPrintable(error));

    const QJsonObject summary = registry.catalogSummary();
    QCOMPARE(summary.value(u"packages"_s).toObject(),
             (QJsonObject{{u"zolv.free.effects"_s, u"1.0.0"_s}, {u"zolv.pro.voice"_s, u"1.0.0"_s}}));
    // The expected list has the four free types in manifest order and then the voice type,
    // matching the order in which the packages were loaded. Index 4 is therefore the voice effect.
    const QJsonArray effects = summary.value(u"effects"_s).toArray();
    QStringList typeIds;
    for (const QJsonValue &entry : effects) {
        typeIds.append(entry[u"typeId"_s].toString());
        QCOMPARE(entry[u"available"_s], QJsonValue(true));
        QVERIFY(!entry.toObject().contains(u"reason"_s));
        QCOMPARE(entry[u"tier"_s], QJsonValue(u"free"_s));
    }
    QCOMPARE(typeIds, (QStringList{u"free.input"_s, u"free.stereo_position"_s, u"free.equalizer8"_s,
                                   u"free.voice_delay"_s, u"pro.smartVoice"_s}));
    QCOMPARE(effects.at(4)[u"packageId"_s], QJsonValue(u"zolv.pro.voice"_s));

    // The second registry takes the packages the other way round, from the objects already parsed,
    // to show that neither package needs the other to be present first. Its order then begins with
    // the voice type.
    EffectPackageRegistry reversed;
    QVERIFY(readEffectPackageManifest(reversed, m_voice, kVoiceTypes, error));
    QVERIFY(readEffectPackageManifest(reversed, m_free, kFreeTypes, error));
    QCOMPARE(reversed.order.first(), u"pro.smartVoice"_s);
}

void TestShippedEffectPackages::freeDefaultsMatchTheirDescriptors()
{
    const QJsonArray effects = m_free.value(u"effects"_s).toArray();
    QCOMPARE(effects.size(), 4);
    for (const QJsonValue &value : effects) {
        const QJsonObject defaults = value[u"defaults"_s].toObject();
        const QJsonObject parameters = value[u"parameters"_s].toObject();
        // keys() returns sorted names, so this compares the two key sets and not the order in the
        // file. A default without a descriptor fails, and so does a descriptor without a default.
        QCOMPARE(defaults.keys(), parameters.keys());
        for (const QString &key : parameters.keys())
            QCOMPARE(parameters.value(key)[u"default"_s], defaults.value(key));
    }

    const QJsonObject voice = effectAt(m_voice, 0);
    const QJsonObject voiceDefaults = voice.value(u"defaults"_s).toObject();
    const QJsonObject voiceParameters = voice.value(u"parameters"_s).toObject();
    // Here only 8 of the 40 defaults have a descriptor, so the key sets cannot be equal as they
    // are for the free effects. The loop covers the described ones; the strict reader test covers
    // the full record.
    QCOMPARE(voiceDefaults.size(), 40);
    QCOMPARE(voiceParameters.size(), 8);
    for (const QString &key : voiceParameters.keys())
        QCOMPARE(voiceParameters.value(key)[u"default"_s], voiceDefaults.value(key));
}

void TestShippedEffectPackages::everyDefaultKeyIsNeeded()
{
    for (int index = 0; index < 4; ++index) {
        const QJsonObject effect = effectAt(m_free, index);
        for (const QString &key : effect.value(u"defaults"_s).toObject().keys()) {
            // Defaults are fetched afresh for each key, so exactly one key is absent per attempt
            // while its descriptor stays in place.
            QJsonObject defaults = effect.value(u"defaults"_s).toObject();
            defaults.remove(key);
            QJsonObject changed = effect;
            changed.insert(u"defaults"_s, defaults);
            QString error;
            QVERIFY2(!registers(withEffect(m_free, index, changed), kFreeTypes, error), qPrintable(key));
            QCOMPARE(error, kSchemaMessage);
        }
    }
}

void TestShippedEffectPackages::descriptorDefaultChangeIsRefused()
{
    QJsonObject equalizer = effectAt(m_free, 2);
    QCOMPARE(equalizer.value(u"typeId"_s), QJsonValue(u"free.equalizer8"_s));
    QJsonObject parameters = equalizer.value(u"parameters"_s).toObject();
    QJsonObject eqHz = parameters.value(u"eqHz"_s).toObject();
    QJsonArray hz = eqHz.value(u"default"_s).toArray();
    // Only the descriptor's default for the fourth band becomes 810; the effect's own defaults
    // block keeps its value, so the two disagree and registration must fail. The nested objects
    // are copies, hence the inserts from the innermost outwards.
    hz.replace(3, 810);
    eqHz.insert(u"default"_s, hz);
    parameters.insert(u"eqHz"_s, eqHz);
    equalizer.insert(u"parameters"_s, parameters);
    QString error;
    QVERIFY(!registers(withEffect(m_free, 2, equalizer), kFreeTypes, error));
    QCOMPARE(error, kSchemaMessage);
}

void TestShippedEffectPackages::unreferencedResourceMayGo()
{
    QJsonObject manifest = m_free;
    QJsonArray resources = manifest.value(u"resources"_s).toArray();
    // Confirms that position 3 holds the intended entry before it is removed, so that a reordered
    // manifest fails here and not with a misleading result below.
    QCOMPARE(resources.at(3)[u"id"_s], QJsonValue(u"sfx.3"_s));
    resources.removeAt(3);
    manifest.insert(u"resources"_s, resources);
    QString error;
    QVERIFY2(registers(manifest, kFreeTypes, error), qPrintable(error));
}

void TestShippedEffectPackages::equalizerEventNumbers()
{
    const QJsonObject parameters = effectAt(m_free, 2).value(u"parameters"_s).toObject();
    QCOMPARE(parameters.value(u"enabled"_s)[u"eventId"_s].toInt(), 1);
    const QStringList arrays{u"eqBandEnabled"_s, u"eqType"_s, u"eqHz"_s, u"eqDb"_s, u"eqQ"_s, u"eqSlope"_s};
    // The array's position gives its base and the stride separates bands: eqHz is at 2, so its
    // events run 102, 112, up to 172. Six bases within a stride of 10 keep the numbers of
    // different arrays apart.
    for (int i = 0; i < arrays.size(); ++i) {
        const QJsonValue descriptor = parameters.value(arrays.at(i));
        QCOMPARE(descriptor[u"eventIdBase"_s].toInt(), 100 + i);
        QCOMPARE(descriptor[u"eventStride"_s].toInt(), 10);
        QCOMPARE(descriptor[u"length"_s].toInt(), 8);
    }
    const QJsonValue slope = parameters.value(u"eqSlope"_s);
    // The highest number in the block: the last array at its eighth band, 105 + 7 * 10 = 175.
    QCOMPARE(slope[u"eventIdBase"_s].toInt() + 7 * slope[u"eventStride"_s].toInt(), 175);
}

void TestShippedEffectPackages::smartVoiceDefaultsPassTheStrictReader()
{
    const QJsonObject defaults = effectAt(m_voice, 0).value(u"defaults"_s).toObject();
    SmartVoiceSettings settings;
    QString message;
    QVERIFY2(readSmartVoiceSettings(defaults, settings, message), qPrintable(message));
    // The shipped record may differ from a default-constructed one in the enabled switch alone.
    // Changing a default in the struct therefore requires the same change in the manifest.
    SmartVoiceSettings expected;
    expected.enabled = true;
    QVERIFY(settings == expected);
    QCOMPARE(writeSmartVoiceSettings(settings), defaults);
}

void TestShippedEffectPackages::resourceFilesMatchTheirDigests()
{
    // The sixteen pads of the older library, then the twelve supplied sounds in table order.
    const QStringList supplied{u"applause"_s, u"laughter"_s, u"cheer"_s,    u"surprise"_s, u"hehe"_s, u"wow"_s,
                               u"finished"_s, u"despair"_s,  u"ouch"_s,     u"mwah"_s,     u"slap"_s, u"shot"_s};
    const QJsonArray resources = m_free.value(u"resources"_s).toArray();
    QCOMPARE(resources.size(), 16 + supplied.size());
    for (int i = 0; i < resources.size(); ++i) {
        const QJsonObject resource = resources.at(i).toObject();
        // Index 15 is the last pad, "sfx.15"; index 16 maps to supplied.at(0) and so to
        // "sfx.supplied.applause".
        const bool pad = i < 16;
        const QString key = pad ? QString() : supplied.at(i - 16);
        QCOMPARE(resource.value(u"id"_s).toString(), pad ? u"sfx."_s + QString::number(i) : u"sfx.supplied."_s + key);
        QCOMPARE(resource.value(u"path"_s).toString(),
                 pad ? u"resources/effects/%1.wav"_s.arg(i) : u"resources/effects/user-20261006/%1.mp3"_s.arg(key));
        QCOMPARE(resource.value(u"license"_s).toString(), i < 8 ? u"CC0-1.0"_s : u"Zolv-original"_s);
        QFile file(sourcePath(resource.value(u"path"_s).toString()));
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.fileName()));
        const QByteArray content = file.readAll();
        if (pad) {
            // A WAVE file starts with "RIFF", then a four-byte size, then "WAVE" at offset 8,
            // hence the mid(8, 4).
            QVERIFY(content.startsWith("RIFF") && content.mid(8, 4) == "WAVE");
        } else {
            // An ID3 tag or an MPEG audio frame header, and small enough to ship.
            QVERIFY(content.startsWith("ID3") || (quint8(content.at(0)) == 0xFF && (quint8(content.at(1)) & 0xE0) == 0xE0));
            QVERIFY2(content.size() < 32768, qPrintable(file.fileName()));
        }
        // toHex() gives lowercase digits and the comparison is case sensitive, so digests in the
        // manifest must be lowercase. Any edit to a sound file needs its digest updated too.
        QCOMPARE(QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex()),
                 resource.value(u"sha256"_s).toString());
    }
}

void TestShippedEffectPackages::presetFilesHoldCompleteFreeEffects()
{
    // Indexed by type id because presets refer to effects by name. Preset entries use the key
    // "type" where the manifest uses "typeId".
    QHash<QString, QJsonObject> effects;
    for (const QJsonValue &effect : m_free.value(u"effects"_s).toArray())
        effects.insert(effect[u"typeId"_s].toString(), effect.toObject());

    const QJsonArray presets = m_free.value(u"presets"_s).toArray();
    QCOMPARE(presets.size(), 5);
    for (const QJsonValue &preset : presets) {
        QFile file(sourcePath(preset[u"path"_s].toString()));
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.fileName()));
        const QJsonObject document = QJsonDocument::fromJson(file.readAll()).object();
        QCOMPARE(document.value(u"id"_s), preset[u"id"_s]);
        QVERIFY(!document.value(u"effects"_s).toArray().isEmpty());
        for (const QJsonValue &entry : document.value(u"effects"_s).toArray()) {
            const QJsonObject effect = effects.value(entry[u"type"_s].toString());
            // Looking up an unknown type returns an empty object, so this is the check that a
            // preset names only effects of the free package.
            QVERIFY(!effect.isEmpty());
            const QJsonObject parameters = entry[u"parameters"_s].toObject();
            const QJsonObject schemas = effect.value(u"parameters"_s).toObject();
            // A preset must list every parameter of the effect and nothing else; a partial entry
            // that relies on defaults fails here.
            QCOMPARE(parameters.keys(), schemas.keys());
            for (const QString &key : parameters.keys()) {
                // Each value must satisfy its descriptor as if it were the default.
                QJsonObject schema = schemas.value(key).toObject();
                schema.insert(u"default"_s, parameters.value(key));
                QVERIFY2(validateParameterSchema(schema, parameters.value(key)), qPrintable(key));
            }
        }
    }
}

} // namespace test_shipped_effect_packages

// Runs the tests without creating an application object, so code under test must not need one. The
// moc include that follows is required because the Q_OBJECT class is defined in a source file.
QTEST_APPLESS_MAIN(test_shipped_effect_packages::TestShippedEffectPackages)
#include "test_shipped_effect_packages.moc"
