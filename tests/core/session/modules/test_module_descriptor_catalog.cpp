// The module descriptor catalog: entries built from a small table of descriptors (the cases the
// installed library cannot show), and the process-wide catalog over the installed library.

#include "core/session/modules/module_descriptor_catalog.h"

#include <QJsonArray>
#include <QSet>
#include <QTest>

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace test_module_descriptor_catalog {

using namespace zolv::session;

namespace {

// A stand-in for the library's five descriptor functions, over a table per type id.
struct FakeDescriptor {
    // Plain pointers that the fake passes on without copying. The tables use string literals,
    // which live as long as the program. The name may be null, as in the showx row.
    const char *id;
    const char *name;
    // A code that fakeUnitName() turns into a text. Codes it does not know, such as 0, 1 and 39 in
    // the tables, end up as an empty unit.
    std::uint32_t unit;
    // In the tables, 0x20 is set on the row expected to be an integer and 0x10 on the rows
    // expected to be logarithmic.
    std::uint32_t flags;
    float minimum;
    float maximum;
    float defaultValue;
    float step;
    // As used in the tables: 0 is a plain number, 1 a switch, 2 an enumeration, 3 an amplitude
    // gain and 4 a power gain.
    std::uint32_t kind;
    // Texts of an enumeration, empty for the other kinds. An entry may be null, to stand for a
    // text the library cannot supply.
    std::vector<const char *> items;
};

struct FakeType {
    std::vector<FakeDescriptor> descriptors;
    std::uint32_t count;   // may claim more than the table holds
    int failingIndex = -1; // the parameter call fails at this index
};

// The source consists of plain function pointers that carry no context, so the table has to be
// reachable globally. It is created on first use.
std::map<std::string, FakeType> &fakeTypes()
{
    static std::map<std::string, FakeType> types;
    return types;
}

// A null id is looked up as "", which has no table. The returned pointer stays valid while the
// table grows, because a std::map does not move its entries.
const FakeType *fakeType(const char *typeId)
{
    const auto found = fakeTypes().find(typeId != nullptr ? typeId : "");
    return found != fakeTypes().end() ? &found->second : nullptr;
}

// An unknown type counts as 0, the same answer as for a type that has no parameters.
std::uint32_t fakeCount(const char *typeId)
{
    const FakeType *type = fakeType(typeId);
    return type != nullptr ? type->count : 0;
}

// Follows the call convention that the tests also use on the real library: 1 with a filled record
// on success. On failure it returns 0 and leaves the record untouched.
std::int32_t fakeParameter(const char *typeId, std::uint32_t index, zolv_lsp_descriptor *record)
{
    const FakeType *type = fakeType(typeId);
    // The index is checked against the rows that exist, not against the claimed count. With a
    // count of 3 and two rows, index 2 fails here.
    if (type == nullptr || index >= type->descriptors.size() || static_cast<int>(index) == type->failingIndex)
        return 0;
    const FakeDescriptor &d = type->descriptors[index];
    record->id = d.id;
    record->name = d.name;
    record->unit = d.unit;
    record->flags = d.flags;
    record->minimum = d.minimum;
    record->maximum = d.maximum;
    record->default_value = d.defaultValue;
    record->step = d.step;
    record->item_count = static_cast<std::uint32_t>(d.items.size());
    return 1;
}

// Null stands both for an index out of range and for a text that is missing from the table.
const char *fakeItem(const char *typeId, std::uint32_t index, std::uint32_t item)
{
    const FakeType *type = fakeType(typeId);
    if (type == nullptr || index >= type->descriptors.size() || item >= type->descriptors[index].items.size())
        return nullptr;
    return type->descriptors[index].items[item];
}

// Out of range gives 0, which is also the kind of a plain number.
std::uint32_t fakeKind(const char *typeId, std::uint32_t index)
{
    const FakeType *type = fakeType(typeId);
    return type != nullptr && index < type->descriptors.size() ? type->descriptors[index].kind : 0;
}

const char *fakeUnitName(std::uint32_t unit)
{
    switch (unit) {
    case 17:
        return "oct";
    case 23:
        return "ms";
    case 25:
    // Both gain units share the name G, so the name alone cannot tell an amplitude gain from a
    // power gain.
    case 26:
        return "G";
    default:
        return nullptr;
    }
}

// Filled by position: count, parameter, item, kind, unit name. The order must match the members of
// ModuleDescriptorSource.
const ModuleDescriptorSource kFakeSource{&fakeCount, &fakeParameter, &fakeItem, &fakeKind, &fakeUnitName};

// The members an entry must have, whether or not the module is available. Kept in sorted order,
// capitals before small letters, because it is compared as a list with the result of sortedKeys().
const QStringList kEntryMembers{"available",  "contractVersion", "defaultProfileVersion",
                                "defaults",   "name",            "parameterOrder",
                                "parameters", "presets",         "productEntry",
                                "tier",       "type",            "typeId",
                                "upstreamDefaults", "version"};

QStringList sortedKeys(const QJsonObject &object)
{
    QStringList keys = object.keys();
    keys.sort();
    return keys;
}

// A QJsonObject keeps its members sorted by key and so loses the library's order. That order
// survives only in this separate array.
QStringList orderOf(const QJsonObject &entry)
{
    QStringList order;
    for (const QJsonValue &id : entry.value("parameterOrder").toArray())
        order.append(id.toString());
    return order;
}

} // namespace

// QtTest runs initTestCase() once before the other slots, and the fake tables are not changed
// after that. Tests named cached* use the process-wide catalog over the installed library instead.
class TestModuleDescriptorCatalog : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void libraryDescriptorsBecomeParameters();
    void kindsTypesAndConversions_data();
    void kindsTypesAndConversions();
    void visibility_data();
    void visibility();
    void productDefaultsKeepTheUpstreamOnes();
    void failingDescriptorGivesEmptyEntry();
    void typeWithoutParametersIsUnavailable();
    void fixedTablesIgnoreTheLibrary();
    void otherIdsGiveEmptyObjects();
    void cachedEntriesHaveTheirShape();
    void cachedEntriesFollowTheLibrary();
    void cachedLimiterKeepsUpstreamDefault();
    void cachedReverbAndDenoiseTables();
    void cachedCopiesAreIndependent();
    void builtCatalogHoldsTheEightTypes();
};

