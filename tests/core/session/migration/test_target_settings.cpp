/*
 * Checks how the settings of one mix target are written to a JSON object and parsed back. The
 * cases change single members of the default object, since the parser wants the complete set and
 * refuses unknown names. The error text is filled with a marker before parsing, which shows
 * whether the parser wrote to it. The last test runs the whole way from object to settings and
 * back.
 */
#include "core/session/migration/target_settings.h"
#include "core/session/settings/voice_chain_parameters.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

namespace test_target_settings {

using namespace zolv::session;

namespace {

// Unlike the schema migration, which clears the text on success, this parser must leave it alone.
// The marker therefore doubles as the expected text of accepted rows.
const QString kUntouched = QStringLiteral("untouched");

QJsonObject defaults()
{
    return targetSettingsJson(MixTargetSettings{});
}

// A known key is replaced, so the object stays complete. A new key makes it one member too large,
// which the "one member more" row uses.
QJsonObject with(const QString &key, const QJsonValue &value)
{
    QJsonObject object = defaults();
    object.insert(key, value);
    return object;
}

} // namespace

class TestTargetSettings : public QObject
{
    Q_OBJECT

private slots:
    void defaultObjectIsWrittenFromFloats();
    void parse_data();
    void parse();
    void roundTripKeepsValues();
};

void TestTargetSettings::defaultObjectIsWrittenFromFloats()
{
    const QJsonObject object = defaults();
    QCOMPARE(object.size(), 22);
    // The float 0.7f widened to double. It differs from 0.7 by about 1.2e-8, which is more than
    // QCOMPARE tolerates for doubles, so writing the plain decimal would fail.
    QCOMPARE(object.value(QStringLiteral("system")).toDouble(), 0.699999988079071);
    QCOMPARE(object.value(QStringLiteral("master")).toDouble(), 0.800000011920929);
    QCOMPARE(object.value(QStringLiteral("duckThresholdDb")).toDouble(), -32.04119873046875);
    QCOMPARE(object.value(QStringLiteral("duckAttenuationDb")).toDouble(), -10.457574844360352);
    QCOMPARE(object.value(QStringLiteral("duck")), QJsonValue(false));
    QCOMPARE(object.value(QStringLiteral("duckMusic")), QJsonValue(true));
    QCOMPARE(object.value(QStringLiteral("duckDetector")), QJsonValue(0));
    QCOMPARE(object.value(QStringLiteral("voice")).toObject(), voiceChainParameters(VoiceChainSettings{}));
}

void TestTargetSettings::parse_data()
{
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<QString>("error"); // kUntouched when accepted

    const QString incomplete = QStringLiteral("版本 4 总线参数必须完整且无未知字段");
    const QString number = QStringLiteral("数值类型或范围无效");
    const QString flag = QStringLiteral("开关必须为布尔值");

    QTest::newRow("defaults") << QJsonValue(defaults()) << kUntouched;
    QTest::newRow("one member more") << QJsonValue(with(QStringLiteral("extra"), 1)) << incomplete;
    QJsonObject missing = defaults();
    missing.remove(QStringLiteral("duckDetector"));
    QTest::newRow("detector missing") << QJsonValue(missing) << incomplete;
    QTest::newRow("not an object") << QJsonValue(QJsonArray{}) << incomplete;

    // 1 and 200 are both accepted, and 0.5 falls just below the range.
    QTest::newRow("attack 1") << QJsonValue(with(QStringLiteral("duckAttackMs"), 1)) << kUntouched;
    QTest::newRow("attack 200") << QJsonValue(with(QStringLiteral("duckAttackMs"), 200)) << kUntouched;
    QTest::newRow("attack 0.5") << QJsonValue(with(QStringLiteral("duckAttackMs"), 0.5)) << number;
    QTest::newRow("master 1") << QJsonValue(with(QStringLiteral("master"), 1)) << kUntouched;
    QTest::newRow("master 1.01") << QJsonValue(with(QStringLiteral("master"), 1.01)) << number;
    QTest::newRow("level as text") << QJsonValue(with(QStringLiteral("mic"), QStringLiteral("1"))) << number;
    // The detector must be a whole number, however it was written: 1.0 passes and 0.5 does not.
    QTest::newRow("detector 1.0") << QJsonValue(with(QStringLiteral("duckDetector"), 1.0)) << kUntouched;
    QTest::newRow("detector 0.5") << QJsonValue(with(QStringLiteral("duckDetector"), 0.5)) << number;
    QTest::newRow("mute as number") << QJsonValue(with(QStringLiteral("micMuted"), 1)) << flag;
    QTest::newRow("duck as number") << QJsonValue(with(QStringLiteral("duck"), 1)) << flag;

    QJsonObject voice = voiceChainParameters(VoiceChainSettings{});
    voice.insert(QStringLiteral("unknown"), 1);
    // Two errors in one object. A master of 5 alone would give the number message, so getting the
    // voice message shows which check runs first.
    QJsonObject badVoice = with(QStringLiteral("voice"), voice);
    badVoice.insert(QStringLiteral("master"), 5);
    QTest::newRow("voice checked before levels")
        << QJsonValue(badVoice) << QStringLiteral("人声处理参数必须完整且无未知字段");
}

void TestTargetSettings::parse()
{
    QFETCH(QJsonValue, value);
    QFETCH(QString, error);
    MixTargetSettings target;
    QString text = kUntouched;
    // The return value and the text must agree: true goes with an untouched marker, false with the
    // message of the row.
    QCOMPARE(parseTargetSettings(value, target, text), error == kUntouched);
    QCOMPARE(text, error);
}

void TestTargetSettings::roundTripKeepsValues()
{
    QJsonObject object = defaults();
    // 0.3 is held as a float, so it is written back as 0.3f widened, about 0.300000012, and not as
    // the number that was read.
    object.insert(QStringLiteral("music"), 0.3);
    object.insert(QStringLiteral("duck"), true);
    object.insert(QStringLiteral("duckDetector"), 1);
    object.insert(QStringLiteral("effectsMuted"), true);
    object.insert(QStringLiteral("duckSidechainHPHz"), 120);
    MixTargetSettings target;
    QString error;
    QVERIFY(parseTargetSettings(object, target, error));
    QCOMPARE(target.music, 0.3f);
    // duck is tested as a bit field: the JSON flag is bit 0, and nothing is claimed about the
    // other bits.
    QCOMPARE(target.duck & 1u, 1u);
    QCOMPARE(target.duckDetector, 1);
    QVERIFY(target.effectsMuted);

    const QJsonObject written = targetSettingsJson(target);
    // keys() is sorted, so this compares the sets of members, whatever order they were inserted
    // in.
    QCOMPARE(written.keys(), object.keys());
    QCOMPARE(written.value(QStringLiteral("music")).toDouble(), static_cast<double>(0.3f));
    QCOMPARE(written.value(QStringLiteral("duck")), QJsonValue(true));
    QCOMPARE(written.value(QStringLiteral("duckSidechainHPHz")), QJsonValue(120));
}

} // namespace test_target_settings

QTEST_GUILESS_MAIN(test_target_settings::TestTargetSettings)
#include "test_target_settings.moc"
