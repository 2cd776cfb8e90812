/*
 * Checks how processes are told apart: which belong to the product, which are foreign, who
 * descends from whom, and which application trees may be captured. The free functions under test
 * read their processes from the host system installed at the time, so a test first builds a
 * process system, optionally wraps it in faults, and then installs it. One group of tests runs on
 * a fixed simulated table with exact pids and times. The other spawns copies of system shells and
 * sleeps on Linux, waits until they are listed, and asks the same questions of them. Snapshots are
 * passed on by the caller, while creation times are read again when a tree is built.
 */
#include "platform/adapters/application_scan.h"
#include "platform/adapters/process_identity.h"
#include "platform/host/audio/sim_platform/sim_platform_facts.h"
#include "platform/host/host_system.h"
#include "platform/host/processes/linux_process_system.h"
#include "platform/host/processes/process_faults.h"
#include "platform/host/processes/sim_process_table.h"
#include "fixtures/installed_host_system.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTest>

#include <csignal>
#include <optional>
#include <unistd.h>

namespace test_process_identity {

using namespace zolv::platform;
using zolv::platform::host::SimProcess;
using zolv::platform::host::SimProcessTable;

namespace {

// The processes (and version) of one test, nothing else.
class InstalledProcesses : public zolv::testing::InstalledHostSystem
{
public:
    // Hands on addresses, so the process system and the version must outlive this object. The
    // tests declare them before it, which also destroys them after it.
    explicit InstalledProcesses(const host::ProcessSystem &processes, const host::SystemVersion *version = nullptr)
        : InstalledHostSystem({&processes, nullptr, nullptr, nullptr, version})
    {
    }
};

// The image path is derived from the name: process(13, 10, u"updater", 13) gets /opt/apps/updater,
// the path treeFromTheSnapshot expects in the record of 13.
SimProcess process(std::uint32_t pid, std::uint32_t parent, const char16_t *exe, std::uint64_t created)
{
    SimProcess entry;
    entry.pid = pid;
    entry.parentPid = parent;
    entry.exeFile = exe;
    entry.imagePath = std::u16string(u"/opt/apps/") + exe;
    entry.creationTime = created;
    return entry;
}

// The engine (pid 51) runs under a launcher (50) under the session (4); an application tree 10 →
// 11 → 12 and 13 under 10; a sibling application 20; a product helper 30; 40 was started after its
// child 41.
std::vector<SimProcess> fixtureProcesses()
{
    // Creation times mostly equal the pids. The exceptions carry meaning: 41 (time 40) is older
    // than its parent 40 (time 41), and 60 (time 31) is just newer than the helper 30 (time 30),
    // which makes the helper its real parent.
    return {process(4, 0, u"session", 1),     process(50, 4, u"launcher", 2),  process(51, 50, u"engine", 3),
            process(10, 4, u"player", 10),    process(11, 10, u"renderer", 11), process(12, 11, u"decoder", 12),
            process(13, 10, u"updater", 13),  process(20, 4, u"browser", 20),  process(30, 4, u"ZoLvHelper", 30),
            process(40, 4, u"late", 41),      process(41, 40, u"early", 40),   process(60, 30, u"plugin", 31)};
}

// Keeps the order of the tree, so that comparing with a list of pids also checks the order in
// which the tree was built.
std::vector<std::uint32_t> pidsOf(const std::vector<ProcessRecord> &tree)
{
    std::vector<std::uint32_t> pids;
    for (const ProcessRecord &record : tree)
        pids.push_back(record.pid);
    return pids;
}

// Copies of system programs under chosen names, so that a test owns the image names it checks.
class ImageFolder
{
public:
    QString copy(const QString &source, const QString &name)
    {
        const QString target = m_folder.filePath(name);
        // A name that already exists is reused whatever the source, so within one folder a name
        // must stand for one program. A failed copy aborts the run, since nothing after it could
        // be spawned.
        if (!QFile::exists(target) && !QFile::copy(source, target))
            qFatal("cannot copy %s", qPrintable(source));
        QFile::setPermissions(target, QFile::permissions(target) | QFileDevice::ExeOwner);
        // Tests compare this path with the image path reported for the running process, so
        // symbolic links on the way to the temporary folder are resolved here.
        return QFileInfo(target).canonicalFilePath();
    }

private:
    // Removed together with the copies on destruction. The tests declare the folder before the
    // SpawnedTree, so the processes are killed before their images go.
    QTemporaryDir m_folder;
};

// Waits (bounded, generously) until a process with the image appears as a child of `parent`.
std::uint32_t waitForChild(std::uint32_t parent, const QString &image)
{
    // Entries are matched by file name, not by path. Linux keeps at most 15 characters of a
    // process name, and the names chosen by the tests stay below that. A forked child carries its
    // parent's name until exec, so a match also means that the new image is running.
    const std::u16string name = QFileInfo(image).fileName().toStdU16String();
    QDeadlineTimer deadline(20000);
    while (!deadline.hasExpired()) {
        // Taken anew in each round, because the awaited process may start after the previous look.
        ProcessSnapshot snapshot;
        processSnapshot(snapshot);
        for (const host::ProcessEntry &entry : snapshot) {
            if (entry.parentPid == parent && entry.exeFile == name)
                return entry.pid;
        }
        QThread::msleep(20);
    }
    // Zero stands for "not found in time"; SpawnedTree uses the same value for a pid it does not
    // have.
    return 0;
}

// Detached from this test, so that the tree does not descend from the engine.
struct SpawnedTree {
    // Zero means that this process was not started or not found, and the destructor leaves it
    // alone.
    std::uint32_t rootPid = 0;
    std::uint32_t childPid = 0;
    std::uint32_t leafPid = 0;

