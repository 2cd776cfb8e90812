/*
 * Checks the manifest rules of the effect package registry, from single identifiers, paths and
 * parameter schemas up to whole packages and files on disk. Small builders produce a valid
 * manifest and change one key at a time, so a refused row fails for the reason it names. The
 * refusal table pins the exact message, and the acceptance table holds values on the permitted
 * side of the same limits. Later tests reuse one registry over several calls to prove that a
 * refused package leaves nothing behind. Messages are compared word for word, so changing a text
 * in the loader means changing it here.
 */
#include "core/session/packages/effect_package_registry.h"
#include "core/session/packages/manifest_parameter_schema.h"
#include "core/session/packages/manifest_value_rules.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

namespace test_effect_package_manifest {

using namespace zolv::session;
using namespace Qt::StringLiterals;

namespace {

// Malformed text gives an empty object and no failure here, so a typo in a row shows up only as an
// unexpected validation result.
QJsonObject parse(const char *json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

// Wraps the text in an array, so that a bare number, string or null can be parsed as a document,
// and then takes element 0. For example "1.0" is parsed as [1.0]. Malformed text yields an
// undefined value.
QJsonValue parseValue(const char *json)
{
    return QJsonDocument::fromJson("[" + QByteArray(json) + "]").array().at(0);
}

// The smallest effect the tests rely on as valid. Its defaults hold only gainDb with 0, which the
// parameter rows must match.
QJsonObject effect(const QString &typeId)
{
    return QJsonObject{
        {u"typeId"_s, typeId},
        {u"name"_s, u"Effect "_s + typeId},
        {u"version"_s, u"1.0.0"_s},
        {u"tier"_s, u"free"_s},
        {u"defaults"_s, QJsonObject{{u"gainDb"_s, 0}}},
    };
}

// Declares one resource as an object with an id and one as a plain string, so every manifest built
// here covers both accepted forms.
QJsonObject manifest(const QString &packageId, const QJsonArray &effects)
{
    return QJsonObject{
        {u"contractVersion"_s, 1},
        {u"packageId"_s, packageId},
        {u"version"_s, u"1.0.0"_s},
        {u"resources"_s, QJsonArray{QJsonObject{{u"id"_s, u"sfx.0"_s}}, u"sfx.1"_s}},
        {u"effects"_s, effects},
    };
}

// A one-effect manifest whose effect has key set to value (or removed when value is undefined).
QJsonObject manifestWithEffectKey(const QString &key, const QJsonValue &value)
{
    QJsonObject item = effect(u"test.effect"_s);
    if (value.isUndefined())
        item.remove(key);
    else
        item.insert(key, value);
    return manifest(u"test.package"_s, QJsonArray{item});
}

// Does for top-level keys what manifestWithEffectKey does for keys of the effect: an undefined
// value removes the key, any other value replaces it.
QJsonObject manifestWithKey(const QString &key, const QJsonValue &value)
{
    QJsonObject result = manifest(u"test.package"_s, QJsonArray{effect(u"test.effect"_s)});
    if (value.isUndefined())
        result.remove(key);
    else
        result.insert(key, value);
    return result;
}

// An undefined element asks for distinct ids, id0, id1 and so on; anything else is repeated count
// times. Distinct ids matter where a row tests the count alone, since duplicates are refused too.
QJsonArray numbered(int count, const QJsonValue &element)
{
    QJsonArray result;
    for (int i = 0; i < count; ++i)
        result.append(element.isUndefined() ? QJsonValue(u"id"_s + QString::number(i)) : element);
    return result;
}

// Type ids are numbered because a repeated one would be refused for a different reason than the
// count.
QJsonArray manyEffects(int count)
{
    QJsonArray result;
    for (int i = 0; i < count; ++i)
        result.append(effect(u"test.effect"_s + QString::number(i)));
    return result;
}

QJsonObject gainParameter(const QJsonValue &defaultValue)
{
    return QJsonObject{{u"default"_s, defaultValue}, {u"type"_s, u"number"_s}};
}

// The only type id the host is said to implement. Effects with other ids still register, but are
// marked unavailable.
const QSet<QString> kHostTypes{u"test.effect"_s};

}  // namespace

// Qt Test runs a slot once per row of the slot with the same name plus _data, so renaming one of a
// pair breaks the link. The remaining slots run once and build their own registry.
class TestEffectPackageManifest : public QObject {
    Q_OBJECT

private slots:
    void identifiers_data();
    void identifiers();
    void relativePaths_data();
    void relativePaths();
    void jsonEquality();

    void refusedManifests_data();
    void refusedManifests();
    void acceptedManifests_data();
    void acceptedManifests();

    void parameterSchema_data();
    void parameterSchema();

