/*
 * Runs the monitor handover and time-out scenarios and checks both the result they return and the
 * text they print. The helper functions build regular expressions for the expected lines; a test
 * slot runs a scenario inside capturedOutput, tests the returned bool, and then compares the
 * captured text. Single scenarios run on a VirtualServices built for that test, while the group
 * tests hand entries from groupAt to runOwnershipContractGroups and expect the same helper
 * patterns joined in call order. A changed output line therefore has to be changed in the helper,
 * which serves both kinds of test. Process-wide discovery is set up once in initTestCase, before
 * the other slots run.
 */
#include "apps/engine/selftest/contract_output.h"
#include "apps/engine/selftest/handover/binding_timeout_scenario.h"
#include "apps/engine/selftest/handover/control_timeout_scenario.h"
#include "apps/engine/selftest/handover/handover_calls.h"
#include "apps/engine/selftest/handover/protocol_scenarios.h"
#include "apps/engine/selftest/handover/source_binding_scenario.h"
#include "apps/engine/selftest/ownership_contract.h"
#include "platform/host/discovery_selection.h"
#include "platform/host/timing/virtual_services.h"

#include <QRegularExpression>
#include <QTest>

#include <vector>

namespace test_native_audio_handover_contract {

using namespace zolv::engine::selftest;
using namespace zolv::engine::selftest::testing;
using zolv::platform::host::E_OPERATION_TIMEOUT;
using zolv::platform::host::VirtualServices;

namespace {

// A scenario's whole output, one line, as a regular expression.
QString protocolLine(const HandoverCall &call)
{
    // Ends in a space so that a scenario's own fields can follow directly. {48000, false, 8} gives
    // "MONITOR_HANDOVER_PROTOCOL rate=48000 exclusive=0 scenario=8 ". Scenarios 9, 10 and 16 build
    // their text without it, because their lines carry other fields at the start.
    const QString prefix = QStringLiteral("MONITOR_HANDOVER_PROTOCOL rate=%1 exclusive=%2 scenario=%3 ")
                               .arg(call.rate)
                               .arg(call.exclusive ? 1 : 0)
                               .arg(call.scenario);
    // The returned pattern has no final newline; the callers append it. Fixed text goes through
    // escape, while text with \d+ must stay unescaped or it would match a literal backslash.
    switch (call.scenario) {
    case 7:
        return QRegularExpression::escape(prefix + QStringLiteral("marker-full-failclosed=1"));
    case 8:
        return QRegularExpression::escape(prefix + QStringLiteral("decision-full-failclosed=1"));
    case 9:
    // Both lines have the same shape without an exclusive field, and the rate is fixed in the text
    // instead of taken from call.rate. Scenario 9 accepts any submitted count and needs ack=1;
    // scenario 10 needs submitted=0 and ack=0.
    case 10:
        return QStringLiteral("MONITOR_HANDOVER_PROTOCOL rate=48000 scenario=%1 deferred-neutral=1 submitted=%2 "
                              "missingDelta=0 ack=%3 passed=1")
            .arg(call.scenario)
            .arg(call.scenario == 9 ? QStringLiteral("\\d+") : QStringLiteral("0"))
            .arg(call.scenario == 9 ? 1 : 0);
    case 16:
        return QRegularExpression::escape(QStringLiteral("MONITOR_HANDOVER_PROTOCOL scenario=16 abandoned-owned-slot "
                                                         "stop-refuses-next-send=1 cleanup-reset-after-join=1 passed=1"));
    case 17:
        return QRegularExpression::escape(prefix + QStringLiteral("effective-change-hard=1 actual-native-reset=1 passed=1"));
    default: {
        // Acknowledged in scenarios 0, 6 and 15 only; 3, 4 and 11 leave the boundary packet short.
        const bool plain = call.scenario == 0 || call.scenario == 6 || call.scenario == 15;
        // The two flags are independent: scenario 0 expects effectiveAck=1 entirePacket=1,
        // scenario 1 expects 0 and 1, and scenario 3 expects 0 and 0. A scenario number without
        // its own case lands here too.
        const bool whole = call.scenario != 3 && call.scenario != 4 && call.scenario != 11;
        // Scenario 6 prints an additional line ahead of its result line, so its pattern covers two
        // lines. The newline between them is part of this string.
        const QString longSteady = call.scenario == 6 ? QRegularExpression::escape(QStringLiteral(
                                       "MONITOR_HANDOVER_PROTOCOL long-steady-more-than8192-sourceframes "
                                       "ring-wrap-ready actual-consumer=1\n"))
                                                     : QString();
        // The arg calls bind to the last literal alone, so %1 and %2 are the two flags and the
        // prefix is already filled in and escaped. The missing, hard and completed counts vary
        // between runs, so any digits are accepted.
        return longSteady + QRegularExpression::escape(prefix) + QStringLiteral("reached=1 boundary63-64-reset=1 effectiveAck=%1 "
                                                                   "entirePacket=%2 missing=\\d+ hard=\\d+ completed=\\d+ "
                                                                   "passed=1")
                                                        .arg(plain ? 1 : 0)
                                                        .arg(whole ? 1 : 0);
    }
    }
}

// The handover with source bindings: every precondition passed, then both directions soft.
QString sourceBindingLines(bool bindings)
{
    // The same scenario is entered in two ways, and this name is what tells their lines apart when
    // both runs appear in one output.
    const QString entrance = QLatin1String(bindings ? "Bindings" : "Settings-F3");
    QString lines;
    // The list is in print order. The lines are joined into one anchored pattern, so a
    // precondition that is added, renamed or moved in the scenario has to be changed at the same
    // place here.
    for (const char *name : {"owned-events", "active-real-safety", "independent-real-graphs",
                             "three-qualified-no-device-consumers", "no-physical-client-or-fake-path-run",
                             "real-normal-submit-warm", "all-public-commands-and-real-spans",
                             "separate-data-native-owners-joined-before-queue-reset",
                             "public-soft-after-more-than8192-actual-source-pops-since-reset",
                             "C1-immediate-inverse-before-next-native-render", "unswitched-live-native-bitexact",
                             "public-hard-flush-real-reset-and-later-fresh-submit"})
        lines += QRegularExpression::escape(QStringLiteral("MONITOR_HANDOVER_PRECONDITION entrance=%1 name=%2 passed=1\n")
                                                .arg(entrance, QLatin1String(name)));
    // A-to-B is expected before B-to-A. Fields written as 0 or 1 are requirements: no resets,
    // zeros, silence, missing frames or rebuffers. The others are measurements, where \S+ takes a
    // number in whatever format it is printed, and freshSpans=[1-9]\d* insists on at least one
    // fresh span.
    for (const char *direction : {"A-to-B", "B-to-A"})
        lines += QStringLiteral("MONITOR_HANDOVER_CONSUMER entrance=%1 direction=%2 hardBefore=\\d+ hardAfter=\\d+ "
                                "resets=0 spans=\\d+ frames=\\d+ zeros=0 silent=0 actualProduced=\\d+ missingDelta=0 "
                                "rebufferDelta=0 maxStep=\\S+ first=\\S+ last=\\S+ freshSpans=[1-9]\\d* held=1 "
                                "returnedWhileHeld=0 freshAtReturn=1 publicOk=1 transport=1 supplied=1 continuous=1 "
                                "exactAck=1\n")
                     .arg(entrance, QLatin1String(direction));
    return lines;
}

// What names a failure in a scenario's output: its failed preconditions, consumer and failure lines.
QByteArray failureLines(const QByteArray &output)
{
    // Used for failure messages only, never for the comparison. CONSUMER lines are kept even when
    // nothing in them says failed, because they hold the measured values. If no line qualifies,
    // the last 600 bytes are returned so that the message still shows where the output stopped.
    QByteArray lines;
    for (const QByteArray &line : output.split('\n'))
        if (line.contains("passed=0") || line.contains("FAILURE") || line.contains("CONSUMER") || line.contains("failed at"))
            lines += line + '\n';
    return lines.isEmpty() ? output.right(600) : lines;
}

// The exclusive precondition's line: two whole silent packets of 144 frames, then the audio.
QString preconditionLine()
{
    // The numbers follow from the packet size: 3 packets * 144 = 432 frames released, of which 2 *
    // 144 = 288 are silent, leaving one packet of 144 with audio. The newline is left to the
    // caller.
    return QRegularExpression::escape(QStringLiteral(
        "MONITOR_HANDOVER_PRECONDITION entrance=Exclusive name=whole-packet-hard-two-silent-then-normal passed=1 "
        "first=1 source=1 second=1 third=1 released=432 silent=288 hardCompleted=1"));
}

} // namespace

// Qt Test finds the tests through the private slots, so a helper must not be declared among them
// or it would run as a test.
class TestNativeAudioHandoverContract : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // QVERIFY leaves the function when beginRegressionInstall returns false, so
        // completeRegressionInstall runs only after a successful begin. A failure in initTestCase
        // also keeps Qt Test from running the test slots, which would otherwise start without this
        // installation.
        zolv::platform::host::DiscoverySelection &selection = zolv::platform::host::processDiscoverySelection();
        QVERIFY(selection.beginRegressionInstall());
        selection.completeRegressionInstall();
    }
    // Qt Test pairs a slot with its _data slot by name: it calls the _data slot first and then the
    // test once for each row. Renaming one without the other breaks the pair.
    void protocolScenarioPasses_data();
    void protocolScenarioPasses();
    void sourceBindingScenarioPasses_data();
    void sourceBindingScenarioPasses();
    void handoverGroupPassesOnRealServices();
    void aFailingCallLetsTheLaterOnesRun();
    void bindingTimeoutOnTheVirtualClock();
    void controlTimeoutCasePasses_data();
    void controlTimeoutCasePasses();
    void aFailingCaseEndsTheTimeoutCases();
    void timeoutGroupsPassOnRealServices();
};