    // Kills each process by itself, because SIGKILL to a shell does not reach its children. Runs
    // as well when a check fails midway, so that no sleeper stays behind.
    ~SpawnedTree()
    {
        // The test for zero is essential: kill with pid 0 signals the whole process group of the
        // caller, which here would end the test itself.
        if (leafPid)
            ::kill(pid_t(leafPid), SIGKILL);
        if (childPid)
            ::kill(pid_t(childPid), SIGKILL);
        if (rootPid)
            ::kill(pid_t(rootPid), SIGKILL);
    }

    // The image must be a shell, as it is run with -c and the command. On failure rootPid stays 0,
    // so the destructor has nothing to kill.
    bool start(const QString &image, const QString &command)
    {
        qint64 pid = 0;
        if (!QProcess::startDetached(image, {QStringLiteral("-c"), command}, QString(), &pid))
            return false;
        rootPid = std::uint32_t(pid);
        return true;
    }
};

// The images of a spawned tree: root and child are shell copies, the leaf a sleep copy.
struct TreeImages {
    // Canonical paths as returned by ImageFolder::copy, ready to be compared with reported image
    // paths.
    QString root;
    QString child;
    QString leaf;
};

// The three names must differ: a repeated one would yield the copy made first, for example a shell
// where the sleep is wanted.
TreeImages copyTreeImages(ImageFolder &images, const QString &root, const QString &child, const QString &leaf)
{
    return {images.copy(QStringLiteral("/bin/sh"), root), images.copy(QStringLiteral("/bin/sh"), child),
            images.copy(QStringLiteral("/bin/sleep"), leaf)};
}

// root → child → leaf.
bool spawnTree(SpawnedTree &tree, const TreeImages &images)
{
    // The root runs 'child' -c "'leaf' 60 & wait" & wait. Starting each program in the background
    // and then waiting keeps both shells alive as parents; a shell may otherwise replace itself
    // with its last command, and a level of the tree would be lost. The leaf sleeps 60 s, after
    // which the whole tree ends by itself.
    const QString childCommand = QStringLiteral("'%1' -c \"'%2' 60 & wait\" & wait").arg(images.child, images.leaf);
    if (!tree.start(images.root, childCommand))
        return false;
    // Searched level by level, since waitForChild needs the parent's pid. Pids found before a
    // failure stay in the tree object, whose destructor cleans them up.
    tree.childPid = waitForChild(tree.rootPid, images.child);
    // Without a child the second search is skipped; it would look under pid 0 and could wait out
    // another 20 s.
    tree.leafPid = tree.childPid ? waitForChild(tree.childPid, images.leaf) : 0;
    return tree.leafPid != 0;
}

} // namespace

// Qt Test runs each private slot as a test, once per row where a slot of the same name ending in
// _data supplies rows. Tests share no state: those that need a host system install their own and
// drop it at the end of the slot.
class TestProcessIdentity : public QObject
{
    Q_OBJECT

private slots:
    void productImageNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("product");
        QTest::newRow("engine") << "ZolvEngine" << true;
        // The word is found anywhere in the name and regardless of case, but must be unbroken. The
        // row "zol" covers a name shorter than the word itself.
        QTest::newRow("mixed case inside") << "myZOLVtool" << true;
        QTest::newRow("exactly the word") << "zolv" << true;
        QTest::newRow("shorter than the word") << "zol" << false;
        QTest::newRow("other program") << "player" << false;
        QTest::newRow("split word") << "zo-lv" << false;
    }
    void productImageNames()
    {
        QFETCH(QString, name);
        QFETCH(bool, product);
        QCOMPARE(isProductImageName(name.toStdU16String()), product);
    }

