// The installed-application catalog: which desktop entries become records, the scan's limits and
// spacing, the revision that tells QML a scan finished, and what it says about a program's state.

#include "apps/desktop/backend/backend.h"
#include "apps/desktop/catalog/application_catalog.h"
#include "apps/desktop/catalog/application_entries.h"
#include "apps/desktop/catalog/application_metadata_cache.h"
#include "platform/host/processes/sim_process_table.h"

#include <QSignalSpy>
#include <QTest>

#include <map>

namespace test_application_catalog {

using zolv::desktop::ApplicationCatalog;
using zolv::desktop::ApplicationEntrySource;
using zolv::platform::host::ProcessEntry;
using zolv::platform::host::ProcessSystem;
using zolv::platform::host::SimProcess;
using zolv::platform::host::SimProcessTable;

namespace {

// Upper bound for the QTRY waits on a scan. Such a wait returns as soon as its condition holds, so
// a long bound costs time only in a run that fails.
constexpr int kScanWaitMs = 30000;
const QString kUserEntries = QStringLiteral("/home/u/.local/share/applications");
const QString kSystemEntries = QStringLiteral("/usr/share/applications");

// An in-memory tree: folders, entry files with their text, and executables (a path whose
// canonical form is another path stands for a symbolic link).
class FakeEntryTree final : public ApplicationEntrySource
{
public:
    // The order counts: the user's folder is listed before the system's, and the "duplicate"
    // layout expects the user's entry to win over the system one for the same program.
    QStringList roots{kUserEntries, kSystemEntries};
    std::map<QString, QString> files;           // path -> content
    // Only list() reports these sizes; read() still hands out the real text. This lets a test show
    // a file as too big without building its content.
    std::map<QString, qint64> sizes;            // path -> reported size when not the content's
    // Holds each folder together with its ancestors, as addFolder() fills it. A QSet has no fixed
    // order, so list() does its own sorting.
    QSet<QString> folderPaths;
    // Marks folders as well as files. A marked path is still listed, with its link flag set, and
    // leaving it out is up to the scan.
    QSet<QString> linkPaths;
    // A path that is not a key here is not an executable, which is how the tests express a program
    // that is gone.
    std::map<QString, QString> executables;     // path -> canonical path
    std::map<QString, QString> searchPath;      // bare name -> absolute path

    // Adds the folder and its parents up to the root, because list() shows direct children only
    // and a scan could not walk down to a folder whose parent is unknown.
    // "/usr/share/applications" adds itself, "/usr/share" and "/usr"; the next section() gives an
    // empty string, which ends the loop.
    void addFolder(const QString &path)
    {
        for (QString folder = path; !folder.isEmpty() && folder != u"/"; folder = folder.section(u'/', 0, -2))
            folderPaths.insert(folder);
    }
    void addEntry(const QString &path, const QString &name, const QString &exec, const QString &extra = {})
    {
        // `extra` follows the Exec line and must bring its own line ends. The three texts go in
        // through one arg() call, which replaces in a single pass, so percent signs inside a name
        // or an Exec value such as "%U" are left alone.
        addFile(path, QStringLiteral("[Desktop Entry]\nType=Application\nName=%1\nExec=%2\n%3").arg(name, exec, extra));
    }
    void addFile(const QString &path, const QString &content)
    {
        // Without its folder registered, the file would be in the map but no walk from a root
        // could reach it.
        addFolder(path.section(u'/', 0, -2));
        files[path] = content;
    }
    void addProgram(const QString &path, const QString &canonical = {})
    {
        // With no canonical path given, the program is its own canonical path, so it counts as a
        // plain file and not as a link.
        executables[path] = canonical.isEmpty() ? path : canonical;
    }