void TestNativeAudioHandoverContract::protocolScenarioPasses_data()
{
    QTest::addColumn<quint32>("rate");
    QTest::addColumn<bool>("exclusive");
    QTest::addColumn<quint32>("scenario");
    // The rows come from the list that the group test also walks, so a new call is tested alone
    // and as part of the group. If its line differs from the default shape, protocolLine needs a
    // case for it.
    for (const HandoverCall &call : handoverProtocolCalls())
        QTest::addRow("rate %u exclusive %d scenario %u", call.rate, int(call.exclusive), call.scenario)
            << call.rate << call.exclusive << call.scenario;
}

// Each scenario on the virtual clock: its one result line, and true.
void TestNativeAudioHandoverContract::protocolScenarioPasses()
{
    // The names and types must agree with the addColumn calls of the _data slot; QFETCH looks the
    // values up by name at run time.
    QFETCH(quint32, rate);
    QFETCH(bool, exclusive);
    QFETCH(quint32, scenario);
    VirtualServices services(VirtualServices::Stepping::Automatic);
    // Starts as false and is set through the captured reference, since capturedOutput hands back
    // the text and not the scenario's result.
    bool passed = false;
    const QByteArray output =
        capturedOutput([&] { passed = runMonitorHandoverProtocolScenario(services, rate, exclusive, scenario); });
    QVERIFY2(passed, output.constData());
    // anchoredPattern makes the expression cover the output from first to last character, so an
    // extra or repeated line fails the test. That is why the final newline has to be added here.
    const QRegularExpression whole(QRegularExpression::anchoredPattern(protocolLine({rate, exclusive, scenario}) + "\n"));
    QVERIFY2(whole.match(QString::fromLatin1(output)).hasMatch(), output.constData());
}

