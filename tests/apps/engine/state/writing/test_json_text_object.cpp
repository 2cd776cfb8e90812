// Objects written straight to text against Qt's writer run on the same document built as a
// QJsonObject: numbers the writer writes in other forms, texts it escapes, keys in its order,
// members replaced, empty and nested parts; and reports whose large objects take the texts of
// equal ones written before.

#include "apps/engine/state/writing/json_object_texts.h"
#include "apps/engine/state/writing/json_text_object.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace test_json_text_object {

using namespace zolv::engine;

namespace {

QByteArray qtText(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QString showText(const QByteArray &text)
{
    return QString::fromUtf8(text);
}

// An entry of an engine report: enough members to be kept, one of them a nested object.
QJsonObject reportEntry(const QString &device, double reading)
{
    QJsonObject entry{{QStringLiteral("deviceId"), device},
                      {QStringLiteral("packets"), QJsonObject{{QStringLiteral("count"), reading * 2},
                                                              {QStringLiteral("gapUs"), reading / 3}}}};
    for (qsizetype index = entry.size(); index < JsonObjectTexts::kMinimumMembers; ++index)
        entry.insert(QStringLiteral("reading%1").arg(index), reading + double(index));
    return entry;
}

// A report holding its entries twice, as the engine's holds its input and monitor: once by name and
// once in a list.
QJsonObject reportOf(const QJsonObject &input, const QJsonObject &monitor, const QJsonObject &live)
{
    return {{QStringLiteral("input"), input}, {QStringLiteral("inputs"), QJsonArray{input}},
            {QStringLiteral("monitor"), monitor}, {QStringLiteral("live"), live},
            {QStringLiteral("outputs"), QJsonArray{monitor, live}}};
}

} // namespace

class TestJsonTextObject : public QObject
{
    Q_OBJECT

private slots:
    // One number under one key, written as Qt writes it inside a document.
    void numbersAsQtWritesThem_data()
    {
        QTest::addColumn<double>("value");
        QTest::newRow("zero") << 0.0;
        QTest::newRow("negative zero") << -0.0;
        QTest::newRow("integral") << 48000.0;
        QTest::newRow("negative integral") << -96.0;
        QTest::newRow("fraction") << 0.1;
        QTest::newRow("float promoted") << double(0.1f);
        QTest::newRow("2^53 + 2") << 9007199254740994.0;
        QTest::newRow("1e15, an integer to the writer") << 1e15;
        QTest::newRow("-1e15") << -1e15;
        QTest::newRow("1e16") << 1e16;
        QTest::newRow("2^62") << 4611686018427387904.0;
        QTest::newRow("2^63") << 9223372036854775808.0;
        QTest::newRow("-2^63") << -9223372036854775808.0;
        QTest::newRow("1e21") << 1e21;
        QTest::newRow("-3e300") << -3e300;
        QTest::newRow("1e-7") << 1e-7;
        QTest::newRow("smallest normal") << std::numeric_limits<double>::min();
        QTest::newRow("denormal") << std::numeric_limits<double>::denorm_min();
        QTest::newRow("largest") << std::numeric_limits<double>::max();
        QTest::newRow("NaN") << std::numeric_limits<double>::quiet_NaN();
        QTest::newRow("infinity") << std::numeric_limits<double>::infinity();
        QTest::newRow("minus infinity") << -std::numeric_limits<double>::infinity();
        QTest::newRow("-23.000000000000004") << -23.000000000000004;
    }
    void numbersAsQtWritesThem()
    {
        QFETCH(double, value);
        JsonTextObject object;
        object.insert(QStringLiteral("v"), value);
        QCOMPARE(showText(object.text()), showText(qtText(QJsonObject{{QStringLiteral("v"), value}})));
        QCOMPARE(showText(jsonPairText(value, -value)), showText(QJsonDocument(QJsonArray{value, -value}).toJson(QJsonDocument::Compact)));
        QCOMPARE(showText(jsonValueText(QJsonValue(value))), showText(jsonNumberText(value)));
        JsonTextObject pair;
        pair.insertPair(QStringLiteral("v"), value, 1.5);
        QCOMPARE(showText(pair.text()), showText(qtText(QJsonObject{{QStringLiteral("v"), QJsonArray{value, 1.5}}})));
    }