    void loopbackNeedsTheProcessLoopbackBuild_data()
    {
        QTest::addColumn<int>("major");
        QTest::addColumn<int>("minor");
        QTest::addColumn<int>("build");
        QTest::addColumn<bool>("supported");
        // Versions compare by major, then minor, then build, with 10.0.19041 as the first
        // supported one. So 10.1 with build 100 passes although 100 is below 19041, and 6.3 fails
        // at the major number.
        QTest::newRow("10.0.19040") << 10 << 0 << 19040 << false;
        QTest::newRow("10.0.19041") << 10 << 0 << 19041 << true;
        QTest::newRow("10.0.22631") << 10 << 0 << 22631 << true;
        QTest::newRow("10.1 old build") << 10 << 1 << 100 << true;
        QTest::newRow("11") << 11 << 0 << 0 << true;
        QTest::newRow("6.3") << 6 << 3 << 9600 << false;
    }
    void loopbackNeedsTheProcessLoopbackBuild()
    {
        QFETCH(int, major);
        QFETCH(int, minor);
        QFETCH(int, build);
        QFETCH(bool, supported);
        const SimProcessTable table(51, fixtureProcesses());
        // A local that outlives the installation below, which is given its address.
        const host::SystemVersion version{std::uint32_t(major), std::uint32_t(minor), std::uint32_t(build)};
        InstalledProcesses installed(table, &version);
        QCOMPARE(processLoopbackSupported(), supported);
    }

    void loopbackUnsupportedWithoutVersion()
    {
        const SimProcessTable table(51, fixtureProcesses());
        // With no version to read, the answer must be "unsupported" and not a guess.
        InstalledProcesses installed(table, nullptr);
        QVERIFY(!processLoopbackSupported());
    }

    void foreignAndLineage()
    {
        const SimProcessTable table(51, fixtureProcesses());
        InstalledProcesses installed(table);
        // Not foreign are low pids, the engine 51, its ancestors 50 and 4, and the product helper
        // 30. A pid that is not listed, such as 99, is not foreign either, so an unknown process
        // is not taken for an application.
        for (std::uint32_t pid : {0u, 1u, 2u, 3u, 51u, 50u, 4u, 30u, 99u})
            QVERIFY2(!isForeignProcess(pid), qPrintable(QString::number(pid)));
        // 60 is foreign by its own name although the product helper 30 started it. Its tree is
        // refused all the same in treeFromTheSnapshot: the two questions have different rules.
        for (std::uint32_t pid : {10u, 12u, 20u, 60u})
            QVERIFY2(isForeignProcess(pid), qPrintable(QString::number(pid)));

        // The relation is checked in both directions: 10 and 12 are related whichever comes first.
        // A pid is related to itself even when unlisted, and an unknown one (999) counts as
        // related. Sharing an ancestor is not enough: 12 and 13 both sit under 10 and are
        // unrelated.
        QVERIFY(isDescendantProcess(777, 777));
        QVERIFY(isDescendantProcess(10, 12));
        QVERIFY(isDescendantProcess(12, 10));
        QVERIFY(isDescendantProcess(10, 999));
        QVERIFY(!isDescendantProcess(12, 13));
        QVERIFY(!isDescendantProcess(10, 20));
    }