void TestNativeAudioHandoverContract::sourceBindingScenarioPasses_data()
{
    QTest::addColumn<bool>("bindings");
    // The row with true expects the entrance name Bindings, the one with false Settings-F3.
    QTest::newRow("output bindings") << true;
    QTest::newRow("mix settings") << false;
}

// The handover with source bindings on the virtual clock: its four threads meet through events.
void TestNativeAudioHandoverContract::sourceBindingScenarioPasses()
{
    QFETCH(bool, bindings);
    VirtualServices services(VirtualServices::Stepping::Automatic);
    bool passed = false;
    const QByteArray output = capturedOutput([&] { passed = runMonitorHandoverSourceBindingScenario(services, bindings); });
    QVERIFY2(passed, failureLines(output).constData());
    // No newline is appended, because every line from sourceBindingLines already ends in one.
    const QRegularExpression whole(QRegularExpression::anchoredPattern(sourceBindingLines(bindings)));
    QVERIFY2(whole.match(QString::fromLatin1(output)).hasMatch(), output.constData());
}

// The group as the runner calls it, on the real clock: its fixed line, then every call's line in order.
void TestNativeAudioHandoverContract::handoverGroupPassesOnRealServices()
{
    const std::vector<ContractGroup> table{groupAt(43)};
    // Checked before the runner gets the table, so an entry without a function fails here and not
    // inside the captured run.
    QVERIFY(table.front().run);
    bool passed = false;
    const QByteArray output = capturedOutput([&] { passed = runOwnershipContractGroups(table); });
    QVERIFY2(passed, failureLines(output).constData());
    // The pattern is put together in the order the group prints: the fixed line, the protocol
    // calls, the exclusive precondition, then the bindings entrance before the settings one.
    // Swapping two parts makes the match fail even if every line is right.
    QString pattern = QRegularExpression::escape(QString::fromLatin1(kMonitorHandoverLine)) + "\n";
    for (const HandoverCall &call : handoverProtocolCalls())
        pattern += protocolLine(call) + "\n";
    pattern += preconditionLine() + "\n" + sourceBindingLines(true) + sourceBindingLines(false);
    const QRegularExpression whole(QRegularExpression::anchoredPattern(pattern));
    // Only the compared text passes through withoutRealtimeRefusal; the failure message shows the
    // output as captured.
    QVERIFY2(whole.match(QString::fromLatin1(withoutRealtimeRefusal(output))).hasMatch(), output.constData());
}