// In the oss.autogain table bypass holds index 0, so the first visible event id is 1, and 14 rows
// give 13 parameters. The oss.deesser table fails twice over: index 1 is set to fail, and the
// count of 3 exceeds its two rows.
void TestModuleDescriptorCatalog::initTestCase()
{
    // "oss.autogain": a table of the cases worth checking, with a bypass switch first.
    fakeTypes()["oss.autogain"] = FakeType{
        {
            {"bypass", "Bypass", 1, 0x6, 0, 1, 0, 0, 1, {}},
            {"mode", "Mode", 39, 0, 0, 0, 0.5f, 0, 2, {"Off", "Bell", "A-Weighted", "Static"}},
            {"half", "Half", 1, 0x6, 0, 1, 0.5f, 0, 1, {}},
            {"most", "Most", 1, 0x6, 0, 1, 0.75f, 0, 1, {}},
            {"count", "Count", 0, 0x26, 1, 16, 4, 1, 0, {}},
            {"width", "Width", 17, 0x16, 0.1f, 4, 1, 0, 0, {}},
            {"level", "Level", 25, 0x16, 0.001f, 10, 0.5f, 0.1f, 3, {}},
            {"power", "Power", 26, 0x6, 0, 100, 1, 0, 4, {}},
            {"max_on", "Max on", 1, 0x6, 0, 1, 0, 0, 1, {}},
            {"hue_1", "Hue", 0, 0, 0, 1, 0, 0, 0, {}},
            {"showx", nullptr, 0, 0, 0, 1, 0, 0, 0, {}},
            {"zoom", "Zoom", 0, 0, 0, 1, 0, 0, 0, {}},
            {"fftv_l", "FFT visibility", 1, 0x6, 0, 1, 1, 0, 1, {}},
            {"pick", "Pick", 39, 0, 0, 0, 0, 0, 2, {nullptr}},
        },
        14};
    // "oss.deesser": the parameter call fails for an index below the count.
    fakeTypes()["oss.deesser"] = FakeType{{{"bypass", "Bypass", 1, 0x6, 0, 1, 0, 0, 1, {}},
                                           {"att", "Attack", 23, 0x6, 1, 100, 10, 0, 0, {}}},
                                          3,
                                          1};
    // "oss.matcher": only "blend" is shown.
    fakeTypes()["oss.matcher"] = FakeType{{{"bypass", "Bypass", 1, 0x6, 0, 1, 0, 0, 1, {}},
                                           {"blend", "Blend", 0, 0x6, 0, 1, 1, 0, 0, {}},
                                           {"fft_sz", "FFT size", 39, 0, 0, 0, 2, 0, 2, {"512", "1024"}}},
                                          3};
    // "oss.limiter": no parameters at all.
    fakeTypes()["oss.limiter"] = FakeType{{}, 0};
}

