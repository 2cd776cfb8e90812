#include "apps/engine/selftest/ownership_contract.h"
#include "platform/host/discovery_selection.h"

#include <QRegularExpression>
#include <QTest>

#include <cstdio>
#include <unistd.h>
#include <vector>

namespace test_native_audio_output_contract {

using namespace zolv::engine;
using namespace zolv::engine::selftest;

namespace {

// What standard output and standard error carried while `body` ran, in the order written.
template <typename Body>
QByteArray capturedOutput(Body body)
{
    std::fflush(stdout);
    std::fflush(stderr);
    FILE *file = std::tmpfile();
    const int savedOut = dup(1);
    const int savedErr = dup(2);
    dup2(fileno(file), 1);
    dup2(fileno(file), 2);
    body();
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(savedOut, 1);
    dup2(savedErr, 2);
    close(savedOut);
    close(savedErr);
    std::rewind(file);
    QByteArray text;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
        text.append(buffer, qsizetype(n));
    std::fclose(file);
    return text;
}

ContractGroup groupAt(int number)
{
    for (const ContractGroup &group : ownershipContractGroups())
        if (group.number == number)
            return group;
    return {};
}

// The medium backlog lines: each backlog trimmed once to its newest 480 frames, clean for 5 s.
QString mediumBacklogLines()
{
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
    const QList<QPair<int, QList<int>>> targets{
        {44100, {529, 240, 337}}, {48000, {528, 240, 336}}, {96000, {528, 240, 336}}};
    for (const auto &[rate, targetsByPeriod] : targets) {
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

} // namespace

class TestNativeAudioOutputContract : public QObject {
    Q_OBJECT
private slots:
    // The engine's self-tests run inside the isolated installation, whose fixture discovery keeps
    // every engine session off real devices (the restart of group 42 prepares real sessions).
    void initTestCase()
    {
        zolv::platform::host::DiscoverySelection &selection = zolv::platform::host::processDiscoverySelection();
        QVERIFY(selection.beginRegressionInstall());
        selection.completeRegressionInstall();
    }
    void groupPassesWithItsLines_data();
    void groupPassesWithItsLines();
};

void TestNativeAudioOutputContract::groupPassesWithItsLines_data()
{
    // pattern: the whole output of the group, as a regular expression.
    QTest::addColumn<int>("group");
    QTest::addColumn<QString>("pattern");
    QTest::newRow("9 backlog trim at 48000 and 44100 Hz")
        << 9
        << QRegularExpression::escape(
               QStringLiteral("OUTPUT_BACKLOG_PRECONDITION real FIFO has 6000 frames below overflow and a 720-frame fresh tail\n"
                              "OUTPUT_BACKLOG_TRIM fresh tail replaces old PCM with an 8ms fade and no flush ACK\n"));
    QTest::newRow("10 trim refused in seven guarded states") << 10 << QString();
    QTest::newRow("11 flush handling") << 11 << QString();
    QTest::newRow("12 the ring's skip to a mark") << 12 << QString();
    QTest::newRow("13 silence accounting") << 13 << QString();
    QTest::newRow("14 shared partial refill at 44100 Hz")
        << 14
        << QRegularExpression::escape(QStringLiteral(
               "SHARED_PARTIAL_REFILL actual full request starves one frame; bounded refill preserves PCM/FIR with "
               "queued headroom; privacy/exclusive/real depletion retain protection\n"));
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
    QTest::newRow("38 envelope units at three rates") << 38 << QString();
    QTest::newRow("39 backlog guards and the four-targets threshold") << 39 << mediumBacklogLines() + cadenceLines();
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
               "internal stop/join/start restores actual partial and full recovery\n"));
}

void TestNativeAudioOutputContract::groupPassesWithItsLines()
{
    QFETCH(int, group);
    QFETCH(QString, pattern);
    const std::vector<ContractGroup> table{groupAt(group)};
    QVERIFY(table.front().run);
    bool passed = false;
    const QByteArray output = capturedOutput([&] { passed = runOwnershipContractGroups(table); });
    QVERIFY2(passed, output.right(400).constData()); // the failure line ends the output
    const QRegularExpression whole(QRegularExpression::anchoredPattern(pattern));
    QVERIFY2(whole.match(QString::fromLatin1(output)).hasMatch(), output.constData());
}

} // namespace test_native_audio_output_contract

QTEST_GUILESS_MAIN(test_native_audio_output_contract::TestNativeAudioOutputContract)
#include "test_native_audio_output_contract.moc"
