/*
 * Checks how device bindings are judged against a device inventory and a session document, and how
 * one binding in a list is replaced by its source id. Two of the tests are table driven: a data
 * function fills rows of JSON text and an expected answer, and the test of the same name parses a
 * row and calls the function under test. The inputs are built in memory from JSON, so no audio
 * device or server takes part. The replacement test runs one list through a hit and then two
 * misses, so its steps depend on their order.
 */
#include "apps/engine/faults/binding_resolution.h"
#include "fixtures/inventory_entries.h"
#include "fixtures/json_text.h"

#include <QTest>

namespace test_binding_resolution {

using namespace zolv::engine;
using zolv::testing::endpoint;
using zolv::testing::inventory;
using zolv::testing::jsonValue;
using zolv::testing::with;

namespace {

// Declares the ids the rows refer to: "source-mic" and "mix-monitor" are known here, while
// "source-gone", "source-x" and "mix-x" are left out so that lookups for them fail.
QJsonObject sessionDocument()
{
    return jsonValue(R"({"sources": [{"id": "source-mic", "kind": "device"}, {"id": "source-music", "kind": "device"}],
                         "mixes": [{"id": "mix-monitor"}, {"id": "mix-live"}]})")
        .toObject();
}

} // namespace

class TestBindingResolution : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test pairs a slot with its table through the _data suffix, so both names have to change
    // together.
    void resolvesAgainstTheInventory_data();
    void resolvesAgainstTheInventory();
    void targetExists_data();
    void targetExists();
    void replacesTheFirstBindingOfTheSource();
};

void TestBindingResolution::resolvesAgainstTheInventory_data()
{
    // QFETCH looks columns up by name and needs the same type, so a change here must be repeated
    // in the test body.
    QTest::addColumn<QJsonObject>("entry");
    QTest::addColumn<QString>("binding");
    QTest::addColumn<bool>("isInput");
    QTest::addColumn<bool>("resolves");

    const QJsonObject mono = endpoint(QStringLiteral("in"), QStringLiteral("Mic"), 1);
    const QJsonObject stereoOut = endpoint(QStringLiteral("out"), QStringLiteral("Phones"), 2);
    // A virtual playback endpoint paired with a recording endpoint, one channel, engine format stereo.
    const QJsonObject paired = with(endpoint(QStringLiteral("out"), QStringLiteral("Cable"), 1),
                                    R"({"virtual": true, "cableMultichannel": false,
                                        "recordingEndpointNativeId": "rec"})");
    // Left and right are zero-based channel indexes: on a one-channel endpoint 0 is in range and 1
    // is not.
    const QString micLeft = QStringLiteral(R"({"sourceId": "source-mic", "endpointId": "in", "left": 0, "right": 0})");
    const QString micRight = QStringLiteral(R"({"sourceId": "source-mic", "endpointId": "in", "left": 1, "right": 1})");
    const QString monitor = QStringLiteral(R"({"mixId": "mix-monitor", "endpointId": "out", "left": 0, "right": 1})");

    QTest::newRow("input channel 0 of a mono input") << mono << micLeft << true << true;
    QTest::newRow("input channel 1 of a mono input") << mono << micRight << true << false;
    QTest::newRow("unplugged jack") << with(mono, R"({"jackKnown": true, "jackConnected": false})") << micLeft << true
                                    << false;
    QTest::newRow("plugged jack") << with(mono, R"({"jackKnown": true, "jackConnected": true})") << micLeft << true
                                  << true;
    // Taking preferredFormat away leaves no channel count, so even index 0 is out of range.
    QTest::newRow("missing channels count as 0") << with(mono, "{}", {QStringLiteral("preferredFormat")}) << micLeft
                                                 << true << false;
    QTest::newRow("endpoint gone") << endpoint(QStringLiteral("other"), QStringLiteral("Other"), 2) << micLeft << true
                                   << false;
    // The endpoint "in" is absent from this inventory too, so the expected true shows that the
    // unknown source is skipped instead of failing on its endpoint.
    QTest::newRow("source not in the session is skipped")
        << endpoint(QStringLiteral("other"), QStringLiteral("Other"), 2)
        << QStringLiteral(R"({"sourceId": "source-gone", "endpointId": "in"})") << true << true;
    QTest::newRow("input without a source is skipped") << endpoint(QStringLiteral("other"), QStringLiteral("Other"), 2)
                                                       << QStringLiteral(R"({"endpointId": "in"})") << true << true;
    // The inventory holds only "other", so this resolves without the slot's endpoint being listed.
    QTest::newRow("virtual slot is skipped") << endpoint(QStringLiteral("other"), QStringLiteral("Other"), 2)
                                             << QStringLiteral(R"({"mixId": "mix-live", "endpointId": "zolv-endpoint:live"})")
                                             << false << true;
    QTest::newRow("stereo output") << stereoOut << monitor << false << true;
    // Unlike an input without a source, an output without a mix is not skipped: "out" is missing
    // from the inventory and the binding fails.
    QTest::newRow("output without a mix is checked") << endpoint(QStringLiteral("other"), QStringLiteral("Other"), 2)
                                                     << QStringLiteral(R"({"endpointId": "out"})") << false << false;
    // The endpoint was built with one channel, so right index 1 can resolve only when the count is
    // taken from engineFormat, here 2.
    const QJsonObject pairedStereo = with(paired, R"({"engineFormat": {"channels": 2}})");
    QTest::newRow("paired virtual output, engine format stereo") << pairedStereo << monitor << false << true;
    QTest::newRow("paired virtual output, engine format mono") << paired << monitor << false << false;
    QTest::newRow("paired virtual output, engine format unsupported")
        << with(pairedStereo, R"({"supportsEngineFormat": false})") << monitor << false << false;
    QTest::newRow("paired virtual output, routing blocked") << with(pairedStereo, R"({"routingBlocked": true})")
                                                            << monitor << false << false;
    // With cableMultichannel set, the endpoint's own single channel counts instead of the engine
    // format's two, so right index 1 is out of range.
    QTest::newRow("multichannel cable reads its channels") << with(pairedStereo, R"({"cableMultichannel": true})")
                                                           << monitor << false << false;
}

