// The workspace routing check: each rule's message, the order in which the rules decide, and the
// text and channel-pair rules on their own.

#include "core/session/routing/workspace_routing_validation.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QTest>

#include <functional>
#include <limits>
#include <vector>

namespace test_workspace_routing_validation {

using namespace zolv::session;

namespace {

// The rows compare these texts in full, so a reworded message in the check must be reworded here
// too. One text can cover several faults: kInput stands for a wrong key count, a bad channel, a
// bad id and a source bound twice, so such a row shows that the binding is refused but not which
// of its rules refused it.
const QString kFields = QStringLiteral("Invalid workspace routing fields or values");
const QString kMissingMix = QStringLiteral("Workspace preview references a missing mix");
const QString kCount = QStringLiteral("Workspace binding count exceeds limits");
const QString kInput = QStringLiteral("Invalid workspace input binding or source reference");
const QString kOverlap = QStringLiteral("Overlapping workspace input channels");
const QString kPreview = QStringLiteral("Invalid workspace preview output");
const QString kOutput = QStringLiteral("Invalid workspace output binding or mix reference");
const QString kPair = QStringLiteral("Duplicate workspace output pair");
const QString kFormal = QStringLiteral("Workspace preview overlaps a formal output");

// Two device sources let a row add a second input without binding one source twice. The
// application source exists to be refused as an input, and the second mix gives an added output
// something valid to refer to.
QJsonObject document()
{
    return QJsonObject{
        {"sources", QJsonArray{QJsonObject{{"id", "source-mic"}, {"kind", "device"}},
                               QJsonObject{{"id", "source-line"}, {"kind", "device"}},
                               QJsonObject{{"id", "source-app"}, {"kind", "application"}}}},
        {"mixes", QJsonArray{QJsonObject{{"id", "mix-monitor"}}, QJsonObject{{"id", "mix-live"}}}}};
}

// Builds exactly the four keys an input binding may have; the row with a fifth key expects a
// refusal.
QJsonObject input(const QString &source, const QString &endpoint, QJsonValue left, QJsonValue right)
{
    return QJsonObject{{"sourceId", source}, {"endpointId", endpoint}, {"left", left}, {"right", right}};
}

// An output has its own id besides the endpoint, so two outputs can share a pair under different
// ids, or share an id on different endpoints. The rows expect kPair for the first and kOutput for
// the second.
QJsonObject output(const QString &id, const QString &endpoint, QJsonValue left, QJsonValue right,
                   const QString &mix = QStringLiteral("mix-monitor"))
{
    return QJsonObject{{"id", id}, {"endpointId", endpoint}, {"mixId", mix}, {"left", left}, {"right", right}};
}

// The starting point of each row, and it has to pass by itself: otherwise a row could get its
// message from a fault it did not introduce. It has exactly eight keys, which is why one more is
// refused. An empty preview object and an empty previewMix are both accepted.
QJsonObject routing()
{
    return QJsonObject{{"inputs", QJsonArray{input("source-mic", "mic", 0, 1)}},
                       {"outputs", QJsonArray{output("binding-monitor", "phones", 0, 1)}},
                       {"preview", QJsonObject()},
                       {"previewMix", ""},
                       {"previewLive", false},
                       {"previewGain", 0.8},
                       {"previewMuted", false},
                       {"audioMode", "shared"}};
}

// QJsonObject::value returns a copy, so the array is taken out, changed and inserted again under
// the same key. Without the final insert the change would be lost.
void setArray(QJsonObject &object, const char *key, std::function<void(QJsonArray &)> change)
{
    QJsonArray array = object.value(QLatin1String(key)).toArray();
    change(array);
    object.insert(QLatin1String(key), array);
}

void addInput(QJsonObject &r, const QJsonObject &binding)
{
    setArray(r, "inputs", [&](QJsonArray &a) { a.append(binding); });
}

void addOutput(QJsonObject &r, const QJsonObject &binding)
{
    setArray(r, "outputs", [&](QJsonArray &a) { a.append(binding); });
}

// Needs at least one input, since first() may not be called on an empty array. Because insert adds
// a key that is absent, the same helper also builds the binding with a fifth key.
void replaceFirstInput(QJsonObject &r, const char *key, const QJsonValue &value)
{
    setArray(r, "inputs", [&](QJsonArray &a) {
        QJsonObject first = a.first().toObject();
        first.insert(QLatin1String(key), value);
        // toObject gave a copy of the element, so the changed object has to be stored back in its
        // slot.
        a[0] = first;
    });
}

// The same copy, change and store steps for the first output, which in the starting routing is
// binding-monitor on phones 0/1.
void replaceFirstOutput(QJsonObject &r, const char *key, const QJsonValue &value)
{
    setArray(r, "outputs", [&](QJsonArray &a) {
        QJsonObject first = a.first().toObject();
        first.insert(QLatin1String(key), value);
        a[0] = first;
    });
}

// The very pair that binding-monitor uses in routing(), so inserting it makes the preview share a
// pair with an existing output. Rows that do so expect a pass.
const QJsonObject kPreviewPair{{"endpointId", "phones"}, {"left", 0}, {"right", 1}};

// The message carries both expectations: the error text, and through its emptiness the return
// value. A row therefore cannot ask for a refusal without a text.
struct Case {
    const char *name;
    std::function<void(QJsonObject &)> change;
    QString message; // empty: passes
};

// The table is built once, on the first call. The data slot and the test slot both read this one
// vector, so an index stored by the first names the same row in the second.
const std::vector<Case> &cases()
{
    // Each change acts on a fresh routing(), so rows do not depend on one another. Where a row
    // breaks two rules, its message shows which one decides. The rows with 65 inputs and 33
    // outputs pad with null values that could not be valid bindings, and still expect the count
    // message.
    static const std::vector<Case> all{
        {"as captured", [](QJsonObject &) {}, {}},
        {"ninth key", [](QJsonObject &r) { r.insert("version", 1); }, kFields},
        {"previewLive missing", [](QJsonObject &r) { r.remove("previewLive"); }, kFields},
        {"inputs an object", [](QJsonObject &r) { r.insert("inputs", QJsonObject()); }, kFields},
        {"preview an array", [](QJsonObject &r) { r.insert("preview", QJsonArray()); }, kFields},
        {"previewMuted a number", [](QJsonObject &r) { r.insert("previewMuted", 0); }, kFields},
        {"previewGain above 1", [](QJsonObject &r) { r.insert("previewGain", 1.0000001); }, kFields},
        {"previewGain below 0", [](QJsonObject &r) { r.insert("previewGain", -0.0001); }, kFields},
        {"previewGain a string", [](QJsonObject &r) { r.insert("previewGain", "0.5"); }, kFields},
        {"previewGain 0", [](QJsonObject &r) { r.insert("previewGain", 0); }, {}},
        {"previewGain 1", [](QJsonObject &r) { r.insert("previewGain", 1); }, {}},
        {"audioMode capitalised", [](QJsonObject &r) { r.insert("audioMode", "Shared"); }, kFields},
        {"audioMode exclusive", [](QJsonObject &r) { r.insert("audioMode", "exclusive-low-latency"); }, {}},
        // A field error decides before a missing mix.
        {"fields before mix", [](QJsonObject &r) { r.insert("previewMix", "mix-gone"); r.insert("audioMode", "x"); }, kFields},
        {"previewMix missing", [](QJsonObject &r) { r.insert("previewMix", "mix-gone"); }, kMissingMix},
        {"previewMix of the document", [](QJsonObject &r) { r.insert("previewMix", "mix-live"); r.insert("preview", kPreviewPair); }, {}},
        {"64 inputs and 32 outputs",
         [](QJsonObject &r) {
             // Sixty-four inputs and 32 outputs are the largest counts allowed. The first input is
             // valid, but the second binds source-mic again, so the answer is kInput; kCount here
             // would mean that the limit is one too low.
             setArray(r, "inputs", [](QJsonArray &a) {
                 // Drops the binding from routing() first, so that the loop gives exactly 64
                 // entries and not 65.
                 a = QJsonArray();
                 // Counted before any binding is read: these would all be refused.
                 for (int i = 0; i < 64; ++i)
                     a.append(input("source-mic", "mic", 0, 1));
             });
             // These outputs are all well formed, with ids o0 to o31 on endpoints e0 to e31, so
             // the inputs are the only reason for the refusal.
             setArray(r, "outputs", [](QJsonArray &a) {
                 a = QJsonArray();
                 for (int i = 0; i < 32; ++i)
                     a.append(output(QStringLiteral("o%1").arg(i), QStringLiteral("e%1").arg(i), 0, 1));
             });
         },
         kInput},
        {"65 inputs", [](QJsonObject &r) { setArray(r, "inputs", [](QJsonArray &a) { while (a.size() < 65) a.append(QJsonValue()); }); }, kCount},
        {"33 outputs", [](QJsonObject &r) { setArray(r, "outputs", [](QJsonArray &a) { while (a.size() < 33) a.append(QJsonValue()); }); }, kCount},
        {"input not an object", [](QJsonObject &r) { addInput(r, QJsonObject()); setArray(r, "inputs", [](QJsonArray &a) { a[1] = 3; }); }, kInput},
        {"input with a fifth key", [](QJsonObject &r) { replaceFirstInput(r, "mixId", "mix-monitor"); }, kInput},
        {"input of an application", [](QJsonObject &r) { replaceFirstInput(r, "sourceId", "source-app"); }, kInput},
        {"input of an unknown source", [](QJsonObject &r) { replaceFirstInput(r, "sourceId", "source-gone"); }, kInput},
        {"source bound twice", [](QJsonObject &r) { addInput(r, input("source-mic", "line", 0, 1)); }, kInput},
        {"input left 32", [](QJsonObject &r) { replaceFirstInput(r, "left", 32); }, kInput},
        {"input left 1.5", [](QJsonObject &r) { replaceFirstInput(r, "left", 1.5); }, kInput},
        {"input left a string", [](QJsonObject &r) { replaceFirstInput(r, "left", "0"); }, kInput},
        {"input left infinite", [](QJsonObject &r) { replaceFirstInput(r, "left", std::numeric_limits<double>::infinity()); }, kInput},
        {"sourceId of 129 units", [](QJsonObject &r) { replaceFirstInput(r, "sourceId", QString(129, QLatin1Char('s'))); }, kInput},
        {"input endpoint with a tab", [](QJsonObject &r) { replaceFirstInput(r, "endpointId", "mic\tone"); }, kInput},
        {"input endpoint of 2049 units", [](QJsonObject &r) { replaceFirstInput(r, "endpointId", QString(2049, QLatin1Char('e'))); }, kInput},
        {"input endpoint of 2048 units", [](QJsonObject &r) { replaceFirstInput(r, "endpointId", QString(2048, QLatin1Char('e'))); }, {}},
        {"mono input on channel 3", [](QJsonObject &r) { replaceFirstInput(r, "left", 3); replaceFirstInput(r, "right", 3); }, {}},
        {"mono input, then its channel as a left",
         [](QJsonObject &r) {
             // Equal left and right make a mono input that takes channel 3 alone. The added input
             // uses 3/4, so the clash is on its left channel.
             replaceFirstInput(r, "left", 3);
             replaceFirstInput(r, "right", 3);
             // Bound to source-line because a second binding of source-mic would be refused with
             // kInput before the overlap could show.
             addInput(r, input("source-line", "mic", 3, 4));
         },
         kOverlap},
        {"mono input, then its channel as a right",
         [](QJsonObject &r) {
             replaceFirstInput(r, "left", 3);
             replaceFirstInput(r, "right", 3);
             // Channel 2 is free and only the right channel, 3, is taken. A check that compared
             // left channels alone would let this one through.
             addInput(r, input("source-line", "mic", 2, 3));
         },
         kOverlap},
        {"same channels on another endpoint", [](QJsonObject &r) { addInput(r, input("source-line", "line", 0, 1)); }, {}},
        // Inputs and outputs take their channel keys from separate sets.
        {"input and output on one endpoint", [](QJsonObject &r) { replaceFirstInput(r, "endpointId", "phones"); }, {}},
        {"preview with only endpointId", [](QJsonObject &r) { r.insert("preview", QJsonObject{{"endpointId", "phones"}}); }, kPreview},
        {"preview on a virtual slot",
         [](QJsonObject &r) { r.insert("preview", QJsonObject{{"endpointId", "zolv-endpoint:live"}, {"left", 0}, {"right", 1}}); },
         kPreview},
        {"preview on an odd pair", [](QJsonObject &r) { r.insert("preview", QJsonObject{{"endpointId", "phones"}, {"left", 1}, {"right", 2}}); }, kPreview},
        {"preview on the monitor's pair", [](QJsonObject &r) { r.insert("preview", kPreviewPair); }, {}},
        // The preview is read before the outputs.
        {"preview before outputs",
         [](QJsonObject &r) {
             // Both the preview and the output break a rule here. If the outputs were read first,
             // the answer would be kOutput.
             r.insert("preview", QJsonObject{{"endpointId", "phones"}});
             replaceFirstOutput(r, "mixId", "mix-gone");
         },
         kPreview},
        {"output pair 1/2", [](QJsonObject &r) { replaceFirstOutput(r, "left", 1); replaceFirstOutput(r, "right", 2); }, kOutput},
        {"output pair 30/31", [](QJsonObject &r) { replaceFirstOutput(r, "left", 30); replaceFirstOutput(r, "right", 31); }, {}},
        {"output pair 32/33", [](QJsonObject &r) { replaceFirstOutput(r, "left", 32); replaceFirstOutput(r, "right", 33); }, kOutput},
        {"output pair 0/2", [](QJsonObject &r) { replaceFirstOutput(r, "right", 2); }, kOutput},
        {"output of an unknown mix", [](QJsonObject &r) { replaceFirstOutput(r, "mixId", "mix-gone"); }, kOutput},
        {"output without mixId", [](QJsonObject &r) { setArray(r, "outputs", [](QJsonArray &a) { QJsonObject o = a[0].toObject(); o.remove("mixId"); a[0] = o; }); }, kOutput},
        {"output id with a line feed", [](QJsonObject &r) { replaceFirstOutput(r, "id", "binding\nmonitor"); }, kOutput},
        {"output id repeated", [](QJsonObject &r) { addOutput(r, output("binding-monitor", "speakers", 0, 1)); }, kOutput},
        {"two ids on one pair", [](QJsonObject &r) { addOutput(r, output("stream", "phones", 0, 1, "mix-live")); }, kPair},
        {"two ids on two pairs", [](QJsonObject &r) { addOutput(r, output("stream", "phones", 2, 3, "mix-live")); }, {}},
        {"non-ASCII ids", [](QJsonObject &r) { replaceFirstOutput(r, "endpointId", QStringLiteral(u"耳机-é")); }, {}},
        {"stream on the preview's pair",
         [](QJsonObject &r) {
             // Puts the preview on speakers 0/1, away from the monitor output, and then places the
             // stream output on that same pair. Sharing a pair with binding-monitor passes in an
             // earlier row, so the refusal depends on which output is shared, not on sharing
             // alone.
             r.insert("preview", QJsonObject{{"endpointId", "speakers"}, {"left", 0}, {"right", 1}});
             addOutput(r, output("stream", "speakers", 0, 1, "mix-live"));
         },
         kFormal},
        {"stream beside the preview's pair",
         [](QJsonObject &r) {
             // Same endpoint as the row before, but channels 2/3 against 0/1. An overlap needs the
             // endpoint and the pair to match.
             r.insert("preview", QJsonObject{{"endpointId", "speakers"}, {"left", 0}, {"right", 1}});
             addOutput(r, output("stream", "speakers", 2, 3, "mix-live"));
         },
         {}},
    };
    return all;
}

} // namespace

// Qt Test runs each slot once for every row that the slot of the same name with the suffix _data
// has added. Column names in addColumn and QFETCH must agree, because they are looked up at run
// time.
class TestWorkspaceRoutingValidation : public QObject
{
    Q_OBJECT

private slots:
    // Only the index of a case goes into the Qt table, so Case, with its std::function member,
    // needs no meta type. The row name is what a failure report shows.
    void firstFailingRuleDecides_data()
    {
        QTest::addColumn<int>("index");
        for (std::size_t i = 0; i < cases().size(); ++i)
            QTest::newRow(cases()[i].name) << int(i);
    }