    void registersEntriesWithHostAvailability();
    void refusalLeavesRegistryUnchanged();
    void samePackageTwiceKeepsOneCopy();
    void reusedTypeIdRefusesWholePackage();
    void packageLimit();
    void emptyEffectsRegistersPackage();
    void resourceFiles();
};

void TestEffectPackageManifest::identifiers_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    // 96 characters is the longest identifier allowed, and the next row is one over.
    QTest::newRow("96 characters") << QString(96, u'a') << true;
    QTest::newRow("97 characters") << QString(97, u'a') << false;
    QTest::newRow("one digit") << u"7"_s << true;
    QTest::newRow("inner punctuation") << u"a.b_c-d"_s << true;
    QTest::newRow("empty") << QString() << false;
    // Dot, underscore and dash are allowed inside an identifier but not as its first character;
    // the three leading rows pin that.
    QTest::newRow("leading dot") << u".a"_s << false;
    QTest::newRow("leading underscore") << u"_a"_s << false;
    QTest::newRow("leading dash") << u"-a"_s << false;
    QTest::newRow("space") << u"a b"_s << false;
    // Guards against matching with a pattern that ends in a plain $, which also matches just
    // before a final newline.
    QTest::newRow("trailing newline") << u"abc\n"_s << false;
    QTest::newRow("non-ASCII letter") << u"caf\u00e9"_s << false;
    QTest::newRow("slash") << u"a/b"_s << false;
}

void TestEffectPackageManifest::identifiers()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QCOMPARE(isManifestIdentifier(QJsonValue(text)), valid);
    // Repeated for each row: a number is never an identifier, even though the text "7" is one.
    QCOMPARE(isManifestIdentifier(QJsonValue(1)), false);
}

void TestEffectPackageManifest::relativePaths_data()
{
    // The column holds a QJsonValue rather than a string so that a row can pass a number.
    QTest::addColumn<QJsonValue>("path");
    QTest::addColumn<bool>("valid");
    // An empty path is valid, which is what lets a manifest give an empty uiEntry.
    QTest::newRow("empty") << QJsonValue(u""_s) << true;
    QTest::newRow("nested file") << QJsonValue(u"ui/effects/free/InputPanel.qml"_s) << true;
    QTest::newRow("256 units") << QJsonValue(QString(256, u'a')) << true;
    QTest::newRow("257 units") << QJsonValue(QString(257, u'a')) << false;
    QTest::newRow("leading slash") << QJsonValue(u"/ui/panel.qml"_s) << false;
    QTest::newRow("backslash") << QJsonValue(u"ui\\panel.qml"_s) << false;
    QTest::newRow("colon") << QJsonValue(u"c:panel.qml"_s) << false;
    QTest::newRow("double slash") << QJsonValue(u"ui//panel.qml"_s) << false;
    // A trailing slash leaves an empty last segment, the same fault as a double slash in the
    // middle.
    QTest::newRow("trailing slash") << QJsonValue(u"ui/"_s) << false;
    QTest::newRow("dot segment") << QJsonValue(u"./ui"_s) << false;
    QTest::newRow("dot-dot segment") << QJsonValue(u"ui/../x"_s) << false;
    // The _s literal keeps its full length, so this string has four units with the NUL as the
    // third; a check that stopped at NUL would see only "ui".
    QTest::newRow("NUL") << QJsonValue(u"ui\0x"_s) << false;
    QTest::newRow("not a string") << QJsonValue(3) << false;
    // Only a segment that is exactly one or two dots is refused; dots within a longer name are
    // fine.
    QTest::newRow("dots inside a name") << QJsonValue(u"a..b/c.d"_s) << true;
}

void TestEffectPackageManifest::relativePaths()
{
    QFETCH(QJsonValue, path);
    QFETCH(bool, valid);
    QCOMPARE(isPackageRelativePath(path), valid);
}

void TestEffectPackageManifest::jsonEquality()
{
    // Numbers compare by value however they are written, also inside nested arrays and objects.
    QVERIFY(jsonValuesEqual(parseValue("1"), parseValue("1.0")));
    QVERIFY(jsonValuesEqual(parseValue("[0, [1, 2]]"), parseValue("[0.0, [1.0, 2]]")));
    // The order of keys in an object makes no difference.
    QVERIFY(jsonValuesEqual(parseValue("{\"a\": [1], \"b\": 2}"), parseValue("{\"b\": 2.0, \"a\": [1.0]}")));
    // A shorter array or object that matches as far as it goes is still unequal, so sizes must be
    // compared as well.
    QVERIFY(!jsonValuesEqual(parseValue("[1, 2]"), parseValue("[1, 2, 3]")));
    QVERIFY(!jsonValuesEqual(parseValue("{\"a\": 1}"), parseValue("{\"a\": 1, \"b\": 1}")));
    // Nothing is converted between types: neither "1" nor true equals the number 1.
    QVERIFY(!jsonValuesEqual(parseValue("1"), parseValue("\"1\"")));
    QVERIFY(!jsonValuesEqual(parseValue("true"), parseValue("1")));
    QVERIFY(jsonValuesEqual(parseValue("null"), parseValue("null")));
}

