// Decisions about physical outputs from inventory records: which outputs are gone, which may serve
// as the muted spare for the system sound, which live virtual endpoints count, and the unique choice
// among device candidates. Expected lists are written out by hand, not computed.

#include "apps/engine/system_route/output_candidates.h"
#include "inventory_outputs.h"

#include <QTest>

namespace test_output_candidates {

using namespace zolv::engine;

namespace {

const auto idOf = fixture::outputIdOf;

// An output that may carry the engine's format, default or not.
QJsonObject output(const QString &nativeId, bool isDefault = false)
{
    QJsonObject record = fixture::inventoryOutput(nativeId);
    record.insert(QStringLiteral("isDefault"), isDefault);
    record.insert(QStringLiteral("supportsEngineFormat"), true);
    return record;
}
const auto changed = fixture::withChanges;

// Builds a candidate that passes: flags 0 and 2 to 5 set, flag 6 clear, flag 7 carrying the
// default mark. Flag 1 is clear too, but the choice ignores it. Rows that start from this and
// alter one flag have a single cause for their outcome.
DeviceCandidate candidate(const char *id, const char *nativeId, bool isDefault = false)
{
    DeviceCandidate entry;
    entry.id = id;
    entry.nativeId = nativeId;
    entry.flags = {true, false, true, true, true, true, false, isDefault};
    return entry;
}

// Works on its own copy, so one base candidate can serve many rows. The index counts from 0 while
// the row names count from 1: index 6 is "the seventh flag".
DeviceCandidate withFlag(DeviceCandidate entry, int index, bool value)
{
    entry.flags[std::size_t(index)] = value;
    return entry;
}

} // namespace

// Runs the decision functions on small inventories and candidate lists built in memory. In the
// table tests a slot ending in _data supplies the rows and its namesake checks one row at a time.
// Two kinds of identifier run through the output tests: the encoded id from idOf and the plain
// native id. Which of them a function takes or returns is part of what is tested, so the two must
// not be swapped. No state passes between tests.
class TestOutputCandidates : public QObject
{
    Q_OBJECT

private slots:
    void spareCandidates_data()
    {
        QTest::addColumn<QJsonArray>("outputs");
        QTest::addColumn<QString>("monitor");
        QTest::addColumn<QStringList>("excluded");
        QTest::addColumn<QString>("heldSpare");
        QTest::addColumn<QStringList>("expected");
        const QString onboard = idOf("onboard"), display = idOf("display"), usb = idOf("usb-interface");

        QTest::newRow("the only other output is the default") << QJsonArray{output("onboard"), output("display", true)}
            << onboard << QStringList{onboard} << QString() << QStringList();
        // Same inventory as the row before; naming display as the held spare is all that lifts the
        // rule against taking the default output.
        QTest::newRow("the default output is the held spare") << QJsonArray{output("onboard"), output("display", true)}
            << onboard << QStringList{onboard} << display << QStringList{display};
        QTest::newRow("the monitor is the default, the bound monitor is no exclusion")
            << QJsonArray{output("onboard", true), output("display")} << onboard << QStringList{onboard} << QString()
            << QStringList{display};
        QTest::newRow("the monitor alone") << QJsonArray{output("onboard", true)} << onboard << QStringList{onboard}
            << QString() << QStringList();
        // display would otherwise qualify, but without the monitor in the inventory nothing is
        // offered.
        QTest::newRow("the monitor is not among the outputs")
            << QJsonArray{output("onboard", true), output("display")} << usb << QStringList{usb} << QString()
            << QStringList();
        // An excluded output does more than drop out of the list: while usb-interface is present
        // and usable, display is refused as well and the result is empty.
        QTest::newRow("an excluded output is present") << QJsonArray{output("onboard"), output("display"), output("usb-interface")}
            << onboard << QStringList{usb} << QString() << QStringList();
        // "SA==" (H) before "aA==" (h): upper-case letters sort first.
        QTest::newRow("sorted case-sensitively, duplicates once")
            << QJsonArray{output("onboard"), output("h"), output("H"), output("h")} << onboard << QStringList()
            << QString() << QStringList{idOf("H"), idOf("h")};
        QTest::newRow("a plugged jack counts")
            << QJsonArray{output("onboard"), changed(output("display"), R"({"jackKnown": true, "jackConnected": true})")}
            << onboard << QStringList() << QString() << QStringList{display};
        QTest::newRow("an unusable monitor is not seen")
            << QJsonArray{changed(output("onboard"), R"({"routingBlocked": true})"), output("display")} << onboard
            << QStringList() << QString() << QStringList();
        // Each change is made to display, the sole possible spare, so an empty list proves that
        // this change disqualifies it. The nativeId row leaves the old id in place, so the two no
        // longer match.
        for (const char *change : {R"({"virtual": true})", R"({"softwareEnumerated": true})", R"({"routingBlocked": true})",
                                   R"({"recordingEndpointNativeId": "cable-out"})", R"({"supportsEngineFormat": false})",
                                   R"({"jackKnown": true, "jackConnected": false})", R"({"nativeId": "other"})",
                                   R"({"id": "not*base64"})", R"({"id": "", "nativeId": ""})"})
            QTest::addRow("unusable: %s", change)
                << QJsonArray{output("onboard"), changed(output("display"), QString::fromUtf8(change))} << onboard
                << QStringList() << QString() << QStringList();
        // An unusable output in the excluded list is not a bound device that takes the spare away.
        QTest::newRow("an unusable excluded output does not count")
            << QJsonArray{output("onboard"), changed(output("usb-interface"), R"({"virtual": true})"), output("display")}
            << onboard << QStringList{usb} << QString() << QStringList{display};
    }