void TestModuleDescriptorCatalog::libraryDescriptorsBecomeParameters()
{
    const QJsonObject entry = moduleDescriptorCatalog("oss.autogain", kFakeSource);
    // Checks the exact set of members, so one that is added or lost fails here before the single
    // values are looked at.
    QCOMPARE(sortedKeys(entry), kEntryMembers);
    QCOMPARE(entry.value("typeId").toString(), QStringLiteral("oss.autogain"));
    QCOMPARE(entry.value("type").toString(), QStringLiteral("oss.autogain"));
    QCOMPARE(entry.value("name").toString(), QStringLiteral("自动增益"));
    QCOMPARE(entry.value("version").toString(), QStringLiteral("1.2.35"));
    QCOMPARE(entry.value("contractVersion").toInt(), 1);
    QCOMPARE(entry.value("defaultProfileVersion").toInt(), 1);
    QCOMPARE(entry.value("tier").toString(), QStringLiteral("free"));
    QCOMPARE(entry.value("available").toBool(), true);
    QCOMPARE(entry.value("productEntry").toBool(), true);
    QCOMPARE(entry.value("presets").toArray(), QJsonArray());
    // The matcher has a full entry but is not offered as a product entry; the other type checked
    // here is.
    QCOMPARE(moduleDescriptorCatalog("oss.matcher", kFakeSource).value("productEntry").toBool(), false);

    // No bypass; every other descriptor keeps the library's index as its event id.
    const QJsonObject parameters = entry.value("parameters").toObject();
    QVERIFY(!parameters.contains("bypass"));
    const QStringList order = orderOf(entry);
    // 14 descriptors less bypass.
    QCOMPARE(order.size(), 13);
    QCOMPARE(order.first(), QStringLiteral("mode"));
    // Leaving out bypass must not renumber the rest: position 0 in the order is library index 1,
    // position 1 is index 2, and so on.
    for (qsizetype i = 0; i < order.size(); ++i)
        QCOMPARE(parameters.value(order[i]).toObject().value("eventId").toInt(), int(i + 1));
    QCOMPARE(sortedKeys(entry.value("defaults").toObject()), sortedKeys(parameters));

    // Enumeration items: the library's texts and their labels; a missing text is empty.
    const QJsonObject mode = parameters.value("mode").toObject();
    QCOMPARE(mode.value("upstreamItems").toArray(),
             (QJsonArray{"Off", "Bell", "A-Weighted", "Static"}));
    // Items are translated one by one. "Static" has no label and keeps the library's text, so both
    // lists have the same length and the same positions.
    QCOMPARE(mode.value("items").toArray(), (QJsonArray{"关闭", "钟形", "A 计权", "Static"}));
    // A null text becomes an empty one instead of being left out, which keeps the number of items
    // right.
    QCOMPARE(parameters.value("pick").toObject().value("upstreamItems").toArray(), QJsonArray{""});
    QCOMPARE(parameters.value("width").toObject().value("items").toArray(), QJsonArray());

    // Names: a label where the label tables know the id, else the library's name; missing is empty.
    QCOMPARE(parameters.value("level").toObject().value("name").toString(), QStringLiteral("目标响度"));
    QCOMPARE(parameters.value("level").toObject().value("upstreamName").toString(), QStringLiteral("Level"));
    QCOMPARE(parameters.value("count").toObject().value("name").toString(), QStringLiteral("Count"));
    QCOMPARE(parameters.value("showx").toObject().value("upstreamName").toString(), QString(""));
}