void TestEffectPackageManifest::refusedManifests_data()
{
    QTest::addColumn<QJsonObject>("manifest");
    QTest::addColumn<QString>("message");

    // One message covers all header faults, so these rows prove the refusal but not which field
    // caused it.
    const QString header = u"模块清单版本、包标识或效果列表无效"_s;
    QTest::newRow("contract version as string") << manifestWithKey(u"contractVersion"_s, u"1"_s) << header;
    QTest::newRow("contract version 2") << manifestWithKey(u"contractVersion"_s, 2) << header;
    QTest::newRow("no effects") << manifestWithKey(u"effects"_s, QJsonValue::Undefined) << header;
    QTest::newRow("effects not an array") << manifestWithKey(u"effects"_s, QJsonObject()) << header;
    QTest::newRow("package id with space") << manifestWithKey(u"packageId"_s, u"a b"_s) << header;
    // Spaces alone count as blank, so a test for an empty string would not be enough.
    QTest::newRow("blank version") << manifestWithKey(u"version"_s, u"   "_s) << header;
    QTest::newRow("version of 65 units") << manifestWithKey(u"version"_s, QString(65, u'1')) << header;

    const QString capacity = u"模块清单超过容量限制"_s;
    // One more than the 64 effects that acceptedManifests_data lets through.
    QTest::newRow("65 effects") << manifest(u"big"_s, manyEffects(65)) << capacity;
    // The note alone has 1048576 characters, exactly 1 MiB, so the remaining keys push the
    // manifest over the limit.
    QTest::newRow("over 1 MiB") << manifestWithKey(u"notes"_s, QString(1048576, u'x')) << capacity;

    QTest::newRow("absolute build entry") << manifestWithKey(u"cmakeEntry"_s, u"/effects/CMakeLists.txt"_s)
                                          << u"模块构建入口必须是包内相对路径"_s;
    QTest::newRow("build entry not a string") << manifestWithKey(u"cmakeEntry"_s, 1)
                                              << u"模块构建入口必须是包内相对路径"_s;

    QTest::newRow("resources not an array") << manifestWithKey(u"resources"_s, u"sfx.0"_s) << u"模块资源引用无效"_s;
    // The ids are all distinct, which leaves the count of 65 as the only fault.
    QTest::newRow("65 resources") << manifestWithKey(u"resources"_s, numbered(65, QJsonValue::Undefined))
                                  << u"模块资源引用无效"_s;
    // Strings and objects share one set of ids, so the same id in both forms is a duplicate.
    QTest::newRow("resource repeated as string and object")
        << manifestWithKey(u"resources"_s, QJsonArray{u"sfx.0"_s, QJsonObject{{u"id"_s, u"sfx.0"_s}}})
        << u"模块资源标识无效或重复"_s;
    QTest::newRow("resource without id") << manifestWithKey(u"resources"_s, QJsonArray{QJsonObject()})
                                         << u"模块资源标识无效或重复"_s;

    QTest::newRow("effect not an object") << manifest(u"p"_s, QJsonArray{1}) << u"效果描述必须为对象"_s;

    // Shared by the checks on type id, name, version, tier and defaults, and by repeated type ids.
    const QString identity = u"效果标识、版本、权益或默认状态无效或重复"_s;
    QTest::newRow("bad type id") << manifestWithEffectKey(u"typeId"_s, u".x"_s) << identity;
    QTest::newRow("blank name") << manifestWithEffectKey(u"name"_s, u"   "_s) << identity;
    QTest::newRow("name of 129 units") << manifestWithEffectKey(u"name"_s, QString(129, u'n')) << identity;
    QTest::newRow("no version") << manifestWithEffectKey(u"version"_s, QJsonValue::Undefined) << identity;
    QTest::newRow("tier gold") << manifestWithEffectKey(u"tier"_s, u"gold"_s) << identity;
    // Tier names are matched with case, so "Free" is not "free".
    QTest::newRow("tier in upper case") << manifestWithEffectKey(u"tier"_s, u"Free"_s) << identity;
    QTest::newRow("defaults an array") << manifestWithEffectKey(u"defaults"_s, QJsonArray()) << identity;
    QTest::newRow("type id twice")
        << manifest(u"p"_s, QJsonArray{effect(u"a"_s), effect(u"a"_s)}) << identity;

    // The type key is optional, but when present it must repeat typeId; the matching case is among
    // the accepted manifests.
    QTest::newRow("type differs") << manifestWithEffectKey(u"type"_s, u"other"_s) << u"稳定效果类型与 typeId 不一致"_s;
    QTest::newRow("editor entry with dot-dot") << manifestWithEffectKey(u"uiEntry"_s, u"../panel.qml"_s)
                                               << u"效果编辑器入口必须是包内相对路径"_s;
    // This is the effect's own contract version, checked apart from the one in the manifest header
    // and with its own message.
    QTest::newRow("effect contract 2") << manifestWithEffectKey(u"contractVersion"_s, 2) << u"效果契约版本不兼容"_s;
    QTest::newRow("empty algorithm") << manifestWithEffectKey(u"algorithm"_s, u""_s) << u"算法描述无效"_s;

    const QString timing = u"状态版本、延迟或尾音无效"_s;
    // 1920000 is accepted, so this is the first value over the limit.
    QTest::newRow("latency over the limit") << manifestWithEffectKey(u"latencySamples"_s, 1920001) << timing;
    // Counts of samples must be whole numbers; 0.5 lies within the range and fails only for its
    // fraction.
    QTest::newRow("fractional latency") << manifestWithEffectKey(u"latencySamples"_s, 0.5) << timing;
    QTest::newRow("negative tail") << manifestWithEffectKey(u"tailSamples"_s, -1) << timing;
    QTest::newRow("state version as string") << manifestWithEffectKey(u"stateVersion"_s, u"0"_s) << timing;

    QTest::newRow("infinite tail as number") << manifestWithEffectKey(u"infiniteTail"_s, 1) << u"无限尾音标记无效"_s;

    // Two messages split the format checks: this one is for the list as a whole, the next for a
    // single entry that is unsupported or repeated.
    const QString formatShape = u"模块格式能力无效"_s;
    const QString formatValue = u"模块格式不支持或重复"_s;
    QTest::newRow("no channels") << manifestWithEffectKey(u"channels"_s, QJsonArray()) << formatShape;
    // The list also repeats values, yet the message about the list is expected, so its size must
    // be checked before its entries.
    QTest::newRow("four channel entries") << manifestWithEffectKey(u"channels"_s, QJsonArray{1, 2, 1, 2}) << formatShape;
    QTest::newRow("channels not an array") << manifestWithEffectKey(u"channels"_s, 2) << formatShape;
    QTest::newRow("channel repeated") << manifestWithEffectKey(u"channels"_s, QJsonArray{2, 2}) << formatValue;
    QTest::newRow("three channels") << manifestWithEffectKey(u"channels"_s, QJsonArray{3}) << formatValue;
    QTest::newRow("channel as string") << manifestWithEffectKey(u"channels"_s, QJsonArray{u"1"_s}) << formatValue;
    QTest::newRow("rate 22050") << manifestWithEffectKey(u"sampleRates"_s, QJsonArray{22050}) << formatValue;
    // 48000 and 48000.0 are the same rate, so duplicates have to be found by numeric value.
    QTest::newRow("rate repeated as double")
        << manifestWithEffectKey(u"sampleRates"_s, parseValue("[48000, 48000.0]")) << formatValue;

    QTest::newRow("sidechain as string") << manifestWithEffectKey(u"sidechain"_s, u"no"_s) << u"侧链能力必须为布尔值"_s;

    QTest::newRow("resource ids not an array") << manifestWithEffectKey(u"resourceIds"_s, u"sfx.0"_s)
                                               << u"效果资源依赖无效"_s;
    // All 65 entries name a declared resource. They are duplicates as well, but the size message
    // is expected, so the size check has to come first.
    QTest::newRow("65 resource ids") << manifestWithEffectKey(u"resourceIds"_s, numbered(65, u"sfx.0"_s))
                                     << u"效果资源依赖无效"_s;
    // The base manifest declares only sfx.0 and sfx.1.
    QTest::newRow("undeclared resource") << manifestWithEffectKey(u"resourceIds"_s, QJsonArray{u"sfx.9"_s})
                                         << u"效果引用了缺失或重复资源"_s;
    QTest::newRow("resource named twice") << manifestWithEffectKey(u"resourceIds"_s, QJsonArray{u"sfx.1"_s, u"sfx.1"_s})
                                          << u"效果引用了缺失或重复资源"_s;

    QTest::newRow("parameters an array") << manifestWithEffectKey(u"parameters"_s, QJsonArray()) << u"参数描述无效"_s;
    // None of these names appears in the effect's defaults, so each would also fail its own schema
    // check. The message expected below shows that the count is checked before any parameter is
    // examined.
    QJsonObject tooMany;
    for (int i = 0; i < 257; ++i)
        tooMany.insert(u"p"_s + QString::number(i), gainParameter(0));
    QTest::newRow("257 parameters") << manifestWithEffectKey(u"parameters"_s, tooMany) << u"参数描述无效"_s;
    const QString schema = u"参数类型、单位、默认值或范围无效"_s;
    // The defaults have gainDb but no wet, and a described parameter needs a default value there.
    QTest::newRow("parameter missing from defaults")
        << manifestWithEffectKey(u"parameters"_s, QJsonObject{{u"wet"_s, gainParameter(0)}}) << schema;
    // The schema says 1 while the defaults say 0; the two must agree.
    QTest::newRow("parameter default differs")
        << manifestWithEffectKey(u"parameters"_s, QJsonObject{{u"gainDb"_s, gainParameter(1)}}) << schema;
    QTest::newRow("parameter schema not an object")
        << manifestWithEffectKey(u"parameters"_s, QJsonObject{{u"gainDb"_s, 0}}) << schema;
}

