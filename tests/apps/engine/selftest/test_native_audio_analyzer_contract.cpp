/*
 * Runs three groups of the ownership contract one at a time and checks the text they print as well
 * as their verdict. initTestCase puts the regression discovery in place first, and each data row
 * then pairs a group number with a regular expression. groupPasses captures the group's output,
 * matches all of it against that expression and compares the process's thread count before and
 * after.
 */
#include "apps/engine/selftest/contract_output.h"
#include "apps/engine/selftest/ownership_contract.h"
#include "platform/host/discovery_selection.h"

#include <QDir>
#include <QRegularExpression>
#include <QTest>

#include <vector>

namespace test_native_audio_analyzer_contract {

using namespace zolv::engine::selftest;
using namespace zolv::engine::selftest::testing;

namespace {

int threadCount()
{
    // Linux keeps one directory per thread under /proc/self/task, so the number of directories is
    // the number of live threads, the calling one included.
    return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

} // namespace

// The analyzer groups with the analyzer thread real: each passes with exactly its lines and leaves
// no thread behind.
class TestNativeAudioAnalyzerContract : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void groupPasses_data();
    void groupPasses();
};

void TestNativeAudioAnalyzerContract::initTestCase()
{
    // The isolated no-device installation, as the engine's self-test options hold it.
    zolv::platform::host::processDiscoverySelection().beginRegressionInstall();
    // The installation has two halves, begin and then complete; the check below stops the test
    // here if it did not take effect.
    zolv::platform::host::processDiscoverySelection().completeRegressionInstall();
    QVERIFY(zolv::platform::host::regressionDiscoveryInstalled());
}

void TestNativeAudioAnalyzerContract::groupPasses_data()
{
    QTest::addColumn<int>("group");
    QTest::addColumn<QString>("lines");
    // An empty pattern matches only empty output, so this group and the next must print nothing.
    QTest::newRow("4 invalidation by a microphone mute and by inspection") << 4 << QString();
    QTest::newRow("36 effect probe") << 36 << QString();
    // Idle: 350 ms of rendering with one wait entry and nothing else; then a stop per schedule,
    // the held thread released by the stop itself (schedule 1 by the stop's own signal).
    const QString number = QStringLiteral("[0-9]+");
    // One arg() call replaces every %1 in the text, so a single number pattern fills all the
    // measured fields.
    QString eventWait = QStringLiteral("ANALYZER_EVENT_WAIT_IDLE elapsedMs=%1 framesBefore=%1 framesAfter=%1 "
                                       "inspected=0 entries=1 returns=0 timeouts=0 emptyTimeouts=0 signals=0 "
                                       "packets=0 passed=1\n")
                            .arg(number);
    // [1-9][0-9]* asks for at least one, where the number pattern also accepts 0.
    eventWait += QStringLiteral("ANALYZER_EVENT_WAIT_STOP schedule=0 stopMs=%1 joined=1 held=0 stopSeen=0 "
                                "barrierExpired=0 stopSignals=%1 emptySignals=[1-9][0-9]* packets=[1-9][0-9]* "
                                "spectrum=1 identity=1 passed=1\n")
                     .arg(number);
    eventWait += QStringLiteral("ANALYZER_EVENT_WAIT_STOP schedule=1 stopMs=%1 joined=1 held=1 stopSeen=1 "
                                "barrierExpired=0 stopSignals=1 emptySignals=1 packets=0 spectrum=1 identity=1 "
                                "passed=1\n")
                     .arg(number);
    eventWait += QStringLiteral("ANALYZER_EVENT_WAIT_STOP schedule=2 stopMs=%1 joined=1 held=1 stopSeen=1 "
                                "barrierExpired=0 stopSignals=%1 emptySignals=%1 packets=[1-9][0-9]* spectrum=1 identity=1 "
                                "passed=1\n")
                     .arg(number);
    QTest::newRow("23 event wait, schedules 0 to 2") << 23 << eventWait;
}

void TestNativeAudioAnalyzerContract::groupPasses()
{
    QFETCH(int, group);
    QFETCH(QString, lines);
    const int threadsBefore = threadCount();
    const std::vector<ContractGroup> table{groupAt(group)};
    // An entry without a function fails here instead of being called by the runner.
    QVERIFY(table.front().run);
    bool passed = false;
    const QByteArray output =
        withoutRealtimeRefusal(capturedOutput([&] { passed = runOwnershipContractGroups(table); }));
    QVERIFY2(passed, output.constData());
    // The anchored pattern must cover the output from start to end, so an extra or missing line
    // fails the row.
    const QRegularExpression whole(QRegularExpression::anchoredPattern(lines));
    QVERIFY2(whole.match(QString::fromLatin1(output)).hasMatch(), output.constData());
    QCOMPARE(threadCount(), threadsBefore);
}

} // namespace test_native_audio_analyzer_contract

QTEST_GUILESS_MAIN(test_native_audio_analyzer_contract::TestNativeAudioAnalyzerContract)
#include "test_native_audio_analyzer_contract.moc"