// Each row names one parameter of the fake oss.autogain table and what its raw record must turn
// into.
void TestModuleDescriptorCatalog::kindsTypesAndConversions_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QJsonValue>("defaultValue");
    QTest::addColumn<double>("minimum");
    QTest::addColumn<double>("maximum");
    QTest::addColumn<QString>("unit");
    QTest::addColumn<QString>("displayUnit");
    QTest::addColumn<QString>("conversion");
    // A raw step of 0 is replaced by 0.01. Steps that are given, 1 for count and 0.1f for level,
    // are kept.
    QTest::addColumn<double>("step");
    QTest::addColumn<bool>("logarithmic");

    // An enumeration of four items from 0 with a default of 0.5: an integer up to 3.
    QTest::newRow("enumeration") << "mode" << "integer" << QJsonValue(0.5) << 0.0 << 3.0 << ""
                                 << "" << "linear" << 0.01 << false;
    // A switch counts as on only above one half: 0.5 gives false and 0.75 gives true.
    QTest::newRow("boolean at 0.5") << "half" << "boolean" << QJsonValue(false) << 0.0 << 1.0 << ""
                                    << "" << "linear" << 0.01 << false;
    QTest::newRow("boolean at 0.75") << "most" << "boolean" << QJsonValue(true) << 0.0 << 1.0 << ""
                                     << "" << "linear" << 0.01 << false;
    // The kind is that of a plain number; the integer type comes from the flags. The default is
    // still stored as a JSON number.
    QTest::newRow("integer flag") << "count" << "integer" << QJsonValue(4.0) << 1.0 << 16.0 << ""
                                  << "" << "linear" << 1.0 << false;
    // Limits are floats in the record, so the expected value is 0.1f widened and not 0.1. The
    // library's unit name is kept next to a translated one for display.
    QTest::newRow("octaves") << "width" << "number" << QJsonValue(1.0) << double(0.1f) << 4.0
                             << "oct" << "倍频程" << "linear" << 0.01 << true;
    // An amplitude gain is shown in dB while its limits stay linear, here from 0.001 to 10.
    QTest::newRow("amplitude gain") << "level" << "number" << QJsonValue(0.5) << double(0.001f) << 10.0
                                    << "G" << "dB" << "amplitude-db" << double(0.1f) << true;
    // Same unit name and same display unit as the amplitude gain above; only the conversion
    // differs.
    QTest::newRow("power gain") << "power" << "number" << QJsonValue(1.0) << 0.0 << 100.0 << "G"
                                << "dB" << "power-db" << 0.01 << false;
}

void TestModuleDescriptorCatalog::kindsTypesAndConversions()
{
    QFETCH(QString, id);
    QFETCH(QString, type);
    QFETCH(QJsonValue, defaultValue);
    QFETCH(double, minimum);
    QFETCH(double, maximum);
    QFETCH(QString, unit);
    QFETCH(QString, displayUnit);
    QFETCH(QString, conversion);
    QFETCH(double, step);
    QFETCH(bool, logarithmic);

    const QJsonObject entry = moduleDescriptorCatalog("oss.autogain", kFakeSource);
    const QJsonObject descriptor = entry.value("parameters").toObject().value(id).toObject();
    QCOMPARE(descriptor.value("type").toString(), type);
    // The default shows up in three places that must agree. The upstream value equals it because
    // none of these rows has a product default of its own; max_on covers the case where they
    // differ.
    QCOMPARE(descriptor.value("default"), defaultValue);
    QCOMPARE(descriptor.value("upstreamDefault"), defaultValue);
    QCOMPARE(entry.value("defaults").toObject().value(id), defaultValue);
    QCOMPARE(descriptor.value("min").toDouble(), minimum);
    QCOMPARE(descriptor.value("max").toDouble(), maximum);
    QCOMPARE(descriptor.value("unit").toString(), unit);
    QCOMPARE(descriptor.value("displayUnit").toString(), displayUnit);
    QCOMPARE(descriptor.value("conversion").toString(), conversion);
    QCOMPARE(descriptor.value("step").toDouble(), step);
    QCOMPARE(descriptor.value("logarithmic").toBool(), logarithmic);
}

