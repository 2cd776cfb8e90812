// The "audioSafety" section over hand-made Runtime copies: every field derived from one ownership
// word, the lifecycle choice, the decimal counters and the binding diagnostic.

#include "apps/engine/state/sections/lifecycle_status.h"
#include "fixtures/json_text.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

#include <cstdint>

namespace test_lifecycle_status {

using zolv::engine::LifecycleInputs;
using zolv::engine::lifecycleStatus;
using zolv::testing::jsonValue;

namespace {

// Packs one ownership word: flags in bits 0 to 7, the token from bit 8, the epoch from bit 32.
// Both counters are widened to 64 bits before shifting, so their high bits survive. Nothing is
// masked, so a token must fit 24 bits or it would spill into the epoch. For example word(0x04, 7,
// 3) is 0x0000000300000704.
std::uint64_t word(std::uint8_t flags, std::uint32_t token, std::uint32_t epoch)
{
    return std::uint64_t(epoch) << 32 | std::uint64_t(token) << 8 | flags;
}

} // namespace

// Qt Test runs the private slots one by one. A slot whose name ends in _data fills a table first,
// and the slot without that suffix then runs once per row, with a fresh LifecycleInputs each time.
class TestLifecycleStatus : public QObject
{
    Q_OBJECT

private slots:
    // The whole section for one ordinary case, member by member.
    void sectionHasExactlyItsMembers()
    {
        LifecycleInputs inputs;
        inputs.word = word(0x04, 7, 3);
        inputs.claimState = 1;
        inputs.generation = 12;
        inputs.engineInstance = QStringLiteral("instance-1");
        inputs.ownerGeneration = 5;
        inputs.deviceWork = QJsonObject{{QStringLiteral("workers"), 1}};
        // The 64-bit generations and the token are decimal strings here, while faultEpoch is a
        // JSON number; the comparison is type-strict, so "7" and 7 differ. The only flag set is
        // 0x04, which gives both the "stopped" reason and the silence.
        const QJsonObject expected = jsonValue(QStringLiteral(R"({
            "lifecycle": "stopped", "reasons": ["stopped"], "effectiveSilent": true, "userPanic": false,
            "faultLatched": false, "faultEpoch": 3, "gateToken": "7", "restartRequired": false,
            "generation": "12", "cleanupPending": false, "pendingOperation": false,
            "startupDeclarationReady": false, "engineInstance": "instance-1", "ownerGeneration": "5",
            "systemPower": {"notificationAvailable": false, "suspended": false, "resumePending": false},
            "deviceWork": {"workers": 1}, "initialOutputBindingDiagnostic": {}})")).toObject();
        // Comparing whole objects makes an added, missing or renamed member fail here, so this
        // literal has to change together with the section. Member order plays no part, because
        // QJsonObject sorts its keys.
        QCOMPARE(lifecycleStatus(inputs), expected);
    }

    // The first eight bit rows set one flag alone, which ties a reason string to its bit number.
    // Values must be streamed in the order of the addColumn calls, and the column types must match
    // the QFETCH types in the slot below.
    void reasons_data()
    {
        QTest::addColumn<int>("flags");
        QTest::addColumn<QString>("reasons");
        QTest::addColumn<bool>("userPanic");
        QTest::addColumn<bool>("faultLatched");
        QTest::newRow("none") << 0x00 << R"([])" << false << false;
        QTest::newRow("bit 0") << 0x01 << R"(["user_panic"])" << true << false;
        QTest::newRow("bit 1") << 0x02 << R"(["fault"])" << false << true;
        QTest::newRow("bit 2") << 0x04 << R"(["stopped"])" << false << false;
        QTest::newRow("bit 3") << 0x08 << R"(["preparing"])" << false << false;
        QTest::newRow("bit 4") << 0x10 << R"(["stopping"])" << false << false;
        QTest::newRow("bit 5") << 0x20 << R"(["owner_lost"])" << false << false;
        QTest::newRow("bit 6") << 0x40 << R"(["native_unconfirmed"])" << false << false;
        QTest::newRow("bit 7") << 0x80 << R"(["unsupported"])" << false << false;
        QTest::newRow("panic and fault") << 0x03 << R"(["user_panic", "fault"])" << true << true;
        // With 0xFF the list runs from bit 0 up to bit 7, so the position of a reason in the array
        // is part of what readers can rely on.
        QTest::newRow("all, in bit order")
            << 0xFF << R"(["user_panic", "fault", "stopped", "preparing", "stopping", "owner_lost", "native_unconfirmed", "unsupported"])"
            << true << true;
    }

    void reasons()
    {
        QFETCH(int, flags);
        QFETCH(QString, reasons);
        QFETCH(bool, userPanic);
        QFETCH(bool, faultLatched);
        LifecycleInputs inputs;
        // Only the flags vary. Token 1 and epoch 0 are ordinary values, as the counters test
        // shows, so nothing but the low byte can explain a difference between rows.
        inputs.word = word(std::uint8_t(flags), 1, 0);
        const QJsonObject section = lifecycleStatus(inputs);
        QCOMPARE(section.value(QStringLiteral("reasons")), jsonValue(reasons));
        // Any flag silences the output, even 0x80 on its own; only a zero flag byte leaves
        // effectiveSilent false.
        QCOMPARE(section.value(QStringLiteral("effectiveSilent")).toBool(), flags != 0);
        QCOMPARE(section.value(QStringLiteral("userPanic")).toBool(), userPanic);
        QCOMPARE(section.value(QStringLiteral("faultLatched")).toBool(), faultLatched);
    }

