// Limits of saved bindings and start requests, built in code because the rows are large: binding
// counts, id lengths in UTF-16 code units, channel indexes, and the retirement wait over the
// plug-in control slots.

#include "apps/engine/routing/retirement_pending.h"
#include "apps/engine/routing/saved_binding_validation.h"
#include "apps/engine/routing/startup_routing_intent.h"

#include <QTest>

namespace test_routing_boundaries {

using namespace zolv::engine;

namespace {

// Channels are JSON values, so a row can pass any number. Both default to 0, as an input may use
// one channel for both sides, while an output defaults to the pair 0/1.
QJsonObject inputBinding(const QString &sourceId, const QString &endpointId, const QJsonValue &left = 0,
                         const QJsonValue &right = 0)
{
    return {{"sourceId", sourceId}, {"endpointId", endpointId}, {"left", left}, {"right", right}};
}

QJsonObject outputBinding(const QString &id, const QString &mixId, const QString &endpointId, const QJsonValue &left = 0,
                          const QJsonValue &right = 1)
{
    return {{"id", id}, {"mixId", mixId}, {"endpointId", endpointId}, {"left", left}, {"right", right}};
}

// A valid starting point, so that a row's bindings or request decide the outcome. Revision 3 is
// the one requestedIdLength sends back in its request.
RoutingBindingsSnapshot routedSnapshot()
{
    RoutingBindingsSnapshot snapshot;
    snapshot.routingInitialized = true;
    snapshot.bindingRevision = 3;
    snapshot.sessionDocument = QJsonObject{
        {"sources", QJsonArray{QJsonObject{{"id", "source-mic"}, {"kind", "device"}}}},
        {"channels", QJsonArray{QJsonObject{{"id", "channel-mic"}, {"sourceIds", QJsonArray{"source-mic"}}}}},
        {"mixes", QJsonArray{QJsonObject{{"id", "mix-monitor"}}, QJsonObject{{"id", "mix-live"}}}}};
    return snapshot;
}

// A text of length UTF-16 code units made of a character outside the Basic Multilingual Plane
// (two units each) and, for an odd length, one more ASCII letter; its UTF-8 form is longer
// still, so a byte count would refuse it.
QString textOfUnits(qsizetype length)
{
    QString text;
    // Each step adds two units. For length 5 the loop runs at 0 and 2 and gives 4 units, and the
    // letter below fills the fifth. A text of 2048 units takes 4096 bytes in UTF-8.
    for (qsizetype i = 0; i + 1 < length; i += 2)
        text += QStringLiteral("\U0001F3A4");
    if (text.size() < length)
        text += QLatin1Char('a');
    return text;
}

// A source-less input binding per index (the document does not know these sources, so no channel
// is claimed) and mix-less output bindings.
QJsonArray inputBindings(int count)
{
    QJsonArray bindings;
    for (int i = 0; i < count; ++i)
        bindings.append(inputBinding(QStringLiteral("source-%1").arg(i), "mic"));
    return bindings;
}

// The ids "binding-0", "binding-1" and so on are distinct, and so are the mixes, so the rows
// differ in the count and not in repeated ids.
QJsonArray outputBindings(int count)
{
    QJsonArray bindings;
    for (int i = 0; i < count; ++i)
        bindings.append(outputBinding(QStringLiteral("binding-%1").arg(i), QStringLiteral("mix-%1").arg(i), "spk"));
    return bindings;
}

} // namespace

class TestRoutingBoundaries : public QObject
{
    Q_OBJECT

private slots:
    void savedBindingLimits_data()
    {
        QTest::addColumn<QJsonArray>("inputs");
        QTest::addColumn<QJsonArray>("outputs");
        // An empty message means the bindings are accepted.
        QTest::addColumn<QString>("message");
        // The limits are inclusive and separate: 64 inputs and 32 outputs pass, one more of either
        // is refused with the same message.
        QTest::newRow("64 inputs") << inputBindings(64) << QJsonArray() << "";
        QTest::newRow("65 inputs") << inputBindings(65) << QJsonArray() << "设备绑定数量超限";
        QTest::newRow("32 outputs") << QJsonArray() << outputBindings(32) << "";
        QTest::newRow("33 outputs") << QJsonArray() << outputBindings(33) << "设备绑定数量超限";
        // The first binding has a number as its source id and no other field. The count message
        // still wins over the field message.
        QJsonArray brokenMany = inputBindings(65);
        brokenMany[0] = QJsonObject{{"sourceId", 1}};
        QTest::newRow("the count is checked before any binding") << brokenMany << QJsonArray() << "设备绑定数量超限";

        QTest::newRow("endpoint id of 2048 units")
            << QJsonArray{inputBinding("source-mic", textOfUnits(2048))} << QJsonArray() << "";
        QTest::newRow("endpoint id of 2049 units")
            << QJsonArray{inputBinding("source-mic", textOfUnits(2049))} << QJsonArray() << "保存的输入绑定字段无效";
        // Source ids have a much lower limit than the other ids, 128 units against 2048.
        QTest::newRow("source id of 128 units")
            << QJsonArray{inputBinding(textOfUnits(128), "mic")} << QJsonArray() << "";
        QTest::newRow("source id of 129 units")
            << QJsonArray{inputBinding(textOfUnits(129), "mic")} << QJsonArray() << "保存的输入绑定字段无效";
        QTest::newRow("binding id of 2048 units")
            << QJsonArray() << QJsonArray{outputBinding(textOfUnits(2048), "mix-live", "spk")} << "";
        QTest::newRow("mix id of 2049 units")
            << QJsonArray() << QJsonArray{outputBinding("b", textOfUnits(2049), "spk")} << "保存的输出绑定字段无效";
        // Channel 31 is within range, as the next row shows, so the -1 causes the refusal.
        QTest::newRow("input channel 31 and -1")
            << QJsonArray{inputBinding("source-mic", "mic", 31, -1)} << QJsonArray() << "保存的输入绑定字段无效";
        // Input channels need not be neighbours, unlike the output pairs used here.
        QTest::newRow("input channels 0 and 31") << QJsonArray{inputBinding("source-mic", "mic", 0, 31)} << QJsonArray() << "";
        QTest::newRow("output pair 30/31") << QJsonArray() << QJsonArray{outputBinding("b", "mix-live", "spk", 30, 31)} << "";
        // The range ends at 31: 30/31 passes, while 31/32 goes one past the end although the two
        // are adjacent.
        QTest::newRow("output pair 31/32")
            << QJsonArray() << QJsonArray{outputBinding("b", "mix-live", "spk", 31, 32)} << "保存的输出绑定字段无效";
        // JSON does not separate 1.0 from 1, so a whole number written as a double is a valid
        // channel.
        QTest::newRow("output right 1.0") << QJsonArray() << QJsonArray{outputBinding("b", "mix-live", "spk", 0, 1.0)} << "";
    }

