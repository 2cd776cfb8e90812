#include "platform/host/memory/huge_page_allocator.h"

#include <QFile>
#include <QTest>

#include <cstdint>
#include <cstring>
#include <numeric>

namespace test_host_large_buffers {

using namespace zolv::platform::host;

namespace {

bool onHugePageBoundary(const void *memory)
{
    return reinterpret_cast<std::uintptr_t>(memory) % kHugePageBytes == 0;
}

// The VmFlags line of the mapping in /proc/self/smaps that holds `address`.
QByteArray mappingFlags(const void *address)
{
    QFile smaps(QStringLiteral("/proc/self/smaps"));
    if (!smaps.open(QIODevice::ReadOnly))
        return {};
    const auto target = reinterpret_cast<std::uintptr_t>(address);
    bool inside = false;
    for (const QByteArray &line : smaps.readAll().split('\n')) {
        const int dash = line.indexOf('-');
        const int space = line.indexOf(' ');
        if (dash > 0 && space > dash && !line.startsWith("VmFlags")) {
            bool startOk = false, endOk = false;
            const auto start = line.left(dash).toULongLong(&startOk, 16);
            const auto end = line.mid(dash + 1, space - dash - 1).toULongLong(&endOk, 16);
            if (startOk && endOk) {
                inside = start <= target && target < end;
                continue;
            }
        }
        if (inside && line.startsWith("VmFlags:"))
            return line;
    }
    return {};
}

} // namespace

class TestHostLargeBuffers : public QObject
{
    Q_OBJECT

private slots:
    void blocksHoldTheirBytes_data()
    {
        QTest::addColumn<qulonglong>("bytes");
        QTest::addColumn<bool>("hugeBlock");
        QTest::newRow("empty") << qulonglong(0) << false;
        QTest::newRow("one byte") << qulonglong(1) << false;
        QTest::newRow("just below a huge page") << qulonglong(kHugePageBytes - 1) << false;
        QTest::newRow("one huge page") << qulonglong(kHugePageBytes) << true;
        QTest::newRow("one byte over") << qulonglong(kHugePageBytes + 1) << true;
        QTest::newRow("several and a bit") << qulonglong(9 * kHugePageBytes + 123) << true;
    }

    // Large blocks start on a huge page boundary (the kernel backs only whole aligned huge pages),
    // and every byte asked for can be written and read back, the last included.
    void blocksHoldTheirBytes()
    {
        QFETCH(qulonglong, bytes);
        QFETCH(bool, hugeBlock);
        auto *memory = static_cast<unsigned char *>(allocateLargeBuffer(bytes));
        QVERIFY(memory != nullptr);
        if (hugeBlock)
            QVERIFY(onHugePageBoundary(memory));
        if (bytes > 0) {
            std::memset(memory, 0x5a, bytes);
            QCOMPARE(memory[0], 0x5a);
            QCOMPARE(memory[bytes - 1], 0x5a);
        }
        releaseLargeBuffer(memory, bytes);
    }

    // The large block carries the huge-page advice, wherever the system knows of huge pages.
    void largeBlocksAreAdvisedForHugePages()
    {
        if (!QFile::exists(QStringLiteral("/sys/kernel/mm/transparent_hugepage/enabled")))
            QSKIP("this system has no transparent huge pages");
        const std::size_t bytes = 3 * kHugePageBytes;
        void *memory = allocateLargeBuffer(bytes);
        const QByteArray flags = mappingFlags(memory);
        releaseLargeBuffer(memory, bytes);
        QVERIFY2(flags.contains(" hg"), flags.constData());
    }

    // A vector growing across the huge-page threshold keeps its contents.
    void vectorsGrowAcrossTheThreshold()
    {
        LargeVector<double> values(1000);
        std::iota(values.begin(), values.end(), 0.0);
        values.resize(kHugePageBytes); // 16 MiB of doubles
        QVERIFY(onHugePageBoundary(values.data()));
        QCOMPARE(values[999], 999.0);
        QCOMPARE(values.back(), 0.0);
        LargeVector<double> moved = std::move(values);
        QCOMPARE(moved[500], 500.0);
    }
};

} // namespace test_host_large_buffers

QTEST_GUILESS_MAIN(test_host_large_buffers::TestHostLargeBuffers)
#include "test_host_large_buffers.moc"
