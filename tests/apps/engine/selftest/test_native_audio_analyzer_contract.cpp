#include "apps/engine/selftest/contract_output.h"
#include "apps/engine/selftest/ownership_contract.h"
#include "platform/host/discovery_selection.h"

#include <QDir>
#include <QTest>

#include <vector>

namespace test_native_audio_analyzer_contract {

using namespace zolv::engine::selftest;
using namespace zolv::engine::selftest::testing;

namespace {

int threadCount()
{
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
    zolv::platform::host::processDiscoverySelection().completeRegressionInstall();
    QVERIFY(zolv::platform::host::regressionDiscoveryInstalled());
}

void TestNativeAudioAnalyzerContract::groupPasses_data()
{
    QTest::addColumn<int>("group");
    QTest::addColumn<QByteArray>("lines");
    QTest::newRow("4 invalidation by a microphone mute and by inspection") << 4 << QByteArray();
    QTest::newRow("36 effect probe") << 36 << QByteArray();
}

void TestNativeAudioAnalyzerContract::groupPasses()
{
    QFETCH(int, group);
    QFETCH(QByteArray, lines);
    const int threadsBefore = threadCount();
    const std::vector<ContractGroup> table{groupAt(group)};
    QVERIFY(table.front().run);
    bool passed = false;
    const QByteArray output =
        withoutRealtimeRefusal(capturedOutput([&] { passed = runOwnershipContractGroups(table); }));
    QVERIFY2(passed, output.constData());
    QCOMPARE(output, lines);
    QCOMPARE(threadCount(), threadsBefore);
}

} // namespace test_native_audio_analyzer_contract

QTEST_GUILESS_MAIN(test_native_audio_analyzer_contract::TestNativeAudioAnalyzerContract)
#include "test_native_audio_analyzer_contract.moc"
