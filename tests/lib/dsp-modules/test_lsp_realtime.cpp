// The library's audio path allocates nothing: process, set, get, validate and reset run under a
// guard that counts every heap allocation made on the calling thread.

#include "lib/dsp-modules/zolv_lsp.h"
#include "fixtures/heap_call_counter.h"
#include "lsp_test_support.h"

#include <QByteArray>
#include <QTest>

#include <cstddef>
#include <vector>

using namespace zolv::lsp::test;

class TestLspRealtime : public QObject
{
    Q_OBJECT

private slots:
    void guardSeesAllocations();
    void audioPathAllocatesNothing_data();
    void audioPathAllocatesNothing();
};

void TestLspRealtime::guardSeesAllocations()
{
    zolv::testing::HeapCallScope guard;
    std::vector<float> *made = new std::vector<float>(16);
    delete made;
    QVERIFY(guard.allocations() >= 2);
}

void TestLspRealtime::audioPathAllocatesNothing_data()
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

void TestLspRealtime::audioPathAllocatesNothing()
{
    QFETCH(QByteArray, typeId);
    QFETCH(QByteArrayList, ports);
    QFETCH(QList<float>, values);

    const Instance instance = createInstance(typeId.constData(), 48000, 480);
    QVERIFY(instance != nullptr);
    std::vector<float> block = stereoSine(480, 0.9f, 440.0);
    const std::vector<float> sidechain = stereoSine(480, 0.5f, 100.0);
    const std::uint32_t sizes[] = {480, 1, 7, 480, 333};

    std::size_t counted = 0;
    {
        zolv::testing::HeapCallScope guard;
        for (int round = 0; round < 40; ++round) {
            if (round == 10) {
                for (qsizetype i = 0; i < ports.size(); ++i)
                    zolv_lsp_set(instance.get(), ports.at(i).constData(), values.at(i));
            }
            if (round == 20)
                zolv_lsp_reset(instance.get());
            float value = 0.0f;
            zolv_lsp_get(instance.get(), "bypass", &value);
            zolv_lsp_validate(instance.get(), "bypass", 0.0f);
            zolv_lsp_process(instance.get(), block.data(), sidechain.data(), block.data(),
                             sizes[round % 5]);
        }
        counted = guard.allocations();
    }
    QCOMPARE(counted, std::size_t{0});
}

QTEST_APPLESS_MAIN(TestLspRealtime)
#include "test_lsp_realtime.moc"