void TestEffectPackageManifest::refusedManifests()
{
    QFETCH(QJsonObject, manifest);
    QFETCH(QString, message);

    EffectPackageRegistry registry;
    // The stale text proves that a refusal replaces the previous message.
    QString error = u"stale"_s;
    QVERIFY(!readEffectPackageManifest(registry, manifest, kHostTypes, error));
    QCOMPARE(error, message);
    // All three containers are checked, because a partial write to any one of them would leave the
    // registry inconsistent.
    QVERIFY(registry.effects.isEmpty());
    QVERIFY(registry.packages.isEmpty());
    QVERIFY(registry.order.isEmpty());
}

// Holds the counterparts of the refused rows: values exactly on a limit, optional keys left out,
// and numbers written as doubles.
void TestEffectPackageManifest::acceptedManifests_data()
{
    QTest::addColumn<QJsonObject>("manifest");
    QTest::newRow("contract version 1.0") << manifestWithKey(u"contractVersion"_s, parseValue("1.0"));
    QTest::newRow("64 effects") << manifest(u"big"_s, manyEffects(64));
    QTest::newRow("64 resources") << manifestWithKey(u"resources"_s, numbered(64, QJsonValue::Undefined));
    QTest::newRow("no resources") << manifestWithKey(u"resources"_s, QJsonValue::Undefined);
    // Keys the loader does not know are ignored whatever they hold, so a manifest can carry extra
    // data.
    QTest::newRow("unknown keys") << manifestWithKey(u"presets"_s, u"anything"_s);
    QTest::newRow("rate as double") << manifestWithEffectKey(u"sampleRates"_s, parseValue("[48000.0]"));
    QTest::newRow("three rates") << manifestWithEffectKey(u"sampleRates"_s, QJsonArray{96000, 44100, 48000});
    QTest::newRow("latency at the limit") << manifestWithEffectKey(u"latencySamples"_s, 1920000);
    QTest::newRow("empty editor entry") << manifestWithEffectKey(u"uiEntry"_s, u""_s);
    QTest::newRow("name of 128 units") << manifestWithEffectKey(u"name"_s, QString(128, u'n'));
    // Spaces around a name do not make it invalid; only a name with nothing else in it is refused.
    QTest::newRow("untrimmed name") << manifestWithEffectKey(u"name"_s, u"  spaced  "_s);
    QTest::newRow("96-character type id") << manifest(u"p"_s, QJsonArray{effect(QString(96, u't'))});
    QTest::newRow("declared resources") << manifestWithEffectKey(u"resourceIds"_s, QJsonArray{u"sfx.0"_s, u"sfx.1"_s});
    // The schema gives 0.0 and the defaults give 0, which are equal by value.
    QTest::newRow("parameter for a default")
        << manifestWithEffectKey(u"parameters"_s, QJsonObject{{u"gainDb"_s, gainParameter(parseValue("0.0"))}});
    QTest::newRow("type equal to type id") << manifestWithEffectKey(u"type"_s, u"test.effect"_s);
}