// Parameters that are not meant for display stay in the entry with visible set to false. They are
// recognised by their id: by how it starts, or by an ending in v_l.
void TestModuleDescriptorCatalog::visibility_data()
{
    QTest::addColumn<QString>("typeId");
    QTest::addColumn<QString>("id");
    QTest::addColumn<bool>("visible");

    QTest::newRow("plain") << "oss.autogain" << "level" << true;
    QTest::newRow("hue_") << "oss.autogain" << "hue_1" << false;
    QTest::newRow("show") << "oss.autogain" << "showx" << false;
    QTest::newRow("zoom") << "oss.autogain" << "zoom" << false;
    QTest::newRow("ends in v_l") << "oss.autogain" << "fftv_l" << false;
    QTest::newRow("matcher blend") << "oss.matcher" << "blend" << true;
    // For the matcher the rule is the other way round: blend is shown, and an id that matches none
    // of the patterns above is still hidden.
    QTest::newRow("matcher other") << "oss.matcher" << "fft_sz" << false;
}

void TestModuleDescriptorCatalog::visibility()
{
    QFETCH(QString, typeId);
    QFETCH(QString, id);
    QFETCH(bool, visible);
    const QJsonObject entry = moduleDescriptorCatalog(typeId, kFakeSource);
    QCOMPARE(entry.value("parameters").toObject().value(id).toObject().value("visible").toBool(), visible);
}

void TestModuleDescriptorCatalog::productDefaultsKeepTheUpstreamOnes()
{
    const QJsonObject entry = moduleDescriptorCatalog("oss.autogain", kFakeSource);
    // The library's default for max_on is 0. The product turns it on, and the upstream members
    // keep the false of the library.
    const QJsonObject maxOn = entry.value("parameters").toObject().value("max_on").toObject();
    QCOMPARE(maxOn.value("default"), QJsonValue(true));
    QCOMPARE(maxOn.value("upstreamDefault"), QJsonValue(false));
    QCOMPARE(entry.value("defaults").toObject().value("max_on"), QJsonValue(true));
    QCOMPARE(entry.value("upstreamDefaults").toObject().value("max_on"), QJsonValue(false));
    // Product defaults for ids the type does not have are ignored.
    QVERIFY(!entry.value("defaults").toObject().contains("silence"));
    // A type without product defaults gives an empty object and not an error.
    QCOMPARE(moduleDefaultOverrides("oss.matcher"), QJsonObject());
    QCOMPARE(moduleDefaultOverrides("oss.reverb"), QJsonObject());
    QCOMPARE(moduleDefaultOverrides("oss.limiter").value("th").toDouble(), 0.8912509381337456);
}

void TestModuleDescriptorCatalog::failingDescriptorGivesEmptyEntry()
{
    // Index 0 can be read before index 1 fails. The entry is still dropped as a whole, so a
    // partial parameter list never comes out.
    QCOMPARE(moduleDescriptorCatalog("oss.deesser", kFakeSource), QJsonObject());
}

void TestModuleDescriptorCatalog::typeWithoutParametersIsUnavailable()
{
    // A count of 0 is a different case from a failing call: the entry keeps its full shape and its
    // name, and is only marked as unavailable. A consumer can therefore still list the module.
    const QJsonObject entry = moduleDescriptorCatalog("oss.limiter", kFakeSource);
    QCOMPARE(sortedKeys(entry), kEntryMembers);
    QCOMPARE(entry.value("available").toBool(), false);
    QCOMPARE(entry.value("productEntry").toBool(), true);
    QCOMPARE(entry.value("name").toString(), QStringLiteral("限幅"));
    QCOMPARE(entry.value("parameters").toObject(), QJsonObject());
    QCOMPARE(entry.value("parameterOrder").toArray(), QJsonArray());
    QCOMPARE(entry.value("defaults").toObject(), QJsonObject());
    QCOMPARE(entry.value("upstreamDefaults").toObject(), QJsonObject());
}

void TestModuleDescriptorCatalog::fixedTablesIgnoreTheLibrary()
{
    // The fake source has no table for either type and would report 0 parameters. Being equal to
    // the cached entry shows that these two do not come from the source at all.
    QCOMPARE(moduleDescriptorCatalog("oss.reverb", kFakeSource), cachedModuleDescriptorCatalog("oss.reverb"));
    QCOMPARE(moduleDescriptorCatalog("oss.denoise", kFakeSource), cachedModuleDescriptorCatalog("oss.denoise"));
}