// A call that fails (a scenario the fixture does not know) prints its failure line; the calls
// after it still print theirs, and only then does the group fail with its check number.
void TestNativeAudioHandoverContract::aFailingCallLetsTheLaterOnesRun()
{
    VirtualServices services(VirtualServices::Stepping::Automatic);
    // The failing call stands first so that the line of scenario 8 can only appear if the run went
    // on after the failure.
    const HandoverCall calls[] = {{48000, false, 99}, {48000, false, 8}};
    // Starts as true, so the check below holds only if runHandoverCalls really returned false.
    bool passed = true;
    const QByteArray output = capturedOutput([&] { passed = runHandoverCalls(services, calls); });
    QVERIFY(!passed);
    // The failure line takes the place of scenario 99's result line, and the precondition and both
    // source binding runs still follow. The contract's line with 4302 comes last, which shows that
    // the failure was remembered to the end.
    const QString pattern = QRegularExpression::escape(QString::fromLatin1(kMonitorHandoverLine)) + "\n"
        + QRegularExpression::escape(QStringLiteral(
            "MONITOR_HANDOVER_PROTOCOL_FAILURE rate=48000 exclusive=0 scenario=99 stage=unknown-scenario\n"))
        + protocolLine(calls[1]) + "\n" + preconditionLine() + "\n" + sourceBindingLines(true)
        + sourceBindingLines(false) + QRegularExpression::escape(QStringLiteral("native audio ownership contract failed at 4302\n"));
    const QRegularExpression whole(QRegularExpression::anchoredPattern(pattern));
    QVERIFY2(whole.match(QString::fromLatin1(output)).hasMatch(), output.constData());
}

