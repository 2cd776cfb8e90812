// The library's audio path allocates nothing: process, set, get, validate and reset run under a
// guard that counts every heap allocation made on the calling thread.

#include "lib/dsp-modules/zolv_lsp.h"
#include "lsp_test_support.h"

#include <QByteArray>
#include <QTest>

#include <cstddef>
#include <vector>

extern "C" {
void *__libc_malloc(std::size_t size);
void *__libc_calloc(std::size_t count, std::size_t size);
void *__libc_realloc(void *pointer, std::size_t size);
void *__libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {

thread_local bool watching = false;
thread_local int allocations = 0;

void noteAllocation()
{
    if (watching)
        ++allocations;
}

// Counts the allocations made on this thread while it lives.
class AllocationGuard
{
public:
    AllocationGuard()
    {
        allocations = 0;
        watching = true;
    }
    ~AllocationGuard() { watching = false; }
    int count() const { return allocations; }
};

} // namespace

// Every allocation of the process goes through these, the library's and LSP's included.
extern "C" {
void *malloc(std::size_t size)
{
    noteAllocation();
    return __libc_malloc(size);
}

void *calloc(std::size_t count, std::size_t size)
{
    noteAllocation();
    return __libc_calloc(count, size);
}

void *realloc(void *pointer, std::size_t size)
{
    noteAllocation();
    return __libc_realloc(pointer, size);
}

int posix_memalign(void **result, std::size_t alignment, std::size_t size)
{
    noteAllocation();
    *result = __libc_memalign(alignment, size);
    return *result != nullptr ? 0 : 12; // ENOMEM
}

void *aligned_alloc(std::size_t alignment, std::size_t size)
{
    noteAllocation();
    return __libc_memalign(alignment, size);
}
}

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
    AllocationGuard guard;
    std::vector<float> *made = new std::vector<float>(16);
    delete made;
    QVERIFY(guard.count() >= 2);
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

    int counted = 0;
    {
        AllocationGuard guard;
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
        counted = guard.count();
    }
    QCOMPARE(counted, 0);
}

QTEST_APPLESS_MAIN(TestLspRealtime)
#include "test_lsp_realtime.moc"
