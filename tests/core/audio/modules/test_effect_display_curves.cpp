// The effect display curves over a stand-in library that publishes meshes: the two result
// shapes, the settling blocks, the 20 Hz to 20 kHz window, the 0.03 dB simplification and every
// failure giving an empty object.

#include "core/audio/modules/effect_display_curves.h"
#include "core/audio/modules/lsp_module.h"
#include "fake_lsp_library.h"

#include <QJsonArray>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <limits>

namespace test_effect_display_curves {

using namespace zolv::opensource;
using namespace zolv::opensource::test;

} // namespace test_effect_display_curves

// The macro specialises a Qt template and has to stand at global scope, which is why the test
// namespace is closed above and opened again below. It registers the column type used by
// responsePoints_data().
Q_DECLARE_METATYPE(std::vector<float>)

namespace test_effect_display_curves {

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Expected levels are worked out in float and widened to double only for the comparison. QCOMPARE
// allows two doubles a relative difference of about 1e-12, so the same formula in double would
// miss by the float rounding. The floor of 1e-12 keeps log10 away from 0 and gives 20 * -12 = -240
// dB.
float levelDb(float amplitude)
{
    return 20.0f * std::log10(std::max(amplitude, 1e-12f));
}

QJsonObject curvesOf(const char *typeId, const QJsonObject &parameters = {})
{
    return effectDisplayCurves(QString::fromLatin1(typeId), parameters, FakeLspLibrary::library());
}

// Compares whole log lines, so "process 512" does not count a line such as "process 512 with
// sidechain".
int countOf(const std::string &line)
{
    const std::vector<std::string> &log = FakeLspLibrary::log();
    return static_cast<int>(std::count(log.begin(), log.end(), line));
}

// A transfer mesh of 256 points from -60 dB to 0 dB in, with a 2:1 slope above -20 dB.
std::vector<std::vector<float>> transferMesh()
{
    std::vector<float> in(256);
    std::vector<float> out(256);
    for (int i = 0; i < 256; ++i) {
        const float inputDb = -60.0f + 60.0f * static_cast<float>(i) / 255.0f;
        // Index 170 lies exactly on the knee: -60 + 60 * 170 / 255 = -20 dB, where both branches
        // agree. The last index is at 0 dB in and -20 + 20 / 2 = -10 dB out.
        const float outputDb = inputDb > -20.0f ? -20.0f + (inputDb + 20.0f) / 2.0f : inputDb;
        in[i] = std::pow(10.0f, inputDb / 20.0f);
        out[i] = std::pow(10.0f, outputDb / 20.0f);
    }
    return {in, out};
}

std::vector<std::vector<float>> flatResponse(std::vector<float> hz)
{
    return {hz, std::vector<float>(hz.size(), 1.0f)};
}

} // namespace

class TestEffectDisplayCurves : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void equalizerResponses();
    void transferCurves_data();
    void transferCurves();
    void failuresGiveAnEmptyObject_data();
    void failuresGiveAnEmptyObject();
    void responsePoints_data();
    void responsePoints();
};

void TestEffectDisplayCurves::init()
{
    // Qt calls init() before each data row as well as before each plain test, so no row sees the
    // meshes or failures that another one scripted.
    FakeLspLibrary::restart();
}

void TestEffectDisplayCurves::cleanup()
{
    // The modules are locals of the test functions and are gone by now, so a count above 0 means
    // that an instance was not released.
    QCOMPARE(FakeLspLibrary::liveInstances(), 0);
}

