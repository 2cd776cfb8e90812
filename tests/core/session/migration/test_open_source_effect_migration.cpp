/*
 * Runs migrateOpenSourceEffects on small session documents and checks what comes back: the edited
 * document, the changed flag, the report and the error text. Helpers build a legacy effect entry,
 * place it in a default document and run the migration with its outputs prefilled with wrong
 * values, so a test also fails when an output is not reset. The tests then read single values by
 * path, mostly under channels/0/effects/0. They cover documents that need no change, values
 * carried to module ports, report contents, equaliser bands, locked parameters and a refused
 * document.
 */
#include "core/session/document/document_fixture.h"

#include "core/session/document/default_session_document.h"
#include "core/session/effects/effect_record.h"
#include "core/session/document/eq_ownership.h"
#include "core/session/modules/module_parameter_defaults.h"
#include "core/session/migration/open_source_effect_migration.h"

#include <QTest>

#include <bit>

namespace test_open_source_effect_migration {

using namespace zolv::session;
using fixture::json;
using fixture::valueAt;
using fixture::with;
using fixture::without;

namespace {

// Builds an entry with exactly four keys, always enabled. It also serves as the expected value for
// a migrated entry, so another key added here would break that whole-object comparison in
// reportInDocumentOrder.
QJsonObject legacyEffect(const QString &id, const QString &type, const QJsonObject &parameters)
{
    return QJsonObject{{"id", id}, {"type", type}, {"enabled", true}, {"parameters", parameters}};
}

// The default document with one chain on the microphone channel.
QJsonObject documentWith(const QJsonArray &chain)
{
    return with(defaultSessionDocument(), "channels/0/effects", chain);
}

// Return value and outputs of one migration run, kept together so that a test can check them in
// any order. The document is the one the migration edited in place.
struct Migration {
    bool result = false;
    bool changed = false;
    QJsonArray report;
    QString error;
    QJsonObject document;
};

// Works on a copy, so the caller can compare its own document with the result. The flag, report
// and error start with values no test expects when there is nothing to migrate: true, one number
// and "stale". They pass the checks only if the migration overwrites them.
Migration migrate(const QJsonObject &document)
{
    Migration migration;
    migration.document = document;
    migration.changed = true;
    migration.report = QJsonArray{1};
    migration.error = QStringLiteral("stale");
    migration.result = migrateOpenSourceEffects(migration.document, migration.changed, migration.report, migration.error);
    return migration;
}

// The ten legacy equaliser bands types and switches that exercise every filter name rule.
QJsonObject legacyBands()
{
    return json(R"({"eqDb": [6, 0, 0, 0, 0, 0, 0, 0, 0, 0], "eqHz": [100, 200],
                    "eqType": [0, 1, 9, -1, 4, 7, 6],
                    "eqBandEnabled": [true, false, true, true, true, true, true, true]})")
        .toObject();
}

} // namespace

// Qt Test runs the private slots as tests, and a slot whose name ends in _data supplies the rows
// for the test of the same name. A test declared outside this section would not run.
class TestOpenSourceEffectMigration : public QObject
{
    Q_OBJECT

private slots:
    void nothingToMigrate_data();
    void nothingToMigrate();
    void portValues_data();
    void portValues();
    void reportInDocumentOrder();
    void equalizerBands();
    void freeEqualizerLosesOwnership();
    void lockedParametersFollowTheirPorts_data();
    void lockedParametersFollowTheirPorts();
    void unavailableModule();
    void refusedDocumentStaysUntouched();
};

void TestOpenSourceEffectMigration::nothingToMigrate_data()
{
    QTest::addColumn<QJsonObject>("document");
    const QJsonObject base = defaultSessionDocument();
    QTest::newRow("default document") << base;
    // The document is not checked when nothing changes.
    QTest::newRow("invalid document") << with(base, "mixes/0/gainDb", 99);
    // Type names are matched by exact letter case, so "Pitch" is not taken for the legacy "pitch"
    // and stays in the chain.
    QTest::newRow("pitch in other letter case") << documentWith({legacyEffect("p", "Pitch", {})});
    // Effects below sources are not migrated, even when their types would be replaced or removed
    // in a channel, send or mix.
    QTest::newRow("legacy entries in a source") << with(base, "sources/0/effects",
                                                       QJsonArray{legacyEffect("p", "pitch", {}),
                                                                  legacyEffect("c", "compressor", {})});
    QTest::newRow("current module types") << documentWith({makeEffectRecord("c", "oss.compressor")});
}

