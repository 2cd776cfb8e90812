// The input binding check: one row per refusal in the order of the checks, the binding count limit,
// channels a present or an absent input takes, and the channel claims with their microphone flag.

#include "apps/engine/bindings/input_binding_validation.h"
#include "core/session/common/string_hash.h"
#include "core/session/document/default_session_document.h"
#include "core/session/document/session_records.h"

#include <QJsonArray>
#include <QTest>

namespace test_input_binding_validation {

using namespace zolv::engine;

// A claim as the check should hand it to the engine.
struct ExpectedClaim {
    // Kept as text for readable rows; the claim itself carries the fnv1a64 hash of it, which the
    // comparison computes.
    QString sourceId;
    QString endpointId;
    int left = 0;
    int right = 0;
    // True for source-mic on whatever input it is bound to, and for another source when its input
    // has the role "microphone". Compared with the claim's primary field.
    bool microphone = false;
};

} // namespace test_input_binding_validation

// The macro specialises a template of the global namespace, which is why the test's namespace is
// closed before it and opened again after it. Without it QFETCH could not carry the list.
Q_DECLARE_METATYPE(QList<test_input_binding_validation::ExpectedClaim>)

namespace test_input_binding_validation {

namespace {

// Takes raw JSON values rather than strings and ints, so that rows can put a wrong type into any
// field.
QJsonObject bind(const QJsonValue &sourceId, const QJsonValue &endpointId, const QJsonValue &left, const QJsonValue &right)
{
    return {{"sourceId", sourceId}, {"endpointId", endpointId}, {"left", left}, {"right", right}};
}

// The default document with two more physical sources and a source of another kind.
QJsonObject document()
{
    QJsonObject document = zolv::session::defaultSessionDocument();
    QJsonArray sources = document.value("sources").toArray();
    // source-mic is already in the default document. These two give rows more sources that may be
    // bound, needed to let several compete for channels.
    for (const char *id : {"source-line", "source-guitar"}) {
        QJsonObject source = zolv::session::makeSourceRecord(QLatin1String(id), QLatin1String(id));
        // Overwrites the kind of the new record; "device" is what makes a source physical for the
        // check.
        source.insert("kind", "device");
        sources.append(source);
    }
    document.insert("sources", sources);
    return document;
}

// A stereo line input, a four-channel interface and a stereo microphone.
InputBindingFacts facts()
{
    // The check takes the role of an input from here and its number of channels from the function
    // below.
    const QJsonObject inventory{
        {"inputs", QJsonArray{QJsonObject{{"id", "stereo"}, {"deviceRole", "line"}},
                              QJsonObject{{"id", "quad"}, {"deviceRole", "unknown"}},
                              QJsonObject{{"id", "usb-mic"}, {"deviceRole", "microphone"}}}}};
    // Gives 4 channels for "quad", 0 for "gone", which is also missing from the inventory, and 2
    // for the others.
    return {inventory, [](const QString &endpointId) {
                return endpointId == QLatin1String("quad") ? 4 : endpointId == QLatin1String("gone") ? 0 : 2;
            }};
}

} // namespace

class TestInputBindingValidation : public QObject
{
    Q_OBJECT

private slots:
    // Rows follow the order of the checks, and a refused row breaks the rule it names while
    // passing the earlier ones. Claims are compared for accepted rows only, so refused rows leave
    // them empty.
    void bindings_data()
    {
        QTest::addColumn<QJsonArray>("bindings");
        QTest::addColumn<QString>("refusal");
        QTest::addColumn<QList<ExpectedClaim>>("claims");
        const QString fields = QStringLiteral("输入绑定字段无效");
        const QString choice = QStringLiteral("输入身份或声道选择无效");
        const QString taken = QStringLiteral("输入声道已由其他音源采集，请复用该音源或选择不同声道");
        const QString noChannel = QStringLiteral("所选输入没有该声道");

        // All 64 ask for the same two channels, yet they pass: their sources are not in the
        // document, so they neither take channels nor make claims.
        QJsonArray sixtyFour;
        for (int index = 0; index < 64; ++index)
            sixtyFour.append(bind(QStringLiteral("elsewhere-%1").arg(index), "stereo", 0, 1));
        // The leading number is no binding and would be refused for its fields if it were read.
        // Getting the count refusal instead proves that the size is checked first.
        QJsonArray sixtyFive{QJsonValue(7)};
        for (int index = 0; index < 64; ++index)
            sixtyFive.append(sixtyFour.at(index));
        QTest::newRow("64 bindings") << sixtyFour << QString() << QList<ExpectedClaim>{};
        QTest::newRow("65 bindings, before any is read") << sixtyFive << QStringLiteral("输入绑定数量超限") << QList<ExpectedClaim>{};

        // The keys must be exactly the four known ones; one more is refused just like one less.
        QJsonObject extra = bind("source-mic", "stereo", 0, 1);
        extra.insert("gain", 1);
        QJsonObject missing = bind("source-mic", "stereo", 0, 1);
        missing.remove("right");
        QTest::newRow("extra key") << QJsonArray{extra} << fields << QList<ExpectedClaim>{};
        QTest::newRow("missing key") << QJsonArray{missing} << fields << QList<ExpectedClaim>{};
        QTest::newRow("not an object") << QJsonArray{QJsonValue("source-mic")} << fields << QList<ExpectedClaim>{};
        QTest::newRow("source id a number") << QJsonArray{bind(3, "stereo", 0, 1)} << fields << QList<ExpectedClaim>{};

        // A numeric string is not converted, so "1" is no channel number. The fields are all
        // there, hence the refusal for the choice and not for the fields.
        QTest::newRow("left a digit in a string") << QJsonArray{bind("source-mic", "stereo", "1", 1)} << choice << QList<ExpectedClaim>{};
        QTest::newRow("left 1.5") << QJsonArray{bind("source-mic", "stereo", 1.5, 1)} << choice << QList<ExpectedClaim>{};
        QTest::newRow("left -1") << QJsonArray{bind("source-mic", "stereo", -1, 1)} << choice << QList<ExpectedClaim>{};
        // The input has only two channels, but the refusal is about the number itself: the range
        // is checked before the input's own channels are looked at.
        QTest::newRow("right 32") << QJsonArray{bind("source-mic", "stereo", 0, 32)} << choice << QList<ExpectedClaim>{};
        QTest::newRow("empty source id") << QJsonArray{bind("", "stereo", 0, 1)} << choice << QList<ExpectedClaim>{};
        QTest::newRow("source id of 129") << QJsonArray{bind(QString(129, u's'), "stereo", 0, 1)} << choice << QList<ExpectedClaim>{};
        QTest::newRow("endpoint id of 2049") << QJsonArray{bind("source-mic", QString(2049, u'e'), 0, 1)} << choice << QList<ExpectedClaim>{};
        QTest::newRow("empty endpoint id") << QJsonArray{bind("source-mic", "", 0, 1)} << choice << QList<ExpectedClaim>{};
        // Neither the input nor the channels overlap, and the source is not even in the document.
        // A source id may still appear just once.
        QTest::newRow("one source twice") << QJsonArray{bind("elsewhere", "stereo", 0, 1), bind("elsewhere", "quad", 2, 3)}
                                          << choice << QList<ExpectedClaim>{};

        QTest::newRow("an application source") << QJsonArray{bind("source-music", "stereo", 0, 1)}
                                               << QStringLiteral("只有物理音源能绑定输入设备") << QList<ExpectedClaim>{};
        // The pairs differ but share channel 1. Channels are claimed one by one, not as pairs, and
        // all of them exist on this input.
        QTest::newRow("0/1 then 1/2 of one input") << QJsonArray{bind("source-mic", "quad", 0, 1), bind("source-line", "quad", 1, 2)}
                                                   << taken << QList<ExpectedClaim>{};
        // Channels count from zero, so a stereo input ends at 1.
        QTest::newRow("2/3 of a stereo input") << QJsonArray{bind("source-line", "stereo", 2, 3)} << noChannel
                                               << QList<ExpectedClaim>{};

        // 2/3 and 0/0 lie apart, so two sources share one input. The last binding repeats 2/3, but
        // its source is not in the document and it is passed over without refusal or claim. Claims
        // keep the order of the bindings.
        QTest::newRow("2/3 of a four-channel input, and the rest")
            << QJsonArray{bind("source-line", "quad", 2, 3), bind("source-mic", "quad", 0, 0), bind("source-guitar", "usb-mic", 1, 1),
                          bind("elsewhere", "quad", 2, 3)}
            << QString()
            << QList<ExpectedClaim>{{"source-line", "quad", 2, 3, false}, {"source-mic", "quad", 0, 0, true},
                                    {"source-guitar", "usb-mic", 1, 1, true}};
        // An input the inventory does not list: accepted without a claim, its channels still taken.
        QTest::newRow("absent input") << QJsonArray{bind("source-line", "gone", 0, 1), bind("source-mic", "stereo", 0, 1)} << QString()
                                      << QList<ExpectedClaim>{{"source-mic", "stereo", 0, 1, true}};
        // No channel count is known for an absent input, so 4/5 passes the channel check; 5/6 then
        // meets the taken channel 5. Without this the conflict would appear only once the device
        // is plugged in.
        QTest::newRow("absent input, its channel again")
            << QJsonArray{bind("source-line", "gone", 4, 5), bind("source-guitar", "gone", 5, 6)} << taken << QList<ExpectedClaim>{};
    }

