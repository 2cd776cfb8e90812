/*
 * Checks validateVoiceChainParameters, which turns a complete JSON parameter object into a
 * VoiceChainSettings record or refuses it with a message. Rows are made by altering the output of
 * voiceChainParameters, so the accepted shape is the one the writer produces. They cover the set
 * of keys, the range of single values and the rules that tie two members together, and they fix
 * which fault is reported when there are several.
 */
#include "core/session/settings/voice_chain_parameters.h"
#include "core/session/settings/voice_chain_validation.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QTest>

namespace test_voice_chain_validation {

using namespace zolv::session;

namespace {

// Marks an accepted row in the table and is also the text that check starts with. An accepted
// object must therefore leave the error text alone.
const QString kUntouched = QStringLiteral("untouched");

QJsonObject defaults()
{
    return voiceChainParameters(VoiceChainSettings{});
}

// Works on its own copy, so the caller's object stays as it was. insert replaces a key that exists
// and adds one that does not, which the extra-member row relies on.
QJsonObject with(QJsonObject object, const QJsonObject &members)
{
    for (auto it = members.constBegin(); it != members.constEnd(); ++it)
        object.insert(it.key(), it.value());
    return object;
}

// Builds the six entries a band member needs, with the last band set apart: bands(0, 3) gives
// [0,0,0,0,0,3].
QJsonArray bands(const QJsonValue &first, const QJsonValue &last)
{
    return QJsonArray{first, first, first, first, first, last};
}

} // namespace

class TestVoiceChainValidation : public QObject
{
    Q_OBJECT

private slots:
    void check_data();
    void check();
    void decodesEveryMember();
};

void TestVoiceChainValidation::check_data()
{
    QTest::addColumn<QJsonValue>("parameters");
    QTest::addColumn<QString>("error"); // kUntouched when accepted

    const QString incomplete = QStringLiteral("人声处理参数必须完整且无未知字段");
    const QString cutOff = QStringLiteral("低切频率必须低于高切频率");
    const QString dynamic = QStringLiteral("动态均衡仅支持钟形与搁架");

    QTest::newRow("defaults") << QJsonValue(defaults()) << kUntouched;
    QJsonObject missing = defaults();
    missing.remove(QStringLiteral("reverbWidth"));
    QTest::newRow("member missing") << QJsonValue(missing) << incomplete;
    QTest::newRow("member added") << QJsonValue(with(defaults(), {{QStringLiteral("extra"), 1}}))
                                  << incomplete;
    // Adding a differently spelled key brings the count back to 65, so a check on size alone would
    // accept this object. The names have to be compared too.
    QJsonObject renamed = missing;
    renamed.insert(QStringLiteral("ReverbWidth"), 1);
    QTest::newRow("same count, other name") << QJsonValue(renamed) << incomplete;
    QTest::newRow("array") << QJsonValue(QJsonArray{}) << incomplete;
    QTest::newRow("null") << QJsonValue() << incomplete;

    // The order is strict: 1000 with 1000 is refused, and 999 with 1000 passes.
    QTest::newRow("gate cut-offs equal")
        << QJsonValue(with(defaults(), {{QStringLiteral("gateSidechainHPHz"), 1000},
                                        {QStringLiteral("gateSidechainLPHz"), 1000}}))
        << cutOff;
    QTest::newRow("gate cut-offs ordered")
        << QJsonValue(with(defaults(), {{QStringLiteral("gateSidechainHPHz"), 999},
                                        {QStringLiteral("gateSidechainLPHz"), 1000}}))
        << kUntouched;
    QTest::newRow("reverb cut-offs equal")
        << QJsonValue(with(defaults(), {{QStringLiteral("reverbLowCutHz"), 1000},
                                        {QStringLiteral("reverbHighCutHz"), 1000}}))
        << cutOff;
    // Two faults at once: gain 9 is above its top of 8 and the reverb cut-offs are equal. The
    // single-value fault is the one reported.
    QTest::newRow("range checked before cut-off order")
        << QJsonValue(with(defaults(), {{QStringLiteral("gain"), 9},
                                        {QStringLiteral("reverbLowCutHz"), 1000},
                                        {QStringLiteral("reverbHighCutHz"), 1000}}))
        << QStringLiteral("参数类型或范围无效：gain");
    // Both values are out of range, and attackMs is named because it sorts before reverbWidth, not
    // because of the order of insertion.
    QTest::newRow("first key in sorted order reported")
        << QJsonValue(with(defaults(), {{QStringLiteral("reverbWidth"), 3},
                                        {QStringLiteral("attackMs"), 0}}))
        << QStringLiteral("参数类型或范围无效：attackMs");

    // Type 3 may not be dynamic, while type 2 may, and type 5 is fine as long as its band is
    // static. normaliseVoiceChainSettings clears the flag in such a case, but validation refuses
    // the whole object.
    QTest::newRow("dynamic low cut")
        << QJsonValue(with(defaults(), {{QStringLiteral("eqType"), bands(0, 3)},
                                        {QStringLiteral("eqDynamic"), bands(false, true)}}))
        << dynamic;
    QTest::newRow("dynamic high shelf")
        << QJsonValue(with(defaults(), {{QStringLiteral("eqType"), bands(0, 2)},
                                        {QStringLiteral("eqDynamic"), bands(false, true)}}))
        << kUntouched;
    QTest::newRow("static notch")
        << QJsonValue(with(defaults(), {{QStringLiteral("eqType"), bands(0, 5)},
                                        {QStringLiteral("eqDynamic"), bands(false, false)}}))
        << kUntouched;
}

void TestVoiceChainValidation::check()
{
    QFETCH(QJsonValue, parameters);
    QFETCH(QString, error);
    VoiceChainSettings settings;
    QString text = kUntouched;
    // The expected return value is derived from the error column, so a row cannot state an
    // acceptance and a message at the same time.
    QCOMPARE(validateVoiceChainParameters(parameters, settings, text), error == kUntouched);
    QCOMPARE(text, error);
}

// Changes floats, a code, a switch and single bands, then sends the record out and back. decoded
// starts from the defaults, so a changed member that was not carried over would make the objects
// differ.
void TestVoiceChainValidation::decodesEveryMember()
{
    VoiceChainSettings changed;
    changed.ratio = 5.0f;
    changed.compressorDetector = 1;
    changed.eqHz[5] = 12000.0f;
    changed.eqDynamic[1] = true;
    changed.limiterTruePeak = true;
    changed.reverbMix = 0.5f;
    VoiceChainSettings decoded;
    QString error;
    QVERIFY(validateVoiceChainParameters(voiceChainParameters(changed), decoded, error));
    QVERIFY(error.isNull());
    QCOMPARE(voiceChainParameters(decoded), voiceChainParameters(changed));
}

} // namespace test_voice_chain_validation

QTEST_GUILESS_MAIN(test_voice_chain_validation::TestVoiceChainValidation)
#include "test_voice_chain_validation.moc"
