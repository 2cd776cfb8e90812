/*
 * Checks the session template builders against golden JSON files, bit-exact level values, rules
 * for the microphone effect chain, and names that must yield an empty document. Qt Test runs a
 * slot once for each row its matching `_data` slot adds, or once if it has none. Rows carry either
 * a builder to call or a finished document, and two helpers load golden files and pull out the
 * microphone chain. The slots share no state, so they can run alone or in any order.
 */
#include "document_fixture.h"

#include "core/session/document/eq_ownership.h"
#include "core/session/document/scene_templates.h"
#include "core/session/document/session_normalisation.h"
#include "core/session/document/workspace_template.h"

#include <QFile>
#include <QRegularExpression>
#include <QTest>

#include <bit>
#include <functional>

namespace test_session_templates {

using namespace zolv::session;
using fixture::valueAt;

namespace {

using TemplateBuilder = std::function<QJsonObject()>;

// Returns an empty object when the file can't be opened or its content doesn't parse to a JSON
// object, so callers must check for emptiness before comparing.
QJsonObject golden(const QString &name)
{
    QFile file(QFINDTESTDATA(QStringLiteral("data/templates/%1.json").arg(name)));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

QStringList factoryScenes()
{
    return {"singing", "chat", "gaming", "sales", "radio"};
}

// Returns the effects of the first channel whose id is "channel-mic", in stored order, or an empty
// array if there is no such channel.
QJsonArray microphoneChain(const QJsonObject &document)
{
    for (const QJsonValue &channel : document.value("channels").toArray()) {
        if (channel.toObject().value("id") == QJsonValue("channel-mic"))
            return channel.toObject().value("effects").toArray();
    }
    return {};
}

} // namespace

} // namespace test_session_templates

// The macro specialises a Qt template and must stand at global scope, which is why the namespace
// closes above and reopens below. It has to come before the first use of the type as a test data
// column.
Q_DECLARE_METATYPE(test_session_templates::TemplateBuilder)

namespace test_session_templates {

// Qt Test pairs slots by name, so renaming a test means renaming its `_data` partner too.
class TestSessionTemplates : public QObject
{
    Q_OBJECT

private slots:
    void templatesEqualGolden_data();
    void templatesEqualGolden();
    void exactLevels_data();
    void exactLevels();
    void otherNamesGiveNothing_data();
    void otherNamesGiveNothing();
    void factoryChains();
    void keepEntriesByKey_data();
    void keepEntriesByKey();
    void templateGainsFillMissingCollections();
};

void TestSessionTemplates::templatesEqualGolden_data()
{
    QTest::addColumn<TemplateBuilder>("build");
    QTest::addColumn<QString>("goldenName");

    QTest::newRow("workspace") << TemplateBuilder(buildWorkspaceTemplate) << "workspace_template";
    // The lambda captures the scene name by value because the builder runs only after this loop
    // has ended. For "chat" the row is "factory chat" and the golden name is "factory_scene_chat".
    for (const QString &scene : factoryScenes())
        QTest::newRow(qPrintable("factory " + scene))
            << TemplateBuilder([scene] { return buildFactorySceneTemplate(scene); }) << "factory_scene_" + scene;
    // Both plain templates drop the factory chain and are the same document.
    QTest::newRow("plain chat") << TemplateBuilder([] { return buildSceneTemplate("chat"); }) << "plain_scene_template";
    QTest::newRow("plain singing") << TemplateBuilder([] { return buildSceneTemplate("singing"); })
                                   << "plain_scene_template";
}

void TestSessionTemplates::templatesEqualGolden()
{
    QFETCH(TemplateBuilder, build);
    QFETCH(QString, goldenName);
    const QJsonObject document = build();
    const QJsonObject expected = golden(goldenName);
    // Without this check, a missing golden file would compare equal to a builder that wrongly
    // returned an empty document.
    QVERIFY(!expected.isEmpty());
    QCOMPARE(document, expected);

    // Callers normalise a template before use; it is already in normal form.
    QJsonObject normalised;
    QString error;
    QVERIFY2(normalizeSessionDocument(normalised, document, error), qPrintable(error));
    QCOMPARE(normalised, document);
}

void TestSessionTemplates::exactLevels_data()
{
    QTest::addColumn<QJsonObject>("document");
    // Path parts are object keys or zero-based array positions: "channels/1/gainDb" is the gain of
    // the second channel.
    QTest::addColumn<QString>("path");
    QTest::addColumn<double>("value");

    // 20 log10 0.8 in double precision; the default document's mixes hold -1.9382001307312877.
    const double level = -1.938200260161128;
    QTest::newRow("workspace channel") << buildWorkspaceTemplate() << "channels/1/gainDb" << level;
    QTest::newRow("workspace send") << buildWorkspaceTemplate() << "sends/0/gainDb" << level;
    QTest::newRow("workspace mix") << buildWorkspaceTemplate() << "mixes/0/gainDb" << level;
    QTest::newRow("factory mix") << buildFactorySceneTemplate("gaming") << "mixes/1/gainDb" << level;
    QTest::newRow("plain send") << buildSceneTemplate("chat") << "sends/3/gainDb" << level;
    // The factory ducks hold the mix target's 32-bit values, the plain ones the new-mix tuning.
    QTest::newRow("factory duck threshold") << buildFactorySceneTemplate("chat") << "mixes/0/duck/thresholdDb"
                                            << -32.04119873046875;
    QTest::newRow("factory duck depth") << buildFactorySceneTemplate("gaming") << "mixes/2/duck/attenuationDb"
                                        << -10.457574844360352;
    QTest::newRow("sales live duck depth") << buildFactorySceneTemplate("sales") << "mixes/2/duck/attenuationDb" << -6.0;
    QTest::newRow("radio live duck depth") << buildFactorySceneTemplate("radio") << "mixes/2/duck/attenuationDb" << -4.0;
    QTest::newRow("plain duck threshold") << buildSceneTemplate("singing") << "mixes/1/duck/thresholdDb" << -32.0;
    // This is 0.65 rounded to 32 bits and widened to double, so a stored plain 0.65 would fail the
    // comparison.
    QTest::newRow("reverb diffusion") << buildFactorySceneTemplate("singing") << "channels/0/effects/4/parameters/reverbDiffusion"
                                      << 0.6499999761581421;
}

void TestSessionTemplates::exactLevels()
{
    QFETCH(QJsonObject, document);
    QFETCH(QString, path);
    QFETCH(double, value);
    const QJsonValue stored = valueAt(document, path);
    // A missing value would convert to 0.0, so the type check reports a wrong path as such rather
    // than as a wrong level.
    QVERIFY(stored.isDouble());
    // QCOMPARE on doubles tolerates small relative differences. Comparing the bit patterns as
    // integers makes a change in the last bit fail.
    QCOMPARE(qint64(std::bit_cast<quint64>(stored.toDouble())), qint64(std::bit_cast<quint64>(value)));
}

void TestSessionTemplates::otherNamesGiveNothing_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("factory");
    // Matching is exact and case-sensitive: "chat" names a scene, "Chat" doesn't. "workspace" is
    // refused as well, since that template has its own builder.
    for (const char *name : {"workspace", "custom", "", "Chat", "SINGING"}) {
        QTest::newRow(qPrintable(QStringLiteral("factory '%1'").arg(name))) << QString(name) << true;
        QTest::newRow(qPrintable(QStringLiteral("plain '%1'").arg(name))) << QString(name) << false;
    }
    // These three scenes exist only as factory templates, so just the plain builder must refuse
    // them.
    for (const char *name : {"gaming", "sales", "radio"})
        QTest::newRow(qPrintable(QStringLiteral("plain '%1'").arg(name))) << QString(name) << false;
}

void TestSessionTemplates::otherNamesGiveNothing()
{
    QFETCH(QString, name);
    QFETCH(bool, factory);
    QVERIFY((factory ? buildFactorySceneTemplate(name) : buildSceneTemplate(name)).isEmpty());
}

void TestSessionTemplates::factoryChains()
{
    static const QRegularExpression idPattern(QStringLiteral("^[A-Za-z0-9-]+$"));
    // A failed check returns from the whole slot, so scenes later in the list go unchecked until
    // the earlier one passes.
    for (const QString &scene : factoryScenes()) {
        const QJsonObject document = buildFactorySceneTemplate(scene);
        QStringList ids;
        QStringList types;
        for (const QJsonValue &value : microphoneChain(document)) {
            const QJsonObject effect = value.toObject();
            ids.append(effect.value("id").toString());
            types.append(effect.value("type").toString());
            QVERIFY2(idPattern.match(ids.last()).hasMatch(), qPrintable(ids.last()));
            // The factory equaliser is the system's own until the user touches it.
            if (types.last() == u"free.equalizer8") {
                QVERIFY(eqOwnershipHolds(effect));
                QCOMPARE(valueAt(effect, "eqOwnership/origin"), QJsonValue("factory"));
            }
        }
        // The set drops duplicates, so the sizes match only if all ids differ: ids a, b, a would
        // give 2 against 3.
        QCOMPARE(QSet<QString>(ids.begin(), ids.end()).size(), ids.size());
        // An expander entry is a denoiser in singing and nothing elsewhere.
        QVERIFY(!types.contains("expander"));
        // Together with the count below, this means the denoiser leads the chain and doesn't occur
        // again further down.
        QCOMPARE(types.first(), QStringLiteral("denoise"));
        QCOMPARE(types.count("denoise"), 1);
    }
}

void TestSessionTemplates::keepEntriesByKey_data()
{
    QTest::addColumn<QJsonArray>("entries");
    QTest::addColumn<QJsonArray>("kept");
    const QJsonObject mic{{"id", "source-mic"}};
    const QJsonObject sameLength{{"id", "xxxxxxxmic"}};
    const QJsonObject bare{{"id", "mic"}};
    const QJsonObject numbered{{"id", 7}};
    // "source-" has seven characters. Dropping seven from "source-mic" and from "xxxxxxxmic"
    // leaves "mic" both times, so both stay, in input order. The bare "mic" is shorter than the
    // prefix and is dropped.
    QTest::newRow("only the prefix length counts") << QJsonArray{mic, sameLength, bare} << QJsonArray{mic, sameLength};
    // The numeric id 7 isn't converted to text, and the entry 3 isn't an object at all; both are
    // skipped without an error.
    QTest::newRow("entries without a text id have no key") << QJsonArray{numbered, 3, mic} << QJsonArray{mic};
}

void TestSessionTemplates::keepEntriesByKey()
{
    QFETCH(QJsonArray, entries);
    QFETCH(QJsonArray, kept);
    // The full qualification is needed because this slot has the same name as the function under
    // test and would hide it.
    QCOMPARE(zolv::session::keepEntriesByKey({"mic"}, entries, "source-"), kept);
    // With no keys to keep, the result is an empty array whatever the entries hold.
    QCOMPARE(zolv::session::keepEntriesByKey({}, entries, "source-"), QJsonArray());
}

void TestSessionTemplates::templateGainsFillMissingCollections()
{
    // The input has channels only. The missing sends and mixes must come back as empty arrays, and
    // the channel's gain of 0 must be replaced by the template level.
    const QJsonObject document = applyTemplateGains({{"channels", QJsonArray{QJsonObject{{"id", "c"}, {"gainDb", 0}}}}});
    QCOMPARE(document.value("sends"), QJsonValue(QJsonArray()));
    QCOMPARE(document.value("mixes"), QJsonValue(QJsonArray()));
    QCOMPARE(valueAt(document, "channels/0/gainDb"), QJsonValue(-1.938200260161128));
}

} // namespace test_session_templates

// Runs the slots without creating an application object, so tests added here can't rely on one.
// The moc include below is needed because the Q_OBJECT class is defined in a source file.
QTEST_APPLESS_MAIN(test_session_templates::TestSessionTemplates)
#include "test_session_templates.moc"