    QStringList folders() const override { return roots; }
    bool isLink(const QString &path) const override { return linkPaths.contains(path); }
    std::vector<Entry> list(const QString &folder) const override
    {
        // Keyed by bare name, so the children come out in name order whatever order the set of
        // folders yields. The limit tests depend on this to have the filler files met before the
        // program entries.
        std::map<QString, Entry> children;
        const QString prefix = folder + u'/';
        for (const QString &path : folderPaths) {
            // A further slash in the rest of the path means a deeper descendant. For the folder
            // "/x", "/x/a" is a child and "/x/a/b" is not.
            if (path.startsWith(prefix) && !path.mid(prefix.size()).contains(u'/'))
                children[path.mid(prefix.size())] = {path.mid(prefix.size()), true, linkPaths.contains(path), 0};
        }
        for (const auto &[path, content] : files) {
            if (path.startsWith(prefix) && !path.mid(prefix.size()).contains(u'/')) {
                // A size set by the test wins; otherwise the size is that of the UTF-8 bytes, not
                // the number of characters.
                const auto size = sizes.find(path);
                children[path.mid(prefix.size())] = {path.mid(prefix.size()), false, linkPaths.contains(path),
                                                     size != sizes.end() ? size->second : content.toUtf8().size()};
            }
        }
        std::vector<Entry> entries;
        for (const auto &[name, entry] : children)
            entries.push_back(entry);
        return entries;
    }
    bool read(const QString &path, qint64 limit, QByteArray &content) const override
    {
        const auto file = files.find(path);
        if (file == files.end())
            return false;
        // Cut at `limit` bytes and still reported as success, so the caller cannot tell from the
        // result that text was dropped. An unknown path returns false and leaves `content`
        // untouched.
        content = file->second.toUtf8().left(limit);
        return true;
    }
    QString findProgram(const QString &name) const override
    {
        const auto found = searchPath.find(name);
        return found == searchPath.end() ? QString() : found->second;
    }
    QString canonicalExecutable(const QString &path) const override
    {
        // The lookup compares the exact text. A path spelled with doubled separators is found only
        // if the caller cleaned it first, which the "doubled separators" metadata row depends on.
        // An empty string means there is no such executable.
        const auto found = executables.find(path);
        return found == executables.end() ? QString() : found->second;
    }
};

// Takes one field from each record, in record order. A missing field becomes an empty string and
// is not skipped, so comparing with an expected list checks count and order as well as the values.
QStringList fieldOf(const QVariantList &records, const char *key)
{
    QStringList values;
    for (const QVariant &record : records)
        values.append(record.toMap().value(QString::fromLatin1(key)).toString());
    return values;
}

// A process table that a test can swap, as the machine's changes between snapshots.
class SwitchableProcesses final : public ProcessSystem
{
public:
    // Held by pointer so that a test can replace the whole table while the catalog keeps pointing
    // at the same outer object.
    std::unique_ptr<SimProcessTable> table = std::make_unique<SimProcessTable>(1, std::vector<SimProcess>{});
    // When false, snapshot() still fills the list but reports failure, like an enumeration that
    // broke off.
    bool complete = true;
    // Counts the snapshot() calls, which lets a test tell a reused snapshot from a new one that
    // happens to give the same answer.
    int snapshots = 0;