void TestOpenSourceEffectMigration::nothingToMigrate()
{
    QFETCH(QJsonObject, document);
    const Migration migration = migrate(document);
    QVERIFY(migration.result);
    QVERIFY(!migration.changed);
    QVERIFY(migration.report.isEmpty());
    // isNull is stricter than isEmpty: the prefilled "stale" has to be replaced by a null string,
    // and an empty but non-null one would fail.
    QVERIFY(migration.error.isNull());
    QCOMPARE(fixture::compact(migration.document), fixture::compact(document));
}

void TestOpenSourceEffectMigration::portValues_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QJsonObject>("legacy");
    QTest::addColumn<QString>("port");
    QTest::addColumn<double>("value");

    // Takes the legacy parameters as JSON text, so that a row can also give a value the wrong type
    // or leave a key out. Each row checks one port of the migrated entry.
    const auto row = [](const char *name, const char *type, const char *legacy, const char *port, double value) {
        QTest::newRow(name) << QString(type) << json(legacy).toObject() << QString(port) << value;
    };
    // Module ports hold 32-bit values; the reverb and the denoiser keep doubles.
    row("threshold as gain", "compressor", R"({"thresholdDb": -20})", "al", 0.10000000149011612);
    // The port takes the gain of minus half the knee: 9 dB gives 10^(-4.5/20), about 0.5957,
    // rounded to a 32-bit float.
    row("knee as gain", "compressor", R"({"kneeDb": 9})", "kn", 0.5956621170043945);
    row("ratio", "compressor", R"({"ratio": 4})", "cr", 4);
    row("linear make-up", "compressor", R"({"makeupGain": 2})", "mk", 2);
    row("detector", "compressor", R"({"compressorDetector": 0})", "scm", 0);
    // 20 dB would be a gain of 10, which the port does not accept. The value is neither clamped
    // nor refused with an error; the module default stays.
    row("threshold out of range keeps the default", "compressor", R"({"thresholdDb": 20})", "al",
        defaultModuleParameters("oss.compressor").value("al").toDouble());
    row("text value keeps the default", "compressor", R"({"ratio": "4"})", "cr",
        defaultModuleParameters("oss.compressor").value("cr").toDouble());
    row("reverb dry", "reverb", R"({"reverbMix": 0.25})", "dry", 0.75);
    row("reverb wet", "reverb", R"({"reverbMix": 0.25})", "wet", 0.25);
    row("reverb low cut", "reverb", R"({"reverbLowCutHz": 150.3})", "lowCutHz", 150.3);
    // Mode 1 scales the strength by 0.7. The expected value is written as a product because the
    // comparison is exact and a rounded 0.56 might differ in the last bit.
    row("denoise second mode", "denoise", R"({"strength": 0.8, "mode": 1})", "strength", 0.8 * 0.7);
    // A missing strength counts as 1.0, so mode 1 alone gives 1.0 * 0.7.
    row("denoise second mode without strength", "denoise", R"({"mode": 1.0})", "strength", 0.7);
    row("denoise without strength", "denoise", R"({"mode": 0})", "strength", 1.0);
    // A mode of 1.5 is not truncated to 1, so the strength stays 0.3 without the 0.7 factor.
    row("denoise fractional mode", "denoise", R"({"strength": 0.3, "mode": 1.5})", "strength", 0.3);
    row("band gain", "equalizer", R"({"eqDb": [6]})", "g_0", 1.9952622652053833);
    row("output gain", "equalizer", R"({"eqDb": [], "outputDb": -6})", "g_out", 0.5011872053146362);
    row("linear phase", "equalizer", R"({"linearPhase": true})", "mode", 1);
    row("minimum phase", "equalizer", R"({"linearPhase": false})", "mode", 0);
}