void TestEffectPackageManifest::acceptedManifests()
{
    QFETCH(QJsonObject, manifest);
    EffectPackageRegistry registry;
    QString error = u"stale"_s;
    QVERIFY(readEffectPackageManifest(registry, manifest, kHostTypes, error));
    // Stricter than isEmpty: success must reset the message to a null string, not just to empty
    // text.
    QVERIFY(error.isNull());
    QCOMPARE(registry.packages.size(), 1);
    // The order list gets one entry per effect, so its expected size is read from the manifest.
    QCOMPARE(registry.order.size(), manifest.value(u"effects").toArray().size());
}

void TestEffectPackageManifest::parameterSchema_data()
{
    QTest::addColumn<QJsonObject>("schema");
    QTest::addColumn<QJsonValue>("defaultValue");
    QTest::addColumn<bool>("valid");

    QTest::newRow("integer default for double") << parse(R"({"default": 0, "type": "number"})")
                                                << parseValue("0.0") << true;
    // The second value stands for the effect's own default; a schema default that matches only its
    // first two elements is not equal.
    QTest::newRow("shorter array default") << parse(R"({"default": [1, 2], "type": "array"})")
                                           << parseValue("[1, 2, 3]") << false;
    QTest::newRow("no default") << parse(R"({"type": "number"})") << parseValue("0") << false;
    // Both defaults agree, so the row fails only because true is not a number.
    QTest::newRow("number typed boolean") << parse(R"({"default": true, "type": "number"})")
                                          << parseValue("true") << false;
    QTest::newRow("unknown type") << parse(R"({"default": 1, "type": "integer"})") << parseValue("1") << false;
    QTest::newRow("no type") << parse(R"({"default": 1})") << parseValue("1") << false;
    QTest::newRow("string type") << parse(R"({"default": "a", "type": "string"})") << parseValue("\"a\"") << true;
    QTest::newRow("object type") << parse(R"({"default": {"a": 1}, "type": "object"})")
                                 << parseValue("{\"a\": 1.0}") << true;
    // For an array the range applies to the elements, not to their count: 75 and 140 both lie
    // between 20 and 19845. With min 100 in the next row, 75 is too low.
    QTest::newRow("array within range") << parse(R"({"default": [75, 140], "type": "array", "min": 20, "max": 19845})")
                                        << parseValue("[75, 140]") << true;
    QTest::newRow("array below min") << parse(R"({"default": [75, 140], "type": "array", "min": 100, "max": 19845})")
                                     << parseValue("[75, 140]") << false;
    QTest::newRow("boolean with range") << parse(R"({"default": true, "type": "boolean", "min": 0, "max": 1})")
                                        << parseValue("true") << true;
    // A range has no bearing on the boolean itself, as the row before shows, but min must still
    // not exceed max.
    QTest::newRow("min above max") << parse(R"({"default": true, "type": "boolean", "min": 1, "max": 0})")
                                   << parseValue("true") << false;
    QTest::newRow("min as string") << parse(R"({"default": 1, "type": "number", "min": "0"})")
                                   << parseValue("1") << false;
    QTest::newRow("number above max") << parse(R"({"default": 2, "type": "number", "max": 1})")
                                      << parseValue("2") << false;
    // Both ends of the range are inclusive, so a range of one value is valid.
    QTest::newRow("min equal max equal default") << parse(R"({"default": 3, "type": "number", "min": 3, "max": 3})")
                                                 << parseValue("3") << true;
    QTest::newRow("empty unit") << parse(R"({"default": 1, "type": "number", "unit": ""})") << parseValue("1") << true;
    // Units may have up to 32 characters, and may be empty as the row above shows.
    QTest::newRow("unit of 32 units")
        << QJsonObject{{u"default"_s, 1}, {u"type"_s, u"number"_s}, {u"unit"_s, QString(32, u'u')}}
        << parseValue("1") << true;
    QTest::newRow("unit of 33 units")
        << QJsonObject{{u"default"_s, 1}, {u"type"_s, u"number"_s}, {u"unit"_s, QString(33, u'u')}}
        << parseValue("1") << false;
    QTest::newRow("unit as number") << parse(R"({"default": 1, "type": "number", "unit": 5})") << parseValue("1") << false;
    // The length key demands an exact element count, so seven elements fail in the next row, and
    // it is refused on a type that is not an array.
    QTest::newRow("length 8 of 8") << parse(R"({"default": [0,0,0,0,0,0,0,0], "type": "array", "length": 8})")
                                   << parseValue("[0,0,0,0,0,0,0,0]") << true;
    QTest::newRow("length 8 of 7") << parse(R"({"default": [0,0,0,0,0,0,0], "type": "array", "length": 8})")
                                   << parseValue("[0,0,0,0,0,0,0]") << false;
    QTest::newRow("length on a number") << parse(R"({"default": 1, "type": "number", "length": 1})")
                                        << parseValue("1") << false;
    // Both item limits include their own value, so eight elements satisfy a minimum and a maximum
    // of 8.
    QTest::newRow("items 8 to 8") << parse(R"({"default": [0,0,0,0,0,0,0,0], "type": "array", "minItems": 8, "maxItems": 8})")
                                  << parseValue("[0,0,0,0,0,0,0,0]") << true;
    // Three elements exceed 2.5, so a plain comparison would pass; the row shows that the limit
    // itself must be a whole number. The row with -1 makes the same point for negative limits.
    QTest::newRow("fractional min items") << parse(R"({"default": [0,0,0], "type": "array", "minItems": 2.5})")
                                          << parseValue("[0,0,0]") << false;
    QTest::newRow("negative min items") << parse(R"({"default": [0,0,0], "type": "array", "minItems": -1})")
                                        << parseValue("[0,0,0]") << false;
    QTest::newRow("min items 1025") << parse(R"({"default": [0,0,0], "type": "array", "minItems": 1025})")
                                    << parseValue("[0,0,0]") << false;
    QTest::newRow("min items above count") << parse(R"({"default": [0,0,0], "type": "array", "minItems": 4})")
                                           << parseValue("[0,0,0]") << false;
    QTest::newRow("max items below count") << parse(R"({"default": [0,0,0,0], "type": "array", "maxItems": 3})")
                                           << parseValue("[0,0,0,0]") << false;
    QTest::newRow("max items on a number") << parse(R"({"default": 1, "type": "number", "maxItems": 3})")
                                           << parseValue("1") << false;

    // Wraps the inner text in depth pairs of brackets, so nested(2, "5") gives [[5]].
    const auto nested = [](int depth, const char *inner) {
        QByteArray text = inner;
        for (int i = 0; i < depth; ++i)
            text = "[" + text + "]";
        return parseValue(text.constData());
    };
    // The default is the very value under test, so the equality check passes and only the depth or
    // the range of 0 to 10 can decide the row.
    const auto nestedSchema = [](const QJsonValue &value) {
        return QJsonObject{{u"default"_s, value}, {u"type"_s, u"array"_s}, {u"min"_s, 0}, {u"max"_s, 10}};
    };
    QTest::newRow("16 levels") << nestedSchema(nested(16, "5")) << nested(16, "5") << true;
    QTest::newRow("17 levels") << nestedSchema(nested(17, "5")) << nested(17, "5") << false;
    // Strings have no range to check, yet the depth limit holds for them too.
    QTest::newRow("17 levels of strings") << nestedSchema(nested(17, "\"s\"")) << nested(17, "\"s\"") << false;
    // 11 is over the maximum of 10, which proves that the range check reaches the deepest
    // permitted level.
    QTest::newRow("16 levels out of range") << nestedSchema(nested(16, "11")) << nested(16, "11") << false;
}