    std::uint32_t currentPid() const override { return 1; }
    bool snapshot(std::vector<ProcessEntry> &processes) const override
    {
        // The interface makes this method const, yet the call has to be counted. The cast is valid
        // because the tests declare these objects non-const.
        ++const_cast<SwitchableProcesses *>(this)->snapshots;
        // The table is asked first, so `processes` is filled even when `complete` turns the result
        // into false.
        return table->snapshot(processes) && complete;
    }
    std::unique_ptr<zolv::platform::host::OpenedProcess> open(std::uint32_t pid) const override { return table->open(pid); }
    std::uint64_t creationTimeOf(std::uint32_t pid) const override { return table->creationTimeOf(pid); }
};

// The default exit code marks a process that still runs; any other value, such as 0, makes one
// that has ended but is still in the table.
SimProcess runningProcess(std::uint32_t pid, const QString &image, std::uint32_t exitCode = zolv::platform::host::kStillActive)
{
    SimProcess process;
    process.pid = pid;
    process.imagePath = image.toStdU16String();
    // The bare file name, "player" for "/usr/bin/player". A program at "/opt/other/player" shares
    // it, so only the full image path tells the two apart.
    process.exeFile = image.section(u'/', -1).toStdU16String();
    process.exitCode = exitCode;
    return process;
}

} // namespace

// Each test builds its own tree, clock and catalog, so no state passes from one to the next. Trees
// and process tables are declared before the catalog or backend that uses them, and so are
// destroyed after it.
class TestApplicationCatalog : public QObject
{
    Q_OBJECT

private slots:
    // `layout` picks the branch that builds the tree in the test below. `names` and `identities`
    // run in parallel, in the order the records must have.
    void scanTurnsEntriesIntoRecords_data()
    {
        QTest::addColumn<QString>("layout");
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QStringList>("identities");

        QTest::newRow("sorted by name") << "sorted" << QStringList{"Alpha Player", "beta Browser"}
                                        << QStringList{"/usr/bin/alpha", "/opt/beta/beta"};
        QTest::newRow("same program twice: first met wins") << "duplicate" << QStringList{"My Player"}
                                                            << QStringList{"/usr/bin/player"};
        QTest::newRow("program through a link: canonical path") << "link" << QStringList{"Game"}
                                                                << QStringList{"/opt/game/bin/game"};
        // This row also shows that records are ordered by name and not by file: the files are met
        // as q, s, tool, while the names must come out as Env Tool, Quoted, Searched.
        QTest::newRow("quoted program, env prefix, search path") << "exec forms"
                                                                 << QStringList{"Env Tool", "Quoted", "Searched"}
                                                                 << QStringList{"/usr/bin/tool", "/opt/my apps/q", "/usr/bin/searched"};
        QTest::newRow("not programs") << "rejected" << QStringList{} << QStringList{};
        // Depth counts folders below the root: "/a/b/c" is three down and is read, "/a/b/c/d" is
        // four down and is not.
        QTest::newRow("depth 3 read, depth 4 not") << "depth" << QStringList{"Three"} << QStringList{"/usr/bin/three"};
        QTest::newRow("linked folder, linked entry, big entry skipped") << "links and size" << QStringList{} << QStringList{};
        // Only the last suffix is dropped, so the dots inside "org.example.Viewer.desktop" stay in
        // the name.
        QTest::newRow("no Name: the file's base name") << "nameless" << QStringList{"org.example.Viewer"}
                                                       << QStringList{"/usr/bin/viewer"};
    }