    // The claim state picks the name, and a latched fault (0x02) replaces it only in the settled
    // states 1 and 3. During the steps 2 and 4 the step's own name stays visible.
    void lifecycle_data()
    {
        QTest::addColumn<int>("claimState");
        QTest::addColumn<int>("flags");
        QTest::addColumn<QString>("lifecycle");
        QTest::newRow("unsupported") << 0 << 0x00 << "unsupported";
        QTest::newRow("stopped") << 1 << 0x04 << "stopped";
        // 0x48 is bits 3 and 6, preparing and native_unconfirmed together; neither changes the
        // name that state 2 gives.
        QTest::newRow("preparing") << 2 << 0x48 << "preparing";
        QTest::newRow("running") << 3 << 0x00 << "running";
        QTest::newRow("stopping") << 4 << 0x10 << "stopping";
        QTest::newRow("fault while preparing") << 2 << 0x02 << "preparing";
        QTest::newRow("fault while stopping") << 4 << 0x02 << "stopping";
        QTest::newRow("fault while running") << 3 << 0x02 << "fault";
        QTest::newRow("fault while stopped") << 1 << 0x06 << "fault";
        // A claim state past 4 reads as "fault" even with no flag set, so here faultLatched is
        // false although the lifecycle says "fault".
        QTest::newRow("unknown state") << 5 << 0x00 << "fault";
    }

    void lifecycle()
    {
        QFETCH(int, claimState);
        QFETCH(int, flags);
        QFETCH(QString, lifecycle);
        LifecycleInputs inputs;
        inputs.claimState = std::uint32_t(claimState);
        inputs.word = word(std::uint8_t(flags), 9, 1);
        const QJsonObject section = lifecycleStatus(inputs);
        QCOMPARE(section.value(QStringLiteral("lifecycle")).toString(), lifecycle);
        // A latched fault is still reported while a step hides it from "lifecycle".
        QCOMPARE(section.value(QStringLiteral("faultLatched")).toBool(), (flags & 0x02) != 0);
    }

    // Both 32-bit counters reserve their top value as an end mark. Token 0xFFFFFE (16777214) still
    // works and 0xFFFFFF asks for a restart; epoch 0xFFFFFFFE still works and 0xFFFFFFFF asks for
    // one.
    void counters_data()
    {
        QTest::addColumn<quint32>("token");
        QTest::addColumn<quint32>("epoch");
        QTest::addColumn<quint64>("generation");
        QTest::addColumn<bool>("restartRequired");
        QTest::newRow("fresh") << 0u << 0u << quint64(0) << false;
        QTest::newRow("last valid token") << 0xFFFFFEu << 0xFFFFFFFEu << quint64(1) << false;
        QTest::newRow("exhausted token") << 0xFFFFFFu << 4u << quint64(2) << true;
        QTest::newRow("poisoned epoch") << 5u << 0xFFFFFFFFu << quint64(3) << true;
        // 18446744073709551615 is the largest 64-bit value. A JSON number held as a double is
        // exact only up to 2^53, so the generations have to travel as strings to keep the last
        // digits.
        QTest::newRow("64-bit counters") << 1u << 1u << quint64(18446744073709551615ull) << false;
    }

    void counters()
    {
        QFETCH(quint32, token);
        QFETCH(quint32, epoch);
        QFETCH(quint64, generation);
        QFETCH(bool, restartRequired);
        LifecycleInputs inputs;
        inputs.word = word(0, token, epoch);
        inputs.generation = generation;
        // The complement always differs from generation, so mixing up the two fields fails in
        // every row. In the "fresh" row generation is 0 and ownerGeneration is
        // 18446744073709551615.
        inputs.ownerGeneration = ~generation;
        const QJsonObject section = lifecycleStatus(inputs);
        QCOMPARE(section.value(QStringLiteral("gateToken")), QJsonValue(QString::number(token)));
        QCOMPARE(section.value(QStringLiteral("generation")), QJsonValue(QString::number(generation)));
        QCOMPARE(section.value(QStringLiteral("ownerGeneration")), QJsonValue(QString::number(~generation)));
        QCOMPARE(section.value(QStringLiteral("restartRequired")).toBool(), restartRequired);
        // The epoch is a JSON number, written without sign trouble up to 4294967295.
        QVERIFY(section.value(QStringLiteral("faultEpoch")).isDouble());
        // The check reads the written text because the digits matter, not just the numeric value:
        // 4294967294 must not come out negative or in exponent form. The trailing comma ends the
        // number, so 4 cannot match a longer number such as 42; it is there because faultLatched
        // sorts after faultEpoch.
        const QByteArray text = QJsonDocument(section).toJson(QJsonDocument::Compact);
        QVERIFY2(text.contains("\"faultEpoch\":" + QByteArray::number(epoch) + ","), text.constData());
    }

