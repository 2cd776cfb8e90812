// The library's audio path allocates nothing and makes no system call: process, set, get,
// validate and reset run under a guard that counts every heap allocation made on the calling
// thread, and in a child process whose every system call is trapped.

#include "lib/dsp-modules/zolv_lsp.h"
#include "fixtures/allocation_counter.h"
#include "fixtures/lsp_plugins_path.h"
#include "fixtures/system_call_trap.h"
#include "lsp_test_support.h"

#include <QByteArray>
#include <QTest>

#include <cstddef>
#include <vector>

namespace test_lsp_realtime {

using namespace zolv::lsp::test;
using zolv::testing::runTrappingSystemCalls;
using zolv::testing::SystemCallTrapResult;

namespace {

// The calls the audio thread makes, 40 blocks of varied sizes with the given settings made at the
// 10th block, a reset at the 20th (it swaps in the standby) and another right after it (it has
// to be recorded for later). Everything is allocated before the run.
struct AudioPathRun {
    AudioPathRun(const QByteArray &typeId, const QByteArrayList &ports, const QList<float> &settings)
        : instance(createInstance(typeId.constData(), 48000, 480)), block(stereoSine(480, 0.9f, 440.0)),
          sidechain(stereoSine(480, 0.5f, 100.0)), ports(ports), values(settings.begin(), settings.end())
    {
        for (const QByteArray &port : this->ports)
            portIds.push_back(port.constData());
    }
    AudioPathRun(const AudioPathRun &) = delete;
    AudioPathRun &operator=(const AudioPathRun &) = delete;

    bool operator()()
    {
        const std::uint32_t sizes[] = {480, 1, 7, 480, 333};
        bool succeeded = true;
        for (int round = 0; round < 40; ++round) {
            if (round == 10) {
                for (std::size_t i = 0; i < portIds.size(); ++i)
                    succeeded &= zolv_lsp_set(instance.get(), portIds[i], values[i]) == 1;
            }
            if (round == 20 || round == 21)
                succeeded &= zolv_lsp_reset(instance.get()) == 1;
            float value = 0.0f;
            zolv_lsp_get(instance.get(), "bypass", &value);
            zolv_lsp_validate(instance.get(), "bypass", 0.0f);
            succeeded &= zolv_lsp_process(instance.get(), block.data(), sidechain.data(), block.data(),
                                          sizes[round % 5])
                         == 1;
        }
        return succeeded;
    }

    Instance instance;
    std::vector<float> block;
    std::vector<float> sidechain;
    QByteArrayList ports;
    std::vector<const char *> portIds; // into ports
    std::vector<float> values;
};

// The run of the current data row.
AudioPathRun rowRun()
{
    QFETCH(QByteArray, typeId);
    QFETCH(QByteArrayList, ports);
    QFETCH(QList<float>, values);
    return AudioPathRun(typeId, ports, values);
}

} // namespace

class TestLspRealtime : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void guardSeesAllocations();
    void audioPathAllocatesNothing_data();
    void audioPathAllocatesNothing();
    void trapSeesSystemCalls();
    void audioPathMakesNoSystemCall_data();
    void audioPathMakesNoSystemCall();

private:
    void addModuleRows();
};

void TestLspRealtime::initTestCase()
{
    ZOLV_REQUIRE_LSP_PLUGINS();
}

void TestLspRealtime::guardSeesAllocations()
{
    zolv::testing::HeapCallScope guard;
    std::vector<float> *made = new std::vector<float>(16);
    delete made;
    QVERIFY(guard.allocations() >= 2);
}

void TestLspRealtime::addModuleRows()
{
    QTest::addColumn<QByteArray>("typeId");
    QTest::addColumn<QByteArrayList>("ports");
    QTest::addColumn<QList<float>>("values");

    QTest::newRow("compressor") << QByteArray("oss.compressor") << QByteArrayList{"al", "scm", "cr"}
                                << QList<float>{0.05f, 0.0f, 10.0f};
    QTest::newRow("limiter") << QByteArray("oss.limiter") << QByteArrayList{"th", "lk", "ovs"}
                             << QList<float>{0.2f, 2.0f, 12.0f};
    QTest::newRow("equalizer") << QByteArray("oss.equalizer") << QByteArrayList{"ft_0", "g_0", "mode"}
                               << QList<float>{1.0f, 4.0f, 1.0f};
    QTest::newRow("duck") << QByteArray("oss.duck") << QByteArrayList{"sct", "al", "cr"}
                          << QList<float>{2.0f, 0.1f, 8.0f};
}

void TestLspRealtime::audioPathAllocatesNothing_data()
{
    addModuleRows();
}

void TestLspRealtime::audioPathAllocatesNothing()
{
    AudioPathRun run = rowRun();
    QVERIFY(run.instance != nullptr);
    std::size_t counted = 0;
    bool succeeded = false;
    {
        zolv::testing::HeapCallScope guard;
        succeeded = run();
        counted = guard.allocations();
    }
    QCOMPARE(counted, std::size_t{0});
    QVERIFY(succeeded);
}

void TestLspRealtime::trapSeesSystemCalls()
{
    const SystemCallTrapResult result = runTrappingSystemCalls([] { return getppid() > 0; });
    if (result.childExited && !result.filterAvailable)
        QSKIP("seccomp filters are not available on this machine");
    QCOMPARE(result.trappedCall, long(SYS_getppid));
    QCOMPARE(runTrappingSystemCalls([] { return true; }).trappedCall, -1L);
}

void TestLspRealtime::audioPathMakesNoSystemCall_data()
{
    addModuleRows();
}

void TestLspRealtime::audioPathMakesNoSystemCall()
{
    AudioPathRun run = rowRun();
    QVERIFY(run.instance != nullptr);
    // In the child no refresher runs, so the second reset is always recorded for later.
    const SystemCallTrapResult result = runTrappingSystemCalls(run);
    if (result.childExited && !result.filterAvailable)
        QSKIP("seccomp filters are not available on this machine");
    QVERIFY2(result.childExited, "the child process died of a signal");
    QVERIFY2(result.trappedCall < 0,
             qPrintable(QStringLiteral("system call %1 on the audio path").arg(result.trappedCall)));
    QVERIFY(result.workSucceeded);
}

} // namespace test_lsp_realtime

QTEST_APPLESS_MAIN(test_lsp_realtime::TestLspRealtime)
#include "test_lsp_realtime.moc"
