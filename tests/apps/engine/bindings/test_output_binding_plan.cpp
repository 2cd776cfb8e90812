// The output binding check: one row per refusal, the two limits (bindings and entries), the pair
// rule, the two kinds of silent skip and where each falls against the duplicate test, the monitor
// test with and without a preview output, the virtual slots, and the listening-output flag.

#include "apps/engine/bindings/output_binding_plan.h"
#include "core/session/common/string_hash.h"

#include <QJsonArray>
#include <QTest>

namespace test_output_binding_plan {

using namespace zolv::engine;

namespace {

// The five-argument form takes raw JSON values, so a row can pass a number as the id, strings as
// channels or fractions. The five keys are filled in whatever the values, so a refusal comes from
// a bad value and not from a missing key.
QJsonObject bind(const QJsonValue &id, const QJsonValue &mixId, const QJsonValue &endpointId, const QJsonValue &left,
                 const QJsonValue &right)
{
    return {{"id", id}, {"mixId", mixId}, {"endpointId", endpointId}, {"left", left}, {"right", right}};
}

// Shorthand for a well-formed pair: left 30 gives (30,31). The argument count picks the overload:
// three or four arguments land here, five in the form above, which is why the call below does not
// recurse.
QJsonObject bind(const QString &id, const QString &mixId, const QString &endpointId, int left = 0)
{
    return bind(id, mixId, endpointId, left, left + 1);
}

QJsonObject previewOn(const QJsonValue &endpointId, const QJsonValue &left, const QJsonValue &right)
{
    return {{"endpointId", endpointId}, {"left", left}, {"right", right}};
}

// "a" has 32 channels and a recording endpoint, "b" two and none, "quad" four; "gone" is unlisted.
OutputBindingFacts facts()
{
    // The braces fill OutputBindingFacts by position: known mixes, channel count per endpoint,
    // then the test for a missing recording endpoint. "mix-gone" is left out of the mixes so that
    // rows can use it as an unknown mix.
    return {{"mix-monitor", "mix-live", "mix-chat"},
            [](const QString &endpointId) {
                if (endpointId == QLatin1String("a"))
                    return 32;
                if (endpointId == QLatin1String("quad"))
                    return 4;
                // A count of 0 is how an endpoint reads as unlisted. That covers "gone", and also
                // the "y" and "z" of limits(), which therefore replaces this function.
                return endpointId == QLatin1String("b") ? 2 : 0;
            },
            [](const QString &endpointId) { return endpointId == QLatin1String("b"); }};
}

// An independent model of one expected entry.
struct Entry {
    // There is no right channel here, because sameEntries() expects left + 1. The mix is kept as a
    // plain name and hashed only for the comparison.
    QString endpointId;
    QString mix;
    int left = 0;
    bool monitor = false;
    // Compared with noRecordingEndpoint. The rows expect it on each monitor entry, even on "a",
    // which has a recording endpoint, and on ordinary entries for "b".
    bool listening = false;
};

// Text for a failed comparison, such as "a:0 <hash> m1 l1". The mix shows as its hash, since the
// plan's entry is read here only through mixHash.
QString describe(const std::vector<OutputClaim> &entries)
{
    QStringList parts;
    for (const OutputClaim &entry : entries)
        parts.append(QStringLiteral("%1:%2 %3 m%4 l%5").arg(entry.endpointId).arg(entry.left).arg(entry.mixHash)
                         .arg(entry.monitor).arg(entry.noRecordingEndpoint));
    return parts.join(QStringLiteral(", "));
}

// Compares position by position, so the order of the entries is part of what is tested. The size
// check comes first because the loop indexes the actual entries by the expected count.
bool sameEntries(const std::vector<OutputClaim> &actual, const QList<Entry> &expected)
{
    if (actual.size() != std::size_t(expected.size()))
        return false;
    for (qsizetype i = 0; i < expected.size(); ++i) {
        const OutputClaim &entry = actual[std::size_t(i)];
        const Entry &want = expected[i];
        if (entry.endpointId != want.endpointId || entry.mixHash != zolv::session::fnv1a64(want.mix)
            || entry.left != want.left || entry.right != want.left + 1 || entry.monitor != want.monitor
            || entry.noRecordingEndpoint != want.listening)
            return false;
    }
    return true;
}

} // namespace

} // namespace test_output_binding_plan