    void savedBindingLimits()
    {
        QFETCH(QJsonArray, inputs);
        QFETCH(QJsonArray, outputs);
        QFETCH(QString, message);
        RoutingBindingsSnapshot snapshot = routedSnapshot();
        snapshot.inputBindings = inputs;
        snapshot.outputBindings = outputs;
        // The preset text shows that validation leaves the error alone when it succeeds.
        QString error = QStringLiteral("untouched");
        const bool ok = validateSavedBindings(snapshot, &error);
        QCOMPARE(ok, message.isEmpty());
        QCOMPARE(error, message.isEmpty() ? QStringLiteral("untouched") : message);
    }

    void requestedIdLength_data()
    {
        QTest::addColumn<qsizetype>("length");
        QTest::addColumn<QString>("message");
        // Both lengths are refused, and the message tells the stages apart. 2048 units pass the
        // length check and fail because the inventory is empty; 2049 units do not get that far.
        QTest::newRow("2048 units") << qsizetype(2048) << "所选输入设备当前不可用";
        QTest::newRow("2049 units") << qsizetype(2049) << "设备标识过长";
    }

    // A too long id is refused before the inventory is asked about it.
    void requestedIdLength()
    {
        QFETCH(qsizetype, length);
        QFETCH(QString, message);
        // The revision equals the snapshot's, so the request is not turned away as outdated before
        // its id is looked at.
        const QJsonObject request{{"input", textOfUnits(length)},
                                  {"routing", QJsonObject{{"intent", "replace"}, {"revision", 3},
                                                          {"replaceRoles", QJsonArray{"input"}}}}};
        const QJsonObject inventory{{"inputs", QJsonArray{}}, {"outputs", QJsonArray{}}};
        StartupRoutingPlan plan;
        QString error;
        QVERIFY(!parseStartupRoutingIntent(routedSnapshot(), request, inventory, plan, &error));
        QCOMPARE(error, message);
    }