void TestBindingResolution::resolvesAgainstTheInventory()
{
    QFETCH(QJsonObject, entry);
    QFETCH(QString, binding);
    QFETCH(bool, isInput);
    QFETCH(bool, resolves);
    // The entry goes on the side that isInput selects and the other side stays empty, so a lookup
    // on the wrong side would find nothing.
    const QJsonObject devices = isInput ? inventory(QJsonArray{entry}) : inventory({}, QJsonArray{entry});
    const QJsonArray bindings{jsonValue(binding).toObject()};
    QCOMPARE(bindingsResolvable(sessionDocument(), devices, bindings, isInput), resolves);
    // One unresolvable binding fails the whole list; an empty list resolves.
    QCOMPARE(bindingsResolvable(sessionDocument(), devices, QJsonArray{bindings.at(0), bindings.at(0)}, isInput),
             resolves);
    QVERIFY(bindingsResolvable(sessionDocument(), devices, QJsonArray(), isInput));
}

void TestBindingResolution::targetExists_data()
{
    QTest::addColumn<QString>("binding");
    QTest::addColumn<bool>("isSource");
    QTest::addColumn<bool>("exists");
    QTest::newRow("source") << QStringLiteral(R"({"sourceId": "source-mic"})") << true << true;
    QTest::newRow("unknown source") << QStringLiteral(R"({"sourceId": "source-x"})") << true << false;
    QTest::newRow("no source") << QStringLiteral("{}") << true << false;
    QTest::newRow("mix") << QStringLiteral(R"({"mixId": "mix-live"})") << false << true;
    QTest::newRow("unknown mix") << QStringLiteral(R"({"mixId": "mix-x"})") << false << false;
    // A missing mix id counts as an existing target, whereas a missing source id in the row "no
    // source" does not.
    QTest::newRow("no mix") << QStringLiteral("{}") << false << true;
    // "source-mic" exists in the session, but only among the sources, so a lookup that mixed both
    // lists would wrongly accept it.
    QTest::newRow("source id is not a mix id") << QStringLiteral(R"({"mixId": "source-mic"})") << false << false;
}

void TestBindingResolution::targetExists()
{
    QFETCH(QString, binding);
    QFETCH(bool, isSource);
    QFETCH(bool, exists);
    QCOMPARE(bindingTargetExists(sessionDocument(), jsonValue(binding).toObject(), isSource), exists);
}

void TestBindingResolution::replacesTheFirstBindingOfTheSource()
{
    // "b" occurs twice on purpose: only the entry with endpoint "2" may become "9", and the later
    // one has to keep "3".
    QJsonArray bindings = jsonValue(R"([{"sourceId": "a", "endpointId": "1"}, {"sourceId": "b", "endpointId": "2"},
                                        {"sourceId": "b", "endpointId": "3"}])")
                              .toArray();
    const QJsonObject arrival{{QStringLiteral("sourceId"), QStringLiteral("b")}, {QStringLiteral("endpointId"), QStringLiteral("9")}};
    QVERIFY(replaceBindingBySourceId(QJsonValue(QStringLiteral("b")), arrival, bindings));
    QCOMPARE(bindings, jsonValue(R"([{"sourceId": "a", "endpointId": "1"}, {"sourceId": "b", "endpointId": "9"},
                                     {"sourceId": "b", "endpointId": "3"}])")
                           .toArray());
    // Taken after the successful replacement, so the final comparison shows that the two refused
    // calls left the list untouched.
    const QJsonArray before = bindings;
    QVERIFY(!replaceBindingBySourceId(QJsonValue(QStringLiteral("c")), arrival, bindings));
    // Ids compare as JSON values: a number never equals a text.
    QVERIFY(!replaceBindingBySourceId(QJsonValue(1), arrival, bindings));
    QCOMPARE(bindings, before);
}

} // namespace test_binding_resolution

// Runs the slots under a QCoreApplication, without a GUI. The moc include after it is needed
// because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(test_binding_resolution::TestBindingResolution)
#include "test_binding_resolution.moc"