// The macro specialises a Qt template and has to stand at global scope, after Entry is complete.
// That is why the namespace is closed above and opened again below. It lets QList<Entry> serve as
// a test data column.
Q_DECLARE_METATYPE(QList<test_output_binding_plan::Entry>)

namespace test_output_binding_plan {

// Qt Test calls refusals() and entries() once per row of the table built by the slot of the same
// name ending in _data. The other slots run once and set up their own input.
class TestOutputBindingPlan : public QObject
{
    Q_OBJECT

private slots:
    void refusals_data()
    {
        QTest::addColumn<QJsonArray>("outputs");
        QTest::addColumn<QJsonObject>("preview");
        QTest::addColumn<QString>("error");
        const QJsonObject good = previewOn("a", 0, 1);
        // 33 bindings that are not even objects: the count is refused before any is read.
        QJsonArray tooMany;
        for (int i = 0; i < 33; ++i)
            tooMany.append(7);
        // Qt Test stores a plain string literal in a row as a QString read as UTF-8, so the
        // messages fit the QString column without a wrapper.
        QTest::newRow("33 bindings") << tooMany << QJsonObject() << "输出绑定数量超限";
        QTest::newRow("preview extra key") << QJsonArray() << QJsonObject{{"endpointId", "a"}, {"left", 0}, {"right", 1}, {"label", "x"}}
                                           << "监听需要有效的本机输出声道对";
        QTest::newRow("preview on a slot") << QJsonArray() << previewOn("zolv-endpoint:live", 0, 1) << "监听需要有效的本机输出声道对";
        QTest::newRow("preview empty endpoint") << QJsonArray() << previewOn("", 0, 1) << "监听需要有效的本机输出声道对";
        // The three pairs from here break the pair rule in different ways: (1,2) is adjacent but
        // starts on an odd channel, (0,2) starts even but is not adjacent, and (32,33) is well
        // shaped but lies past channel 31.
        QTest::newRow("preview (1,2)") << QJsonArray() << previewOn("a", 1, 2) << "监听需要有效的本机输出声道对";
        QTest::newRow("preview (0,2)") << QJsonArray() << previewOn("a", 0, 2) << "监听需要有效的本机输出声道对";
        QTest::newRow("preview (32,33)") << QJsonArray() << previewOn("a", 32, 33) << "监听需要有效的本机输出声道对";
        QTest::newRow("preview as strings") << QJsonArray() << previewOn("a", "0", "1") << "监听需要有效的本机输出声道对";
        QTest::newRow("not an object") << QJsonArray{QJsonArray()} << QJsonObject() << "输出绑定必须为对象";
        // Starts from a binding that is otherwise valid, so the added key alone causes the
        // refusal.
        QJsonObject labelled = bind("binding-1", "mix-live", "a");
        labelled.insert("label", "Desk");
        QTest::newRow("label key") << QJsonArray{labelled} << QJsonObject() << "输出绑定字段无效";
        QTest::newRow("id a number") << QJsonArray{bind(3, "mix-live", "a", 0, 1)} << QJsonObject() << "输出绑定字段无效";
        QTest::newRow("empty endpoint") << QJsonArray{bind("binding-1", "mix-live", "")} << QJsonObject() << "输出绑定字段无效";
        QTest::newRow("(1,2)") << QJsonArray{bind("binding-1", "mix-live", "a", 1, 2)} << QJsonObject() << "请选择有效立体声声道对";
        QTest::newRow("(0,2)") << QJsonArray{bind("binding-1", "mix-live", "a", 0, 2)} << QJsonObject() << "请选择有效立体声声道对";
        // "a" has channels 0 to 31, yet the expected message is that of the pair rule, not the one
        // for a pair the endpoint lacks. The row for "b" on (2,3) covers that other message.
        QTest::newRow("(32,33)") << QJsonArray{bind("binding-1", "mix-live", "a", 32, 33)} << QJsonObject() << "请选择有效立体声声道对";
        // These values are one apart and would truncate to (0,1), so neither a difference check
        // nor a plain integer cast would catch them.
        QTest::newRow("(0.5,1.5)") << QJsonArray{bind("binding-1", "mix-live", "a", 0.5, 1.5)} << QJsonObject() << "请选择有效立体声声道对";
        QTest::newRow("pair as strings") << QJsonArray{bind("binding-1", "mix-live", "a", "0", "1")} << QJsonObject()
                                         << "请选择有效立体声声道对";
        // The pairs differ, (0,1) and (2,3), so only the repeated id can be refused. The next row
        // turns this round with two ids on one pair. Both cases share one message.
        QTest::newRow("same id") << QJsonArray{bind("binding-1", "mix-live", "a"), bind("binding-1", "mix-chat", "a", 2)}
                                 << QJsonObject() << "同一输出声道对只能绑定一个混音组";
        QTest::newRow("same pair, other mix") << QJsonArray{bind("binding-1", "mix-live", "a"), bind("binding-2", "mix-chat", "a")}
                                              << QJsonObject() << "同一输出声道对只能绑定一个混音组";
        // An unlisted endpoint is skipped after the duplicate test, so it still blocks its pair.
        QTest::newRow("same pair on an unlisted endpoint")
            << QJsonArray{bind("binding-1", "mix-live", "gone"), bind("binding-2", "mix-chat", "gone")} << QJsonObject()
            << "同一输出声道对只能绑定一个混音组";
        // The preview is valid by itself; it is refused because "binding-1" holds its pair. With
        // the id "binding-monitor" the same overlap is accepted, as a row of entries_data() shows.
        QTest::newRow("preview pair taken by another id") << QJsonArray{bind("binding-1", "mix-live", "a")} << good
                                                          << "监听声道对已用于正式输出，请明确替换已有绑定";
        QTest::newRow("slot on (2,3)") << QJsonArray{bind("binding-1", "mix-live", "zolv-endpoint:mix2", 2)} << QJsonObject()
                                       << "虚拟端点只接收正式混音的第一声道对，不能作为本机监听";
        QTest::newRow("slot as the monitor") << QJsonArray{bind("binding-monitor", "mix-live", "zolv-endpoint:live")}
                                             << QJsonObject() << "虚拟端点只接收正式混音的第一声道对，不能作为本机监听";
        QTest::newRow("mix6") << QJsonArray{bind("binding-1", "mix-live", "zolv-endpoint:mix6")} << QJsonObject() << "未知虚拟输出槽";
        // (2,3) satisfies the pair rule, but "b" has only channels 0 and 1. The preview row below
        // does the same one step past the four channels of "quad".
        QTest::newRow("pair the endpoint lacks") << QJsonArray{bind("binding-1", "mix-live", "b", 2)} << QJsonObject()
                                                 << "所选输出没有该声道对";
        QTest::newRow("preview pair the endpoint lacks") << QJsonArray() << previewOn("quad", 4, 5) << "监听设备没有该声道对";
    }