    void treeFromTheSnapshot()
    {
        const SimProcessTable table(51, fixtureProcesses());
        InstalledProcesses installed(table);
        ProcessSnapshot snapshot;
        bool complete = false;
        processSnapshot(snapshot, &complete);
        QVERIFY(complete);

        std::vector<ProcessRecord> tree;
        QVERIFY(buildApplicationProcessTree(10, snapshot, tree));
        // Breadth first: the root 10, its children 11 and 13, then the grandchild 12.
        QCOMPARE(pidsOf(tree), (std::vector<std::uint32_t>{10, 11, 13, 12}));
        QCOMPARE(tree[2], (ProcessRecord{13, 10, u"/opt/apps/updater", 13}));

        QVERIFY(!buildApplicationProcessTree(60, snapshot, tree));  // a product image above it
        QVERIFY(!buildApplicationProcessTree(30, snapshot, tree));  // a product image itself
        QVERIFY(!buildApplicationProcessTree(50, snapshot, tree));  // holds the engine
        QVERIFY(!buildApplicationProcessTree(40, snapshot, tree));  // a child older than its parent
        QVERIFY(!buildApplicationProcessTree(99, snapshot, tree));  // not in the snapshot
        // The first build left four records in this vector; after the refusals nothing of them
        // remains for a caller to mistake for a result.
        QVERIFY(tree.empty());

        // A pid listed twice makes parent links ambiguous, so the tree of 10, which was built
        // above, is now refused.
        ProcessSnapshot twice = snapshot;
        twice.push_back(twice.front());
        QVERIFY(!buildApplicationProcessTree(10, twice, tree));
    }

    // Parent and child started within one clock tick carry the same creation time: the child is in
    // the tree, and the climb above the root goes on through such a parent.
    void treesAcrossOneCreationTick_data()
    {
        QTest::addColumn<quint64>("rootCreated");
        QTest::addColumn<quint64>("childCreated");
        QTest::addColumn<quint64>("helperCreated");
        QTest::addColumn<bool>("built");
        QTest::addColumn<QList<uint>>("pids");
        // The helper (19) is older than the player (20), hence a true ancestor, and being a
        // product image it vetoes the tree.
        QTest::newRow("product parent older") << quint64(20) << quint64(21) << quint64(19) << false << QList<uint>{};
        // The helper's time 30 is later than the player's 20, so it cannot have started the player
        // and is ignored. The renderer's 20 equals the player's and still counts as a child.
        QTest::newRow("child of the same tick") << quint64(20) << quint64(20) << quint64(30) << true << QList<uint>{71, 72};
        // Below the root the rule is harsher than above it: a child older than its parent refuses
        // the whole tree, while a parent newer than its child merely ends the climb.
        QTest::newRow("child older than the root") << quint64(20) << quint64(19) << quint64(30) << false << QList<uint>{};
        QTest::newRow("product parent of the same tick") << quint64(20) << quint64(21) << quint64(20) << false << QList<uint>{};
        QTest::newRow("product parent newer: not an ancestor") << quint64(20) << quint64(21) << quint64(30) << true
                                                               << QList<uint>{71, 72};
    }
    void treesAcrossOneCreationTick()
    {
        QFETCH(quint64, rootCreated);
        QFETCH(quint64, childCreated);
        QFETCH(quint64, helperCreated);
        QFETCH(bool, built);
        QFETCH(QList<uint>, pids);
        // A product helper 70 started the player 71, whose renderer is 72.
        const SimProcessTable table(51, {process(4, 0, u"session", 1), process(50, 4, u"launcher", 2),
                                         process(51, 50, u"engine", 3), process(70, 4, u"ZolvHelper", helperCreated),
                                         process(71, 70, u"player", rootCreated), process(72, 71, u"renderer", childCreated)});
        InstalledProcesses installed(table);
        ProcessSnapshot snapshot;
        processSnapshot(snapshot);
        std::vector<ProcessRecord> tree;
        QCOMPARE(buildApplicationProcessTree(71, snapshot, tree), built);
        const std::vector<std::uint32_t> found = pidsOf(tree);
        // Refused rows carry an empty list that is not compared; for them the return value is the
        // whole check.
        if (built)
            QCOMPARE(QList<uint>(found.begin(), found.end()), pids);
    }