namespace {

// The binding time-out's lines: every precondition passed, the refusal after the deadline typed as
// 0x800705B4 (-2147023436), the generation one up with the token kept.
QString bindingTimeoutLines()
{
    // The preconditions are expected in this order, followed by the result line and the cleanup
    // line.
    QString lines;
    for (const char *name : {"isolated-no-device-installation", "exact-active-session-authority", "real-dormant-startSession",
                             "actual-published-S_FALSE-no-native-clients", "real-session-command-applied",
                             "dormant-owner-keeps-success-code", "no-consumer-no-native-failure-no-flush-receipt",
                             "public-binding-applied-real-deadline-without-flush-ACK",
                             "fault-silence-stop-and-owned-join"})
        lines += QRegularExpression::escape(
            QStringLiteral("POSITIVE_HRESULT_TIMEOUT_PRECONDITION name=%1 passed=1\n").arg(QLatin1String(name)));
    // The failure code is the 32-bit value read as signed: 0x800705B4 is 2147943860, and minus
    // 4294967296 that gives -2147023436. Group 1 captures preEpoch and group 2 postPublicEpoch; \2
    // then requires postJoinEpoch to equal postPublicEpoch. Because \2 counts groups from the
    // start of the whole expression, no capturing group may be placed ahead of this text when it
    // is joined with other patterns.
    lines += QStringLiteral("POSITIVE_HRESULT_BINDING_TIMEOUT actualStartSuccess=1 publicAccepted=0 applied=1 "
                            "hardFlushIncomplete=1 deadline=1 stopped=1 silent=1 failure=-2147023436 elapsedMs=\\d+ "
                            "typedRecovery=1\n"
                            "POSITIVE_HRESULT_TIMEOUT_CLEANUP preEpoch=(\\d+) postPublicEpoch=(\\d+) postJoinEpoch=\\2 "
                            "sameToken=1 fault=1 silent=1 nativeFailureCause=-?\\d+ resourceMembership=\\d+ "
                            "resourceFailure=\\d+\n");
    return lines;
}

} // namespace

// On the virtual clock the deadline passes as soon as every thread waits.
void TestNativeAudioHandoverContract::bindingTimeoutOnTheVirtualClock()
{
    VirtualServices services(VirtualServices::Stepping::Automatic);
    bool passed = false;
    const QByteArray output = capturedOutput([&] { passed = runPositiveResultBindingTimeout(services); });
    QVERIFY2(passed, output.constData());
    const QRegularExpression whole(QRegularExpression::anchoredPattern(bindingTimeoutLines()));
    // The match object is kept because its two captured generations are compared below.
    const QRegularExpressionMatch match = whole.match(QString::fromLatin1(withoutRealtimeRefusal(output)));
    QVERIFY2(match.hasMatch(), output.constData());
    // A regular expression can compare two numbers for equality but cannot add, so the step of one
    // is checked here: preEpoch=4 needs postPublicEpoch=5.
    QCOMPARE(match.captured(2).toUInt(), match.captured(1).toUInt() + 1);
}

void TestNativeAudioHandoverContract::controlTimeoutCasePasses_data()
{
    QTest::addColumn<quint32>("ownerCase");
    QTest::addColumn<qint32>("boundary");
    QTest::addColumn<qint32>("code");
    // The row name shows the code as eight hex digits, while the printed line has it as a signed
    // decimal. The cast to qint32 keeps the value in the type declared for the column.
    for (const ControlTimeoutCase &c : controlTimeoutCases())
        QTest::addRow("case %u boundary %d code %08x", c.ownerCase, c.boundary, unsigned(c.code))
            << c.ownerCase << c.boundary << qint32(c.code);
}

// Each case on the virtual clock: its result line (and the restart's after the pure native fault).
void TestNativeAudioHandoverContract::controlTimeoutCasePasses()
{
    QFETCH(quint32, ownerCase);
    QFETCH(qint32, boundary);
    QFETCH(qint32, code);
    VirtualServices services(VirtualServices::Stepping::Automatic);
    bool passed = false;
    const QByteArray output =
        capturedOutput([&] { passed = runControlTimeoutOwnerScenario(services, ownerCase, boundary, code); });
    QVERIFY2(passed, output.constData());
    // Only the start of the result line is looked for here; timeoutGroupsPassOnRealServices
    // matches the full line. The space after the code ends the number, so code=4 would not be
    // found in code=42.
    QVERIFY2(output.contains(QStringLiteral("CONTROL_TIMEOUT_OWNER case=%1 boundary=%2 code=%3 ")
                                 .arg(ownerCase)
                                 .arg(boundary)
                                 .arg(code)
                                 .toLatin1()),
             output.constData());
}