void TestEffectDisplayCurves::equalizerResponses()
{
    FakeLspScript &fake = FakeLspLibrary::script();
    fake.meshes["ag"] = {{100.0f, 1000.0f, 10000.0f}, {1.0f, 2.0f, 1.0f}};
    // Only the even bands publish a mesh. The odd ones must still appear as empty arrays, so that
    // the position in bandResponses stays the band number.
    for (int band = 0; band < 8; band += 2)
        fake.meshes["agf_" + std::to_string(band)] = {{50.0f, 5000.0f}, {0.5f, 0.5f}};

    const QJsonObject curves = curvesOf("oss.equalizer", {{"g_0", 2.0}, {"bypass", true}});
    QCOMPARE(curves.keys(), (QStringList{"bandResponses", "response", "responseMode"}));
    QCOMPARE(curves.value("responseMode").toString(), QStringLiteral("upstream-settings"));
    const QJsonArray response = curves.value("response").toArray();
    // The middle point stays because its amplitude of 2 lies about 6 dB above the straight line
    // between its neighbours, far beyond the simplification tolerance.
    QCOMPARE(response.size(), 3);
    QCOMPARE(response[1].toObject().value("hz").toDouble(), 1000.0);
    QCOMPARE(response[1].toObject().value("db").toDouble(), double(levelDb(2.0f)));
    const QJsonArray bands = curves.value("bandResponses").toArray();
    QCOMPARE(bands.size(), 8);
    for (int band = 0; band < 8; ++band)
        QCOMPARE(bands[band].toArray().size(), band % 2 == 0 ? 2 : 0);

    // The parameters were applied (a boolean as 1), primed, then 12 blocks of 512 settled it.
    QCOMPARE(countOf("set bypass 1"), 1);
    QCOMPARE(countOf("set g_0 2"), 1);
    QCOMPARE(countOf("process 512"), 1 + 12);
    FakeLspLibrary::clearLog();
    QVERIFY(!curvesOf("oss.equalizer").isEmpty());
    // Without parameters there is no priming block, so the count is 12 here and not the 13 of the
    // first call.
    QCOMPARE(countOf("process 512"), 12);
}

void TestEffectDisplayCurves::transferCurves_data()
{
    QTest::addColumn<QByteArray>("typeId");
    QTest::addColumn<QByteArray>("meshId");

    QTest::newRow("compressor") << QByteArray("oss.compressor") << QByteArray("ccg");
    QTest::newRow("de-esser") << QByteArray("oss.deesser") << QByteArray("curve");
}

void TestEffectDisplayCurves::transferCurves()
{
    QFETCH(QByteArray, typeId);
    QFETCH(QByteArray, meshId);

    const std::vector<std::vector<float>> mesh = transferMesh();
    FakeLspLibrary::script().meshes[meshId.toStdString()] = mesh;
    const QJsonObject curves = curvesOf(typeId.constData());
    QCOMPARE(curves.keys(), (QStringList{"transferCurve", "transferCurveMode"}));
    QCOMPARE(curves.value("transferCurveMode").toString(), QStringLiteral("upstream-settings"));
    const QJsonArray points = curves.value("transferCurve").toArray();
    // Transfer curves are not simplified: this mesh consists of two straight lines, yet all 256
    // points come back.
    QCOMPARE(points.size(), 256);
    for (int i = 0; i < 256; ++i) {
        const QJsonObject point = points[i].toObject();
        QCOMPARE(point.value("inputDb").toDouble(), double(levelDb(mesh[0][i])));
        QCOMPARE(point.value("outputDb").toDouble(), double(levelDb(mesh[1][i])));
    }
    // Adding 10 tests for -10 dB, the end of the 2:1 slope. The loop above compares with the same
    // formula, while this line pins one level to a number worked out by hand.
    QVERIFY(std::fabs(points[255].toObject().value("outputDb").toDouble() + 10.0) < 1e-3);
}

// The "change" column names a fault that the test body puts into the mesh or the script. Where it
// is empty, the type or the parameters alone must lead to the empty object.
void TestEffectDisplayCurves::failuresGiveAnEmptyObject_data()
{
    QTest::addColumn<QByteArray>("typeId");
    QTest::addColumn<QJsonObject>("parameters");
    QTest::addColumn<QByteArray>("change");

    const QByteArray compressor = "oss.compressor";
    QTest::newRow("limiter") << QByteArray("oss.limiter") << QJsonObject() << QByteArray();
    QTest::newRow("free equaliser") << QByteArray("free.equalizer8") << QJsonObject() << QByteArray();
    QTest::newRow("unknown parameter") << compressor << QJsonObject{{"nope", 1}} << QByteArray();
    QTest::newRow("value outside its range") << compressor << QJsonObject{{"cr", 500}} << QByteArray();
    QTest::newRow("module refused") << compressor << QJsonObject() << QByteArray("failCreate");
    QTest::newRow("settling block refused") << compressor << QJsonObject() << QByteArray("failProcess");
    QTest::newRow("no mesh") << compressor << QJsonObject() << QByteArray("noMesh");
    QTest::newRow("255 values") << compressor << QJsonObject() << QByteArray("short");
    QTest::newRow("three rows") << compressor << QJsonObject() << QByteArray("threeRows");
    QTest::newRow("an input level of 0") << compressor << QJsonObject() << QByteArray("zeroInput");
    QTest::newRow("a negative output level") << compressor << QJsonObject() << QByteArray("negativeOutput");
    QTest::newRow("a NaN level") << compressor << QJsonObject() << QByteArray("nan");
    QTest::newRow("exception while reading") << compressor << QJsonObject() << QByteArray("throws");
    QTest::newRow("equaliser without response") << QByteArray("oss.equalizer") << QJsonObject() << QByteArray("noMesh");
    QTest::newRow("equaliser response outside 20 Hz to 20 kHz")
        << QByteArray("oss.equalizer") << QJsonObject() << QByteArray("outsideWindow");
    QTest::newRow("equaliser throws") << QByteArray("oss.equalizer") << QJsonObject() << QByteArray("throws");
}