    // The last column counts how often the busy callback is asked. Discovery is tested first: when
    // it is not ready the callback is not called at all, otherwise it is called exactly once.
    void startupDeclaration_data()
    {
        QTest::addColumn<bool>("discoveryReady");
        QTest::addColumn<bool>("busy");
        QTest::addColumn<bool>("ready");
        QTest::addColumn<int>("questions");
        QTest::newRow("discovery not ready") << false << false << false << 0;
        QTest::newRow("ready, idle") << true << false << true << 1;
        QTest::newRow("ready, busy") << true << true << false << 1;
    }

    void startupDeclaration()
    {
        QFETCH(bool, discoveryReady);
        QFETCH(bool, busy);
        QFETCH(bool, ready);
        QFETCH(int, questions);
        int asked = 0;
        LifecycleInputs inputs;
        inputs.discoveryReady = discoveryReady;
        // The callback captures the locals by reference, so it may only run while this slot is
        // active.
        inputs.lifecycleBusy = [&] {
            ++asked;
            return busy;
        };
        // One call to lifecycleStatus per row keeps the count meaningful; a second call would ask
        // again and make asked 2.
        QCOMPARE(lifecycleStatus(inputs).value(QStringLiteral("startupDeclarationReady")).toBool(), ready);
        QCOMPARE(asked, questions);
    }

    void systemPowerAndWork()
    {
        LifecycleInputs inputs;
        inputs.powerNotificationAvailable = true;
        inputs.resumePending = true;
        inputs.cleanupPending = true;
        inputs.pendingOperation = true;
        const QJsonObject section = lifecycleStatus(inputs);
        QCOMPARE(section.value(QStringLiteral("systemPower")),
                 jsonValue(R"({"notificationAvailable": true, "suspended": false, "resumePending": true})"));
        QCOMPARE(section.value(QStringLiteral("cleanupPending")), QJsonValue(true));
        QCOMPARE(section.value(QStringLiteral("pendingOperation")), QJsonValue(true));
        // The same inputs are reused, so resumePending stays true while the other two power flags
        // flip. This shows that the three are reported independently, and that a pending resume is
        // not cleared by suspended.
        inputs.suspended = true;
        inputs.powerNotificationAvailable = false;
        QCOMPARE(lifecycleStatus(inputs).value(QStringLiteral("systemPower")),
                 jsonValue(R"({"notificationAvailable": false, "suspended": true, "resumePending": true})"));
    }

    // The record is JSON text and the diagnostic is built from it. No text and kind 0 both give an
    // empty object, even when the kind 0 record has its other members filled in.
    void bindingDiagnostic_data()
    {
        QTest::addColumn<QString>("record");
        QTest::addColumn<QString>("diagnostic");
        QTest::newRow("none recorded") << "" << "{}";
        QTest::newRow("kind 0") << R"({"kind":0,"bindingIndex":2,"left":0,"right":1,"mixPresent":true,"sequence":"4"})"
                                << "{}";
        // The record's sequence comes out as "generation", while the diagnostic's own "sequence"
        // is "0" in these rows. Kind 7 names the branch "mix-missing", and the largest 64-bit
        // value passes through as text unchanged.
        QTest::newRow("mix missing")
            << R"({"kind":7,"bindingIndex":1,"left":0,"right":1,"mixPresent":false,"sequence":"18446744073709551615"})"
            << R"({"branch":"mix-missing","bindingIndex":1,"left":0,"right":1,"mixPresent":false,
                   "generation":"18446744073709551615","sequence":"0"})";
        QTest::newRow("channel pair")
            << R"({"kind":6,"bindingIndex":3,"left":4,"right":4,"mixPresent":true,"sequence":"9"})"
            << R"({"branch":"channel-pair","bindingIndex":3,"left":4,"right":4,"mixPresent":true,
                   "generation":"9","sequence":"0"})";
        // A kind without a name still yields a full diagnostic with branch "none". The channel
        // numbers are copied as they are, so left -1 stays -1.
        QTest::newRow("unknown kind")
            << R"({"kind":9,"bindingIndex":2,"left":-1,"right":7,"mixPresent":true,"sequence":"3"})"
            << R"({"branch":"none","bindingIndex":2,"left":-1,"right":7,"mixPresent":true,"generation":"3","sequence":"0"})";
    }

    void bindingDiagnostic()
    {
        QFETCH(QString, record);
        QFETCH(QString, diagnostic);
        LifecycleInputs inputs;
        inputs.initialBindingError = record;
        QCOMPARE(lifecycleStatus(inputs).value(QStringLiteral("initialOutputBindingDiagnostic")), jsonValue(diagnostic));
    }
};

} // namespace test_lifecycle_status

// Generates a main with a QCoreApplication, so no display is needed. The moc file must be included
// after the class, since Q_OBJECT sits in this source file and not in a header.
QTEST_GUILESS_MAIN(test_lifecycle_status::TestLifecycleStatus)
#include "test_lifecycle_status.moc"