void TestEffectPackageManifest::parameterSchema()
{
    QFETCH(QJsonObject, schema);
    QFETCH(QJsonValue, defaultValue);
    QFETCH(bool, valid);
    QCOMPARE(validateParameterSchema(schema, defaultValue), valid);
}

void TestEffectPackageManifest::registersEntriesWithHostAvailability()
{
    // This effect brings its own available and reason values. The host's list decides, so both
    // must be overridden, while the unknown key extra has to survive.
    QJsonObject hosted = effect(u"test.effect"_s);
    hosted.insert(u"available"_s, false);
    hosted.insert(u"reason"_s, u"stale"_s);
    hosted.insert(u"extra"_s, u"kept"_s);
    QJsonObject foreign = effect(u"test.other"_s);
    // The opposite claim: the manifest says available, but the host does not have this type.
    foreign.insert(u"available"_s, true);

    EffectPackageRegistry registry;
    QString error;
    QVERIFY(readEffectPackageManifest(registry, manifest(u"test.package"_s, QJsonArray{hosted, foreign}),
                                      kHostTypes, error));
    // Effects keep the order in which the manifest lists them.
    QCOMPARE(registry.order, (QStringList{u"test.effect"_s, u"test.other"_s}));

    // Starts from the input and applies just what registration should change, so comparing whole
    // objects also catches a lost or an unexpected key.
    QJsonObject expectedHosted = hosted;
    expectedHosted.remove(u"reason"_s);
    expectedHosted.insert(u"available"_s, true);
    expectedHosted.insert(u"type"_s, u"test.effect"_s);
    expectedHosted.insert(u"contractVersion"_s, 1);
    expectedHosted.insert(u"packageId"_s, u"test.package"_s);
    QCOMPARE(registry.effects.value(u"test.effect"_s).toObject(), expectedHosted);

    const QJsonObject other = registry.effects.value(u"test.other"_s).toObject();
    QCOMPARE(other.value(u"available"_s), QJsonValue(false));
    // An unavailable effect must carry a reason, which the manifest itself did not give.
    QCOMPARE(other.value(u"reason"_s), QJsonValue(u"模块尚未编译并接入宿主"_s));

    const QJsonObject summary = registry.catalogSummary();
    // QJsonObject returns its keys sorted, so this list is alphabetical, and any added summary key
    // makes the comparison fail.
    QCOMPARE(summary.keys(), (QStringList{u"contractVersion"_s, u"effects"_s, u"packages"_s,
                                          u"thirdPartyAvailable"_s}));
    QCOMPARE(summary.value(u"contractVersion"_s), QJsonValue(1));
    QCOMPARE(summary.value(u"thirdPartyAvailable"_s), QJsonValue(false));
    // The summary maps each package id to its version.
    QCOMPARE(summary.value(u"packages"_s).toObject(), (QJsonObject{{u"test.package"_s, u"1.0.0"_s}}));
    const QJsonArray effects = summary.value(u"effects"_s).toArray();
    QCOMPARE(effects.size(), 2);
    // The summary lists effects as an array in registration order, with the same content as the
    // registry entries.
    QCOMPARE(effects.at(0).toObject(), expectedHosted);
    QCOMPARE(effects.at(1).toObject(), other);
}