    // Give each new layout a branch here. One that matches no branch leaves the tree empty, and a
    // row that expects no records would accept that.
    void scanTurnsEntriesIntoRecords()
    {
        QFETCH(QString, layout);
        QFETCH(QStringList, names);
        QFETCH(QStringList, identities);

        FakeEntryTree tree;
        if (layout == u"sorted") {
            // Added before Alpha, so the expected order cannot come from the order of insertion.
            // The "%U" is an argument and must not show up in the identity.
            tree.addEntry(kSystemEntries + QStringLiteral("/beta.desktop"), QStringLiteral("beta Browser"), QStringLiteral("/opt/beta/beta %U"));
            tree.addEntry(kSystemEntries + QStringLiteral("/alpha.desktop"), QStringLiteral("Alpha Player"), QStringLiteral("/usr/bin/alpha"));
            tree.addProgram(QStringLiteral("/opt/beta/beta"));
            tree.addProgram(QStringLiteral("/usr/bin/alpha"));
        } else if (layout == u"duplicate") {
            tree.addEntry(kUserEntries + QStringLiteral("/player.desktop"), QStringLiteral("My Player"), QStringLiteral("/usr/bin/player"));
            // Has another name and an extra argument but the same program, so it must not give a
            // second record or rename the first.
            tree.addEntry(kSystemEntries + QStringLiteral("/player.desktop"), QStringLiteral("Player"), QStringLiteral("/usr/bin/player --new"));
            tree.addProgram(QStringLiteral("/usr/bin/player"));
        } else if (layout == u"link") {
            tree.addEntry(kSystemEntries + QStringLiteral("/game.desktop"), QStringLiteral("Game"), QStringLiteral("/usr/games/game"));
            tree.addProgram(QStringLiteral("/usr/games/game"), QStringLiteral("/opt/game/bin/game"));
        } else if (layout == u"exec forms") {
            tree.addEntry(kSystemEntries + QStringLiteral("/tool.desktop"), QStringLiteral("Env Tool"), QStringLiteral("env LANG=C GDK_SCALE=2 /usr/bin/tool %f"));
            // The path contains a space, so cutting the command at the first space would lose half
            // of it. The quotes must hold it together and be removed.
            tree.addEntry(kSystemEntries + QStringLiteral("/q.desktop"), QStringLiteral("Quoted"), QStringLiteral("\"/opt/my apps/q\" --x"));
            tree.addEntry(kSystemEntries + QStringLiteral("/s.desktop"), QStringLiteral("Searched"), QStringLiteral("searched"));
            tree.searchPath[QStringLiteral("searched")] = QStringLiteral("/usr/bin/searched");
            // `env` can be found and, further down, is executable too. A scan that took the first
            // word as the program would therefore yield "/usr/bin/env" and fail the row, instead
            // of dropping the entry unnoticed.
            tree.searchPath[QStringLiteral("env")] = QStringLiteral("/usr/bin/env");
            tree.addProgram(QStringLiteral("/usr/bin/tool"));
            tree.addProgram(QStringLiteral("/opt/my apps/q"));
            tree.addProgram(QStringLiteral("/usr/bin/searched"));
            tree.addProgram(QStringLiteral("/usr/bin/env"));
        } else if (layout == u"rejected") {
            // Each entry of this layout breaks one rule. Here it is that no executable is
            // registered at the path.
            tree.addEntry(kSystemEntries + QStringLiteral("/missing.desktop"), QStringLiteral("Missing"), QStringLiteral("/usr/bin/gone"));
            tree.addEntry(kSystemEntries + QStringLiteral("/hidden.desktop"), QStringLiteral("Hidden"), QStringLiteral("/usr/bin/h"), QStringLiteral("NoDisplay=true\n"));
            tree.addEntry(kSystemEntries + QStringLiteral("/unknown.desktop"), QStringLiteral("Unknown"), QStringLiteral("nowhere"));
            tree.addEntry(kSystemEntries + QStringLiteral("/relative.desktop"), QStringLiteral("Relative"), QStringLiteral("bin/r"));
            tree.addFile(kSystemEntries + QStringLiteral("/link.desktop"), QStringLiteral("[Desktop Entry]\nType=Link\nName=Site\nURL=https://x\n"));
            tree.addFile(kSystemEntries + QStringLiteral("/other-group.desktop"), QStringLiteral("[Other]\nType=Application\nName=O\nExec=/usr/bin/o\n"));
            tree.addFile(kSystemEntries + QStringLiteral("/notes.txt"), QStringLiteral("[Desktop Entry]\nType=Application\nName=N\nExec=/usr/bin/o\n"));
            // Registered so that the NoDisplay line alone keeps the hidden entry out, not a
            // missing program. "/usr/bin/o" serves the wrong group and the wrong file suffix in
            // the same way.
            tree.addProgram(QStringLiteral("/usr/bin/h"));
            tree.addProgram(QStringLiteral("/usr/bin/o"));
            // The relative path is made a known executable on purpose: the entry must be refused
            // for being relative, and not because nothing is found there.
            tree.addProgram(QStringLiteral("bin/r"));
        } else if (layout == u"depth") {
            tree.addEntry(kSystemEntries + QStringLiteral("/a/b/c/three.desktop"), QStringLiteral("Three"), QStringLiteral("/usr/bin/three"));
            tree.addEntry(kSystemEntries + QStringLiteral("/a/b/c/d/four.desktop"), QStringLiteral("Four"), QStringLiteral("/usr/bin/four"));
            tree.addProgram(QStringLiteral("/usr/bin/three"));
            tree.addProgram(QStringLiteral("/usr/bin/four"));
        } else if (layout == u"links and size") {
            tree.addEntry(kSystemEntries + QStringLiteral("/linked/a.desktop"), QStringLiteral("Via Link"), QStringLiteral("/usr/bin/a"));
            // The link is the folder, while the entry inside it is an ordinary file. The scan must
            // refuse to go down into the folder.
            tree.linkPaths.insert(kSystemEntries + QStringLiteral("/linked"));
            tree.addEntry(kSystemEntries + QStringLiteral("/b.desktop"), QStringLiteral("Linked Entry"), QStringLiteral("/usr/bin/b"));
            tree.linkPaths.insert(kSystemEntries + QStringLiteral("/b.desktop"));
            tree.addEntry(kSystemEntries + QStringLiteral("/c.desktop"), QStringLiteral("Big"), QStringLiteral("/usr/bin/c"));
            // One byte over the limit as listed, while the real text is short and would parse
            // well. Only the listed size can keep this entry out.
            tree.sizes[kSystemEntries + QStringLiteral("/c.desktop")] = zolv::desktop::application_catalog_limits::kMaxEntryFileBytes + 1;
            tree.addProgram(QStringLiteral("/usr/bin/a"));
            tree.addProgram(QStringLiteral("/usr/bin/b"));
            tree.addProgram(QStringLiteral("/usr/bin/c"));
        } else if (layout == u"nameless") {
            tree.addFile(kSystemEntries + QStringLiteral("/org.example.Viewer.desktop"), QStringLiteral("[Desktop Entry]\nType=Application\nExec=viewer\n"));
            tree.searchPath[QStringLiteral("viewer")] = QStringLiteral("/usr/bin/viewer");
            tree.addProgram(QStringLiteral("/usr/bin/viewer"));
        }

        // Calls the scan directly, so the result is there on return, with no catalog, clock or
        // event loop involved.
        const QVariantList records = zolv::desktop::scanApplicationEntries(tree);
        QCOMPARE(fieldOf(records, "name"), names);
        QCOMPARE(fieldOf(records, "identity"), identities);
        for (const QVariant &record : records) {
            const QVariantMap fields = record.toMap();
            // Without a separate application name, both fields carry the same text. The checks
            // that follow pin the values of a record made from a desktop entry alone, which knows
            // nothing of processes or audio.
            QCOMPARE(fields.value("app"), fields.value("name"));
            QCOMPARE(fields.value("running").toBool(), false);
            QCOMPARE(fields.value("audioSession").toBool(), false);
            QCOMPARE(fields.value("supported").toBool(), true);
            QCOMPARE(fields.value("pid").toInt(), 0);
        }
    }

