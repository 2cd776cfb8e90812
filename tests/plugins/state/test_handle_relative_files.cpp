/*
 * Checks directory walks and opens made relative to an already open directory descriptor, on the
 * real POSIX file system. init() makes a fresh temporary directory before each test and each data
 * row; the tests then open that base with plain open() or walk to it by path. They compare the
 * exact error text, the errno handed out through the optional code argument, and what lstat()
 * finds on disk afterwards. The umask belongs to the whole process, so the tests that depend on it
 * set it themselves.
 */
#include "plugins/state/handle_relative_files.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace test_handle_relative_files {

using namespace zolv::plugins;

namespace {

// The tests compare these texts whole, so a change of wording in the library has to be repeated
// here.
const QString kNotExpectedKind = QStringLiteral("Filesystem handle is not the expected disk type or is a reparse point");
const QString kInvalidComponent = QStringLiteral("Invalid relative filesystem component");
const QString kUncleanPath = QStringLiteral("Expected a clean absolute local-drive filesystem path");

// Gives the text of a failed open with its errno filled in; for ENOENT on Linux it ends in "(errno
// 2)".
QString openFailure(int code)
{
    return QStringLiteral("Handle-relative file open failed (errno %1)").arg(code);
}

// Uses lstat(), so a link reports its own type and not that of its target. A failed call gives 0,
// which equals none of the expected values because those carry type bits.
mode_t modeOf(const QString &path)
{
    struct stat status {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_mode : 0;
}

} // namespace

// Qt Test runs the private slots in the order declared. A slot whose name ends in _data supplies
// the rows for the slot named before the suffix and is not run as a test.
class TestHandleRelativeFiles : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void components_data();
    void components();
    void pathRules_data();
    void pathRules();
    void createsOwnerOnlyDirectoriesOnTheWay();
    void missingDirectoryWithoutCreating();
    void symbolicLinksAreNeverFollowed_data();
    void symbolicLinksAreNeverFollowed();
    void kindsMustMatch();
    void dispositions();

private:
    // Owns the directory on disk: assigning a new one in init() deletes the previous one with its
    // contents.
    std::unique_ptr<QTemporaryDir> m_directory;
    QString m_base;
};

void TestHandleRelativeFiles::init()
{
    m_directory = std::make_unique<QTemporaryDir>();
    QVERIFY(m_directory->isValid());
    // The walk refuses symbolic links in any component, so a temporary path that itself led
    // through a link would fail the tests that expect success.
    m_base = QDir(m_directory->path()).canonicalPath();
}

void TestHandleRelativeFiles::components_data()
{
    QTest::addColumn<QString>("component");
    QTest::addColumn<bool>("safe");

    QTest::newRow("plain") << QStringLiteral("state") << true;
    QTest::newRow("leading dot") << QStringLiteral(".lock") << true;
    // 255 and 256 units stand on either side of the length limit.
    QTest::newRow("255 units") << QString(255, QLatin1Char('a')) << true;
    QTest::newRow("non-ASCII") << QStringLiteral("状态") << true;
    QTest::newRow("empty") << QString() << false;
    QTest::newRow("dot") << QStringLiteral(".") << false;
    QTest::newRow("dot dot") << QStringLiteral("..") << false;
    QTest::newRow("256 units") << QString(256, QLatin1Char('a')) << false;
    QTest::newRow("trailing full stop") << QStringLiteral("state.") << false;
    QTest::newRow("trailing space") << QStringLiteral("state ") << false;
    // Built by concatenation, as QString keeps an embedded NUL: the name has six units and must
    // not be taken for "st".
    QTest::newRow("NUL") << QStringLiteral("st") + QChar(0) + QStringLiteral("ate") << false;
    // Each character goes in the middle of a name, "/" giving "a/b", so its position at an end
    // cannot be the cause of the refusal.
    for (const char *forbidden : {"/", "\\", ":", "<", ">", "\"", "|", "?", "*"})
        QTest::addRow("holds %s", forbidden) << QStringLiteral("a%1b").arg(QLatin1String(forbidden)) << false;
}