    void refusals()
    {
        QFETCH(QJsonArray, outputs);
        QFETCH(QJsonObject, preview);
        QFETCH(QString, error);
        OutputBindingPlan plan;
        QString message;
        // Only the return value and the message are checked; what a refused call leaves in the
        // plan is not tested.
        QVERIFY(!planOutputBindings(facts(), outputs, preview, QString(), QStringLiteral("mix-monitor"), plan, message));
        QCOMPARE(message, error);
    }

    // 32 bindings pass and render; with the preview's own entry the local pairs reach 33. Slots
    // count towards the binding limit, not towards the entry limit.
    void limits()
    {
        OutputBindingPlan plan;
        QString error;
        QJsonArray thirtyTwo;
        // Left channels run 0, 2, up to 30, which uses up the 16 pairs of a 32-channel endpoint. A
        // second endpoint is therefore needed to reach 32 bindings.
        for (int i = 0; i < 16; ++i)
            thirtyTwo.append(bind(QStringLiteral("binding-a%1").arg(i), "mix-live", "a", 2 * i));
        OutputBindingFacts wide = facts();
        // With the counts from facts(), "z" would be unlisted and its 16 bindings would yield no
        // entries.
        wide.outputChannelCount = [](const QString &) { return 32; };
        for (int i = 0; i < 16; ++i)
            thirtyTwo.append(bind(QStringLiteral("binding-z%1").arg(i), "mix-live", "z", 2 * i));
        QVERIFY2(planOutputBindings(wide, thirtyTwo, QJsonObject(), QString(), "mix-monitor", plan, error), qPrintable(error));
        QCOMPARE(plan.entries.size(), std::size_t(32));
        // "y" carries no binding, so no pair collides and only the total, 32 + 1 = 33, can be
        // refused.
        QVERIFY(!planOutputBindings(wide, thirtyTwo, previewOn("y", 0, 1), QString(), "mix-monitor", plan, error));
        QCOMPARE(error, QStringLiteral("监听与正式输出合计超过绑定上限"));
        // A slot adds no entry, so the entries would still number 32. The refusal has to come from
        // the 33 bindings, and the different message confirms it.
        thirtyTwo.append(bind("binding-slot", "mix-live", "zolv-endpoint:mix2"));
        QVERIFY(!planOutputBindings(wide, thirtyTwo, QJsonObject(), QString(), "mix-monitor", plan, error));
        QCOMPARE(error, QStringLiteral("输出绑定数量超限"));
    }