void TestEffectPackageManifest::refusalLeavesRegistryUnchanged()
{
    EffectPackageRegistry registry;
    QString error;
    QVERIFY(readEffectPackageManifest(registry, manifest(u"first"_s, QJsonArray{effect(u"a"_s)}), kHostTypes, error));
    // A copy of the state after one good package, to compare with after the refusal.
    const EffectPackageRegistry before = registry;

    // The faulty effect comes last, after two valid ones. A loader that stored entries while
    // reading would leave b and c behind.
    QJsonObject broken = effect(u"d"_s);
    broken.insert(u"tier"_s, u"gold"_s);
    QVERIFY(!readEffectPackageManifest(registry, manifest(u"second"_s, QJsonArray{effect(u"b"_s), effect(u"c"_s), broken}),
                                       kHostTypes, error));
    QCOMPARE(error, u"效果标识、版本、权益或默认状态无效或重复"_s);
    QCOMPARE(registry.effects, before.effects);
    QCOMPARE(registry.packages, before.packages);
    QCOMPARE(registry.order, before.order);
}

// The second load breaks two rules, as both the package id and type id a are taken. The package
// message is expected, so that check must run before the effects are read.
void TestEffectPackageManifest::samePackageTwiceKeepsOneCopy()
{
    const QJsonObject package = manifest(u"twice"_s, QJsonArray{effect(u"a"_s)});
    EffectPackageRegistry registry;
    QString error;
    QVERIFY(readEffectPackageManifest(registry, package, kHostTypes, error));
    QVERIFY(!readEffectPackageManifest(registry, package, kHostTypes, error));
    QCOMPARE(error, u"模块包已注册"_s);
    QCOMPARE(registry.order, QStringList{u"a"_s});
    QCOMPARE(registry.packages.size(), 1);
}

