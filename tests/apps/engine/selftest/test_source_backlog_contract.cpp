/*
 * Runs the source backlog contract in process, captures what it prints and matches the whole of it
 * against one regular expression built line by line. The expression fixes the order, number and
 * figures of the lines, so a change to what the contract prints or to its cases must be made here
 * too.
 */
#include "apps/engine/selftest/contract_output.h"
#include "apps/engine/selftest/input/source_backlog_contract.h"

#include <QRegularExpression>
#include <QTest>

#include <cstdio>
#include <unistd.h>

namespace test_source_backlog_contract {

using namespace zolv::engine::selftest::testing;

namespace {

// The contract's lines in order: the session selection's own line, the three medium backlogs each
// trimmed once to 960 (704 left after the first pull and after 5333 ms), the 40 cadence cases, the
// privacy line and the continuity line.
QString contractLines()
{
    // The one line left open: its start is fixed and the rest may be anything up to the line's
    // end.
    QString lines = QStringLiteral("SYSTEM_ACTIVE_SESSION_SELECTION [^\n]*\n");
    // The dropped frames are what exceeds 960: 2064 gives 1104, 2400 gives 1440 and 3840 gives
    // 2880.
    for (const int queued : {2064, 2400, 3840})
        lines += QStringLiteral("SOURCE_MEDIUM_BACKLOG_GUARD queuedFrames=%1 firstAfterFrames=704 after5333ms=704 "
                                "trimEvents=1 droppedFrames=%2 underruns=0 exact480FrameBridge=1 noPhysicalDevices=1\n")
                     .arg(queued)
                     .arg(queued - 960);
    // 5 packets x 2 blocks x 2 phases x 2 jitters make 40 lines. The nesting sets their order,
    // jitter changing fastest, and must follow the contract's own.
    for (const int packet : {144, 240, 432, 480, 512})
        for (const int block : {240, 256})
            for (const int phase : {0, 5000})
                for (const int jitter : {0, 1})
                    lines += QStringLiteral("SOURCE_BACKLOG_CADENCE_GUARD packet=%1 block=%2 phase=%3 jitter=%4 trims=0 "
                                            "underruns=0 dropped=0 noPhysicalDevices=1\n")
                                 .arg(packet)
                                 .arg(block)
                                 .arg(phase)
                                 .arg(jitter);
    // Escaped because this text has full stops, which would otherwise match any character.
    lines += QRegularExpression::escape(QStringLiteral(
        "SOURCE_BACKLOG_PRIVACY_GUARD discard/revoke/recommit/stop clears recovery; prior emitted PCM bridge is "
        "exact; no native capture\n"
        "MUSIC_CAPTURE_CONTINUITY cases=20 lateFrames=480 underruns=0 dropped=0 noPhysicalDevices=1\n"));
    return lines;
}

} // namespace

class TestSourceBacklogContract : public QObject {
    Q_OBJECT
private slots:
    void passesWithItsLines();
};

void TestSourceBacklogContract::passesWithItsLines()
{
    bool passed = false;
    const QByteArray output = capturedOutput([&] { passed = zolv::engine::runSourceBacklogContract(); });
    QVERIFY2(passed, output.right(600).constData()); // the failure line ends the output
    // Anchored at both ends, so a missing, extra or repeated line fails the match instead of being
    // passed over.
    const QRegularExpression whole(QRegularExpression::anchoredPattern(contractLines()));
    QVERIFY2(whole.match(QString::fromLatin1(output)).hasMatch(), output.constData());
}

} // namespace test_source_backlog_contract

QTEST_GUILESS_MAIN(test_source_backlog_contract::TestSourceBacklogContract)
#include "test_source_backlog_contract.moc"