// Ids must match exactly, including case and the "oss." prefix. oss.duck is refused too, although
// it has live parameters in the module parameter test.
void TestModuleDescriptorCatalog::otherIdsGiveEmptyObjects()
{
    for (const QString &id : {QStringLiteral("vst3"), QString(), QStringLiteral("oss.duck"),
                              QStringLiteral("OSS.limiter"), QStringLiteral("equalizer")}) {
        // The result is an empty object with no members, not an entry marked as unavailable.
        QCOMPARE(cachedModuleDescriptorCatalog(id), QJsonObject());
        QCOMPARE(moduleDescriptorCatalog(id, kFakeSource), QJsonObject());
    }
}

void TestModuleDescriptorCatalog::cachedEntriesHaveTheirShape()
{
    // The eight catalog types. The rules below hold for each of them, whether or not the installed
    // library has the module.
    const QStringList types{"oss.denoise", "oss.autogain", "oss.equalizer", "oss.compressor",
                            "oss.deesser", "oss.reverb",   "oss.limiter",   "oss.matcher"};
    for (const QString &typeId : types) {
        const QJsonObject entry = cachedModuleDescriptorCatalog(typeId);
        QCOMPARE(sortedKeys(entry), kEntryMembers);
        QCOMPARE(entry.value("productEntry").toBool(), typeId != QStringLiteral("oss.matcher"));
        QCOMPARE(entry.value("presets").toArray(), QJsonArray());
        const QJsonObject parameters = entry.value("parameters").toObject();
        QVERIFY(!parameters.contains("bypass"));
        QStringList order = orderOf(entry);
        // Sorted only to compare sets of ids. A repeated id in the order would make this list
        // longer than the keys and fail the comparison.
        order.sort();
        QCOMPARE(order, sortedKeys(parameters));
        QCOMPARE(sortedKeys(entry.value("defaults").toObject()), order);
        QCOMPARE(sortedKeys(entry.value("upstreamDefaults").toObject()), order);
        for (const QString &id : order) {
            const QJsonObject descriptor = parameters.value(id).toObject();
            // The defaults are stored twice, once inside the parameter and once in a flat table.
            // The two copies must not drift apart.
            QCOMPARE(entry.value("defaults").toObject().value(id), descriptor.value("default"));
            QCOMPARE(entry.value("upstreamDefaults").toObject().value(id),
                     descriptor.value("upstreamDefault"));
        }
        // A module the installed library lacks is offered as unavailable.
        const bool described = typeId == QStringLiteral("oss.reverb") || typeId == QStringLiteral("oss.denoise")
                               || zolv_lsp_descriptor_count(typeId.toUtf8().constData()) > 0;
        // Reverb and denoise are described by fixed tables and so are always available. The other
        // types depend on the library reporting more than 0 parameters.
        QCOMPARE(entry.value("available").toBool(), described);
        QCOMPARE(parameters.isEmpty(), !described);
    }
}