    void bindings()
    {
        QFETCH(QJsonArray, bindings);
        QFETCH(QString, refusal);
        QFETCH(QList<ExpectedClaim>, claims);
        // Starts with a leftover claim, so an accepted check must replace the list; merely
        // appending to it would make the size differ below.
        std::vector<InputChannelClaim> made{InputChannelClaim{1, "stale", 0, 1, 0}};
        QString error;
        const bool accepted = validateInputBindings(facts(), bindings, document(), made, error);
        // The text is compared before the result, so a failing row shows which refusal came. An
        // accepted row must leave the text empty.
        QCOMPARE(error, refusal);
        QCOMPARE(accepted, refusal.isEmpty());
        // What the list holds after a refusal is not pinned here, so callers should not read it
        // then.
        if (!accepted)
            return;
        // Must come before the loop, where at() would throw if fewer claims were made than
        // expected.
        QCOMPARE(made.size(), std::size_t(claims.size()));
        for (qsizetype index = 0; index < claims.size(); ++index) {
            const ExpectedClaim &expected = claims.at(index);
            const InputChannelClaim &claim = made.at(std::size_t(index));
            // The claim carries no source text, so the expected id is hashed in the same way.
            QCOMPARE(claim.sourceKey, zolv::session::fnv1a64(expected.sourceId));
            QCOMPARE(claim.endpointId, expected.endpointId);
            QCOMPARE(claim.left, expected.left);
            QCOMPARE(claim.right, expected.right);
            // Only zero or non-zero matters in this field.
            QCOMPARE(claim.primary != 0, expected.microphone);
        }
    }
};

} // namespace test_input_binding_validation

// Needs no sound server or display: the facts are plain values and the check is called directly.
QTEST_GUILESS_MAIN(test_input_binding_validation::TestInputBindingValidation)
#include "test_input_binding_validation.moc"