    void faultsOfTheProcessSystem()
    {
        const SimProcessTable table(51, fixtureProcesses());
        // The faults wrap the table and are installed in its place, so that reads pass through
        // them and a fault set later acts at once.
        host::ProcessFaults faults(table);
        InstalledProcesses installed(faults);
        ProcessSnapshot snapshot;
        bool complete = false;

        faults.setSnapshotIncomplete(true);
        processSnapshot(snapshot, &complete);
        QVERIFY(!complete);
        // Incompleteness shows in the flag alone; the entries that were read are still delivered.
        QCOMPARE(snapshot.size(), fixtureProcesses().size());

        std::vector<ProcessRecord> tree;
        // A process that cannot be opened yields an empty path and creation time 0. Since 13
        // belongs to the tree of 10, the whole tree is refused and not returned with a gap.
        faults.refuseOpen(13);
        QVERIFY(processImagePath(13).empty());
        QCOMPARE(processCreationTime(13), 0u);
        QVERIFY(!buildApplicationProcessTree(10, snapshot, tree));

        // The product image 30 above 60 vetoes its tree until its pid names a process newer than
        // 60: then it is no ancestor and the climb stops below it.
        QVERIFY(!buildApplicationProcessTree(60, snapshot, tree));
        // The snapshot is not taken again, so the change of outcome comes from creation times read
        // during the build: 1000 for pid 30 is later than 31 for pid 60.
        faults.reusePid(30, 1000);
        QCOMPARE(processCreationTime(30), 1000u);
        QVERIFY(buildApplicationProcessTree(60, snapshot, tree));
        QCOMPARE(pidsOf(tree), (std::vector<std::uint32_t>{60}));
    }

    // A procfs-shaped folder: a process that ended while the walk looked (its folder without a stat
    // file) is left out and the snapshot stays complete, whatever comes after it in the listing (one
    // that ended last once failed the whole snapshot); a listed process keeps its parent and name.
    void snapshotSkipsProcessesThatEnded_data()
    {
        QTest::addColumn<QStringList>("listed");
        QTest::addColumn<QList<quint32>>("expected");
        QTest::newRow("only one that ended") << QStringList{QStringLiteral("4242")} << QList<quint32>{};
        QTest::newRow("a process beside one that ended")
            << QStringList{QStringLiteral("4242"), QStringLiteral("77")} << QList<quint32>{77};
    }
    void snapshotSkipsProcessesThatEnded()
    {
        QFETCH(QStringList, listed);
        QFETCH(QList<quint32>, expected);
        QTemporaryDir root;
        QVERIFY(root.isValid());
        // A folder whose name is not a number, as procfs has too; it must not be taken for a
        // process.
        QVERIFY(QDir(root.path()).mkpath(QStringLiteral("self")));
        for (const QString &pid : listed)
            QVERIFY(QDir(root.path()).mkpath(pid));
        // Fields after the name up to the start time (field 22): state, parent 1, then zeros.
        QFile stat(root.filePath(QStringLiteral("77/stat")));
        // Only 77 gets a stat file. 4242 remains an empty folder, the shape of a process that
        // ended between listing and reading.
        if (listed.contains(QStringLiteral("77"))) {
            QVERIFY(stat.open(QIODevice::WriteOnly));
            stat.write("77 (fake) S 1" + QByteArray(" 0").repeated(18) + " 1234 0 0\n");
            stat.close();
        }
        std::vector<host::ProcessEntry> processes;
        // The root folder is a parameter, so the reader runs on this fake tree without an
        // installed host system. The result must be true in both rows: an ended process is no
        // failure.
        QVERIFY(host::LinuxProcessSystem::snapshotOf(QFile::encodeName(root.path()).constData(), processes));
        QList<quint32> pids;
        for (const host::ProcessEntry &process : processes) {
            pids.append(process.pid);
            // Shows that the entry was read from the stat line: the parent is its fourth field,
            // and the name comes without its parentheses.
            QCOMPARE(process.parentPid, std::uint32_t(1));
            QCOMPARE(QString::fromStdU16String(process.exeFile), QStringLiteral("fake"));
        }
        QCOMPARE(pids, expected);
    }