void TestHandleRelativeFiles::components()
{
    QFETCH(QString, component);
    QFETCH(bool, safe);

    QCOMPARE(isSafePathComponent(component), safe);
    // An unsafe name never reaches the file system, whatever the directory holds.
    const FileDescriptor base(::open(QFile::encodeName(m_base).constData(), O_RDONLY | O_DIRECTORY));
    QString error;
    int code = 0;
    // OpenIf makes the directory when it is missing, so an unsafe name that got as far as the
    // system call could leave an entry behind.
    const FileDescriptor opened =
        openRelative(base.get(), component, FileAccess::Read, CreateDisposition::OpenIf, EntryKind::Directory, error, &code);
    QCOMPARE(opened.isValid(), safe);
    if (!safe) {
        QCOMPARE(error, kInvalidComponent);
        QCOMPARE(code, EINVAL);
        QCOMPARE(QDir(m_base).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
    }
}

void TestHandleRelativeFiles::pathRules_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("clean");

    QTest::newRow("the root") << QStringLiteral("/") << true;
    // This has to exist as a real directory, since the row opens it without leave to create.
    QTest::newRow("a folder") << QStringLiteral("/tmp") << true;
    QTest::newRow("empty") << QString() << false;
    QTest::newRow("relative") << QStringLiteral("tmp") << false;
    QTest::newRow("drive form") << QStringLiteral("C:/") << false;
    QTest::newRow("doubled separator") << QStringLiteral("/tmp//x") << false;
    QTest::newRow("leading double slash") << QStringLiteral("//tmp") << false;
    QTest::newRow("dot component") << QStringLiteral("/tmp/./x") << false;
    QTest::newRow("dot-dot component") << QStringLiteral("/tmp/../x") << false;
    QTest::newRow("trailing separator") << QStringLiteral("/tmp/") << false;
    QTest::newRow("backslash") << QStringLiteral("/tmp\\x") << false;
    QTest::newRow("NUL") << QStringLiteral("/tmp") + QChar(0) << false;
}

void TestHandleRelativeFiles::pathRules()
{
    QFETCH(QString, path);
    QFETCH(bool, clean);

    QString error;
    const FileDescriptor directory = openDirectoryPath(path, false, error);
    QCOMPARE(directory.isValid(), clean);
    // An accepted path has to leave the error empty; a refused one gets the same text whichever
    // rule it breaks.
    QCOMPARE(error, clean ? QString() : kUncleanPath);
}

void TestHandleRelativeFiles::createsOwnerOnlyDirectoriesOnTheWay()
{
    const QString path = m_base + QStringLiteral("/a/b/c");
    ::umask(022);
    QString error;
    int cancelPolls = 0;
    // The callback counts its calls and returns false, since the count is above zero after the
    // first increment. With a base of /tmp/x the path has five separators, hence five polls.
    const FileDescriptor directory = openDirectoryPath(path, true, error, [&] { return ++cancelPolls < 0; });
    QVERIFY2(directory.isValid(), qPrintable(error));
    // Polled once before each component below "/".
    QCOMPARE(cancelPolls, path.count(QLatin1Char('/')));
    // With umask 022 a directory asked for with 0777 would come out as 0755, so 0700 shows that
    // the mode does not lean on the umask.
    for (const QString &made : {QStringLiteral("/a"), QStringLiteral("/a/b"), QStringLiteral("/a/b/c")})
        QCOMPARE(modeOf(m_base + made), mode_t(S_IFDIR | 0700));
    // Equal inode numbers show that the descriptor returned is that of the last component, not of
    // a parent on the way.
    struct stat opened {}, expected {};
    QCOMPARE(::fstat(directory.get(), &opened), 0);
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &expected), 0);
    QCOMPARE(opened.st_ino, expected.st_ino);

    // A directory that exists keeps its mode; a cancelled walk opens nothing.
    QVERIFY(QFile::setPermissions(m_base + QStringLiteral("/a"), QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                                    | QFileDevice::ExeOwner | QFileDevice::ReadGroup
                                                                    | QFileDevice::ExeGroup));
    QVERIFY(openDirectoryPath(path, true, error).isValid());
    // 0700 for the owner plus 040 and 010 for the group, as set above; the second walk had
    // creation on and still left it alone.
    QCOMPARE(modeOf(m_base + QStringLiteral("/a")), mode_t(S_IFDIR | 0750));
    // The first poll comes before the first component and already answers true, so the walk ends
    // long before it reaches /d.
    QVERIFY(!openDirectoryPath(path + QStringLiteral("/d"), true, error, [] { return true; }).isValid());
    QCOMPARE(error, QStringLiteral("Filesystem operation cancelled"));
}

