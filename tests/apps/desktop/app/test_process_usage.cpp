// The process usage behind the resource card: priming, the load of both processes over the
// machine, the refusals (no engine, own pid, disconnected, a failed reading) and the real system.

#include "apps/desktop/app/process_usage.h"

#include <QCoreApplication>
#include <QTest>

#include <map>
#include <set>

namespace test_process_usage {

using zolv::desktop::ProcessUsage;

namespace {

constexpr std::uint64_t kOwnPid = 100;
constexpr std::uint64_t kMiB = 1048576;

// A process held open: it answers for the process it was opened on, and ends with it.
struct HeldProcess : zolv::platform::host::OpenedProcess
{
    std::uint32_t heldPid;
    const std::set<std::uint64_t> *ended;
    HeldProcess(std::uint32_t pid, const std::set<std::uint64_t> *endedPids) : heldPid(pid), ended(endedPids) {}
    std::uint32_t pid() const override { return heldPid; }
    bool imagePath(std::u16string &) const override { return false; }
    bool creationTime(std::uint64_t &) const override { return false; }
    bool exitCode(std::uint32_t &code) const override
    {
        code = ended->count(heldPid) ? 0 : zolv::platform::host::kStillActive;
        return true;
    }
};

// A machine of eight processors and 8 GiB whose process readings and clock the test sets. A pid in
// `ended` belongs to a process that ended; its readings, if any, are those of a newcomer on its pid.
struct Machine
{
    std::map<std::uint64_t, ProcessUsage::Reading> processes;
    std::set<std::uint64_t> ended;
    std::int64_t nowNs = 0;
    std::uint64_t enginePid = 200;
    bool connected = true;

    ProcessUsage::Sources sources()
    {
        ProcessUsage::Sources result;
        result.read = [this](std::uint64_t pid) -> std::optional<ProcessUsage::Reading> {
            const auto found = processes.find(pid);
            return found == processes.end() ? std::nullopt : std::optional(found->second);
        };
        result.open = [this](std::uint64_t pid) -> std::unique_ptr<zolv::platform::host::OpenedProcess> {
            if (!processes.count(pid) || ended.count(pid))
                return nullptr;
            return std::make_unique<HeldProcess>(std::uint32_t(pid), &ended);
        };
        result.nowNs = [this] { return nowNs; };
        result.processors = 8;
        result.physicalMemoryBytes = 8192 * kMiB;
        result.ownPid = kOwnPid;
        return result;
    }
    std::unique_ptr<ProcessUsage> usage()
    {
        return std::make_unique<ProcessUsage>([this] { return enginePid; }, [this] { return connected; }, sources());
    }
    // Both processes ran `busySeconds` of processor time each while `seconds` passed.
    void advance(double seconds, double busySeconds)
    {
        nowNs += static_cast<std::int64_t>(seconds * 1e9);
        for (auto &entry : processes)
            entry.second.processorTime100ns += static_cast<std::uint64_t>(busySeconds * 1e7);
    }
};

QVariant value(ProcessUsage &usage, const char *key)
{
    return usage.map()->value(QString::fromLatin1(key));
}

} // namespace

class TestProcessUsage : public QObject
{
    Q_OBJECT

private slots:
    // Two processes each using a full core of eight show 25 %; memory adds up over both.
    void primesThenMeasuresBothProcesses()
    {
        Machine machine;
        machine.processes[kOwnPid] = {0, 100 * kMiB, 300 * kMiB};
        machine.processes[200] = {0, 60 * kMiB, 520 * kMiB};
        auto usage = machine.usage();
        QCOMPARE(value(*usage, "available").toBool(), false);
        QCOMPARE(value(*usage, "memoryMetric").toString(), QStringLiteral("Private Bytes"));
        usage->refresh();
        QCOMPARE(value(*usage, "available").toBool(), false);
        machine.advance(2, 2);
        usage->refresh();
        QCOMPARE(value(*usage, "available").toBool(), true);
        QCOMPARE(value(*usage, "cpuPercent").toDouble(), 25.0);
        QCOMPARE(value(*usage, "memoryMB").toDouble(), 160.0);
        QCOMPARE(value(*usage, "workingSetMB").toDouble(), 820.0);
        QCOMPARE(value(*usage, "memoryPercent").toDouble(), 820.0 * 100 / 8192);
    }

    void refusals_data()
    {
        QTest::addColumn<int>("situation");
        QTest::newRow("no engine pid") << 0;
        QTest::newRow("own pid") << 1;
        QTest::newRow("disconnected") << 2;
        QTest::newRow("engine gone") << 3;
        QTest::newRow("new engine") << 4;
        QTest::newRow("engine ended, its pid taken") << 5;
    }

    // Each leaves the card without numbers but keeps the last ones; a new engine counts afresh.
    void refusals()
    {
        QFETCH(int, situation);
        Machine machine;
        machine.processes[kOwnPid] = {0, 10 * kMiB, 10 * kMiB};
        machine.processes[200] = {0, 10 * kMiB, 10 * kMiB};
        machine.processes[300] = {0, 10 * kMiB, 10 * kMiB};
        auto usage = machine.usage();
        usage->refresh();
        machine.advance(2, 1);
        usage->refresh();
        QCOMPARE(value(*usage, "cpuPercent").toDouble(), 12.5);
        switch (situation) {
        case 0: machine.enginePid = 0; break;
        case 1: machine.enginePid = kOwnPid; break;
        case 2: machine.connected = false; usage->onConnectionChanged(); break;
        case 3: machine.processes.erase(200); break;
        case 4: machine.enginePid = 300; break;
        case 5: machine.ended.insert(200); break;
        }
        machine.advance(2, 2);
        usage->refresh();
        QCOMPARE(value(*usage, "available").toBool(), false);
        QCOMPARE(value(*usage, "cpuPercent").toDouble(), 12.5);
        if (situation != 4)
            return;
        machine.advance(2, 2);
        usage->refresh();
        QCOMPARE(value(*usage, "available").toBool(), true);
        QCOMPARE(value(*usage, "cpuPercent").toDouble(), 25.0);
    }

    // The system readings of this very process: it exists, has memory and gains processor time.
    void readsThisSystem()
    {
        const ProcessUsage::Sources sources = ProcessUsage::systemSources();
        QCOMPARE(sources.ownPid, std::uint64_t(QCoreApplication::applicationPid()));
        QVERIFY(sources.processors >= 1);
        QVERIFY(sources.physicalMemoryBytes > 0);
        const auto before = sources.read(sources.ownPid);
        QVERIFY(before);
        QVERIFY(before->workingSetBytes > 0);
        QVERIFY(before->privateBytes > 0);
        volatile double spin = 0;
        for (int i = 0; i < 50000000; ++i)
            spin = spin + i * 0.5;
        const auto after = sources.read(sources.ownPid);
        QVERIFY(after->processorTime100ns > before->processorTime100ns);
        QVERIFY(!sources.read(0));
        // Held open, this process runs.
        const auto held = sources.open(sources.ownPid);
        QVERIFY(held);
        std::uint32_t code = 0;
        QVERIFY(held->exitCode(code));
        QCOMPARE(code, zolv::platform::host::kStillActive);
    }
};

} // namespace test_process_usage

QTEST_GUILESS_MAIN(test_process_usage::TestProcessUsage)
#include "test_process_usage.moc"