void TestOpenSourceEffectMigration::portValues()
{
    QFETCH(QString, type);
    QFETCH(QJsonObject, legacy);
    QFETCH(QString, port);
    QFETCH(double, value);
    const Migration migration = migrate(documentWith({legacyEffect("fx", type, legacy)}));
    QVERIFY2(migration.result, qPrintable(migration.error));
    QVERIFY(migration.changed);
    const QJsonValue stored = valueAt(migration.document, "channels/0/effects/0/parameters/" + port);
    QVERIFY(stored.isDouble());
    // Compares the bits because QCOMPARE on doubles allows a small relative error, which would
    // hide a last-digit difference in a stored value.
    QCOMPARE(std::bit_cast<quint64>(stored.toDouble()), std::bit_cast<quint64>(value));
}

void TestOpenSourceEffectMigration::reportInDocumentOrder()
{
    // The chains are filled in the order mixes, sends, channels, the reverse of the expected
    // report, so the report cannot simply follow the order in which the test made its edits.
    QJsonObject document = with(defaultSessionDocument(), "mixes/2/effects",
                                QJsonArray{legacyEffect("r1", "reverb", json(R"({"reverbMix": 0.2, "reverbSeconds": 2})").toObject())});
    document = with(document, "sends/5/effects", QJsonArray{legacyEffect("p1", "pitch", {}), makeEffectRecord("g1", "gain")});
    document = with(document, "channels/0/effects",
                    QJsonArray{legacyEffect("c1", "compressor",
                                            json(R"({"thresholdDb": -20, "ratio": 3, "compressorAutoMakeup": true,
                                                     "compressorSidechainHPHz": 80, "compressorMix": 0.5})")
                                                .toObject())});
    const Migration migration = migrate(document);
    QVERIFY2(migration.result, qPrintable(migration.error));
    QVERIFY(migration.changed);
    // Channels, then sends, then mixes. This library's compressor has no dry/wet port, so the
    // legacy mix has no equivalent.
    QCOMPARE(QJsonDocument(migration.report).toJson(QJsonDocument::Compact),
             QByteArray(R"([{"action":"replaced","from":"compressor","id":"c1","legacyParametersWithoutEquivalent":)"
                        R"(["compressorAutoMakeup","compressorMix","compressorSidechainHPHz"],"to":"oss.compressor"},)"
                        R"({"action":"removed-pitch","from":"pitch","id":"p1"},)"
                        R"({"action":"replaced","from":"reverb","id":"r1","legacyParametersWithoutEquivalent":)"
                        R"(["reverbSeconds"],"to":"oss.reverb"}])"));

    // The migrated entry holds the complete set of module defaults with the carried values laid
    // over it. Here -20 dB becomes 10^(-20/20) = 0.1 as a 32-bit float, and the ratio goes over as
    // it is.
    QJsonObject compressor = defaultModuleParameters("oss.compressor");
    compressor.insert("al", 0.10000000149011612);
    compressor.insert("cr", 3);
    QCOMPARE(valueAt(migration.document, "channels/0/effects/0"),
             QJsonValue(legacyEffect("c1", "oss.compressor", compressor)));
    // Removing the pitch entry leaves no gap: the gain effect behind it moves to the front and is
    // otherwise unchanged.
    QCOMPARE(valueAt(migration.document, "sends/5/effects"), QJsonValue(QJsonArray{makeEffectRecord("g1", "gain")}));
    QCOMPARE(valueAt(migration.document, "mixes/2/effects/0/type"), QJsonValue("oss.reverb"));
}