    void entries_data()
    {
        QTest::addColumn<QJsonArray>("outputs");
        QTest::addColumn<QJsonObject>("preview");
        // previewMix is the mix asked for and resolvedMix the one the plan settles on. They differ
        // when the request is empty or unknown, and "mix-monitor" is then expected.
        QTest::addColumn<QString>("previewMix");
        QTest::addColumn<QList<Entry>>("entries");
        QTest::addColumn<QString>("resolvedMix");
        const QJsonObject onA = previewOn("a", 0, 1);
        QTest::newRow("(0,1) and (30,31)") << QJsonArray{bind("binding-1", "mix-live", "a"), bind("binding-2", "mix-chat", "a", 30)}
                                           << QJsonObject() << QString()
                                           << QList<Entry>{{"a", "mix-live", 0, false, false}, {"a", "mix-chat", 30, false, false}}
                                           << "mix-monitor";
        // The unknown mix is skipped before the duplicate test: its pair stays free.
        QTest::newRow("unknown mix blocks nothing")
            << QJsonArray{bind("binding-1", "mix-gone", "b"), bind("binding-1", "mix-live", "b")} << QJsonObject() << QString()
            << QList<Entry>{{"b", "mix-live", 0, false, true}} << "mix-monitor";
        // Unlike a missing channel pair, an unlisted endpoint is no error: the call succeeds with
        // an empty plan.
        QTest::newRow("unlisted endpoint renders nothing") << QJsonArray{bind("binding-1", "mix-live", "gone")} << QJsonObject()
                                                           << QString() << QList<Entry>{} << "mix-monitor";
        // The binding names "mix-live" but the entry carries "mix-chat": a monitor binding plays
        // the preview mix in place of its own.
        QTest::newRow("monitor without preview plays the preview mix")
            << QJsonArray{bind("binding-monitor", "mix-live", "a")} << QJsonObject() << "mix-chat"
            << QList<Entry>{{"a", "mix-chat", 0, true, true}} << "mix-chat";
        // Binding and preview meet on one pair and give a single entry, not two.
        QTest::newRow("preview on A (0,1), monitor binding there")
            << QJsonArray{bind("binding-monitor", "mix-live", "a")} << onA << "mix-chat"
            << QList<Entry>{{"a", "mix-chat", 0, true, true}} << "mix-chat";
        // With the preview on another endpoint, "binding-monitor" acts as an ordinary binding: it
        // keeps "mix-live" and is not flagged as monitor. The preview's own entry comes after
        // those of the bindings.
        QTest::newRow("preview on A (0,1), monitor binding on B")
            << QJsonArray{bind("binding-monitor", "mix-live", "b")} << onA << "mix-chat"
            << QList<Entry>{{"b", "mix-live", 0, false, true}, {"a", "mix-chat", 0, true, true}} << "mix-chat";
        QTest::newRow("preview mix unknown falls back") << QJsonArray() << onA << "mix-gone"
                                                        << QList<Entry>{{"a", "mix-monitor", 0, true, true}} << "mix-monitor";
        QTest::newRow("listening output: no recording endpoint") << QJsonArray{bind("binding-1", "mix-live", "b")} << QJsonObject()
                                                                 << QString() << QList<Entry>{{"b", "mix-live", 0, false, true}}
                                                                 << "mix-monitor";
        QTest::newRow("slots make no entry") << QJsonArray{bind("binding-1", "mix-live", "zolv-endpoint:mix2"),
                                                          bind("binding-2", "mix-live", "zolv-endpoint:live")}
                                             << QJsonObject() << QString() << QList<Entry>{} << "mix-monitor";
    }