void TestEffectDisplayCurves::failuresGiveAnEmptyObject()
{
    QFETCH(QByteArray, typeId);
    QFETCH(QJsonObject, parameters);
    QFETCH(QByteArray, change);

    FakeLspScript &fake = FakeLspLibrary::script();
    std::vector<std::vector<float>> mesh = transferMesh();
    // Both rows lose a value, so they stay equally long and the refusal comes from the 255 points,
    // not from a mismatch between the rows.
    if (change == "short") {
        mesh[0].pop_back();
        mesh[1].pop_back();
    }
    if (change == "threeRows")
        mesh.push_back(mesh[0]);
    if (change == "zeroInput")
        mesh[0][0] = 0.0f;
    // The value is tiny on purpose: a check that allows some tolerance around 0 would let it pass.
    if (change == "negativeOutput")
        mesh[1][17] = -1e-9f;
    if (change == "nan")
        mesh[1][200] = kNaN;
    // Both mesh ids are filled whatever the type, so one setup serves the compressor and the
    // equaliser rows. The limiter also gets an empty result although meshes are there to read.
    if (change != "noMesh") {
        fake.meshes["ccg"] = mesh;
        fake.meshes["ag"] = flatResponse({10.0f, 100.0f, 1000.0f});
    }
    // This has to come after the general fill, because it replaces the "ag" mesh. 19.9 and 20000.5
    // Hz lie just outside the two limits.
    if (change == "outsideWindow")
        fake.meshes["ag"] = flatResponse({5.0f, 19.9f, 20000.5f});
    fake.meshThrows = change == "throws";
    fake.failCreateAt = change == "failCreate" ? 0 : -1;
    // These rows pass no parameters and so have no priming block. Call 5, counted from 0, is
    // therefore the sixth settling block, which shows that a failure in the middle of settling
    // counts too.
    fake.failProcessAt = change == "failProcess" ? 5 : -1;

    QCOMPARE(effectDisplayCurves(QString::fromLatin1(typeId), parameters, FakeLspLibrary::library()), QJsonObject());
    // An empty log shows that the type was turned down before a module was created. The parameter
    // rows are left out here, because those values are checked against an instance.
    if (!typeId.startsWith("oss.") || typeId == "oss.limiter")
        QVERIFY(FakeLspLibrary::log().empty()); // no module was built
}