    void scanStopsAtItsLimits_data()
    {
        QTest::addColumn<int>("fillers");
        QTest::addColumn<int>("programs");
        QTest::addColumn<int>("expected");
        using namespace zolv::desktop::application_catalog_limits;
        // Fillers are other files met before the programs' entries (names sort first).
        QTest::newRow("last entry looked at is the 4096th") << kMaxEntriesLookedAt - 1 << 1 << 1;
        // The fillers use up the whole allowance although none of them is a desktop entry, so the
        // program that follows is never reached. With one filler fewer, as in the row above, it is
        // the last file looked at and gives its record.
        QTest::newRow("the 4097th entry is not looked at") << kMaxEntriesLookedAt << 1 << 0;
        // With the limit of 512 records, 552 valid programs are offered and the last 40 must be
        // left out.
        QTest::newRow("at most 512 records") << 0 << kMaxRecords + 40 << kMaxRecords;
    }

    void scanStopsAtItsLimits()
    {
        QFETCH(int, fillers);
        QFETCH(int, programs);
        QFETCH(int, expected);
        FakeEntryTree tree;
        // One root only, so that the counts come from a single folder.
        tree.roots = {kSystemEntries};
        for (int i = 0; i < fillers; ++i)
            tree.addFile(QStringLiteral("%1/a%2.txt").arg(kSystemEntries).arg(i, 5, 10, QLatin1Char('0')), QString());
        for (int i = 0; i < programs; ++i) {
            // Each entry gets its own program. Entries sharing one would be merged as duplicates,
            // and the record limit would not be reached.
            const QString program = QStringLiteral("/usr/bin/p%1").arg(i);
            // The numbers are padded to five digits so that name order equals number order, and
            // "p" sorts after the "a" of the fillers, which places the programs last.
            tree.addEntry(QStringLiteral("%1/p%2.desktop").arg(kSystemEntries).arg(i, 5, 10, QLatin1Char('0')),
                          QStringLiteral("P%1").arg(i), program);
            tree.addProgram(program);
        }
        QCOMPARE(zolv::desktop::scanApplicationEntries(tree).size(), expected);
    }

