// Whether a binding's endpoint can be opened in the engine format, over an inventory as device
// discovery keeps it.

#include "apps/engine/workspace_import/binding_endpoint_usability.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QTest>

namespace test_binding_endpoint_usability {

using zolv::engine::isBindingEndpointUsable;

namespace {

// Passing QJsonValue::Undefined leaves a field out, which keeps "not stated" apart from a stated
// false: entry("unsure", 2, QJsonValue::Undefined) has a preferredFormat of 2 channels and no
// supportsEngineFormat key.
QJsonObject entry(const char *id, QJsonValue channels, QJsonValue engineFormat)
{
    QJsonObject endpoint{{"id", id}, {"nativeId", QStringLiteral("native-") + QLatin1String(id)}};
    // Without this check an undefined count would still leave an empty preferredFormat object, not
    // an entry without one.
    if (!channels.isUndefined())
        endpoint.insert("preferredFormat", QJsonObject{{"channels", channels}});
    if (!engineFormat.isUndefined())
        endpoint.insert("supportsEngineFormat", engineFormat);
    return endpoint;
}

// No id stands in both lists, so a lookup in the wrong direction finds nothing. "phones" is listed
// twice, with 2 and then 8 channels, to show which entry counts.
QJsonObject inventory()
{
    return QJsonObject{
        {"inputs", QJsonArray{entry("mic", 2, true), entry("eight", 8, true)}},
        {"outputs", QJsonArray{entry("phones", 2, true), entry("phones", 8, true), entry("raw", 2, false),
                               entry("unsure", 2, QJsonValue::Undefined), entry("formatless", QJsonValue::Undefined, true),
                               entry("stringly", "2", true)}},
        {"endpointService", false}};
}

} // namespace

class TestBindingEndpointUsability : public QObject
{
    Q_OBJECT

private slots:
    // Channels count from 0, so a 2-channel endpoint takes 0 and 1 and refuses 2.
    void usable_data()
    {
        QTest::addColumn<QString>("endpoint");
        // The channels are QJsonValue and not int so that a row can also hand over strings.
        QTest::addColumn<QJsonValue>("left");
        QTest::addColumn<QJsonValue>("right");
        QTest::addColumn<bool>("isInput");
        QTest::addColumn<bool>("usable");
        QTest::newRow("stereo output on 0/1") << "phones" << QJsonValue(0) << QJsonValue(1) << false << true;
        // The first entry of an id decides, not a later one with more channels.
        QTest::newRow("stereo output on 2/3") << "phones" << QJsonValue(2) << QJsonValue(3) << false << false;
        QTest::newRow("input tested as an output") << "mic" << QJsonValue(0) << QJsonValue(1) << false << false;
        // Format and channels would pass here; only the missing entry under "inputs" refuses it.
        QTest::newRow("output tested as an input") << "phones" << QJsonValue(0) << QJsonValue(1) << true << false;
        QTest::newRow("input on 0/1") << "mic" << QJsonValue(0) << QJsonValue(1) << true << true;
        // Left and right may name the same channel.
        QTest::newRow("mono input on channel 1") << "mic" << QJsonValue(1) << QJsonValue(1) << true << true;
        // Left 0 fits, so the right side alone causes the refusal; the next row turns this round.
        QTest::newRow("input right beyond its channels") << "mic" << QJsonValue(0) << QJsonValue(2) << true << false;
        QTest::newRow("input left beyond its channels") << "mic" << QJsonValue(2) << QJsonValue(0) << true << false;
        // 7 is the last channel of eight, the upper edge that still passes.
        QTest::newRow("eight-channel input on 6/7") << "eight" << QJsonValue(6) << QJsonValue(7) << true << true;
        QTest::newRow("not listed") << "gone" << QJsonValue(0) << QJsonValue(1) << false << false;
        QTest::newRow("no engine format") << "raw" << QJsonValue(0) << QJsonValue(1) << false << false;
        // A missing flag refuses just as a stated false does.
        QTest::newRow("engine format not stated") << "unsure" << QJsonValue(0) << QJsonValue(1) << false << false;
        QTest::newRow("no preferred format") << "formatless" << QJsonValue(0) << QJsonValue(1) << false << false;
        // The count "2" is not read as the number 2, so even channels 0 and 1 are refused.
        QTest::newRow("channel count as a string") << "stringly" << QJsonValue(0) << QJsonValue(1) << false << false;
        // Channels that do not read as integers count as 0.
        QTest::newRow("channels as strings") << "phones" << QJsonValue("4") << QJsonValue("5") << false << true;
    }
    // Qt Test runs this once for each row of usable_data(), which it finds by the name with
    // "_data" added.
    void usable()
    {
        // Each fetched name and type must match a column declared above, or the test aborts at run
        // time.
        QFETCH(QString, endpoint);
        QFETCH(QJsonValue, left);
        QFETCH(QJsonValue, right);
        QFETCH(bool, isInput);
        QFETCH(bool, usable);
        const QJsonObject binding{{"id", "binding"}, {"endpointId", endpoint}, {"left", left}, {"right", right}};
        QCOMPARE(isBindingEndpointUsable(inventory(), binding, isInput), usable);
    }
};

} // namespace test_binding_endpoint_usability

QTEST_GUILESS_MAIN(test_binding_endpoint_usability::TestBindingEndpointUsability)
#include "test_binding_endpoint_usability.moc"
