/*
 * Checks the effect catalog and the helpers around it: which entries it holds and in what order,
 * what it returns when a manifest is refused, lookup by type id, parameter descriptions and new
 * effect records. kCatalogOrder is the shared yardstick, and the tests pick slices of it by
 * position. The regular catalog comes from effectCatalog(), while missing, damaged or altered
 * manifests are set up in a temporary directory and handed to assembleEffectCatalog(). Expected
 * values are partly written out and partly taken from the functions that own the defaults, presets
 * and descriptions.
 */
#include "core/session/effects/builtin_effect_parameters.h"
#include "core/session/effects/effect_catalog.h"
#include "core/session/packages/effect_package_resources.h"
#include "core/session/effects/effect_presets.h"
#include "core/session/effects/effect_record.h"
#include "core/session/modules/module_descriptor_catalog.h"
#include "core/session/modules/module_parameter_defaults.h"
#include "core/session/settings/voice_chain_parameters.h"
#include "core/session/settings/voice_changer_schema.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

#include <thread>

namespace test_effect_catalog {

using namespace zolv::session;
using namespace Qt::StringLiterals;

namespace {

// Positions matter as much as names. 0-14 belong to the zolv.builtin package, 15-18 are the free.
// types, 19 is pro.smartVoice, 20-27 are the oss. modules and 28 is smart. A type added before the
// end shifts the mid() and at() ranges below and the insert position 19 in
// undeclaredHostTypeStaysUnavailable().
const QStringList kCatalogOrder{
    u"stereo"_s,          u"expander"_s,    u"equalizer"_s,      u"compressor"_s,       u"reverb"_s,
    u"transform"_s,       u"adaptiveeq"_s,  u"softclip"_s,       u"deesser"_s,          u"pitch"_s,
    u"denoise"_s,         u"resonance"_s,   u"voice"_s,          u"gain"_s,             u"voicechanger"_s,
    u"free.input"_s,      u"free.stereo_position"_s,             u"free.equalizer8"_s,  u"free.voice_delay"_s,
    u"pro.smartVoice"_s,  u"oss.denoise"_s, u"oss.autogain"_s,   u"oss.equalizer"_s,    u"oss.compressor"_s,
    u"oss.deesser"_s,     u"oss.reverb"_s,  u"oss.limiter"_s,    u"oss.matcher"_s,      u"smart"_s,
};

// Keeps the order of the catalog and adds one id per entry. An entry without a typeId gives an
// empty string instead of being skipped, so a mismatch shows up at its own position.
QStringList typeIds(const QJsonObject &catalog)
{
    QStringList ids;
    for (const QJsonValue &entry : catalog.value(u"effects"_s).toArray())
        ids.append(entry[u"typeId"_s].toString());
    return ids;
}

// Stops at the first match and gives an empty object when the type is absent, so a caller that
// then compares a field sees a missing value. A repeated id does not show here; comparing
// typeIds() with kCatalogOrder is what reveals it.
QJsonObject entryOf(const QJsonObject &catalog, const QString &typeId)
{
    for (const QJsonValue &entry : catalog.value(u"effects"_s).toArray()) {
        if (entry[u"typeId"_s].toString() == typeId)
            return entry.toObject();
    }
    return {};
}

// The shape of a refused catalog: no entries, and neither contractVersion nor packages. Callers
// compare the whole object, so an additional key fails the test just as a different message does.
QJsonObject failureForm(const QString &error)
{
    return QJsonObject{{u"effects"_s, QJsonArray()}, {u"thirdPartyAvailable"_s, false}, {u"error"_s, error}};
}

// A path that cannot be opened gives empty bytes, the same value that stands for "no such file" in
// the failureForms() table.
QByteArray embeddedManifest(const char16_t *path)
{
    QFile file(QString::fromUtf16(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace

// A slot ending in _data fills the table for the slot it is named after, which then runs once per
// row. The class has no members, so nothing passes from one test to the next through the object.
class TestEffectCatalog : public QObject {
    Q_OBJECT

private slots:
    // Stays first: QtTest runs slots in declaration order, and a test placed above it that calls
    // effectCatalog() would leave no first use for the two threads to compete for.
    void firstUseFromTwoThreadsBuildsOneCatalog();
    void completeFormInOrder();
    void builtinEntries();
    void manifestAndModuleEntries();
    void failureForms_data();
    void failureForms();
    void undeclaredHostTypeStaysUnavailable();
    void findCatalogEffectByPrefix();
    void parameterDescriptions();
    void effectRecords_data();
    void effectRecords();
};

void TestEffectCatalog::firstUseFromTwoThreadsBuildsOneCatalog()
{
    // Each thread writes its own object, and the main thread reads them after the joins, so the
    // test itself adds no data race.
    QJsonObject first;
    QJsonObject second;
    std::thread a([&] { first = effectCatalog(); });
    std::thread b([&] { second = effectCatalog(); });
    // Both joins come before the first check. A failing QVERIFY returns from the slot, and
    // destroying a std::thread that is still joinable terminates the process.
    a.join();
    b.join();
    QVERIFY(!first.contains(u"error"_s));
    QCOMPARE(first, second);
    QCOMPARE(effectCatalog(), first);
}

void TestEffectCatalog::completeFormInOrder()
{
    const QJsonObject catalog = effectCatalog();
    // Comes before the exact comparisons so that a refused catalog is reported with its own error
    // text rather than as a difference in keys.
    QVERIFY2(!catalog.contains(u"error"_s), qPrintable(catalog.value(u"error"_s).toString()));
    // QJsonObject returns its keys sorted, so the expected list is alphabetical and does not
    // follow the order of insertion.
    QCOMPARE(catalog.keys(), (QStringList{u"contractVersion"_s, u"effects"_s, u"packages"_s,
                                          u"thirdPartyAvailable"_s}));
    QCOMPARE(catalog.value(u"contractVersion"_s), QJsonValue(1));
    QCOMPARE(catalog.value(u"thirdPartyAvailable"_s), QJsonValue(false));
    QCOMPARE(catalog.value(u"packages"_s).toObject(),
             (QJsonObject{{u"zolv.builtin"_s, u"1"_s}, {u"zolv.free.effects"_s, u"1.0.0"_s},
                          {u"zolv.pro.voice"_s, u"1.0.0"_s}}));
    QCOMPARE(typeIds(catalog), kCatalogOrder);
}

void TestEffectCatalog::builtinEntries()
{
    const QJsonObject catalog = effectCatalog();
    // Compared as a whole object, which also proves that gain has no parameters or presets key.
    QCOMPARE(entryOf(catalog, u"gain"_s),
             (QJsonObject{{u"available"_s, true}, {u"contractVersion"_s, 1}, {u"defaults"_s, QJsonObject{{u"gainDb"_s, 0}}},
                          {u"name"_s, u"增益"_s}, {u"packageId"_s, u"zolv.builtin"_s}, {u"productEntry"_s, false},
                          {u"tier"_s, u"free"_s}, {u"type"_s, u"gain"_s}, {u"typeId"_s, u"gain"_s},
                          {u"version"_s, u"1"_s}}));
    const QJsonObject voice = entryOf(catalog, u"voice"_s);
    QCOMPARE(voice.value(u"defaults"_s).toObject(), voiceChainParameters(VoiceChainSettings{}));
    QCOMPARE(voice.value(u"name"_s).toString(), u"原有人声处理链"_s);
    QVERIFY(!voice.contains(u"parameters"_s) && !voice.contains(u"presets"_s));

    // Runs parallel to the first fifteen ids of kCatalogOrder: names.at(8), 去齿音, belongs to
    // kCatalogOrder.at(8), deesser. Both lists have to change together.
    const QStringList names{u"立体声工具"_s, u"人声扩展器"_s, u"参数均衡器"_s, u"压缩器"_s, u"空间混响"_s,
                            u"人声变形"_s,   u"自适应曲线 EQ"_s, u"软削波"_s,  u"去齿音"_s, u"音高校正"_s,
                            u"降噪"_s,       u"智能共振抑制器"_s, u"原有人声处理链"_s, u"增益"_s, u"变声"_s};
    for (int i = 0; i < 15; ++i) {
        const QString typeId = kCatalogOrder.at(i);
        const QJsonObject entry = entryOf(catalog, typeId);
        QCOMPARE(entry.value(u"name"_s).toString(), names.at(i));
        QCOMPARE(entry.value(u"packageId"_s).toString(), u"zolv.builtin"_s);
        QCOMPARE(entry.value(u"tier"_s).toString(), u"free"_s);
        QCOMPARE(entry.value(u"available"_s), QJsonValue(true));
        // Among these fifteen, voicechanger alone is a product entry.
        QCOMPARE(entry.value(u"productEntry"_s).toBool(), typeId == u"voicechanger"_s);
        // Neither type has descriptions or presets to compare, and their defaults were checked
        // above.
        if (typeId == u"voice"_s || typeId == u"gain"_s)
            continue;
        // The expected values come from the functions that own them, so changing a default or a
        // preset needs no edit here as long as the catalog follows.
        QCOMPARE(entry.value(u"defaults"_s).toObject(), defaultModuleParameters(typeId));
        QCOMPARE(entry.value(u"parameters"_s).toObject(), effectParameterDescriptions(typeId));
        QCOMPARE(entry.value(u"presets"_s).toArray(), builtinEffectPresets(typeId));
    }
}

void TestEffectCatalog::manifestAndModuleEntries()
{
    const QJsonObject catalog = effectCatalog();
    // Picks positions 15 to 19: the four free. types and pro.smartVoice.
    for (const QString &typeId : kCatalogOrder.mid(15, 5)) {
        const QJsonObject entry = entryOf(catalog, typeId);
        QCOMPARE(entry.value(u"type"_s).toString(), typeId);
        QCOMPARE(entry.value(u"packageId"_s).toString(),
                 typeId.startsWith(u"free."_s) ? u"zolv.free.effects"_s : u"zolv.pro.voice"_s);
        QCOMPARE(entry.value(u"available"_s), QJsonValue(true));
        QCOMPARE(entry.value(u"productEntry"_s), QJsonValue(false));
        // The tier is free for pro.smartVoice too. The prefix of a type id tells the package here,
        // not the tier.
        QCOMPARE(entry.value(u"tier"_s).toString(), u"free"_s);
        QCOMPARE(entry.value(u"contractVersion"_s), QJsonValue(1));
    }
    QCOMPARE(entryOf(catalog, u"pro.smartVoice"_s).value(u"name"_s).toString(), u"智能人声"_s);

    const QJsonArray effects = catalog.value(u"effects"_s).toArray();
    // Each oss. entry has to equal its cached module descriptor completely, with nothing added or
    // dropped on the way into the catalog.
    for (int i = 20; i < 28; ++i)
        QCOMPARE(effects.at(i).toObject(), cachedModuleDescriptorCatalog(kCatalogOrder.at(i)));
    const QJsonArray openSource = openSourceCatalogEntries();
    // Seven, although the catalog holds eight oss. types: the list covers positions 20 to 26 and
    // ends at oss.limiter, so oss.matcher at 27 is in the catalog but not in this list.
    QCOMPARE(openSource.size(), 7);
    for (int i = 0; i < openSource.size(); ++i)
        QCOMPARE(openSource.at(i), effects.at(20 + i));

    // The smart entry carries no packageId, version or contractVersion, unlike gain above. The
    // order of keys in the literal does not matter.
    QCOMPARE(effects.at(28).toObject(),
             (QJsonObject{{u"type"_s, u"smart"_s}, {u"typeId"_s, u"smart"_s}, {u"name"_s, u"智能调音"_s},
                          {u"tier"_s, u"free"_s}, {u"productEntry"_s, true}, {u"available"_s, true},
                          {u"defaults"_s, QJsonObject()}}));
}

void TestEffectCatalog::failureForms_data()
{
    QTest::addColumn<QByteArray>("freeManifest");   // empty: no such file
    QTest::addColumn<QByteArray>("voiceManifest");
    QTest::addColumn<QString>("error");

    // Has to precede the reads: if a manifest could not be opened, its empty text would turn the
    // other rows into missing-file cases.
    ensureEffectPackageResources();
    const QByteArray freeText = embeddedManifest(kFreeEffectsManifestPath);
    const QByteArray voiceText = embeddedManifest(kVoiceModuleManifestPath);
    // One message covers three causes: an absent file, text that does not parse, and valid JSON
    // whose top level is an array instead of an object.
    const QString broken = u"可信模块清单缺失或损坏"_s;
    QTest::newRow("free manifest missing") << QByteArray() << voiceText << broken;
    QTest::newRow("voice manifest missing") << freeText << QByteArray() << broken;
    QTest::newRow("free manifest not JSON") << QByteArray("{\"contractVersion\":") << voiceText << broken;
    QTest::newRow("voice manifest an array") << freeText << QByteArray("[]") << broken;

    // Qt JSON containers are values, so at() and toArray() hand out copies. The edited effect has
    // to go back into the array and the array back into the object; without either step the row
    // would feed the unchanged manifest.
    QJsonObject refused = QJsonDocument::fromJson(voiceText).object();
    QJsonArray effects = refused.value(u"effects"_s).toArray();
    QJsonObject smartVoice = effects.at(0).toObject();
    smartVoice.insert(u"contractVersion"_s, 2);
    effects.replace(0, smartVoice);
    refused.insert(u"effects"_s, effects);
    QTest::newRow("voice effect contract 2") << freeText << QJsonDocument(refused).toJson() << u"效果契约版本不兼容"_s;

    // Only the id changes, so the entry stays well formed and is refused because gain is already a
    // built-in type.
    QJsonObject clash = QJsonDocument::fromJson(freeText).object();
    effects = clash.value(u"effects"_s).toArray();
    QJsonObject input = effects.at(0).toObject();
    input.insert(u"typeId"_s, u"gain"_s);
    effects.replace(0, input);
    clash.insert(u"effects"_s, effects);
    QTest::newRow("free type id taken by a built-in")
        << QJsonDocument(clash).toJson() << voiceText << u"效果标识、版本、权益或默认状态无效或重复"_s;
}

void TestEffectCatalog::failureForms()
{
    QFETCH(QByteArray, freeManifest);
    QFETCH(QByteArray, voiceManifest);
    QFETCH(QString, error);

    QTemporaryDir directory;
    QVERIFY(directory.isValid());
    // Returns the path even when it writes nothing, which is how empty content becomes a missing
    // file. The QFile closes at the end of the inner block, so the text is on disk before
    // assembleEffectCatalog() opens it.
    const auto place = [&](const QString &name, const QByteArray &content) {
        const QString path = directory.filePath(name);
        if (!content.isEmpty()) {
            QFile file(path);
            if (file.open(QIODevice::WriteOnly))
                file.write(content);
        }
        return path;
    };
    const QJsonObject catalog =
        assembleEffectCatalog(place(u"free.json"_s, freeManifest), place(u"voice.json"_s, voiceManifest));
    QCOMPARE(catalog, failureForm(error));
}

// An additional well-formed type in a manifest does not refuse the whole catalog. It is listed,
// but marked unavailable with a reason saying that the module is not yet compiled and connected to
// the host.
void TestEffectCatalog::undeclaredHostTypeStaysUnavailable()
{
    QJsonObject manifest = QJsonDocument::fromJson(embeddedManifest(kFreeEffectsManifestPath)).object();
    QJsonArray effects = manifest.value(u"effects"_s).toArray();
    // Starting from a copy of an existing effect keeps the other fields acceptable, so the unknown
    // id is the one difference.
    QJsonObject extra = effects.at(0).toObject();
    extra.insert(u"typeId"_s, u"free.extra"_s);
    effects.append(extra);
    manifest.insert(u"effects"_s, effects);

    QTemporaryDir directory;
    QFile file(directory.filePath(u"free.json"_s));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QJsonDocument(manifest).toJson());
    // Flushes the buffered text; the assembler opens the same path again by name.
    file.close();

    const QJsonObject catalog =
        assembleEffectCatalog(file.fileName(), QString::fromUtf16(kVoiceModuleManifestPath));
    QStringList expected = kCatalogOrder;
    // Position 19 is right after free.voice_delay and before pro.smartVoice: entries of the first
    // manifest stay together, in manifest order, ahead of the second manifest.
    expected.insert(19, u"free.extra"_s);
    QCOMPARE(typeIds(catalog), expected);
    const QJsonObject entry = entryOf(catalog, u"free.extra"_s);
    QCOMPARE(entry.value(u"available"_s), QJsonValue(false));
    QCOMPARE(entry.value(u"reason"_s).toString(), u"模块尚未编译并接入宿主"_s);
    QCOMPARE(entry.value(u"productEntry"_s), QJsonValue(false));
}

void TestEffectCatalog::findCatalogEffectByPrefix()
{
    const QJsonObject catalog = effectCatalog();
    QCOMPARE(findCatalogEffect(u"free.input"_s), entryOf(catalog, u"free.input"_s));
    QCOMPARE(findCatalogEffect(u"pro.smartVoice"_s), entryOf(catalog, u"pro.smartVoice"_s));
    // equalizer and smart are in the catalog and still give an empty result, because the lookup
    // serves only the free. and pro. types. Case counts, and a bare prefix or an unknown name
    // finds nothing.
    for (const QString &typeId : {u"equalizer"_s, u"smart"_s, u"Free.input"_s, u"free.unknown"_s, u"pro."_s, u""_s})
        QVERIFY2(findCatalogEffect(typeId).isEmpty(), qPrintable(typeId));
}

void TestEffectCatalog::parameterDescriptions()
{
    const QJsonObject resonance = effectParameterDescriptions(u"resonance"_s);
    QCOMPARE(resonance.value(u"strength"_s)[u"max"_s].toDouble(), 10.0);
    QCOMPARE(resonance.value(u"outputDb"_s)[u"max"_s].toDouble(), 24.0);
    // nodes is a list of records, so its descriptor gives bounds for the item count and for the
    // fields of each node, where other parameters have a single min and max.
    const QJsonObject nodes = resonance.value(u"nodes"_s).toObject();
    QCOMPARE(nodes.value(u"minItems"_s), QJsonValue(0));
    QCOMPARE(nodes.value(u"maxItems"_s), QJsonValue(8));
    QVERIFY(!nodes.contains(u"length"_s));
    QCOMPARE(nodes.value(u"type"_s).toString(), u"array"_s);
    QCOMPARE(nodes.value(u"q"_s).toObject(), (QJsonObject{{u"min"_s, 0.3}, {u"max"_s, 18}}));
    QCOMPARE(nodes.value(u"frequencyHz"_s).toObject(), (QJsonObject{{u"min"_s, 20}, {u"max"_s, 20000}}));
    QCOMPARE(nodes.value(u"sensitivityDb"_s).toObject(), (QJsonObject{{u"min"_s, -12}, {u"max"_s, 12}}));

    const QJsonObject wet = effectParameterDescriptions(u"transform"_s).value(u"wet"_s).toObject();
    QCOMPARE(wet.value(u"sharedWithAdjacentPitch"_s), QJsonValue(true));
    QCOMPARE(wet.value(u"min"_s).toDouble(), 0.0);
    QCOMPARE(wet.value(u"max"_s).toDouble(), 1.0);

    QCOMPARE(effectParameterDescriptions(u"denoise"_s).value(u"mode"_s)[u"max"_s].toDouble(), 1.0);
    QCOMPARE(effectParameterDescriptions(u"stereo"_s).value(u"mode"_s)[u"max"_s].toDouble(), 5.0);

    const QJsonObject compressor = effectParameterDescriptions(u"compressor"_s);
    // The bounds are linear factors and reciprocals of each other: 10^(-24/20) is about 0.0631 and
    // 10^(24/20) about 15.849, the same 24 dB down and up.
    const QJsonObject makeup = compressor.value(u"makeupGain"_s).toObject();
    QCOMPARE(makeup.value(u"unit"_s).toString(), u"linear"_s);
    QCOMPARE(makeup.value(u"min"_s).toDouble(), 0.06309573444801933);
    QCOMPARE(makeup.value(u"max"_s).toDouble(), 15.848931924611133);

    // Every descriptor carries the module default and its JSON type; keys without a range row
    // carry nothing else.
    for (const QString &typeId : kCatalogOrder.mid(0, 12)) {
        const QJsonObject defaults = defaultModuleParameters(typeId);
        const QJsonObject descriptors = effectParameterDescriptions(typeId);
        QCOMPARE(descriptors.keys(), defaults.keys());
        for (const QString &key : defaults.keys()) {
            const QJsonObject descriptor = descriptors.value(key).toObject();
            QCOMPARE(descriptor.value(u"default"_s), defaults.value(key));
            const QJsonValue value = defaults.value(key);
            // Whatever is not an array, boolean or string counts as a number, so a default of null
            // or object type would be expected as "number" and fail here.
            const QString type = value.isArray()  ? u"array"_s
                                 : value.isBool() ? u"boolean"_s
                                 : value.isString() ? u"string"_s
                                                    : u"number"_s;
            QCOMPARE(descriptor.value(u"type"_s).toString(), type);
            // Without a range a descriptor has just default and type, two keys, and an array has
            // one more. The resonance nodes are exempt because of the bounds checked at the top of
            // this test.
            if (!descriptor.contains(u"min"_s) && !(typeId == u"resonance"_s && key == u"nodes"_s))
                QVERIFY(descriptor.size() == (value.isArray() ? 3 : 2));
        }
    }
    QCOMPARE(effectParameterDescriptions(u"voicechanger"_s), voiceChangerParameterDescriptors());
}

void TestEffectCatalog::effectRecords_data()
{
    QTest::addColumn<QString>("typeId");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<QJsonObject>("parameters");

    // The one row whose record starts disabled.
    QTest::newRow("voice changer") << u"voicechanger"_s << false << defaultModuleParameters(u"voicechanger"_s);
    QTest::newRow("voice") << u"voice"_s << true << voiceChainParameters(VoiceChainSettings{});
    QTest::newRow("gain") << u"gain"_s << true << QJsonObject{{u"gainDb"_s, 0}};
    QTest::newRow("equalizer") << u"equalizer"_s << true << defaultModuleParameters(u"equalizer"_s);
    QTest::newRow("module") << u"oss.limiter"_s << true << defaultModuleParameters(u"oss.limiter"_s);
    // The expected parameters come from the catalog itself, so the lookup has to find the type for
    // this row to mean anything; effectRecords() checks that they are not empty.
    QTest::newRow("free effect") << u"free.equalizer8"_s << true
                                 << findCatalogEffect(u"free.equalizer8"_s).value(u"defaults"_s).toObject();
    QTest::newRow("smart voice") << u"pro.smartVoice"_s << true
                                 << findCatalogEffect(u"pro.smartVoice"_s).value(u"defaults"_s).toObject();
    // From here on the ids match no known type, several of them by case alone. The record is still
    // made and enabled, with empty parameters.
    QTest::newRow("Voice") << u"Voice"_s << true << QJsonObject();
    QTest::newRow("GAIN") << u"GAIN"_s << true << QJsonObject();
    QTest::newRow("Free.input") << u"Free.input"_s << true << QJsonObject();
    QTest::newRow("pro.smartvoice") << u"pro.smartvoice"_s << true << QJsonObject();
    QTest::newRow("unknown free type") << u"free.unknown"_s << true << QJsonObject();
    QTest::newRow("unknown") << u"nothing"_s << true << QJsonObject();
}

void TestEffectCatalog::effectRecords()
{
    QFETCH(QString, typeId);
    QFETCH(bool, enabled);
    QFETCH(QJsonObject, parameters);

    // The id and type are carried over as given, even for an unknown type; the type decides only
    // the enabled flag and the parameters.
    const QJsonObject record = makeEffectRecord(u"fx-1"_s, typeId);
    QCOMPARE(record, (QJsonObject{{u"id"_s, u"fx-1"_s}, {u"type"_s, typeId}, {u"enabled"_s, enabled},
                                  {u"parameters"_s, parameters}}));
    // A null id still gives a JSON string, not null or a missing key.
    QCOMPARE(makeEffectRecord(QString(), typeId).value(u"id"_s), QJsonValue(u""_s));
    // Guards the two rows whose expectation came from findCatalogEffect(): if the lookup failed,
    // both sides could be empty and the comparison above would prove nothing.
    if (typeId == u"pro.smartVoice"_s || typeId == u"free.equalizer8"_s)
        QVERIFY(!parameters.isEmpty());
}

} // namespace test_effect_catalog

// Runs the tests without creating a QCoreApplication. The .moc include after it is needed because
// the Q_OBJECT class is defined in a source file.
QTEST_APPLESS_MAIN(test_effect_catalog::TestEffectCatalog)
#include "test_effect_catalog.moc"