    void spawnedTreeOfRealProcesses()
    {
        const host::LinuxProcessSystem linux;
        InstalledProcesses installed(linux);
        ImageFolder images;
        const TreeImages treeImages = copyTreeImages(images, QStringLiteral("treeroot"), QStringLiteral("treechild"),
                                                QStringLiteral("treeleaf"));
        SpawnedTree spawned;
        QVERIFY(spawnTree(spawned, treeImages));

        ProcessSnapshot snapshot;
        bool complete = false;
        processSnapshot(snapshot, &complete);
        QVERIFY(complete);
        std::vector<ProcessRecord> tree;
        QVERIFY(buildApplicationProcessTree(spawned.rootPid, snapshot, tree));
        QCOMPARE(pidsOf(tree), (std::vector<std::uint32_t>{spawned.rootPid, spawned.childPid, spawned.leafPid}));
        // The detached start gave the root another parent than this test. Otherwise it would
        // descend from the engine and its tree would be refused.
        QVERIFY(tree[0].parentPid != std::uint32_t(::getpid()));
        QCOMPARE(QString::fromStdU16String(tree[0].imagePath), treeImages.root);
        QCOMPARE(QString::fromStdU16String(tree[1].imagePath), treeImages.child);
        QCOMPARE(QString::fromStdU16String(tree[2].imagePath), treeImages.leaf);
        QVERIFY(tree[0].creationTime != 0);
        // Not strictly less: processes started in quick succession can share one clock tick.
        QVERIFY(tree[0].creationTime <= tree[1].creationTime);
        QVERIFY(tree[1].creationTime <= tree[2].creationTime);
        // An identity is the image path together with the creation time, so a reused pid or
        // another image under the same pid gives a different one.
        QCOMPARE(processImageIdentityForPid(spawned.leafPid), (ProcessIdentity{tree[2].imagePath, tree[2].creationTime}));

        QVERIFY(isForeignProcess(spawned.rootPid));
        QVERIFY(!isForeignProcess(std::uint32_t(::getpid())));
        QVERIFY(!isForeignProcess(std::uint32_t(::getppid())));
        QVERIFY(isDescendantProcess(spawned.rootPid, spawned.leafPid));
        QVERIFY(isDescendantProcess(spawned.leafPid, spawned.rootPid));
        // The tree above this test holds the engine (this process), and one below it descends
        // from the engine: never an application.
        QVERIFY(!buildApplicationProcessTree(std::uint32_t(::getppid()), snapshot, tree));
        // Runs the same image as the spawned leaf but as a child of this test. Of the two, only
        // the detached one may be built, so ancestry decides and not the image.
        QProcess direct;
        direct.start(treeImages.leaf, {QStringLiteral("60")});
        QVERIFY(direct.waitForStarted(10000));
        // The earlier snapshot predates the direct child; without a new one its tree would be
        // refused merely for not being listed.
        processSnapshot(snapshot);
        QVERIFY(buildApplicationProcessTree(spawned.leafPid, snapshot, tree));
        QVERIFY(!buildApplicationProcessTree(std::uint32_t(direct.processId()), snapshot, tree));
        direct.kill();
        direct.waitForFinished(5000);

        // A process that ended no longer matches its identity, though it is still held open.
        const auto held = linux.open(spawned.leafPid);
        QVERIFY(held);
        const ProcessIdentity identity = processImageIdentity(held.get());
        QVERIFY(processMatchesIdentity(held.get(), identity.imagePath, identity.creationTime));
        // The creation time must match exactly; one unit more is already another process.
        QVERIFY(!processMatchesIdentity(held.get(), identity.imagePath, identity.creationTime + 1));
        ::kill(pid_t(spawned.leafPid), SIGKILL);
        // Polled, because kill returns before the process has necessarily ended.
        QTRY_VERIFY_WITH_TIMEOUT(!processMatchesIdentity(held.get(), identity.imagePath, identity.creationTime), 20000);
    }

