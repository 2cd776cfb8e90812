/*
 * Pins the content of the built-in session document and of the helpers that build its records.
 * Expected values come from a golden JSON file, from literals and from default-constructed
 * settings. They are compared as parsed JSON objects, so member order and white space in the text
 * play no part. The tests share no state, and the slots ending in _data only supply rows to the
 * slot of the same name.
 */
#include "core/session/document/default_session_document.h"
#include "core/session/document/session_records.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

namespace test_session_document {

using namespace zolv::session;

namespace {

// Text that does not parse, or whose root is not an object, gives an empty object; the parse error
// itself is not reported.
QJsonObject parseObject(const char *json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

// Returns the first element with this id, or an empty object when none has it.
QJsonObject findById(const QJsonArray &array, const QString &id)
{
    for (const QJsonValue &element : array) {
        if (element.toObject().value(QStringLiteral("id")).toString() == id)
            return element.toObject();
    }
    return QJsonObject();
}

} // namespace

class TestSessionDocument : public QObject
{
    Q_OBJECT

private slots:
    void defaultDocumentEqualsGolden();
    void defaultLevelsAreExactDoubles_data();
    void defaultLevelsAreExactDoubles();
    void recordBuildersWriteEveryMember();
    void newMixDuck();
    void duckFromTargetSettings();
    void firstExcludedSource_data();
    void firstExcludedSource();
};

void TestSessionDocument::defaultDocumentEqualsGolden()
{
    QFile golden(QFINDTESTDATA("data/default_session_document.json"));
    QVERIFY(golden.open(QIODevice::ReadOnly));
    QJsonParseError parseError;
    const QJsonDocument expected = QJsonDocument::fromJson(golden.readAll(), &parseError);
    // Checked before the comparison because a golden file that does not parse would otherwise read
    // as an empty object and hide the real cause.
    QCOMPARE(parseError.error, QJsonParseError::NoError);
    QCOMPARE(defaultSessionDocument(), expected.object());
    QCOMPARE(buildDefaultSessionDocument(), defaultSessionDocument());
}

void TestSessionDocument::defaultLevelsAreExactDoubles_data()
{
    QTest::addColumn<QString>("collection");
    QTest::addColumn<QString>("id");
    QTest::addColumn<double>("gainDb");

    // The long decimals show the float step. 0.8 held as a 32-bit float is 0.800000011920929, and
    // 20 * log10 of that is -1.93820013; the double 0.8 would give -1.93820026. The gap of about
    // 1.3e-7 is far above the relative tolerance QCOMPARE allows for doubles. 0.5 is exact in both
    // types, so -6.0205999 does not depend on the step.
    QTest::newRow("monitor mix") << "mixes" << "mix-monitor" << -1.9382001307312877;
    QTest::newRow("live mix") << "mixes" << "mix-live" << -1.9382001307312877;
    QTest::newRow("capture mix") << "mixes" << "mix-capture" << 0.0;
    QTest::newRow("mic send") << "sends" << "send-mic-live" << 0.0;
    QTest::newRow("music send") << "sends" << "send-music-monitor" << -6.020599913279624;
    QTest::newRow("system send") << "sends" << "send-system-live" << -3.0980393476346837;
    QTest::newRow("effects send") << "sends" << "send-effects-monitor" << -3.0980393476346837;
}

void TestSessionDocument::defaultLevelsAreExactDoubles()
{
    QFETCH(QString, collection);
    QFETCH(QString, id);
    QFETCH(double, gainDb);
    const QJsonObject record = findById(defaultSessionDocument().value(collection).toArray(), id);
    // Bit-exact: the levels are taken as 32-bit floats before the logarithm.
    QCOMPARE(record.value(QStringLiteral("gainDb")).toDouble(), gainDb);
}

void TestSessionDocument::recordBuildersWriteEveryMember()
{
    // Whole objects are compared, so a member that is missing, added or of another type fails the
    // test. A source carries no gainDb, muted or effects.
    QCOMPARE(makeSourceRecord(QStringLiteral("s"), QStringLiteral("S")),
             parseObject(R"({"id":"s","name":"S","kind":"device","identity":"","microphone":false})"));
    QCOMPARE(makeChannelRecord(QStringLiteral("c"), QStringLiteral("C")),
             parseObject(R"({"id":"c","name":"C","icon":"input","sourceIds":[],"gainDb":0,"muted":false,
                             "effects":[]})"));
    QCOMPARE(makeSendRecord(QStringLiteral("x")),
             parseObject(R"({"id":"x","channelId":"","mixId":"","enabled":true,"gainDb":0,"muted":false,
                             "effects":[]})"));
    const QJsonObject mix = makeMixRecord(QStringLiteral("m"), QStringLiteral("M"));
    // keys() returns the names sorted, hence the alphabetical list. A fresh mix has no
    // excludedSourceIds member.
    QCOMPARE(mix.keys(), QStringList({"duck", "effects", "gainDb", "icon", "id", "muted", "name", "protection"}));
    QCOMPARE(mix.value(QStringLiteral("protection")).toObject(), defaultMixProtection());
    QCOMPARE(defaultMixProtection(),
             parseObject(R"({"enabled":true,"ceilingDb":-1,"releaseMs":80,"truePeak":true,"lookaheadMs":2})"));
}

void TestSessionDocument::newMixDuck()
{
    const QJsonObject duck = makeMixRecord(QStringLiteral("m"), QStringLiteral("M")).value(QStringLiteral("duck")).toObject();
    // Fourteen members, two more than duckFromMixSettings writes: mode and onlyVoice exist only
    // here.
    QCOMPARE(duck, parseObject(R"({"enabled":false,"triggerChannelId":"channel-mic","thresholdDb":-32,
        "attenuationDb":-6,"attackMs":25,"holdMs":200,"releaseMs":400,"hysteresisDb":3,"sidechainHPHz":80,
        "detector":0,"music":true,"system":false,"mode":0,"onlyVoice":false})"));
}

void TestSessionDocument::duckFromTargetSettings()
{
    MixTargetSettings target;
    target.duck = 1;
    target.duckDetector = 1;
    target.duckSystem = true;
    // 150.5 is exact in binary, so widening the float to the double compared below adds no
    // rounding.
    target.duckHoldMs = 150.5f;
    const QJsonObject duck = duckFromMixSettings(target);
    QCOMPARE(duck.size(), 12);
    QVERIFY(!duck.contains(QStringLiteral("mode")) && !duck.contains(QStringLiteral("onlyVoice")));
    // The integer 1 in target.duck becomes a JSON boolean, while the detector keeps its number.
    QCOMPARE(duck.value(QStringLiteral("enabled")), QJsonValue(true));
    QCOMPARE(duck.value(QStringLiteral("triggerChannelId")), QJsonValue(QStringLiteral("channel-mic")));
    QCOMPARE(duck.value(QStringLiteral("system")), QJsonValue(true));
    QCOMPARE(duck.value(QStringLiteral("detector")), QJsonValue(1));
    QCOMPARE(duck.value(QStringLiteral("holdMs")).toDouble(), 150.5);
    // A setting left alone keeps the default of the struct. The expected value is read from a
    // fresh MixTargetSettings, so it follows a change of that default.
    QCOMPARE(duck.value(QStringLiteral("thresholdDb")).toDouble(), static_cast<double>(MixTargetSettings{}.duckThresholdDb));
}

void TestSessionDocument::firstExcludedSource_data()
{
    QTest::addColumn<QJsonObject>("channel");
    QTest::addColumn<QJsonObject>("mix");
    QTest::addColumn<QString>("first");

    const QJsonObject channel = parseObject(R"({"sourceIds":["a","b"]})");
    // The channel lists a, then b, and the mix excludes b, then a. The answer is a, because the
    // channel's list is the one walked in order. An empty text stands for no match.
    QTest::newRow("channel order decides") << channel << parseObject(R"({"excludedSourceIds":["b","a"]})") << "a";
    QTest::newRow("second source") << channel << parseObject(R"({"excludedSourceIds":["b","z"]})") << "b";
    QTest::newRow("none excluded") << channel << parseObject(R"({"excludedSourceIds":["z"]})") << "";
    QTest::newRow("no list") << channel << QJsonObject() << "";
    QTest::newRow("no sources") << QJsonObject() << parseObject(R"({"excludedSourceIds":["a"]})") << "";
}

void TestSessionDocument::firstExcludedSource()
{
    QFETCH(QJsonObject, channel);
    QFETCH(QJsonObject, mix);
    QFETCH(QString, first);
    // The namespace is spelled out because the slot of the same name hides the free function
    // inside this class.
    QCOMPARE(zolv::session::firstExcludedSource(channel, mix), first);
}

} // namespace test_session_document

QTEST_GUILESS_MAIN(test_session_document::TestSessionDocument)
#include "test_session_document.moc"