void TestHandleRelativeFiles::missingDirectoryWithoutCreating()
{
    QString error;
    int code = 0;
    // Two components are missing; the walk fails at the first, and text and code report the same
    // errno.
    QVERIFY(!openDirectoryPath(m_base + QStringLiteral("/missing/deeper"), false, error, {}, &code).isValid());
    QCOMPARE(error, openFailure(ENOENT));
    QCOMPARE(code, ENOENT);
    QVERIFY(!QFileInfo::exists(m_base + QStringLiteral("/missing")));
}

void TestHandleRelativeFiles::symbolicLinksAreNeverFollowed_data()
{
    QTest::addColumn<QString>("link");   // below the base, linking to "real"
    QTest::addColumn<QString>("opened"); // the path walked below the base

    // In each row the path would lead to an existing directory if the link were followed:
    // linked/inner is real/inner, and real/inner/linked/inner is real/inner again. The failure can
    // therefore come only from refusing the link.
    QTest::newRow("first component") << QStringLiteral("linked") << QStringLiteral("linked/inner");
    QTest::newRow("middle component") << QStringLiteral("real/inner/linked") << QStringLiteral("real/inner/linked/inner");
    QTest::newRow("last component") << QStringLiteral("linked") << QStringLiteral("linked");
}

void TestHandleRelativeFiles::symbolicLinksAreNeverFollowed()
{
    QFETCH(QString, link);
    QFETCH(QString, opened);

    QVERIFY(QDir(m_base).mkpath(QStringLiteral("real/inner")));
    QVERIFY(QFile::link(m_base + QStringLiteral("/real"), m_base + QLatin1Char('/') + link));
    // With creation on, a link that is refused must not be taken for a missing directory.
    for (const bool create : {false, true}) {
        QString error;
        int code = 0;
        QVERIFY(!openDirectoryPath(m_base + QLatin1Char('/') + opened, create, error, {}, &code).isValid());
        QCOMPARE(error, openFailure(code));
        // Which of the two comes back depends on the open flags: on Linux O_NOFOLLOW alone gives
        // ELOOP for a link, together with O_DIRECTORY it gives ENOTDIR.
        QVERIFY(code == ELOOP || code == ENOTDIR);
    }
    // Nothing was made through the link.
    QVERIFY(!QFileInfo::exists(m_base + QStringLiteral("/real/inner/inner")));
}