void TestModuleDescriptorCatalog::cachedEntriesFollowTheLibrary()
{
    // Unlike the test above, this one needs the installed library to contain these three modules.
    for (const char *typeId : {"oss.compressor", "oss.limiter", "oss.equalizer"}) {
        const QJsonObject entry = cachedModuleDescriptorCatalog(typeId);
        const QJsonObject parameters = entry.value("parameters").toObject();
        QCOMPARE(parameters.size() + 1, int(zolv_lsp_descriptor_count(typeId))); // all but bypass
        for (const QString &id : orderOf(entry)) {
            const QJsonObject descriptor = parameters.value(id).toObject();
            // Zeroed first, so no field is read uninitialised if the call below fails to fill it.
            zolv_lsp_descriptor record{};
            // Uses the event id as a library index again. Getting the same id back shows that
            // events reach the parameter they name.
            QCOMPARE(zolv_lsp_descriptor_parameter(typeId, descriptor.value("eventId").toInt(), &record), 1);
            QCOMPARE(QString::fromUtf8(record.id), id);
            QCOMPARE(descriptor.value("upstreamName").toString(), QString::fromUtf8(record.name));
            QCOMPARE(descriptor.value("min").toDouble(), double(record.minimum));
        }
    }

    const QJsonObject compressor = cachedModuleDescriptorCatalog("oss.compressor").value("parameters").toObject();
    // The first id after bypass, which the library has at index 0.
    QCOMPARE(compressor.value("g_in").toObject().value("eventId").toInt(), 1);
    const QJsonObject threshold = compressor.value("al").toObject();
    QCOMPARE(threshold.value("name").toString(), QStringLiteral("压缩阈值"));
    QCOMPARE(threshold.value("conversion").toString(), QStringLiteral("amplitude-db"));
    QCOMPARE(threshold.value("displayUnit").toString(), QStringLiteral("dB"));
    QCOMPARE(threshold.value("unit").toString(), QStringLiteral("G"));
    // A linear amplitude: 20 * log10(0.12589) is -18 dB, which is what the display conversion
    // makes of it.
    QCOMPARE(threshold.value("default").toDouble(), 0.12589254117941673);
    QCOMPARE(compressor.value("scm").toObject().value("items").toArray(),
             (QJsonArray{"峰值", "均方根", "低通", "移动平均"}));
    QCOMPARE(compressor.value("at").toObject().value("displayUnit").toString(), QStringLiteral("ms"));

    // The equaliser's band types are positions in the library's list of filter types.
    const QJsonObject equalizer = cachedModuleDescriptorCatalog("oss.equalizer").value("parameters").toObject();
    // The stored band type is only a number, so a library that reorders its list would silently
    // change the filters. These checks pin the positions in use.
    const QJsonArray bandTypes = equalizer.value("ft_0").toObject().value("upstreamItems").toArray();
    QCOMPARE(bandTypes.at(1).toString(), QStringLiteral("Bell"));
    QCOMPARE(bandTypes.at(2).toString(), QStringLiteral("Hi-pass"));
    QCOMPARE(bandTypes.at(5).toString(), QStringLiteral("Lo-shelf"));
    // Position 2 in the list above, so the first band is a high-pass by default.
    QCOMPARE(equalizer.value("ft_0").toObject().value("default").toDouble(), 2.0);
    QCOMPARE(equalizer.value("g_6").toObject().value("default").toDouble(), 1.1885022274370185);
    // Ids count bands from 0 and labels from 1, so f_3 belongs to band 4.
    QCOMPARE(equalizer.value("f_3").toObject().value("name").toString(), QStringLiteral("频段 4 · 频率"));
    QVERIFY(!equalizer.value("hue_0").toObject().value("visible").toBool());
    // Eight bands, ft_0 to ft_7.
    QVERIFY(!equalizer.contains("ft_8"));
}

void TestModuleDescriptorCatalog::cachedLimiterKeepsUpstreamDefault()
{
    const QJsonObject entry = cachedModuleDescriptorCatalog("oss.limiter");
    const QJsonObject threshold = entry.value("parameters").toObject().value("th").toObject();
    zolv_lsp_descriptor record{};
    // The record is fetched through the entry's own event id, so the test does not depend on where
    // the library puts the threshold.
    const int index = threshold.value("eventId").toInt();
    QCOMPARE(zolv_lsp_descriptor_parameter("oss.limiter", index, &record), 1);
    // Product default and library default are kept side by side. The upstream value is compared
    // with the live record instead of a constant, so it follows the installed library.
    QCOMPARE(threshold.value("default").toDouble(), 0.8912509381337456);
    QCOMPARE(threshold.value("upstreamDefault").toDouble(), double(record.default_value));
    QCOMPARE(entry.value("defaults").toObject().value("th").toDouble(), 0.8912509381337456);
    QCOMPARE(entry.value("upstreamDefaults").toObject().value("th").toDouble(), double(record.default_value));
    // The two tables disagree here on purpose: boost is on in the library and off in the product.
    QCOMPARE(entry.value("defaults").toObject().value("boost"), QJsonValue(false));
    QCOMPARE(entry.value("upstreamDefaults").toObject().value("boost"), QJsonValue(true));
}