void TestEffectDisplayCurves::responsePoints_data()
{
    QTest::addColumn<std::vector<float>>("hz");
    QTest::addColumn<std::vector<float>>("amplitudes");
    QTest::addColumn<std::vector<float>>("keptHz");

    // Both limits belong to the window: of nine points the two below 20 Hz and the two above 20000
    // Hz go, and of the flat rest only the ends stay.
    QTest::newRow("flat: the first and last inside the window")
        << std::vector<float>{10.0f, 19.9f, 20.0f, 100.0f, 1000.0f, 10000.0f, 20000.0f, 20000.5f, 30000.0f}
        << std::vector<float>(9, 1.0f) << std::vector<float>{20.0f, 20000.0f};
    // A straight line in log frequency with one point off it: 0.04 dB is kept, 0.02 dB is not
    // (and 2000 Hz is then 0.02 dB off the line from the bump to the end).
    const float up = std::pow(10.0f, 0.04f / 20.0f);
    const float slightlyUp = std::pow(10.0f, 0.02f / 20.0f);
    QTest::newRow("a bump above the tolerance")
        << std::vector<float>{20.0f, 200.0f, 2000.0f, 20000.0f} << std::vector<float>{1.0f, up, 1.0f, 1.0f}
        << std::vector<float>{20.0f, 200.0f, 20000.0f};
    QTest::newRow("a bump below the tolerance")
        << std::vector<float>{20.0f, 200.0f, 2000.0f, 20000.0f} << std::vector<float>{1.0f, slightlyUp, 1.0f, 1.0f}
        << std::vector<float>{20.0f, 20000.0f};
    // A corner: flat, then rising by 6 dB per decade; the points on the straight parts go.
    QTest::newRow("a corner")
        << std::vector<float>{20.0f, 200.0f, 2000.0f, 20000.0f}
        << std::vector<float>{1.0f, 1.0f, 1.995262f, 3.981072f} << std::vector<float>{20.0f, 200.0f, 20000.0f};
    // One repeated frequency keeps the whole response, flat points included: four in and four out,
    // where a rising axis would leave just the two ends.
    QTest::newRow("frequencies not rising: nothing dropped")
        << std::vector<float>{20.0f, 200.0f, 200.0f, 20000.0f} << std::vector<float>(4, 1.0f)
        << std::vector<float>{20.0f, 200.0f, 200.0f, 20000.0f};
    // One point has a NaN frequency and another a NaN amplitude. Either is enough to drop the
    // point, and the rest is still returned.
    QTest::newRow("non-finite values skipped")
        << std::vector<float>{20.0f, kNaN, 300.0f, 20000.0f} << std::vector<float>{1.0f, 1.0f, kNaN, 1.0f}
        << std::vector<float>{20.0f, 20000.0f};
    QTest::newRow("a single point") << std::vector<float>{1000.0f} << std::vector<float>{0.0f}
                                    << std::vector<float>{1000.0f};
}

void TestEffectDisplayCurves::responsePoints()
{
    QFETCH(std::vector<float>, hz);
    QFETCH(std::vector<float>, amplitudes);
    QFETCH(std::vector<float>, keptHz);

    FakeLspLibrary::script().meshes["ag"] = {hz, amplitudes};
    // The module is built directly, without effectDisplayCurves(), so that the point selection is
    // tested apart from settling and the surrounding JSON object.
    LspModule module("oss.equalizer", {}, {}, FakeLspLibrary::library());
    QByteArray error;
    QVERIFY(module.prepare({48000, 2, 512}, error));
    const QJsonArray points = meshResponsePoints(module, "ag");
    QCOMPARE(points.size(), qsizetype(keptHz.size()));
    for (qsizetype i = 0; i < points.size(); ++i) {
        const QJsonObject point = points[i].toObject();
        QCOMPARE(point.keys(), (QStringList{"db", "hz"}));
        QCOMPARE(point.value("hz").toDouble(), double(keptHz[std::size_t(i)]));
        // std::find returns the first match. That is enough for the row with 200 Hz twice, because
        // both entries have the same amplitude.
        const auto source = std::find(hz.begin(), hz.end(), keptHz[std::size_t(i)]) - hz.begin();
        QCOMPARE(point.value("db").toDouble(), double(levelDb(amplitudes[std::size_t(source)])));
    }
    if (keptHz.size() == 1) // an amplitude of 0 is floored at about -240 dB
        QVERIFY(std::fabs(points[0].toObject().value("db").toDouble() + 240.0) < 1e-3);

    // The same prepared module reads the new mesh, so only the number of rows differs from the
    // read that worked above.
    FakeLspLibrary::script().meshes["ag"] = {hz, amplitudes, amplitudes};
    QVERIFY(meshResponsePoints(module, "ag").isEmpty()); // not two rows
}

} // namespace test_effect_display_curves

// The class is named with its namespace because the macro stands outside it. The .moc include
// after it is needed since a Q_OBJECT class is defined in a .cpp file.
QTEST_APPLESS_MAIN(test_effect_display_curves::TestEffectDisplayCurves)
#include "test_effect_display_curves.moc"