// A case that fails (a native write that does not fail: nothing latches the word) prints its
// failure line and the contract's, and no later case runs.
void TestNativeAudioHandoverContract::aFailingCaseEndsTheTimeoutCases()
{
    VirtualServices services(VirtualServices::Stepping::Automatic);
    // The first case has code 0 and fails; the second would add its own output if it ran. Unlike
    // runHandoverCalls, this list stops at the first failure.
    const ControlTimeoutCase cases[] = {{0, 0, 0}, {0, 0, qint32(E_OPERATION_TIMEOUT)}};
    bool passed = true;
    const QByteArray output = capturedOutput([&] { passed = runControlTimeoutCases(services, cases); });
    QVERIFY(!passed);
    // Compared byte for byte, so output from the second case, before or after the contract's line,
    // would fail the test.
    QCOMPARE(output, QByteArray("CONTROL_TIMEOUT_OWNER_FAILURE case=0 boundary=0 stage=joined-safety\n"
                                "native audio ownership contract failed at 4501\n"));
}

// Groups 44 and 45 as the runner calls them, on the real clock.
void TestNativeAudioHandoverContract::timeoutGroupsPassOnRealServices()
{
    // The table order is the output order: the binding time-out lines of group 44 come before the
    // owner cases of group 45.
    const std::vector<ContractGroup> table{groupAt(44), groupAt(45)};
    QVERIFY(table[0].run && table[1].run);
    bool passed = false;
    const QByteArray output = capturedOutput([&] { passed = runOwnershipContractGroups(table); });
    QVERIFY2(passed, output.constData());
    // These lines have to open the pattern, because their \2 relies on being preceded by exactly
    // their own two groups.
    QString pattern = bindingTimeoutLines();
    for (const ControlTimeoutCase &c : controlTimeoutCases()) {
        // Epochs, cause and elapsed time vary and are matched as digits, while resourceFailure may
        // only be 0 or 4 and the two observation flags 0 or 1. None of these parts captures
        // anything.
        pattern += QStringLiteral("CONTROL_TIMEOUT_OWNER case=%1 boundary=%2 code=%3 preEpoch=\\d+ publicEpoch=\\d+ "
                                  "joinEpoch=\\d+ nativeCause=-?\\d+ resourceFailure=[04] observedControl=[01] resetSeen=[01] "
                                  "elapsedMs=\\d+ passed=1\n")
                       .arg(c.ownerCase)
                       .arg(c.boundary)
                       .arg(c.code);
        // One case, owner 0 at boundary 0 with the time-out code, is followed by a restart line.
        // It is added inside the loop so that it sits directly after that case's result and before
        // the next one.
        if (c.ownerCase == 0 && c.boundary == 0 && c.code == E_OPERATION_TIMEOUT)
            pattern += QRegularExpression::escape(QStringLiteral(
                "CONTROL_TIMEOUT_OWNER_RESTART actualNativeFaultStopJoinStart=1 success=1 provenanceCleared=1\n"));
    }
    QVERIFY2(QRegularExpression(QRegularExpression::anchoredPattern(pattern))
                 .match(QString::fromLatin1(withoutRealtimeRefusal(output)))
                 .hasMatch(),
             output.constData());
}

} // namespace test_native_audio_handover_contract

// The macro creates a main with a QCoreApplication, so the test needs no display. The moc file is
// included after it because the Q_OBJECT class is declared in this source file and not in a
// header.
QTEST_GUILESS_MAIN(test_native_audio_handover_contract::TestNativeAudioHandoverContract)
#include "test_native_audio_handover_contract.moc"
