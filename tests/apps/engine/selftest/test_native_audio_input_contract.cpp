/*
 * Runs numbered input groups through runOwnershipContractGroups and matches everything they print
 * against one regular expression per data row. The helpers build the longer patterns, with
 * measured values left open and required values spelled out. groupPassesWithItsLines looks the
 * numbers up with groupAt, runs them as one table in the given order, checks the result, and
 * compares the text after withoutRealtimeRefusal.
 */
#include "apps/engine/selftest/ownership_contract.h"
#include "apps/engine/selftest/contract_output.h"
#include "platform/host/discovery_selection.h"

#include <QRegularExpression>
#include <QTest>

#include <cstdio>
#include <unistd.h>
#include <vector>

namespace test_native_audio_input_contract {

using namespace zolv::engine::selftest::testing;

using namespace zolv::engine;
using namespace zolv::engine::selftest;

namespace {

// Accepts an optional minus, digits and an optional fraction, such as 0, -3 or 12.5, but no
// exponent form. The parentheses capture, so each use shifts the numbers of later groups;
// back-references in these patterns therefore need names.
const QString kNumber = QStringLiteral("-?\\d+(\\.\\d+)?");

// The recovery lines of the four devices: at most 20 ms left, frame 0 silent, the tail fading in.
QString recoveryLines()
{
    QString lines;
    // The pairs are rate and channel count in print order. %3 is filled in twice from one arg
    // call, but first and tail are matched separately and may differ.
    for (const auto &[rate, channels] : QList<QPair<int, int>>{{48000, 1}, {44100, 2}, {96000, 2}, {48000, 32}})
        lines += QStringLiteral("INPUT_BACKLOG_RECOVERY rate=%1 channels=%2 afterLateWakeFrames=\\d+ first=%3 tail=%3\n")
                     .arg(rate)
                     .arg(channels)
                     .arg(kNumber);
    // The summary is printed once, after the four device lines, and is escaped because it contains
    // dots.
    return lines + QRegularExpression::escape(QStringLiteral(
               "INPUT_BACKLOG_RECOVERY actual input FIFO/processInputs/FIR recovers a late wake without replaying old "
               "PCM; mono/stereo/32-channel and 44.1/48/96 kHz\n"));
}

// The jitter and boundary lines of the six members: 2000 clean blocks, the trim once at 4T + 1
// dropping 3T + 1 (T as the engine reports it, the same in both lines).
QString targetLines()
{
    struct Member {
        int rate, channels, period, block, exclusive;
    };
    // The columns follow the struct: rate, channels, period, block, exclusive. Only the last
    // member is exclusive, and that flag appears in the boundary line alone.
    const Member members[] = {{48000, 1, 240, 256, 0}, {48000, 2, 144, 256, 0}, {48000, 2, 480, 256, 0},
                              {44100, 2, 441, 256, 0}, {96000, 2, 960, 256, 0}, {48000, 1, 96, 128, 1}};
    QString lines;
    for (const Member &m : members) {
        const QString shape = QStringLiteral("rate=%1 channels=%2 period=%3 block=%4")
                                  .arg(m.rate)
                                  .arg(m.channels)
                                  .arg(m.period)
                                  .arg(m.block);
        // Each member needs its own group name, made from rate + period: 48000 + 240 gives t48240,
        // 48000 + 144 gives t48144. A new member with the same sum as another, even with different
        // channels, would repeat a name and make the whole expression invalid.
        lines += QStringLiteral("INPUT_TARGET_JITTER_GUARD %1 blocks=2000 targetFrames=(?<t%2>\\d+) minimumBefore=\\d+ "
                                "maximumBefore=\\d+ finalFrames=\\d+ nativePublished=\\d+ correctionPpm=%3 "
                                "trimEvents=0 droppedFrames=0 underrunFrames=0 rebufferCount=0 noPhysicalDevices=1\n")
                     .arg(shape)
                     .arg(m.rate + m.period)
                     .arg(kNumber);
        // \k repeats the target captured in the jitter line just above, so that line has to come
        // first. With T = 100, a queue of 401 frames loses 301 and keeps 100; the pattern itself
        // fixes only the trim counts and accepts any digits for the frames.
        lines += QStringLiteral("INPUT_TARGET_BOUNDARY_GUARD %1 exclusive=%2 targetFrames=\\k<t%3> equalFrames=\\d+ "
                                "equalTrim=0 plusOneFrames=\\d+ plusOneTrim=1 droppedFrames=\\d+ noPhysicalDevices=1\n")
                     .arg(shape)
                     .arg(m.exclusive)
                     .arg(m.rate + m.period);
    }
    return lines;
}

// The eight impulses heard, nothing missing or rebuffered; the delays printed (the group checks them).
QString micToDacLines()
{
    QString lines;
    // The line for a period of 48 frames is expected before the one for 96. %2 stands for three
    // separate measurements.
    for (const int period : {48, 96})
        lines += QStringLiteral("FAST_MONITOR_MIC_TO_DAC periodFrames=%1 impulses=8 shortestMs=%2 longestMs=%2 "
                                "wakeJitterFrames=2 captureMissing=0 outputMissing=0 captureRebuffers=0 outputRebuffers=0 "
                                "syntheticOneCoreCpuPct=%2 physicalDevices=0\n")
                     .arg(period)
                     .arg(kNumber);
    return lines;
}

QString mediumLines()
{
    // The named group t makes the steady line report the same target as the first one. The fixed
    // numbers fit together: 1440 old + 960 fresh = 2400 frames before, and 240128 frames at 48 per
    // ms are 5002.666667 ms, or 938 blocks of 256. trimAfter=1 and a later trimEvents=1 mean that
    // no second trim happened in the steady part.
    return QStringLiteral("MEDIUM_BACKLOG_FIXTURE laneBytes=\\d+ laneStorage=heap noStackOverride=1\n"
                          "MEDIUM_BACKLOG_OWNER first rate=48000 block=256 oldFrames=1440 freshFrames=960 "
                          "beforeFrames=2400 afterFrames=\\d+ targetFrames=(?<t>\\d+) firstTail=%1 oldConsumed=0 "
                          "trimBefore=0 trimAfter=1 droppedFrames=\\d+ correctionPpm=%1 noPhysicalDevices=1\n"
                          "MEDIUM_BACKLOG_OWNER steady logicalFrames=240128 logicalMs=5002.666667 beforeFrames=2400 "
                          "firstAfterFrames=\\d+ afterFrames=\\d+ afterMs=%1 targetFrames=\\k<t> targetMs=%1 "
                          "trimEvents=1 droppedFrames=\\d+ correctionPpm=%1 underrunFrames=0 rebufferCount=0 "
                          "oldConsumed=0 noPhysicalDevices=1\n")
        .arg(kNumber);
}

} // namespace

class TestNativeAudioInputContract : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void groupPassesWithItsLines_data();
    void groupPassesWithItsLines();
};