    void entries()
    {
        QFETCH(QJsonArray, outputs);
        QFETCH(QJsonObject, preview);
        QFETCH(QString, previewMix);
        QFETCH(QList<Entry>, entries);
        QFETCH(QString, resolvedMix);
        OutputBindingPlan plan;
        QString error;
        QVERIFY2(planOutputBindings(facts(), outputs, preview, previewMix, QStringLiteral("mix-monitor"), plan, error),
                 qPrintable(error));
        QVERIFY2(sameEntries(plan.entries, entries), qPrintable(describe(plan.entries)));
        QCOMPARE(plan.previewMix, resolvedMix);
        // boundEndpoints is expected to hold one name per entry, in entry order and with repeats:
        // the row with (0,1) and (30,31) on "a" expects "a" twice.
        QStringList bound;
        for (const Entry &entry : entries)
            bound.append(entry.endpointId);
        QCOMPARE(plan.boundEndpoints, bound);
    }

    // Two slots may carry one mix; the mask names the bound slots.
    void slotDescription()
    {
        OutputBindingPlan plan;
        QString error;
        QVERIFY2(planOutputBindings(facts(),
                                    QJsonArray{bind("binding-1", "mix-live", "zolv-endpoint:mix2"),
                                               bind("binding-2", "mix-live", "zolv-endpoint:mix5"),
                                               bind("binding-3", "mix-chat", "zolv-endpoint:live")},
                                    QJsonObject(), QString(), "mix-monitor", plan, error),
                 qPrintable(error));
        // Bit 0 is "live", bit 1 "mix2" and bit 4 "mix5", so 1 + 2 + 16 gives 0b10011.
        QCOMPARE(plan.slotMask, 0b10011u);
        const std::uint64_t live = zolv::session::fnv1a64(u"mix-live");
        // The keys use the same positions as the mask bits, and unbound slots hold 0. "mix-live"
        // therefore appears at 1 and 4, and "mix-chat" at 0.
        QCOMPARE(plan.slotMixKeys, (VirtualSlotMixKeys{zolv::session::fnv1a64(u"mix-chat"), live, 0, 0, live}));
    }

    void listeningOutputReadsTheInventory()
    {
        // An empty native id counts as having no recording endpoint. An output that the inventory
        // does not list gives false, so false alone does not prove that a recording endpoint
        // exists.
        const QJsonObject inventory{{"outputs", QJsonArray{QJsonObject{{"id", "cable"}, {"recordingEndpointNativeId", "{rec}"}},
                                                           QJsonObject{{"id", "speaker"}, {"recordingEndpointNativeId", ""}}}}};
        QVERIFY(!outputLacksRecordingEndpoint(inventory, "cable"));
        QVERIFY(outputLacksRecordingEndpoint(inventory, "speaker"));
        QVERIFY(!outputLacksRecordingEndpoint(inventory, "missing"));
    }
};

} // namespace test_output_binding_plan

// Runs the tests under QCoreApplication, so no display is needed. The moc include below is
// required because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(test_output_binding_plan::TestOutputBindingPlan)
#include "test_output_binding_plan.moc"