void TestOpenSourceEffectMigration::equalizerBands()
{
    const Migration migration = migrate(documentWith({legacyEffect("eq", "equalizer", legacyBands())}));
    QVERIFY2(migration.result, qPrintable(migration.error));
    const QJsonObject parameters = valueAt(migration.document, "channels/0/effects/0/parameters").toObject();
    const QJsonObject defaults = defaultModuleParameters("oss.equalizer");

    // Bell, band off, type out of range, negative type, Lo-pass, Allpass, Bandpass (which this
    // equaliser lacks: the default stays), and an enabled band without a type (Bell).
    const QList<QJsonValue> filters{1, 0, 0, 0, 4, 8, defaults.value("ft_6"), 1};
    for (int band = 0; band < 8; ++band)
        QCOMPARE(parameters.value(QStringLiteral("ft_%1").arg(band)), filters.at(band));
    // Only the first eight of ten bands have ports; bands without a frequency keep theirs.
    QCOMPARE(parameters.value("g_0"), QJsonValue(1.9952622652053833));
    // These bands have 0 dB, which is a linear gain of 1. Band 1 is included, so switching a band
    // off changes its filter type but not its gain.
    for (int band = 1; band < 8; ++band)
        QCOMPARE(parameters.value(QStringLiteral("g_%1").arg(band)), QJsonValue(1));
    QCOMPARE(parameters.value("f_0"), QJsonValue(100));
    QCOMPARE(parameters.value("f_1"), QJsonValue(200));
    QCOMPARE(parameters.value("f_2"), defaults.value("f_2"));
    QCOMPARE(parameters.value("q_0"), defaults.value("q_0"));
    // The report works by key, not by band. The last two gains and the type of band 6 reached no
    // port, yet their keys are not listed because other elements of the same arrays were carried.
    QCOMPARE(valueAt(migration.report.at(0), "legacyParametersWithoutEquivalent"), QJsonValue(QJsonArray()));

    // With six bands the last two keep their defaults.
    QJsonObject six = legacyBands();
    // The length of eqDb decides how many bands are carried. eqBandEnabled still has eight entries
    // here, but ft_7 is left alone because there is no seventh or eighth gain.
    six.insert("eqDb", QJsonArray{6, 6, 6, 6, 6, 6});
    const Migration shorter = migrate(documentWith({legacyEffect("eq", "equalizer", six)}));
    QVERIFY2(shorter.result, qPrintable(shorter.error));
    const QJsonObject fewer = valueAt(shorter.document, "channels/0/effects/0/parameters").toObject();
    QCOMPARE(fewer.value("g_5"), QJsonValue(1.9952622652053833));
    QCOMPARE(fewer.value("g_6"), defaults.value("g_6"));
    QCOMPARE(fewer.value("ft_7"), defaults.value("ft_7"));
}

void TestOpenSourceEffectMigration::freeEqualizerLosesOwnership()
{
    QJsonObject legacy = makeEffectRecord("eq8", "free.equalizer8");
    // Switches the effect off inside its parameters. The migrated entry must come out disabled,
    // while the report still lists "enabled" because no module port took that key.
    legacy = with(legacy, "parameters/enabled", false);
    legacy = with(legacy, "parameters/eqHz/0", 4);
    legacy = makeEqOwnership(legacy, "factory", false);
    const Migration migration = migrate(documentWith({legacy}));
    QVERIFY2(migration.result, qPrintable(migration.error));
    const QJsonObject entry = valueAt(migration.document, "channels/0/effects/0").toObject();
    QCOMPARE(entry.value("type"), QJsonValue("oss.equalizer"));
    QCOMPARE(entry.value("enabled"), QJsonValue(false));
    // Checks that the ownership data added above does not survive the change to the new module
    // type.
    QVERIFY(!entry.contains("eqOwnership"));
    // 4 Hz is below the module's range: that band keeps its frequency, the others take theirs.
    QCOMPARE(valueAt(entry, "parameters/f_0"), defaultModuleParameters("oss.equalizer").value("f_0"));
    QCOMPARE(valueAt(entry, "parameters/f_1"), QJsonValue(140));
    QCOMPARE(valueAt(entry, "parameters/q_2"), QJsonValue(1));
    QCOMPARE(valueAt(migration.report.at(0), "legacyParametersWithoutEquivalent"),
             QJsonValue(QJsonArray{"enabled", "eqSlope"}));
}

