// Which processes belong to a process tree as its playback streams name them, over a process table
// the test changes between questions.

#include "platform/host/processes/process_tree_membership.h"

#include <QTest>

#include <algorithm>

namespace test_process_tree_membership {

using namespace zolv::platform::host;

namespace {

struct Process {
    std::uint32_t pid;
    std::uint32_t parent;
    std::uint64_t created;
};

class ChangingProcesses final : public ProcessSystem
{
public:
    std::vector<Process> processes;
    mutable int snapshots = 0;

    std::uint32_t currentPid() const override { return 1; }
    bool snapshot(std::vector<ProcessEntry> &entries) const override
    {
        ++snapshots;
        entries.clear();
        for (const Process &process : processes)
            entries.push_back({process.pid, process.parent, u"player"});
        return true;
    }
    std::unique_ptr<OpenedProcess> open(std::uint32_t) const override { return nullptr; }
    std::uint64_t creationTimeOf(std::uint32_t pid) const override
    {
        const auto found = std::find_if(processes.begin(), processes.end(), [pid](const Process &p) { return p.pid == pid; });
        return found == processes.end() ? 0 : found->created;
    }
};

} // namespace

class TestProcessTreeMembership : public QObject
{
    Q_OBJECT

private slots:
    void followsTheTreeAsItChanges()
    {
        ChangingProcesses table;
        table.processes = {{100, 1, 10}, {101, 100, 11}, {200, 1, 12}};
        ProcessTreeMembership tree(table, 100);
        QVERIFY(tree.load());
        QVERIFY(tree.contains(100));
        QVERIFY(tree.contains(101));
        QVERIFY(!tree.contains(200));
        QVERIFY(!tree.contains(0)); // a stream that names no process
        // Known processes are answered without a new snapshot.
        const int snapshots = table.snapshots;
        QVERIFY(tree.contains(101) && !tree.contains(200));
        QCOMPARE(table.snapshots, snapshots);

        // A child started later, and its own child, join the tree.
        table.processes.push_back({102, 100, 20});
        table.processes.push_back({103, 102, 21});
        QVERIFY(tree.contains(103));
        QVERIFY(tree.contains(102));
        QVERIFY(table.snapshots > snapshots);

        // A member whose parent ended stays in the tree, and so do its children started later.
        std::erase_if(table.processes, [](const Process &p) { return p.pid == 102; });
        for (Process &process : table.processes)
            if (process.pid == 103)
                process.parent = 1;
        table.processes.push_back({104, 103, 30});
        QVERIFY(tree.contains(103));
        QVERIFY(tree.contains(104));

        // A reused pid is another process: the one outside the tree now reuses a member's pid, and
        // a member reuses an outsider's.
        std::erase_if(table.processes, [](const Process &p) { return p.pid == 101 || p.pid == 200; });
        table.processes.push_back({101, 1, 40});
        table.processes.push_back({200, 100, 41});
        QVERIFY(!tree.contains(101));
        QVERIFY(tree.contains(200));
    }
};

} // namespace test_process_tree_membership

QTEST_GUILESS_MAIN(test_process_tree_membership::TestProcessTreeMembership)
#include "test_process_tree_membership.moc"