// Type ids are unique across packages, not just within one. The new effect b comes before the
// reused a, so the test also shows that b is not kept when the package is refused.
void TestEffectPackageManifest::reusedTypeIdRefusesWholePackage()
{
    EffectPackageRegistry registry;
    QString error;
    QVERIFY(readEffectPackageManifest(registry, manifest(u"first"_s, QJsonArray{effect(u"a"_s)}), kHostTypes, error));
    QVERIFY(!readEffectPackageManifest(registry, manifest(u"second"_s, QJsonArray{effect(u"b"_s), effect(u"a"_s)}),
                                       kHostTypes, error));
    QCOMPARE(error, u"效果标识、版本、权益或默认状态无效或重复"_s);
    QCOMPARE(registry.order, QStringList{u"a"_s});
    QVERIFY(!registry.packages.contains(u"second"_s));
    QVERIFY(!registry.effects.contains(u"b"_s));
}

// Packages without effects are enough here, since the limit counts packages.
void TestEffectPackageManifest::packageLimit()
{
    EffectPackageRegistry registry;
    QString error;
    for (int i = 0; i < 32; ++i) {
        // On failure this prints the loader's own message, which tells why one of the 32 packages
        // was refused.
        QVERIFY2(readEffectPackageManifest(registry, manifest(u"p"_s + QString::number(i), QJsonArray()), kHostTypes,
                                           error),
                 qPrintable(error));
    }
    QCOMPARE(registry.packages.size(), 32);
    // Ids p0 to p31 fill the registry, so p32 is the 33rd package. It gets the same capacity
    // message as a manifest that is too large.
    QVERIFY(!readEffectPackageManifest(registry, manifest(u"p32"_s, QJsonArray()), kHostTypes, error));
    QCOMPARE(error, u"模块清单超过容量限制"_s);
    // The header check comes first: a broken 33rd manifest reports its header.
    QVERIFY(!readEffectPackageManifest(registry, manifestWithKey(u"contractVersion"_s, 0), kHostTypes, error));
    QCOMPARE(error, u"模块清单版本、包标识或效果列表无效"_s);
    QCOMPARE(registry.packages.size(), 32);
}

// An empty effects array differs from a missing one: the missing key is refused, while the empty
// list registers the package and its version.
void TestEffectPackageManifest::emptyEffectsRegistersPackage()
{
    EffectPackageRegistry registry;
    QString error;
    QVERIFY(readEffectPackageManifest(registry, manifest(u"empty"_s, QJsonArray()), kHostTypes, error));
    const QJsonObject summary = registry.catalogSummary();
    QCOMPARE(summary.value(u"packages"_s).toObject(), (QJsonObject{{u"empty"_s, u"1.0.0"_s}}));
    QVERIFY(summary.value(u"effects"_s).toArray().isEmpty());
}

void TestEffectPackageManifest::resourceFiles()
{
    QTemporaryDir directory;
    QVERIFY(directory.isValid());
    // The file is a local object, so it is flushed and closed when the lambda returns, before any
    // load reads it.
    const auto write = [&](const QString &name, const QByteArray &content) {
        QFile file(directory.filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    };
    write(u"good.json"_s, QJsonDocument(manifest(u"file"_s, QJsonArray{effect(u"a"_s)})).toJson());
    write(u"array.json"_s, "[]");
    write(u"broken.json"_s, "{\"contractVersion\": 1,");
    write(u"refused.json"_s, QJsonDocument(manifestWithKey(u"contractVersion"_s, 3)).toJson());

    EffectPackageRegistry registry;
    QString error;
    // A file that is missing, malformed or not a JSON object fails without a message. The null
    // string lets a caller tell this apart from a manifest that was read and refused.
    for (const QString &name : {u"missing.json"_s, u"array.json"_s, u"broken.json"_s}) {
        QVERIFY(!loadEffectPackageResource(registry, error, directory.filePath(name), kHostTypes));
        QVERIFY2(error.isNull(), qPrintable(name));
    }
    // This file parses as an object but breaks a rule, so the message of the manifest check must
    // come through.
    QVERIFY(!loadEffectPackageResource(registry, error, directory.filePath(u"refused.json"_s), kHostTypes));
    QCOMPARE(error, u"模块清单版本、包标识或效果列表无效"_s);
    QVERIFY(loadEffectPackageResource(registry, error, directory.filePath(u"good.json"_s), kHostTypes));
    // The refusal just above left a message, so this proves that a successful load clears it.
    QVERIFY(error.isNull());
    QCOMPARE(registry.order, QStringList{u"a"_s});
}

} // namespace test_effect_package_manifest

// Runs the tests without creating an application object; nothing here needs an event loop.
QTEST_APPLESS_MAIN(test_effect_package_manifest::TestEffectPackageManifest)
#include "test_effect_package_manifest.moc"