    // Each row changes a routing that passes; the check answers the row's message (or passes),
    // empties a stale error text first and leaves routing and document untouched.
    void firstFailingRuleDecides()
    {
        QFETCH(int, index);
        const Case &row = cases()[std::size_t(index)];
        QJsonObject changed = routing();
        row.change(changed);
        // A copy taken after the row's change and before the call, so that the last comparison
        // sees only what the check itself did.
        const QJsonObject routingBefore = changed;
        const QJsonObject documentBefore = document();
        // Starts non-empty on purpose: a passing row expects an empty text, which the check can
        // only reach by clearing this one.
        QString error = QStringLiteral("stale");
        QCOMPARE(validateWorkspaceRouting(changed, documentBefore, error), row.message.isEmpty());
        // In passing rows the message is a null QString. QString compares null and empty as equal,
        // so any empty error text satisfies them.
        QCOMPARE(error, row.message);
        QCOMPARE(changed, routingBefore);
    }

    // The limit counts UTF-16 code units and is inclusive: "abc" passes with a limit of 3 and
    // "abcd" does not.
    void routingText_data()
    {
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<int>("limit");
        QTest::addColumn<bool>("valid");
        QTest::newRow("plain") << QJsonValue("abc") << 3 << true;
        QTest::newRow("one unit too long") << QJsonValue("abcd") << 3 << false;
        QTest::newRow("empty") << QJsonValue("") << 3 << false;
        QTest::newRow("a number") << QJsonValue(1) << 3 << false;
        QTest::newRow("null") << QJsonValue() << 3 << false;
        // The limit of 8 is well above the three units of this text, so length cannot be the
        // reason for the refusal. The next rows with control characters work the same way.
        QTest::newRow("tab") << QJsonValue("a\tb") << 8 << false;
        QTest::newRow("delete (Cc)") << QJsonValue(QStringLiteral("a\u007fb")) << 8 << false;
        QTest::newRow("C1 control") << QJsonValue(QStringLiteral("a\u0085b")) << 8 << false;
        // Only control characters (Cc) are refused. Format characters (Cf) pass, although they are
        // just as invisible on screen.
        QTest::newRow("zero-width joiner (Cf)") << QJsonValue(QStringLiteral("a\u200db")) << 8 << true;
        // A character beyond the basic plane counts two code units.
        QTest::newRow("surrogate pair within limit") << QJsonValue(QStringLiteral(u"a\U0001F3A7")) << 3 << true;
        // Two letters and one surrogate pair make 2 + 2 = 4 units, one over the limit, although a
        // reader sees three characters.
        QTest::newRow("surrogate pair over limit") << QJsonValue(QStringLiteral(u"ab\U0001F3A7")) << 3 << false;
        // Half a pair counts as one unit and is accepted, so a valid text is not necessarily
        // well-formed UTF-16.
        QTest::newRow("lone surrogate half") << QJsonValue(QString(QChar(0xD800))) << 3 << true;
    }
    void routingText()
    {
        QFETCH(QJsonValue, value);
        QFETCH(int, limit);
        QFETCH(bool, valid);
        QCOMPARE(isValidRoutingText(value, limit), valid);
    }