    void queriesStartSpacedScansAndRaiseTheRevision()
    {
        FakeEntryTree tree;
        tree.addEntry(kSystemEntries + QStringLiteral("/b.desktop"), QStringLiteral("Bravo Music"), QStringLiteral("/usr/bin/bravo"));
        tree.addEntry(kSystemEntries + QStringLiteral("/a.desktop"), QStringLiteral("alpha music"), QStringLiteral("/usr/bin/alpha"));
        tree.addEntry(kSystemEntries + QStringLiteral("/c.desktop"), QStringLiteral("Chat"), QStringLiteral("/usr/bin/chat"));
        tree.addEntry(kSystemEntries + QStringLiteral("/long.desktop"), QString(130, u'L'), QStringLiteral("/usr/bin/long"));
        for (const char *program : {"/usr/bin/alpha", "/usr/bin/bravo", "/usr/bin/chat", "/usr/bin/long"})
            tree.addProgram(QString::fromLatin1(program));
        qint64 now = 1000;
        // The clock is the captured local variable, so moving `now` moves the catalog's time
        // without waiting. The null pointer means that this catalog has no process table.
        ApplicationCatalog catalog(tree, nullptr, [&now] { return now; });
        // Attached before the first query, so that no revision change is missed in the counts
        // below.
        QSignalSpy revisions(&catalog, &ApplicationCatalog::revisionChanged);

        // A search of spaces alone asks for nothing: it returns no records and must not start a
        // scan.
        QVERIFY(catalog.installedApplications(QStringLiteral("   ")).isEmpty());
        QVERIFY(!catalog.scanning());

        // The first real query answers at once from what is known, which is nothing yet, and
        // starts the scan. Its records can be read only after the revision has gone up.
        QVERIFY(catalog.installedApplications(QStringLiteral("MUSIC")).isEmpty());
        QVERIFY(catalog.scanning());
        QTRY_COMPARE_WITH_TIMEOUT(catalog.revision(), 1, kScanWaitMs);
        QCOMPARE(revisions.size(), 1);
        // The search is trimmed and ignores case, and so does the order of the result: by plain
        // character codes "Bravo" (B is 66) would come before "alpha" (a is 97).
        QCOMPARE(fieldOf(catalog.installedApplications(QStringLiteral(" MUSIC ")), "name"),
                 (QStringList{"alpha music", "Bravo Music"}));
        // The text is found in the program's path; the name "Chat" does not contain it.
        QCOMPARE(fieldOf(catalog.installedApplications(QStringLiteral("/usr/bin/ch")), "name"), QStringList{"Chat"});
        // Only the first 128 characters of a search count.
        QCOMPARE(fieldOf(catalog.installedApplications(QString(128, u'l') + QString(72, u'q')), "identity"),
                 QStringList{"/usr/bin/long"});

        // Within a minute of the last scan's start no other scan runs.
        now += ApplicationCatalog::kScanSpacingMs;
        // The last scan started at 1000, so exactly kScanSpacingMs has passed, and that is still
        // too soon. The query is answered from the records at hand.
        catalog.installedApplications(QStringLiteral("chat"));
        QVERIFY(!catalog.scanning());
        // One millisecond beyond the spacing, the next query may scan again.
        now += 1;
        // The tree is changed while no scan is under way, as the check before has just shown. Keep
        // to that order, since a scan reads these maps.
        tree.addEntry(kSystemEntries + QStringLiteral("/d.desktop"), QStringLiteral("Delta Chat"), QStringLiteral("/usr/bin/chat"));
        catalog.installedApplications(QStringLiteral("chat"));
        QVERIFY(catalog.scanning());
        QTRY_COMPARE_WITH_TIMEOUT(catalog.revision(), 2, kScanWaitMs);
        QCOMPARE(revisions.size(), 2);
    }