void TestNativeAudioInputContract::initTestCase()
{
    // The isolated no-device installation the engine-thread groups run their fixtures in.
    zolv::platform::host::processDiscoverySelection().beginRegressionInstall();
    zolv::platform::host::processDiscoverySelection().completeRegressionInstall();
}

void TestNativeAudioInputContract::groupPassesWithItsLines_data()
{
    // pattern: the whole output of the group, as a regular expression. The groups on the ring
    // fixture engine run after the group that makes it (27), as in the suite.
    QTest::addColumn<QList<int>>("groups");
    QTest::addColumn<QString>("pattern");
    // The alternatives spell out number ranges: fastBlockFrames must lie in 1 to 48, so 0 and 49
    // fail, and injectedSlowWakes must be 4 or more.
    QTest::newRow("8 fast monitor clock")
        << QList<int>{8}
        << QStringLiteral("FAST_MONITOR_CLOCK actualTimer=1 actualMixer=1 fastBlockFrames=([1-9]|[1-3]\\d|4[0-8]) "
                          "injectedSlowWakes=([4-9]|\\d\\d+) stable=1 physicalDevices=0\n");
    QTest::newRow("16 privacy reset")
        << QList<int>{16}
        << QRegularExpression::escape(QStringLiteral(
               "INPUT_GROUP_PRIVACY_RESET actual production reset erases old FIR/sample history and resets "
               "priming/correction at the native epoch\n"));
    // The cue may differ only in the sixth decimal, 0.125000 to 0.125009, while the microphone
    // must be exactly silent with at least one underrun.
    QTest::newRow("21 input stall independence")
        << QList<int>{21}
        << QStringLiteral("INPUT_STALL_INDEPENDENCE observed=1 waited=0 elapsedUs=\\d+ beforeFrames=\\d+ afterFrames=\\d+ "
                          "beforeCue=\\d+ afterCue=\\d+ cuePcm=0\\.12500\\d microphonePcm=0\\.000000 "
                          "microphoneUnderruns=[1-9]\\d* noPhysicalDevices=1\n");
    // Without a pattern the row expects no text to be left after withoutRealtimeRefusal.
    QTest::newRow("29 capture timing statistics") << QList<int>{29} << QString();
    // Each of these rows lists 27 itself, so a row selected alone still has the fixture. The
    // pattern holds only the lines of the second group, which means that 27 must add none.
    QTest::newRow("30 backlog recovery") << QList<int>{27, 30} << recoveryLines();
    QTest::newRow("31 target guards") << QList<int>{27, 31} << targetLines();
    QTest::newRow("32 fast monitor from microphone to DAC") << QList<int>{27, 32} << micToDacLines();
    QTest::newRow("33 medium backlog") << QList<int>{27, 33} << mediumLines();
    QTest::newRow("35 stop guard, clips through the ring, full ring, external slots") << QList<int>{27, 35} << QString();
    QTest::newRow("34 channel map, drift, capture-limited cycles, epoch, device loss") << QList<int>{27, 34} << QString();
}

void TestNativeAudioInputContract::groupPassesWithItsLines()
{
    QFETCH(QList<int>, groups);
    QFETCH(QString, pattern);
    std::vector<ContractGroup> table;
    // The message carries the group number, since a row can list several and the check would not
    // show which one has no function.
    for (const int number : groups) {
        table.push_back(groupAt(number));
        QVERIFY2(table.back().run, qPrintable(QString::number(number)));
    }
    bool passed = false;
    const QByteArray output = capturedOutput([&] { passed = runOwnershipContractGroups(table); });
    QVERIFY2(passed, output.right(600).constData()); // the failure line ends the output
    // Anchoring makes the pattern account for the output of all groups in the row, in table order.
    const QRegularExpression whole(QRegularExpression::anchoredPattern(pattern));
    QVERIFY2(whole.match(QString::fromLatin1(withoutRealtimeRefusal(output))).hasMatch(), output.constData());
}

} // namespace test_native_audio_input_contract

// The test needs only a QCoreApplication, and the moc include has to follow the class declared in
// this source file.
QTEST_GUILESS_MAIN(test_native_audio_input_contract::TestNativeAudioInputContract)
#include "test_native_audio_input_contract.moc"
