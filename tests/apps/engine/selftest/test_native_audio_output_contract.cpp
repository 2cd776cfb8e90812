/*
 * Runs the engine's ownership contract groups one at a time and holds each to its entire printed
 * output. A data table pairs a group number with a regular expression; the test runs that single
 * group with its output captured, checks the reported result, then matches the text from first to
 * last character. The longer patterns come from helper functions that repeat the printing order,
 * so a change of order on either side fails the row. A last test makes one allocation fail and
 * expects the failed step to be named and the failure reported once. Discovery has to be installed
 * before a group runs.
 */
#include "apps/engine/selftest/ownership_contract.h"
#include "apps/engine/selftest/contract_output.h"
#include "platform/host/discovery_selection.h"
#include "platform/host/vocabulary/task_memory.h"

#include <QRegularExpression>
#include <QTest>

#include <cstdio>
#include <unistd.h>
#include <vector>

namespace test_native_audio_output_contract {

using namespace zolv::engine::selftest::testing;

using namespace zolv::engine;
using namespace zolv::engine::selftest;

namespace {

// The medium backlog lines: each backlog trimmed once to its newest 480 frames, clean for 5 s.
QString mediumBacklogLines()
{
    // The lines follow the order of the backlog list, because the final match covers the whole
    // output. A backlog of 2400 gives droppedFrames=1920, 3840 gives 3360 and 4800 gives 4320; the
    // frame count after five seconds is left open.
    QString lines;
    for (const int backlog : {2400, 3840, 4800})
        lines += QStringLiteral("OUTPUT_MEDIUM_BACKLOG_GUARD beforeFrames=%1 firstAfterFrames=240 afterFiveSeconds=\\d+ "
                                "trimEvents=1 droppedFrames=%2 missing=0 rebuffers=0 noPhysicalDevices=1\n")
                     .arg(backlog)
                     .arg(backlog - 480);
    return lines;
}

// The cadence lines in their nesting (rate, period, tie order, producer phase) with the targets
// of a period's engine frames plus 96, at least 240.
QString cadenceLines()
{
    QString lines;
    // Each inner list is indexed like periods below, so it holds the targets for 9, 3 and 5 ms in
    // that order. At 48000 Hz 9 ms is 432 frames and 432 + 96 = 528, 3 ms gives 144 + 96 = 240,
    // and 5 ms gives 240 + 96 = 336. The 96000 row repeats these numbers because the targets count
    // engine frames.
    const QList<QPair<int, QList<int>>> targets{
        {44100, {529, 240, 337}}, {48000, {528, 240, 336}}, {96000, {528, 240, 336}}};
    for (const auto &[rate, targetsByPeriod] : targets) {
        // Three rates, three periods, two orders and four phases make 72 lines; reordering a loop
        // or a list changes the expected sequence.
        const int periods[] = {9, 3, 5};
        for (int i = 0; i < 3; ++i)
            for (const int order : {0, 1})
                for (const int phase : {0, 1, 127, 255})
                    lines += QStringLiteral("OUTPUT_BACKLOG_CADENCE_GUARD rate=%1 ms=%2 order=%3 phase=%4 events=1000 "
                                            "targetFrames=%5 minimum=\\d+ maximum=\\d+ trimEvents=0 missing=0 "
                                            "rebuffers=0 noPhysicalDevices=1\n")
                                 .arg(rate)
                                 .arg(periods[i])
                                 .arg(order)
                                 .arg(phase)
                                 .arg(targetsByPeriod[i]);
    }
    return lines;
}

// The envelope scenario's lines on one writer: every precondition passed, each consumption beside
// its model, the partial packet, its recovery and the results' carries (S_FALSE keeps it, E_FAIL
// cancels it).
QString envelopeScenarioLines(bool session)
{
    const QString writer = QLatin1String(session ? "session" : "legacy");
    // Builds the line of a passed step. The names enter the regular expression unescaped, which
    // works while they hold only letters, digits and hyphens.
    const auto pre = [&writer](const char *name) {
        return QStringLiteral("OUTPUT_ENVELOPE_PRECONDITION writer=%1 name=%2 passed=1\n").arg(writer, QLatin1String(name));
    };
    // One consumption and the check printed right after it, joined because they come as a pair;
    // the pair is used six times below. The request is fixed at 240 frames, the measured counts
    // stay open, and the correction may be printed with an exponent.
    const QString consumer = QStringLiteral("OUTPUT_ENVELOPE_CONSUMER writer=%1 requested=240 produced=\\d+ rawProduced=\\d+ "
                                            "sourceBefore=\\d+ sourceAfter=\\d+ rawConsumed=\\d+ correction=[0-9.e+-]+\n")
                                 .arg(writer)
        + pre("real-fifo-fir-consumption");
    // The session writer's first two steps must stay in this order:
    // aFailedStepIsNamedBeforeTheRunnersLine makes the first one fail and takes the absence of the
    // second as proof that the writer stopped.
    QString lines = pre("qualified-format") + pre("valid-stop-context");
    // The + binds tighter than the conditional, so the legacy writer gets both master steps and
    // the session writer just its one.
    lines += session ? pre("positive-epoch-real-consumer")
                     : pre("legacy-master-format") + pre("legacy-master-normal-bitexact");
    lines += pre("normal-source-published");
    for (int i = 0; i < 3; ++i)
        lines += consumer + pre("normal-continuous-bitexact");
    lines += pre("warm-condition-supplied") + pre("warm-real-partial-supply") + consumer;
    // %2 stands twice and a single arg() call fills both places: the session writer expects
    // sessionCounters=1 and rebuffers=1, the legacy writer 0 for both.
    lines += QStringLiteral("OUTPUT_ENVELOPE_PARTIAL writer=%1 produced=\\d+ missing=\\d+ totalMissing=\\d+ sessionCounters=%2 "
                            "starved=\\d+ priming=0 rebuffers=%2 missingZero=1\n")
                 .arg(writer)
                 .arg(session ? 1 : 0);
    lines += pre("real-native-partial-N") + pre("real-partial-exact-counters") + pre("raw-partial-tail-is-settled-nonzero");
    lines += pre("fresh-recovery-source");
    if (session)
        lines += pre("original-session-reprime-preserved") + pre("original-reserve-now-supplied");
    lines += consumer + pre("actual-full-recovery-original-counters") + pre("settled-source-published") + consumer;
    lines += pre("settled-original-pcm-bitexact");
    // The tail and head samples must print as exactly zero: -?0 followed by a space also admits
    // negative zero, but no fraction. The session writer expects 240 priming frames and one
    // rebuffer, the legacy writer zero for both.
    lines += QStringLiteral("OUTPUT_ENVELOPE_RED writer=%1 requested=240 produced=\\d+ missing=\\d+ tailL=-?0 tailR=-?0 "
                            "tailWindow=96 tailMaxError=\\S+ recovered=240 headL=-?0 headR=-?0 recoveryWindow=96 "
                            "recoveryMaxError=\\S+ totalMissing=\\d+ sessionCounters=%2 priming=%3 rebuffers=%2 "
                            "tailOracle=1 prefixOracle=1 settledBitexact=1\n")
                 .arg(writer)
                 .arg(session ? 1 : 0)
                 .arg(session ? 240 : 0);
    lines += pre("positive-success-hresult-full-consumer-oracles") + pre("positive-success-hresult-real-partial-carry")
        + pre("negative-hresult-real-consumer-cancels-carry");
    // -2147467259 is E_FAIL (0x80004005) read as a signed 32-bit number, the failing result that
    // cancels the carry.
    lines += QStringLiteral("OUTPUT_ENVELOPE_HRESULT writer=%1 success=1 actualTail96=1 actualRecovery96=1 settledBitexact=1 "
                            "cancelRequested=\\d+ cancelProduced=\\d+ negative=-2147467259 rejected=1 "
                            "missingUnchanged=1 queuedUnchanged=1\n")
                 .arg(writer);
    return lines;
}

} // namespace

// Qt Test calls initTestCase before the other slots, and runs groupPassesWithItsLines once for
// each row its _data slot adds; the matching name with the _data suffix is what links the two.
class TestNativeAudioOutputContract : public QObject {
    Q_OBJECT
private slots:
    // The engine's self-tests run inside the isolated installation, whose fixture discovery keeps
    // every engine session off real devices (the restart of group 42 prepares real sessions).
    void initTestCase()
    {
        // The selection belongs to the whole process, so one installation serves all rows. A
        // failed QVERIFY returns before the completion, and Qt Test then skips the test slots.
        zolv::platform::host::DiscoverySelection &selection = zolv::platform::host::processDiscoverySelection();
        QVERIFY(selection.beginRegressionInstall());
        selection.completeRegressionInstall();
    }
    void groupPassesWithItsLines_data();
    void groupPassesWithItsLines();
    void aFailedStepIsNamedBeforeTheRunnersLine();
};

// Rows of fixed text go through escape() so that no character acts as an operator. Rows with
// measured values are written as expressions and have to escape their own dots.
void TestNativeAudioOutputContract::groupPassesWithItsLines_data()
{
    // pattern: the whole output of the group, as a regular expression.
    QTest::addColumn<int>("group");
    QTest::addColumn<QString>("pattern");
    // Scenarios 0, 5 and 8 each print a line before the closing PASS. The settled value must be
    // below 1 with nine decimals, and retained_frames must be above zero, since the expression
    // refuses a leading 0.
    QTest::newRow("5 fresh hard flush, 17 variants")
        << 5
        << QStringLiteral("FRESH_HARD_FLUSH scenario=0 released=1 silent_frames=\\d+ settled=0\\.\\d{9} "
                          "retained_frames=[1-9]\\d* hard_resets=1\n"
                          "FRESH_HARD_FLUSH scenario=5 released=1 silent_frames=\\d+ settled=0\\.\\d{9} "
                          "retained_frames=[1-9]\\d* hard_resets=1\n"
                          "FRESH_HARD_FLUSH scenario=8 released=1 silent_frames=\\d+ settled=0\\.\\d{9} "
                          "retained_frames=[1-9]\\d* hard_resets=1\n"
                          "PASS fresh hard flush preserves only post-clear PCM; "
                          "ordinary/stale/full/short/reset-failure/exclusive remain conservative\n");
    // The bounded line's after equals the native line's target, and both lines print the same
    // capacity, so these numbers have to be changed together.
    QTest::newRow("7 shared native queue and bounded queue at 44100 and 48000 Hz")
        << 7
        << QRegularExpression::escape(QStringLiteral(
               "SHARED_NATIVE_QUEUE rate=44100 period=441 capacity=970 prepared=970 target=662\n"
               "SHARED_BOUNDED_QUEUE rate=44100 events=100 after=662 capacity=970 freshAttachResets=0 starved=0 "
               "physicalDevices=0\n"
               "SHARED_NATIVE_QUEUE rate=48000 period=480 capacity=1056 prepared=1056 target=720\n"
               "SHARED_BOUNDED_QUEUE rate=48000 events=100 after=720 capacity=1056 freshAttachResets=0 starved=0 "
               "physicalDevices=0\n"));
    QTest::newRow("9 backlog trim at 48000 and 44100 Hz")
        << 9
        << QRegularExpression::escape(
               QStringLiteral("OUTPUT_BACKLOG_PRECONDITION real FIFO has 6000 frames below overflow and a 720-frame fresh tail\n"
                              "OUTPUT_BACKLOG_TRIM fresh tail replaces old PCM with an 8ms fade and no flush ACK\n"));
    // An empty pattern is a real demand: once anchored it matches only empty text, so this group
    // has to pass without printing anything beyond what withoutRealtimeRefusal removes.
    QTest::newRow("10 trim refused in seven guarded states") << 10 << QString();
    QTest::newRow("11 flush handling") << 11 << QString();
    QTest::newRow("12 the ring's skip to a mark") << 12 << QString();
    QTest::newRow("13 silence accounting") << 13 << QString();
    QTest::newRow("14 shared partial refill at 44100 Hz")
        << 14
        << QRegularExpression::escape(QStringLiteral(
               "SHARED_PARTIAL_REFILL actual full request starves one frame; bounded refill preserves PCM/FIR with "
               "queued headroom; privacy/exclusive/real depletion retain protection\n"));
    // The two FAST_MONITOR_OUTPUT lines allow a single digit before the decimal point, so a worst
    // case of 10 ms or more fails the row. The MONITOR_QUEUE_DELAY figures have no such limit.
    QTest::newRow("15 shared cadence, monitor queue delay and fast monitor output")
        << 15
        << QStringLiteral("MONITOR_QUEUE_DELAY combinedBeforeMs=\\d+\\.\\d{3} combinedAfterMs=\\d+\\.\\d{3} "
                          "jitterFreePeriodMs=10 missing=0 rebuffers=0 physicalDevices=0\n"
                          "SHARED_LOW_QUEUE_REFILL actualFIFO=1 actualFIR=1 nativeWriter=1 safePartialMissing=0 "
                          "cadenceEvents=100 genuineShortageRecovery=1 zeroLengthGetBuffer=0 physicalDevices=0\n"
                          "FAST_MONITOR_OUTPUT periodFrames=48 softwarePlusDriverWorstMs=\\d\\.\\d{3} "
                          "producerJitterFrames=4 missing=0 rebuffers=0 physicalDevices=0\n"
                          "FAST_MONITOR_OUTPUT periodFrames=96 softwarePlusDriverWorstMs=\\d\\.\\d{3} "
                          "producerJitterFrames=4 missing=0 rebuffers=0 physicalDevices=0\n");
    QTest::newRow("37 the envelope scenario on the session and legacy writers")
        << 37 << envelopeScenarioLines(true) + envelopeScenarioLines(false);
    QTest::newRow("38 envelope units at three rates") << 38 << QString();
    QTest::newRow("39 backlog guards and the four-targets threshold") << 39 << mediumBacklogLines() + cadenceLines();
    // The width equals 2 ms at each rate, rounded up: 44100 x 0.002 = 88.2 gives 89, 48000 gives
    // 96 and 96000 gives 192. The recovered count is the width plus 17 in each line (89 + 17 =
    // 106), so the two move together.
    QTest::newRow("40 envelope rate")
        << 40
        << QStringLiteral("OUTPUT_ENVELOPE_RATE rate=44100 width=89 recovered=106 missing=\\d+ priming=240 positiveEpoch=9\n"
                          "OUTPUT_ENVELOPE_RATE rate=48000 width=96 recovered=113 missing=\\d+ priming=240 positiveEpoch=9\n"
                          "OUTPUT_ENVELOPE_RATE rate=96000 width=192 recovered=209 missing=\\d+ priming=240 positiveEpoch=9\n");
    QTest::newRow("41 the thirteen changes that drop the carry") << 41 << QString();
    QTest::newRow("42 the stop request and the restart on the engine's live output")
        << 42
        << QRegularExpression::escape(QStringLiteral(
               "OUTPUT_ENVELOPE_RESTART_HRESULT actualStopStart=1 success=1 actualPartial235=1 missing32=1 "
               "actualRecovery96=1\n"
               "OUTPUT_ENVELOPE_WINDOWS_STOP_RESTART real requestStop without context invalidates active carry; "
               "internal stop/join/start restores actual partial and full recovery\n"
               "OUTPUT_ENVELOPE_BOUNDARIES actual consumers, positive ACK, packet entry, isolation, reset, format and "
               "unqualified legacy checked\n"));
}

// The group's own verdict is checked before its text, so a failing group is reported by its failed
// step and not by a pattern mismatch.
void TestNativeAudioOutputContract::groupPassesWithItsLines()
{
    QFETCH(int, group);
    QFETCH(QString, pattern);
    const std::vector<ContractGroup> table{groupAt(group)};
    QVERIFY(table.front().run);
    // Starts as false so that only the runner's result can make the test pass.
    bool passed = false;
    const QByteArray output = capturedOutput([&] { passed = runOwnershipContractGroups(table); });
    // A failure names its check (and a scenario its failed step, passed=0) before later lines: the
    // envelope scenario runs its second writer after a first that failed.
    QByteArray failure;
    // split() drops the newlines, so each kept line gets one back.
    for (const QByteArray &line : output.split('\n'))
        if (line.contains("passed=0") || line.contains("contract failed at"))
            failure += line + '\n';
    // When no line names a failure, the last 400 bytes of the output serve as the message.
    QVERIFY2(passed, (failure.isEmpty() ? output.right(400) : failure).constData());
    // Anchoring makes an extra, missing or reordered line fail. Without it a match anywhere in the
    // output would do, and the empty patterns would accept every output.
    const QRegularExpression whole(QRegularExpression::anchoredPattern(pattern));
    // The match works on the filtered text, while the failure message shows the output as it was
    // captured.
    QVERIFY2(whole.match(QString::fromLatin1(withoutRealtimeRefusal(output))).hasMatch(), output.constData());
}

void TestNativeAudioOutputContract::aFailedStepIsNamedBeforeTheRunnersLine()
{
    // The session writer's format cannot be allocated: its first step fails, named with passed=0
    // just before the runner's line, and none of its later steps runs.
    const std::vector<ContractGroup> table{groupAt(37)};
    QVERIFY(table.front().run);
    // Starts as true, so the later check holds only if the runner itself reported the failure.
    bool passed = true;
    const QByteArray output = capturedOutput([&] {
        // Armed inside the captured call, directly before the run, so that building the table
        // cannot use up the single failure.
        zolv::platform::host::failNextTaskMemoryAllocations(1);
        passed = runOwnershipContractGroups(table);
    });
    QVERIFY(!passed);
    const QByteArray named = "OUTPUT_ENVELOPE_PRECONDITION writer=session name=qualified-format passed=0\n";
    // indexOf gives -1 when the line is absent, so the position is checked before it serves as an
    // offset. The runner's line must then begin at the very next byte, with nothing printed
    // between the two.
    const qsizetype at = output.indexOf(named);
    QVERIFY2(at >= 0, output.constData());
    QVERIFY2(output.mid(at + named.size()).startsWith("native audio ownership contract failed at 3701\n"),
             output.constData());
    QVERIFY2(!output.contains("writer=session name=valid-stop-context"), output.constData());
    // One allocation was made to fail, so a second failure line would mean that something besides
    // the session writer's first step went wrong.
    QCOMPARE(output.count("contract failed at"), 1);
}

} // namespace test_native_audio_output_contract

// The generated main sets up an application object without a GUI. The moc include after it is
// needed because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(test_native_audio_output_contract::TestNativeAudioOutputContract)
#include "test_native_audio_output_contract.moc"