    void backendPublishesTheCatalog()
    {
        FakeEntryTree tree;
        tree.addEntry(kSystemEntries + QStringLiteral("/a.desktop"), QStringLiteral("Alpha"), QStringLiteral("/usr/bin/alpha"));
        tree.addProgram(QStringLiteral("/usr/bin/alpha"));
        zolv::desktop::Backend backend;
        // The test gives the catalog away with this call and does not delete it itself.
        backend.setApplicationCatalog(new ApplicationCatalog(tree));
        QSignalSpy changes(&backend, &zolv::desktop::Backend::applicationCatalogChanged);
        QVERIFY(backend.installedApplications(QStringLiteral("alp")).isEmpty());
        // Read by property name, the way QML reaches it, so a renamed property fails here although
        // the C++ would still compile.
        QTRY_COMPARE_WITH_TIMEOUT(backend.property("applicationCatalogRevision").toInt(), 1, kScanWaitMs);
        QCOMPARE(changes.size(), 1);
        QCOMPARE(fieldOf(backend.installedApplications(QStringLiteral("alp")), "identity"), QStringList{"/usr/bin/alpha"});
        QCOMPARE(backend.applicationMetadata(QStringLiteral("/usr/bin/alpha")).value("name").toString(), QStringLiteral("Alpha"));
    }

    void metadataTellsWhetherAProgramExistsAndRuns_data()
    {
        QTest::addColumn<QString>("identity");
        QTest::addColumn<bool>("available");
        QTest::addColumn<bool>("running");
        QTest::addColumn<QString>("name");
        // A name is expected only for this program, since it alone has a desktop entry; the others
        // are known just as executables.
        QTest::newRow("running, named by the catalog") << "/usr/bin/player" << true << true << "My Player";
        QTest::newRow("doubled separators are the same program") << "/usr//bin/./player" << true << true << "My Player";
        QTest::newRow("installed, not running") << "/usr/bin/idle" << true << false << "";
        QTest::newRow("same file name, other folder: not running") << "/opt/other/player" << true << false << "";
        // Its process is still in the table, but with exit code 0, so finding the path there is
        // not enough to call the program running.
        QTest::newRow("ended process with the same path") << "/usr/bin/ended" << true << false << "";
        QTest::newRow("gone") << "/usr/bin/gone" << false << false << "";
        QTest::newRow("not a path") << "builtin:effects" << false << false << "";
        QTest::newRow("relative") << "bin/player" << false << false << "";
        QTest::newRow("empty") << "" << false << false << "";
    }