    void retirementPending_data()
    {
        QTest::addColumn<bool>("retirementFlag");
        // A slot of -1 places no receipt for the row, so the settled ones and the flag decide
        // alone.
        QTest::addColumn<int>("slot");
        QTest::addColumn<quint32>("word");
        QTest::addColumn<quint8>("flags");
        QTest::addColumn<bool>("pending");
        QTest::newRow("all slots empty") << false << -1 << quint32(0) << quint8(0) << false;
        QTest::newRow("the exhausted-slots flag alone") << true << -1 << quint32(0) << quint8(0) << true;
        // The top bit marks the slot closed and the rest counts posted tasks: 0x80000000 is
        // settled, 0x80000001 still has one task to wait for.
        QTest::newRow("closed, nothing posted") << false << 0 << quint32(0x80000000u) << quint8(0) << false;
        QTest::newRow("closed, one task posted") << false << 5 << quint32(0x80000001u) << quint8(0) << true;
        // A receipt with word 0 is pending, whereas a slot without a receipt is not.
        QTest::newRow("still open, nothing posted") << false << 63 << quint32(0) << quint8(0) << true;
        QTest::newRow("closed but busy") << false << 17 << quint32(0x80000000u) << quint8(1) << true;
        // 0xfe sets all bits but the lowest. Together with the row above, this shows that bit 0
        // alone means busy.
        QTest::newRow("closed, other flag bits") << false << 17 << quint32(0x80000000u) << quint8(0xfe) << false;
    }

    void retirementPending()
    {
        QFETCH(bool, retirementFlag);
        QFETCH(int, slot);
        QFETCH(quint32, word);
        QFETCH(quint8, flags);
        QFETCH(bool, pending);
        ControlReceiptSlots controlSlots;
        // A settled receipt in every other slot: only the row's slot decides.
        for (std::size_t i = 0; i < controlSlots.size(); i += 2) {
            // Even slots get settled receipts and odd ones stay null, so both kinds surround the
            // row's slot and neither may count as pending.
            auto settled = std::make_shared<ControlCloseReceipt>();
            settled->word.store(ControlCloseReceipt::kClosedWord);
            controlSlots[i] = settled;
        }
        if (slot >= 0) {
            auto receipt = std::make_shared<ControlCloseReceipt>();
            receipt->word.store(word);
            receipt->flags.store(flags);
            // This replaces whatever the loop put there: slot 0 held a settled receipt, while 5,
            // 17 and 63 were empty.
            controlSlots[std::size_t(slot)] = receipt;
        }
        QCOMPARE(isRetirementPending(retirementFlag, controlSlots), pending);
    }
};

} // namespace test_routing_boundaries

QTEST_GUILESS_MAIN(test_routing_boundaries::TestRoutingBoundaries)
#include "test_routing_boundaries.moc"