    // A pair is an even left channel from 0 to 30 with the next channel as its right. Most refused
    // rows break just one part of this, so that each part is tested by itself.
    void stereoPair_data()
    {
        QTest::addColumn<QJsonValue>("left");
        QTest::addColumn<QJsonValue>("right");
        QTest::addColumn<bool>("pair");
        QTest::newRow("0/1") << QJsonValue(0) << QJsonValue(1) << true;
        QTest::newRow("30/31") << QJsonValue(30) << QJsonValue(31) << true;
        // A whole number stored as a double counts as a channel; the fraction matters, not the way
        // the number is stored.
        QTest::newRow("2.0/3.0") << QJsonValue(2.0) << QJsonValue(3.0) << true;
        QTest::newRow("1/2") << QJsonValue(1) << QJsonValue(2) << false;
        QTest::newRow("0/0") << QJsonValue(0) << QJsonValue(0) << false;
        QTest::newRow("0/2") << QJsonValue(0) << QJsonValue(2) << false;
        // Even and adjacent, so only the upper limit can refuse it: 31 is the last channel.
        QTest::newRow("32/33") << QJsonValue(32) << QJsonValue(33) << false;
        // Also even and adjacent; only the lower limit stops it.
        QTest::newRow("-2/-1") << QJsonValue(-2) << QJsonValue(-1) << false;
        // The two values differ by exactly one, so a test of the distance alone would accept them.
        // They fail because they are not whole numbers.
        QTest::newRow("0.5/1.5") << QJsonValue(0.5) << QJsonValue(1.5) << false;
        QTest::newRow("string left") << QJsonValue("0") << QJsonValue(1) << false;
        // Undefined serves as a mark for the test slot, which then leaves the key out.
        QTest::newRow("missing right") << QJsonValue(0) << QJsonValue(QJsonValue::Undefined) << false;
    }
    void stereoPair()
    {
        QFETCH(QJsonValue, left);
        QFETCH(QJsonValue, right);
        QFETCH(bool, pair);
        QJsonObject binding{{"left", left}};
        // Building the object without the key tests a binding that lacks it, which differs from
        // one that holds a null.
        if (!right.isUndefined())
            binding.insert("right", right);
        QCOMPARE(isStereoChannelPair(binding), pair);
    }
};

} // namespace test_workspace_routing_validation

// Runs with a QCoreApplication and no GUI. The class is declared in a .cpp file, so its generated
// .moc has to be included below it.
QTEST_GUILESS_MAIN(test_workspace_routing_validation::TestWorkspaceRoutingValidation)
#include "test_workspace_routing_validation.moc"