    void spareCandidates()
    {
        QFETCH(QJsonArray, outputs);
        QFETCH(QString, monitor);
        QFETCH(QStringList, excluded);
        QFETCH(QString, heldSpare);
        QFETCH(QStringList, expected);
        QCOMPARE(spareCandidateOutputs(outputs, monitor, excluded, heldSpare), expected);
    }

    void liveVirtualEndpoints_data()
    {
        QTest::addColumn<int>("liveCount");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("none") << 0 << QStringList();
        QTest::newRow("one") << 1 << QStringList{QStringLiteral("Cable-0")};
        QTest::newRow("two, sorted") << 2 << QStringList{QStringLiteral("Cable-0"), QStringLiteral("Cable-1")};
        // Beyond two the answer is empty, not the first two of the sorted names.
        QTest::newRow("three count as none") << 3 << QStringList();
        QTest::newRow("four count as none") << 4 << QStringList();
    }

    // Only virtual outputs whose recording side the live mix feeds are taken; a physical output
    // with the same recording id and an unfed cable are not.
    void liveVirtualEndpoints()
    {
        QFETCH(int, liveCount);
        QFETCH(QStringList, expected);
        // The physical output shares rec-0 with Cable-0 and must be passed over for not being
        // virtual; Cable-9 is virtual, but rec-9 is never fed.
        QJsonArray outputs{changed(output("physical"), R"({"recordingEndpointNativeId": "rec-0"})"),
                           changed(output("Cable-9"), R"({"virtual": true, "recordingEndpointNativeId": "rec-9"})")};
        QStringList fed;
        // Counting down puts Cable-1 ahead of Cable-0 in the inventory, so the ascending expected
        // list cannot come from keeping the inventory's order.
        for (int index = liveCount - 1; index >= 0; --index) {
            const QString recording = QStringLiteral("rec-%1").arg(index);
            outputs.append(changed(output(QStringLiteral("Cable-%1").arg(index)),
                                   QStringLiteral(R"({"virtual": true, "recordingEndpointNativeId": "%1"})").arg(recording)));
            fed.append(recording);
        }
        // With no live cable this feeds only the physical output's recording id, and the result
        // must stay empty. Otherwise rec-0 is in the list twice: for a count of 2, fed is rec-1,
        // rec-0, rec-0, and Cable-0 must still appear once.
        fed.append(QStringLiteral("rec-0"));
        QCOMPARE(liveVirtualNativeIds(outputs, fed), expected);
    }

    void outputAvailability_data()
    {
        QTest::addColumn<QJsonArray>("outputs");
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<bool>("gone");
        const QString display = idOf("display"), usb = idOf("usb-interface");
        const QJsonArray all{output("onboard"), output("display"), output("usb-interface")};
        QTest::newRow("both present") << all << display << usb << false;
        QTest::newRow("one missing") << QJsonArray{output("onboard"), output("display")} << display << usb << true;
        QTest::newRow("one unplugged")
            << QJsonArray{output("onboard"), output("display"), changed(output("usb-interface"), R"({"jackKnown": true, "jackConnected": false})")}
            << display << usb << true;
        QTest::newRow("unknown jack reads present")
            << QJsonArray{output("display"), changed(output("usb-interface"), R"({"jackKnown": false, "jackConnected": false})")}
            << display << usb << false;
        // usb-interface is missing from this empty inventory, yet the answer for the pair is false
        // because the first id is empty.
        QTest::newRow("an empty id is never gone") << QJsonArray() << QString() << usb << false;
    }

    void outputAvailability()
    {
        QFETCH(QJsonArray, outputs);
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(bool, gone);
        QCOMPARE(eitherOutputGone(outputs, a, b), gone);
        // The pair check must equal the OR of the two single checks, but only when both ids are
        // given. In the empty-id row the missing usb-interface would make the OR true while the
        // expected value is false.
        if (!a.isEmpty() && !b.isEmpty())
            QCOMPARE(isOutputMissingOrUnplugged(outputs, a) || isOutputMissingOrUnplugged(outputs, b), gone);
    }