    void endedChildRefusesTheTree()
    {
        const host::LinuxProcessSystem linux;
        InstalledProcesses installed(linux);
        ImageFolder images;
        const QString shell = images.copy(QStringLiteral("/bin/sh"), QStringLiteral("holderstart"));
        const QString quick = images.copy(QStringLiteral("/bin/sleep"), QStringLiteral("quickchild"));
        const QString holder = images.copy(QStringLiteral("/bin/sleep"), QStringLiteral("holder"));
        // The holder never reaps its ended child, which stays listed under it.
        SpawnedTree spawned;
        // The shell starts the quick child and then replaces itself with the holder by exec. The
        // pid stays the same, so rootPid names first the shell and later the holder.
        QVERIFY(spawned.start(shell, QStringLiteral("'%1' 0 & exec '%2' 60").arg(quick, holder)));
        const std::uint32_t ended = waitForChild(spawned.rootPid, quick);
        QVERIFY(ended != 0);
        // An ended process reads as creation time 0 while it is still listed. Both this and the
        // exec must have happened before the snapshot, or the test would look at a tree that is
        // still changing.
        QTRY_COMPARE_WITH_TIMEOUT(processCreationTime(ended), 0u, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(QFileInfo(QString::fromStdU16String(processImagePath(spawned.rootPid))).fileName(),
                                  QStringLiteral("holder"), 20000);

        ProcessSnapshot snapshot;
        processSnapshot(snapshot);
        std::vector<ProcessRecord> tree;
        // The ended child is in the snapshot but has no readable creation time, so the tree is
        // refused, as with the process that could not be opened in faultsOfTheProcessSystem.
        QVERIFY(!buildApplicationProcessTree(spawned.rootPid, snapshot, tree));
    }

    void candidatesAmongRealProcesses()
    {
        const host::LinuxProcessSystem linux;
        ImageFolder images;
        const TreeImages product = copyTreeImages(images, QStringLiteral("ZolvLauncher"), QStringLiteral("appchild"),
                                                  QStringLiteral("appleaf"));
        SpawnedTree spawned;
        QVERIFY(spawnTree(spawned, product));

        // Sessions of the product launcher, of the application below it, and of this engine's parent.
        host::SimPlatformDescription description;
        host::SimEndpoint speakers;
        speakers.id = u"speakers";
        for (const std::uint32_t pid : {spawned.rootPid, spawned.leafPid, std::uint32_t(::getppid())})
            speakers.facts.sessions.push_back({pid, 1, false, u"session", 0});
        description.endpoints.push_back(speakers);
        const host::SimPlatformFacts facts(std::move(description));
        // Sessions come from the simulated audio side and processes from Linux, which is why the
        // sessions above name pids that really run.
        host::HostSystem system = facts.hostSystem();
        system.processes = &linux;
        zolv::testing::InstalledHostSystem installed(system);

        const std::vector<ProcessCandidate> records = enumerateApplicationProcesses();
        // Returns a pointer into records, or null for a pid without a record, so callers test it
        // before reading.
        const auto record = [&records](std::uint32_t pid) -> const ProcessCandidate * {
            const auto found = std::find_if(records.begin(), records.end(), [pid](const ProcessCandidate &r) { return r.pid == pid; });
            return found == records.end() ? nullptr : &*found;
        };
        // Being listed and being foreign are separate: the product launcher has a record, marked
        // as not foreign.
        QVERIFY(record(spawned.rootPid) && !record(spawned.rootPid)->foreign);
        QVERIFY(record(std::uint32_t(::getpid())) && !record(std::uint32_t(::getpid()))->foreign);
        // This engine's ancestors (a same-image chain of them folds into its topmost member) are
        // never foreign.
        ProcessSnapshot snapshot;
        processSnapshot(snapshot);
        // Counted because folded ancestors have no record of their own; a loop that met none would
        // otherwise pass without checking anything.
        int ancestorRecords = 0;
        for (std::uint32_t pid = std::uint32_t(::getppid()); pid >= kFirstApplicationPid;) {
            if (const ProcessCandidate *ancestor = record(pid)) {
                QVERIFY2(!ancestor->foreign, qPrintable(QString::fromStdU16String(ancestor->name)));
                ++ancestorRecords;
            }
            const auto entry = std::find_if(snapshot.begin(), snapshot.end(), [pid](const host::ProcessEntry &e) { return e.pid == pid; });
            // Ends the climb at a parent that is no longer listed, and at a process that names
            // itself as parent, which would loop forever.
            if (entry == snapshot.end() || entry->parentPid == pid)
                break;
            pid = entry->parentPid;
        }
        QVERIFY(ancestorRecords > 0);
        // The leaf's session counts for its own tree (another image than its parent).
        const ProcessCandidate *application = record(spawned.leafPid);
        QVERIFY(application && application->foreign && application->activeSession);
        QCOMPARE(QString::fromStdU16String(application->imagePath), product.leaf);
        // A candidate with an active session comes first in the list.
        QVERIFY(records.front().activeSession);
    }

    void productNamesAndNewerParentsInRealTrees()
    {
        const host::LinuxProcessSystem linux;
        host::ProcessFaults faults(linux);
        InstalledProcesses installed(faults);
        ImageFolder images;
        const TreeImages product = copyTreeImages(images, QStringLiteral("ZolvLauncher"), QStringLiteral("appchild"),
                                                  QStringLiteral("appleaf"));
        SpawnedTree spawned;
        QVERIFY(spawnTree(spawned, product));

        ProcessSnapshot snapshot;
        processSnapshot(snapshot);
        std::vector<ProcessRecord> tree;
        QVERIFY(!isForeignProcess(spawned.rootPid));
        QVERIFY(isForeignProcess(spawned.childPid));
        // The product launcher above the application vetoes its tree …
        QVERIFY(!buildApplicationProcessTree(spawned.childPid, snapshot, tree));
        // … unless its pid now names a process newer than the child: then it is no ancestor.
        const std::uint64_t childCreated = processCreationTime(spawned.childPid);
        // Zero would mean that the time could not be read, and the later time derived from it
        // below would prove nothing.
        QVERIFY(childCreated != 0);
        // Only the launcher's reported time changes; the processes and the snapshot stay as they
        // were. Later than the child's time is all that matters here.
        faults.reusePid(spawned.rootPid, childCreated + 10'000'000);
        QVERIFY(buildApplicationProcessTree(spawned.childPid, snapshot, tree));
        QCOMPARE(pidsOf(tree), (std::vector<std::uint32_t>{spawned.childPid, spawned.leafPid}));
    }
};

} // namespace test_process_identity

// A core application without a GUI is enough for these tests. The moc include follows because the
// Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(test_process_identity::TestProcessIdentity)
#include "test_process_identity.moc"