    void metadataTellsWhetherAProgramExistsAndRuns()
    {
        QFETCH(QString, identity);
        QFETCH(bool, available);
        QFETCH(bool, running);
        QFETCH(QString, name);
        FakeEntryTree tree;
        tree.addEntry(kSystemEntries + QStringLiteral("/player.desktop"), QStringLiteral("My Player"), QStringLiteral("/usr/bin/player"));
        for (const char *program : {"/usr/bin/player", "/usr/bin/idle", "/opt/other/player", "/usr/bin/ended"})
            tree.addProgram(QString::fromLatin1(program));
        SwitchableProcesses processes;
        processes.table = std::make_unique<SimProcessTable>(
            1, std::vector<SimProcess>{runningProcess(10, QStringLiteral("/usr/bin/player")), runningProcess(11, QStringLiteral("/usr/bin/ended"), 0)});
        qint64 now = 0;
        ApplicationCatalog catalog(tree, &processes, [&now] { return now; });
        // The search text matches no record and need not: any text that is not blank starts the
        // scan. The wait after it is needed because the name in the metadata comes from a finished
        // scan.
        catalog.installedApplications(QStringLiteral("x"));
        QTRY_COMPARE_WITH_TIMEOUT(catalog.revision(), 1, kScanWaitMs);

        const QVariantMap result = catalog.applicationMetadata(identity);
        QCOMPARE(result.value("available").toBool(), available);
        QCOMPARE(result.value("running").toBool(), running);
        QCOMPARE(result.value("name").toString(), name);
    }

    void metadataFollowsTheProcessSnapshotEverySecond()
    {
        FakeEntryTree tree;
        tree.addProgram(QStringLiteral("/usr/bin/player"));
        SwitchableProcesses processes;
        qint64 now = 0;
        ApplicationCatalog catalog(tree, &processes, [&now] { return now; });
        const QString player = QStringLiteral("/usr/bin/player");

        // The first question takes the first snapshot, at time 0, with an empty table. No scan has
        // run, and none is needed to tell whether a program runs.
        QCOMPARE(catalog.applicationMetadata(player).value("running").toBool(), false);
        processes.table = std::make_unique<SimProcessTable>(1, std::vector<SimProcess>{runningProcess(20, player)});
        now += zolv::desktop::ApplicationMetadataCache::kSnapshotLifetimeMs;
        // The player is already in the new table, but the snapshot's age equals the lifetime,
        // which still counts as fresh. The old answer stands and the counter stays at 1.
        QCOMPARE(catalog.applicationMetadata(player).value("running").toBool(), false); // the same snapshot
        QCOMPARE(processes.snapshots, 1);
        // One millisecond past the lifetime, the next question must take a new snapshot.
        now += 1;
        QCOMPARE(catalog.applicationMetadata(player).value("running").toBool(), true);
        QCOMPARE(processes.snapshots, 2);

        // A snapshot that did not reach its end says nothing is known: not available, not running.
        processes.complete = false;
        // This step has to be longer than the snapshot lifetime. Otherwise the complete snapshot
        // from before would be used again and the player would still be reported as running.
        now += 1000;
        const QVariantMap unknown = catalog.applicationMetadata(player);
        // The player is still executable in the tree and still in the process table, so only the
        // failed snapshot can turn both answers to false.
        QCOMPARE(unknown.value("available").toBool(), false);
        QCOMPARE(unknown.value("running").toBool(), false);
    }
};

} // namespace test_application_catalog

// Sets up the application object whose event loop the QTRY waits run. The .moc file is included
// below because the Q_OBJECT class is defined in a .cpp file; without it the class's meta-object
// code would be missing when linking.
QTEST_MAIN(test_application_catalog::TestApplicationCatalog)
#include "test_application_catalog.moc"