    // Numbers of every magnitude, from random bits and from readings rounded to a few decimals:
    // each is written as Qt writes it in an array.
    void randomNumbersAsQtWritesThem()
    {
        QRandomGenerator random(81);
        QJsonArray numbers;
        for (int k = 0; k < 20000; ++k) {
            const quint64 bits = random.generate64();
            double value;
            std::memcpy(&value, &bits, sizeof value);
            numbers.append(value);
            numbers.append(std::round(random.generateDouble() * 2e6 - 1e6) / 100.0);
            numbers.append(double(float(random.generateDouble())));
            numbers.append(random.generateDouble() * std::pow(10.0, int(random.bounded(40)) - 20));
        }
        QByteArray text = "[";
        for (qsizetype k = 0; k < numbers.size(); ++k) {
            if (k > 0)
                text.append(',');
            appendJsonNumber(text, numbers.at(k).toDouble());
        }
        text.append(']');
        const QByteArray expected = QJsonDocument(numbers).toJson(QJsonDocument::Compact);
        const qsizetype at = std::mismatch(text.begin(), text.end(), expected.begin(), expected.end()).first - text.begin();
        QVERIFY2(text == expected, text.mid(std::max<qsizetype>(0, at - 40), 80) + " instead of " +
                                       expected.mid(std::max<qsizetype>(0, at - 40), 80));
    }

    // Texts as values and as keys: quotes, backslashes, control characters, text beyond ASCII.
    void textsAsQtEscapesThem_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("empty") << QString();
        QTest::newRow("plain") << QStringLiteral("source-mic");
        QTest::newRow("ends of the plain range") << QStringLiteral(" plain~");
        // Each escaped character alone in plain text, so that no other one gives the text away.
        QTest::newRow("quote") << QStringLiteral("a\"b");
        QTest::newRow("backslash") << QStringLiteral("a\\b");
        QTest::newRow("quote and backslash") << QStringLiteral("a\"b\\c");
        QTest::newRow("short escapes") << QStringLiteral("\b\f\n\r\t");
        QTest::newRow("unit separator") << QStringLiteral("plain\u001f");
        QTest::newRow("delete") << QStringLiteral("plain\u007f");
        QTest::newRow("other control characters") << QStringLiteral("\u0001\u001f\u007f");
        QTest::newRow("Latin-1 beyond ASCII") << QStringLiteral("plain\u00a0");
        QTest::newRow("slash") << QStringLiteral("a/b");
        QTest::newRow("beyond ASCII") << QStringLiteral("麦克风 é");
        QTest::newRow("beyond the basic plane") << QStringLiteral("\U0001F3A4");
        QTest::newRow("lone surrogate") << QString(QChar(0xd800));
    }
    void textsAsQtEscapesThem()
    {
        QFETCH(QString, text);
        JsonTextObject object;
        object.insert(QStringLiteral("v"), text);
        object.insert(text, true);
        // Inside a document given as a QJsonObject, as key and as array element.
        const QJsonObject nested{{text, QJsonArray{text, 1e21, -0.0, QJsonValue::Null, QJsonObject()}}, {QStringLiteral("k"), 3}};
        object.insert(QStringLiteral("o"), nested);
        QCOMPARE(showText(object.text()),
                 showText(qtText(QJsonObject{{QStringLiteral("v"), text}, {text, true}, {QStringLiteral("o"), nested}})));
    }

    // Keys in whatever order they come are written in the order of a QJsonObject; a key inserted
    // again replaces its member; members of every kind, empty parts and nested objects included.
    void membersInQtsOrder()
    {
        const QStringList keys{QStringLiteral("zeta"), QStringLiteral("Zeta"), QStringLiteral("a"), QStringLiteral("ab"),
                               QString(), QStringLiteral("a b"), QStringLiteral("é"), QStringLiteral("键"),
                               QStringLiteral("\uffff"), QStringLiteral("\U0001F3A4"), QStringLiteral("10"),
                               QStringLiteral("9"), QStringLiteral("channel-mic"), QStringLiteral("channel-Mic")};
        JsonTextObject nested;
        nested.insert(QStringLiteral("peak"), 0.5);
        JsonTextObject empty;
        QJsonObject expected;
        JsonTextObject object;
        for (qsizetype k = 0; k < keys.size(); ++k) {
            switch (k % 7) {
            case 0:
                object.insert(keys[k], double(k) / 3.0);
                expected.insert(keys[k], double(k) / 3.0);
                break;
            case 1:
                object.insert(keys[k], k % 2 == 0);
                expected.insert(keys[k], k % 2 == 0);
                break;
            case 2:
                object.insertNull(keys[k]);
                expected.insert(keys[k], QJsonValue::Null);
                break;
            case 3:
                object.insert(keys[k], nested);
                expected.insert(keys[k], QJsonObject{{QStringLiteral("peak"), 0.5}});
                break;
            case 4:
                object.insert(keys[k], empty);
                expected.insert(keys[k], QJsonObject());
                break;
            case 5:
                object.insert(keys[k], QJsonValue(QJsonArray()));
                expected.insert(keys[k], QJsonArray());
                break;
            default:
                object.insert(keys[k], QJsonObject{{QStringLiteral("b"), QJsonArray{1, QStringLiteral("x")}}, {QStringLiteral("a"), 2}});
                expected.insert(keys[k], QJsonObject{{QStringLiteral("b"), QJsonArray{1, QStringLiteral("x")}}, {QStringLiteral("a"), 2}});
                break;
            }
        }
        // Replaced: the last value stands, in its key's place.
        object.insert(QStringLiteral("a"), QStringLiteral("again"));
        expected.insert(QStringLiteral("a"), QStringLiteral("again"));
        object.insert(QStringLiteral("zeta"), 7);
        expected.insert(QStringLiteral("zeta"), 7);
        QCOMPARE(showText(object.text()), showText(qtText(expected)));
        QCOMPARE(showText(JsonTextObject().text()), QStringLiteral("{}"));
    }