void TestModuleDescriptorCatalog::cachedReverbAndDenoiseTables()
{
    const QJsonObject reverb = cachedModuleDescriptorCatalog("oss.reverb");
    QCOMPARE(reverb.value("version").toString(), QStringLiteral("369e906"));
    // This order is not alphabetical, so it cannot come from the keys of the parameter object.
    QCOMPARE(orderOf(reverb), (QStringList{"dry", "wet", "roomMs", "rt20", "early", "detune", "lowCutHz",
                                           "highCutHz", "lowDampRate", "highDampRate"}));
    const QJsonObject parameters = reverb.value("parameters").toObject();
    const QJsonObject dry = parameters.value("dry").toObject();
    // Compares the complete object, so a member that is added or lost fails as well. This table
    // has no bypass, and event ids therefore start at 0 and not at 1.
    QCOMPARE(dry, (QJsonObject{{"name", "干声"},        {"type", "number"},      {"min", 0},
                               {"max", 4},              {"default", 1},          {"unit", "gain"},
                               {"displayUnit", "dB"},   {"conversion", "amplitude-db"},
                               {"eventId", 0},          {"step", 0.01},          {"logarithmic", false},
                               {"visible", true},       {"upstreamDefault", 1}}));
    QCOMPARE(parameters.value("roomMs").toObject().value("logarithmic").toBool(), true);
    // The label uses the real minus sign U+2212. A hyphen would look much the same and fail the
    // comparison.
    QCOMPARE(parameters.value("rt20").toObject().value("name").toString(), QStringLiteral("衰减至 \u221220 dB"));
    // Last of ten parameters counted from 0.
    QCOMPARE(parameters.value("highDampRate").toObject().value("eventId").toInt(), 9);
    // No product defaults apply to the reverb, in line with moduleDefaultOverrides() being empty
    // for it.
    QCOMPARE(reverb.value("defaults"), reverb.value("upstreamDefaults"));

    const QJsonObject denoise = cachedModuleDescriptorCatalog("oss.denoise");
    QCOMPARE(denoise.value("version").toString(), QStringLiteral("0.1"));
    QCOMPARE(orderOf(denoise), (QStringList{"strength", "residualAttenuationDb"}));
    // Unlike the reverb parameters, this one has neither an event id nor a logarithmic member. The
    // exact comparison keeps it that way.
    QCOMPARE(denoise.value("parameters").toObject().value("strength").toObject(),
             (QJsonObject{{"name", "处理比例"}, {"type", "number"},   {"min", 0},
                          {"max", 1},          {"default", 1},       {"unit", ""},
                          {"displayUnit", "%"}, {"conversion", "percent-ratio"},
                          {"step", 0.01},      {"visible", true},    {"upstreamDefault", 1}}));
    QCOMPARE(denoise.value("defaults").toObject(),
             (QJsonObject{{"strength", 1}, {"residualAttenuationDb", 0}}));
    QCOMPARE(denoise.value("defaults"), denoise.value("upstreamDefaults"));
}

void TestModuleDescriptorCatalog::cachedCopiesAreIndependent()
{
    // QJsonObject shares its data until one copy is written to. The changes below must detach this
    // copy and leave the cached entry as it was.
    QJsonObject first = cachedModuleDescriptorCatalog("oss.compressor");
    first.insert("name", "changed");
    first.remove("parameters");
    const QJsonObject second = cachedModuleDescriptorCatalog("oss.compressor");
    QCOMPARE(second.value("name").toString(), QStringLiteral("压缩"));
    QVERIFY(second.contains("parameters"));
}

void TestModuleDescriptorCatalog::builtCatalogHoldsTheEightTypes()
{
    const std::map<QString, QJsonObject> catalog = buildModuleDescriptorCatalog();
    QStringList ids;
    // A std::map is walked in key order, so the ids arrive sorted and can be compared with an
    // alphabetical list.
    for (const auto &[typeId, entry] : catalog) {
        ids.append(typeId);
        // Building the catalog anew must give the same entries as the cached one.
        QCOMPARE(entry, cachedModuleDescriptorCatalog(typeId));
    }
    QCOMPARE(ids, (QStringList{"oss.autogain", "oss.compressor", "oss.deesser", "oss.denoise",
                               "oss.equalizer", "oss.limiter", "oss.matcher", "oss.reverb"}));
}

} // namespace test_module_descriptor_catalog

// Runs without an application object. The moc file is included below because the Q_OBJECT class is
// defined in this .cpp file.
QTEST_APPLESS_MAIN(test_module_descriptor_catalog::TestModuleDescriptorCatalog)
#include "test_module_descriptor_catalog.moc"