void TestOpenSourceEffectMigration::lockedParametersFollowTheirPorts_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QJsonObject>("legacy");
    QTest::addColumn<QJsonArray>("locked");
    QTest::addColumn<QJsonArray>("expected");

    // The unknown name is dropped, and "al" appears once although the list holds both that port
    // name and the legacy key that maps to it.
    QTest::newRow("legacy keys become their ports") << "compressor" << json(R"({"thresholdDb": -20, "ratio": 3})").toObject()
                                                    << QJsonArray{"thresholdDb", "ratio", "bogus", "al"}
                                                    << QJsonArray{"al", "cr"};
    QTest::newRow("one key, two ports") << "reverb" << json(R"({"reverbMix": 0.3})").toObject()
                                        << QJsonArray{"reverbMix"} << QJsonArray{"dry", "wet"};
    // The list also holds a number, which is dropped too. What remains is an empty array; the key
    // itself is not removed from the entry.
    QTest::newRow("a key no port took is dropped") << "compressor" << json(R"({"compressorMix": 0.3})").toObject()
                                                   << QJsonArray{"compressorMix", 5} << QJsonArray();
    // The parameters hold no eqBandEnabled, yet locking that key still locks one filter type port
    // for each of the two bands in eqDb.
    QTest::newRow("band switches lock the filter types")
        << "equalizer" << json(R"({"eqDb": [0, 0]})").toObject() << QJsonArray{"eqBandEnabled"}
        << QJsonArray{"ft_0", "ft_1"};
}

void TestOpenSourceEffectMigration::lockedParametersFollowTheirPorts()
{
    QFETCH(QString, type);
    QFETCH(QJsonObject, legacy);
    QFETCH(QJsonArray, locked);
    QFETCH(QJsonArray, expected);
    QJsonObject entry = legacyEffect("fx", type, legacy);
    entry.insert("lockedParameterIds", locked);
    const Migration migration = migrate(documentWith({entry}));
    QVERIFY2(migration.result, qPrintable(migration.error));
    QCOMPARE(valueAt(migration.document, "channels/0/effects/0/lockedParameterIds"), QJsonValue(expected));
}

void TestOpenSourceEffectMigration::unavailableModule()
{
    // This DSP-module library has no de-esser: the module type has no parameters, nothing is
    // carried, and the session document check decides about the entry.
    const QJsonObject legacy = json(R"({"deessThresholdDb": -20, "deessRatio": 3})").toObject();
    const Migration migration = migrate(documentWith({legacyEffect("ds", "deesser", legacy)}));
    QCOMPARE(valueAt(migration.report.at(0), "legacyParametersWithoutEquivalent"),
             QJsonValue(QJsonArray{"deessRatio", "deessThresholdDb"}));
    // The report names the new type even though no parameter could be carried to it.
    QCOMPARE(valueAt(migration.report.at(0), "to"), QJsonValue("oss.deesser"));
    QVERIFY2(migration.result, qPrintable(migration.error));
    QCOMPARE(valueAt(migration.document, "channels/0/effects/0/parameters"), QJsonValue(QJsonObject()));
}

void TestOpenSourceEffectMigration::refusedDocumentStaysUntouched()
{
    // An entry without "id" is reported without one; the document then fails its check.
    QJsonObject entry = legacyEffect("unused", "denoise", json(R"({"strength": 0.5})").toObject());
    entry.remove("id");
    const QJsonObject document = documentWith({entry, legacyEffect("p", "pitch", {})});
    const Migration migration = migrate(document);
    QVERIFY(!migration.result);
    // The flag describes the document the caller gets back, so it is false after a refusal even
    // though both entries had been processed.
    QVERIFY(!migration.changed);
    QCOMPARE(migration.error, QStringLiteral("对象缺少必需字段"));
    QCOMPARE(fixture::compact(migration.document), fixture::compact(document));
    // The report is kept on failure and still describes both steps, so its entries do not prove
    // that the document was changed.
    QCOMPARE(migration.report.size(), 2);
    QVERIFY(!migration.report.at(0).toObject().contains("id"));
    QCOMPARE(valueAt(migration.report.at(0), "legacyParametersWithoutEquivalent"), QJsonValue(QJsonArray()));
    QCOMPARE(valueAt(migration.report.at(1), "action"), QJsonValue("removed-pitch"));
}

} // namespace test_open_source_effect_migration

// Generates a main without an application object, so these tests must not rely on an event loop.
// The moc output is included below because the Q_OBJECT class is defined in this source file, and
// it needs the full class definition before it.
QTEST_APPLESS_MAIN(test_open_source_effect_migration::TestOpenSourceEffectMigration)
#include "test_open_source_effect_migration.moc"