    void uniqueCandidate_data()
    {
        QTest::addColumn<QList<DeviceCandidate>>("candidates");
        QTest::addColumn<QByteArray>("preferred");
        QTest::addColumn<QByteArray>("chosen");
        const DeviceCandidate a = candidate("encoded-a", "native-a");
        const DeviceCandidate b = candidate("encoded-b", "native-b", true);
        QTest::newRow("the default one") << QList<DeviceCandidate>{a, b} << QByteArray() << QByteArray("encoded-b");
        QTest::newRow("the preferred one") << QList<DeviceCandidate>{b, a} << QByteArray("encoded-a") << QByteArray("encoded-a");
        QTest::newRow("seventh flag set") << QList<DeviceCandidate>{withFlag(a, 6, true)} << QByteArray() << QByteArray();
        // A preference does not override eligibility: encoded-a is ruled out by its flag, and the
        // choice falls back to the default.
        QTest::newRow("preferred but first flag clear")
            << QList<DeviceCandidate>{withFlag(a, 0, false), b} << QByteArray("encoded-a") << QByteArray("encoded-b");
        QTest::newRow("the second flag is not consulted")
            << QList<DeviceCandidate>{withFlag(a, 1, true)} << QByteArray() << QByteArray("encoded-a");
        for (int index : {2, 3, 4, 5})
            QTest::addRow("flag %d clear", index + 1)
                << QList<DeviceCandidate>{withFlag(a, index, false)} << QByteArray() << QByteArray();
        // Both candidates are eligible, but they share native-a, so nothing is chosen, although
        // one is preferred and the other is the default.
        QTest::newRow("a shared native id blocks both, preferred or not")
            << QList<DeviceCandidate>{a, candidate("encoded-c", "native-a", true)} << QByteArray("encoded-a") << QByteArray();
        // Uniqueness is judged over the whole list, not just its eligible part: the twin could not
        // be chosen itself, yet sharing encoded-a is enough to block a.
        QTest::newRow("a shared id blocks both, even an ineligible twin")
            << QList<DeviceCandidate>{a, withFlag(candidate("encoded-a", "native-z"), 0, false)} << QByteArray() << QByteArray();
        // By id, "long" would come before "short"; the result shows that the native id decides.
        QTest::newRow("without a default, the first by native id, a prefix first")
            << QList<DeviceCandidate>{candidate("long", "native-ab"), candidate("short", "native-a")} << QByteArray()
            << QByteArray("short");
        // B is 0x42 and a is 0x61, so n-B sorts first; an order that ignored case would pick
        // "lower".
        QTest::newRow("native ids compare bytes: upper case first")
            << QList<DeviceCandidate>{candidate("lower", "n-a"), candidate("upper", "n-B")} << QByteArray() << QByteArray("upper");
        QTest::newRow("of two defaults, the first by native id")
            << QList<DeviceCandidate>{candidate("second", "native-b", true), candidate("first", "native-a", true)}
            << QByteArray("absent") << QByteArray("first");
        QTest::newRow("empty ids are never chosen") << QList<DeviceCandidate>{candidate("", "native-a", true)}
                                                    << QByteArray() << QByteArray();
        QTest::newRow("nothing offered") << QList<DeviceCandidate>() << QByteArray("encoded-a") << QByteArray();
    }

    void uniqueCandidate()
    {
        QFETCH(QList<DeviceCandidate>, candidates);
        QFETCH(QByteArray, preferred);
        QFETCH(QByteArray, chosen);
        QCOMPARE(chooseUniqueDeviceCandidate(candidates, preferred), chosen);
    }

    // A candidate matching on both ids counts once; the candidate itself counts when listed.
    void candidateMatchesCountOncePerEntry()
    {
        const DeviceCandidate a = candidate("encoded-a", "native-a");
        const DeviceCandidate twin = candidate("encoded-a", "native-b");
        QCOMPARE(countDeviceCandidateMatches({a}, a), 1);
        // The three entries match in turn on both ids, on the id and on the native id; counting
        // matches per field instead would give 4.
        QCOMPARE(countDeviceCandidateMatches({a, twin, candidate("encoded-c", "native-a")}, a), 3);
        // The candidate itself is not in this list, so a count of 1 does not prove that it is
        // present.
        QCOMPARE(countDeviceCandidateMatches({twin}, a), 1);
        QCOMPARE(countDeviceCandidateMatches({}, a), 0);
    }

    void defaultAndMonitorOrLive()
    {
        const QJsonArray outputs{output("onboard"), output("display", true), output("usb-interface", true)};
        QCOMPARE(defaultInventoryOutput(outputs), output("display", true));
        QCOMPARE(defaultInventoryOutput(QJsonArray{output("onboard")}), QJsonObject());
        // The monitor is compared by encoded id, the live list by native id.
        QVERIFY(isMonitorOrLiveOutput(idOf("onboard"), {}, output("onboard")));
        QVERIFY(isMonitorOrLiveOutput(QString(), {QStringLiteral("display")}, output("display")));
        QVERIFY(!isMonitorOrLiveOutput(idOf("onboard"), {QStringLiteral("Display")}, output("display")));
    }
};

} // namespace test_output_candidates

QTEST_GUILESS_MAIN(test_output_candidates::TestOutputCandidates)
#include "test_output_candidates.moc"