    // Literal keys in one order after another, each list written twice, and the same texts as keys
    // made at run time: always Qt's order and names.
    void literalKeysInEveryOrder_data()
    {
        QTest::addColumn<QString>("orders"); // lists of indexes into the keys, separated by spaces
        QTest::newRow("one order") << QStringLiteral("012345678");
        QTest::newRow("reversed after") << QStringLiteral("012345678 876543210");
        QTest::newRow("fewer, then more") << QStringLiteral("1023 10234567 102345678");
        QTest::newRow("a key replaced") << QStringLiteral("0123456781 012345678");
        QTest::newRow("run-time keys between") << QStringLiteral("012345678 r876543210 876543210");
        QTest::newRow("every rotation") << QStringLiteral("012345678 123456780 234567801 345678012 012345678");
    }
    void literalKeysInEveryOrder()
    {
        QFETCH(QString, orders);
        static const QString kKeys[] = {QStringLiteral("submittedFrames"), QStringLiteral("mix"),
                                        QStringLiteral("connected"), QStringLiteral("z\u00e9\"q"),
                                        QStringLiteral("left"), QStringLiteral("Left"), QStringLiteral("right"),
                                        QStringLiteral("processedUs"), QStringLiteral("monitor")};
        for (const QString &order : orders.split(QLatin1Char(' '))) {
            const bool runTime = order.startsWith(QLatin1Char('r'));
            for (int pass = 0; pass < 2; ++pass) {
                JsonTextObject object;
                QJsonObject expected;
                double value = 0.25;
                for (const QChar index : order) {
                    if (!index.isDigit())
                        continue;
                    const QString &literal = kKeys[index.digitValue()];
                    const QString key = runTime ? QString::fromUtf8(literal.toUtf8()) : literal;
                    object.insert(key, value);
                    expected.insert(key, value);
                    value += 1.0;
                }
                QCOMPARE(showText(object.text()), showText(qtText(expected)));
            }
        }
    }

    // Reports in turn through one set of kept texts, each against Qt's writer: the entries that
    // stand twice in a report are written once; an entry that changed in one reading only (nested
    // or not), or that equals another in everything but one member, is written with its own.
    void reportsTakeOnlyTheTextsOfEqualObjects()
    {
        JsonObjectTexts texts;
        const QJsonObject first =
            reportOf(reportEntry("mic", 1), reportEntry("speakers", 2), reportEntry("headset", 2));
        QCOMPARE(showText(jsonValueText(first, texts)), showText(qtText(first)));
        // Monitor and live are written once each, so is the input, and nothing else is equal.
        QCOMPARE(texts.reuses(), 3);

        QJsonObject nestedChange = reportEntry("mic", 1);
        nestedChange.insert("packets", QJsonObject{{"count", 2.0}, {"gapUs", 0.5}});
        QJsonObject memberChange = reportEntry("speakers", 2);
        memberChange.insert("reading5", -7.25);
        // The live entry differs from the monitor's in its device alone.
        const QList<QJsonObject> later{
            reportOf(nestedChange, reportEntry("speakers", 2), reportEntry("headset", 2)),
            reportOf(nestedChange, memberChange, reportEntry("speakers", 2)),
            first,
        };
        for (const QJsonObject &report : later)
            QCOMPARE(showText(jsonValueText(report, texts)), showText(qtText(report)));

        // A text object's member takes the kept text too.
        const QJsonObject input = reportEntry("mic", 9);
        JsonTextObject status;
        status.insert(QStringLiteral("status"), input, texts);
        const int before = texts.reuses();
        QCOMPARE(showText(jsonValueText(reportOf(input, memberChange, memberChange), texts)),
                 showText(qtText(reportOf(input, memberChange, memberChange))));
        QCOMPARE(showText(status.text()), showText(qtText(QJsonObject{{"status", input}})));
        QVERIFY(texts.reuses() > before);

        // Forgotten: the next report takes only the texts of its own repeated entries.
        texts.clear();
        const int cleared = texts.reuses();
        QCOMPARE(showText(jsonValueText(first, texts)), showText(qtText(first)));
        QCOMPARE(texts.reuses() - cleared, 3);
    }
};

} // namespace test_json_text_object

QTEST_GUILESS_MAIN(test_json_text_object::TestJsonTextObject)
#include "test_json_text_object.moc"