void TestHandleRelativeFiles::kindsMustMatch()
{
    QFile file(m_base + QStringLiteral("/file"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    QVERIFY(QDir(m_base).mkdir(QStringLiteral("folder")));
    QVERIFY(QFile::link(m_base + QStringLiteral("/file"), m_base + QStringLiteral("/file-link")));
    const FileDescriptor base(::open(QFile::encodeName(m_base).constData(), O_RDONLY | O_DIRECTORY));
    QString error;
    int code = 0;

    // A folder can be opened for reading, so the refusal comes from a look at its type; EISDIR is
    // then reported in code beside the text for a wrong kind.
    QVERIFY(!openRelative(base.get(), QStringLiteral("folder"), FileAccess::Read, CreateDisposition::Open, EntryKind::File,
                          error, &code).isValid());
    QCOMPARE(error, kNotExpectedKind);
    QCOMPARE(code, EISDIR);
    // The other way round the open itself fails with ENOTDIR, so the text is that of a failed
    // open.
    QVERIFY(!openRelative(base.get(), QStringLiteral("file"), FileAccess::Read, CreateDisposition::Open,
                          EntryKind::Directory, error, &code).isValid());
    QCOMPARE(error, openFailure(ENOTDIR));
    // The target is a regular file and would fit, so ELOOP shows that the link itself is what gets
    // refused.
    QVERIFY(!openRelative(base.get(), QStringLiteral("file-link"), FileAccess::Read, CreateDisposition::Open,
                          EntryKind::File, error, &code).isValid());
    QCOMPARE(error, openFailure(ELOOP));
    QVERIFY(!openDirectoryPath(m_base + QStringLiteral("/file"), false, error).isValid());
    QCOMPARE(error, openFailure(ENOTDIR));

    // No writer has the pipe open, so a blocking open for reading would hang the test here; the
    // call has to return and refuse the type.
    QVERIFY(::mkfifo(QFile::encodeName(m_base + QStringLiteral("/pipe")).constData(), 0600) == 0);
    QVERIFY(!openRelative(base.get(), QStringLiteral("pipe"), FileAccess::Read, CreateDisposition::Open, EntryKind::File,
                          error).isValid());
    QCOMPARE(error, kNotExpectedKind);
    // checkHandleKind() judges a descriptor that is already open, with no name involved.
    QVERIFY(checkHandleKind(base.get(), EntryKind::Directory, error));
    QVERIFY(!checkHandleKind(base.get(), EntryKind::File, error));
}

void TestHandleRelativeFiles::dispositions()
{
    const FileDescriptor base(::open(QFile::encodeName(m_base).constData(), O_RDONLY | O_DIRECTORY));
    QString error;
    int code = 0;
    // The steps build on one another: "new" is missing, then made, then already there.
    QVERIFY(!openRelative(base.get(), QStringLiteral("new"), FileAccess::Write, CreateDisposition::Open, EntryKind::File,
                          error, &code).isValid());
    QCOMPARE(code, ENOENT);
    // A new file is owner-only whatever the umask lets through.
    ::umask(0);
    QVERIFY(openRelative(base.get(), QStringLiteral("new"), FileAccess::Write, CreateDisposition::Create, EntryKind::File,
                         error).isValid());
    QCOMPARE(modeOf(m_base + QStringLiteral("/new")), mode_t(S_IFREG | 0600));
    ::umask(022);
    QVERIFY(!openRelative(base.get(), QStringLiteral("new"), FileAccess::Write, CreateDisposition::Create, EntryKind::File,
                          error, &code).isValid());
    QCOMPARE(code, EEXIST);
    // OpenIf accepts the file that Create has just refused.
    QVERIFY(openRelative(base.get(), QStringLiteral("new"), FileAccess::ReadWrite, CreateDisposition::OpenIf,
                         EntryKind::File, error).isValid());
    // The name is taken by a file, and Create for a directory reports that rather than the wrong
    // kind.
    QVERIFY(!openRelative(base.get(), QStringLiteral("new"), FileAccess::Read, CreateDisposition::Create,
                          EntryKind::Directory, error, &code).isValid());
    QCOMPARE(code, EEXIST);

    // A link count of 0 means that no directory entry leads to the file, so it vanishes when its
    // descriptor is closed unless it is linked first.
    const FileDescriptor unnamed = openUnnamedFile(base.get(), error);
    QVERIFY2(unnamed.isValid(), qPrintable(error));
    struct stat status {};
    QCOMPARE(::fstat(unnamed.get(), &status), 0);
    QCOMPARE(status.st_nlink, nlink_t(0));
    // The mask drops the file type and keeps the permission, set-id and sticky bits, so none of
    // the latter may be set either.
    QCOMPARE(status.st_mode & 07777, mode_t(0600));
    QVERIFY(QDir(m_base).entryList({QStringLiteral("new")}, QDir::AllEntries | QDir::Hidden).size() == 1);
}

} // namespace test_handle_relative_files

// Runs without an application object. The moc output is included below because the Q_OBJECT class
// is defined in this source file.
QTEST_APPLESS_MAIN(test_handle_relative_files::TestHandleRelativeFiles)
#include "test_handle_relative_files.moc"
