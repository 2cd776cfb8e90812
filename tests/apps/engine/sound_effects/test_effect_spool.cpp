/*
 * Tests the on-disk spool for effects: the byte limits of its reservations, the deletion of files
 * and sessions with their last holder, and the cleaning of sessions left by dead processes. For an
 * owner in another process, Holder starts this same program with variables set in its environment;
 * main then runs runChildEntry in place of the tests, which prints one line and sleeps until
 * killed. The disk total is shared by the whole process, so most checks measure against the value
 * found at the start. Replaced file operations are shared too, and cleanup puts them back after
 * each test.
 */
#include "apps/engine/sound_effects/effect_spool.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <csignal>
#include <cstdio>

namespace test_effect_spool {

using namespace zolv::engine;

namespace {

// A non-empty entry variable turns the program into a child: "session" opens a spool session,
// "lock" takes a lock file. The other two carry the cache folder and, if not the default, the
// lock's path.
constexpr char kEntryVariable[] = "ZOLV_SPOOL_TEST_ENTRY";
constexpr char kCacheVariable[] = "ZOLV_SPOOL_TEST_CACHE";
constexpr char kLockVariable[] = "ZOLV_SPOOL_TEST_LOCK";

// The refusals are compared as whole strings, so a change to their wording in the engine has to be
// made here as well.
const QString kLiveOwner = QStringLiteral("另一个音频实例仍在使用音效缓存，请稍后重试");
const QString kCleaning = QStringLiteral("音效磁盘缓存正在清理，请稍后重试");
const QString kUnknownEntry = QStringLiteral("旧音效缓存含有无法确认的条目，未删除或写入新缓存");
const QString kCannotClean = QStringLiteral("旧音效缓存无法清理，请检查缓存目录权限");
const QString kRootUnusable = QStringLiteral("音效磁盘缓存目录不可用");

void touch(const QString &path, const QByteArray &content = "x")
{
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(content);
}

// A child process that holds what the entry names and reports "ready" with a path, until killed.
class Holder
{
public:
    Holder(const char *entry, const QString &cache, const QString &lockPath = {})
    {
        // The child inherits the environment, so it finds the same libraries and settings, plus
        // its orders. An empty lock path makes it fall back to the cache's sessions.lock.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(kEntryVariable), QString::fromLatin1(entry));
        environment.insert(QString::fromLatin1(kCacheVariable), cache);
        environment.insert(QString::fromLatin1(kLockVariable), lockPath);
        m_process.setProcessEnvironment(environment);
        m_process.start(QCoreApplication::applicationFilePath(), {});
        // Waits at most 200 times 100 ms, or 20 s, for a whole line; path stays empty when the
        // child ends without printing one.
        for (int waited = 0; waited < 200 && !m_process.canReadLine(); ++waited)
            m_process.waitForReadyRead(100);
        path = QString::fromUtf8(m_process.readLine().trimmed());
    }
    ~Holder() { kill(); }
    void kill()
    {
        if (m_process.state() != QProcess::NotRunning) {
            // A hard kill runs no destructors in the child, so its lock and session files stay
            // behind as after a crash. Waiting for the end matters: until then the owner still
            // counts as alive.
            m_process.kill();
            m_process.waitForFinished(10000);
        }
    }
    QString path;

private:
    QProcess m_process;
};

// The child side: opens a session and leaves a spool file in it, or holds the spool's lock.
int runChildEntry(const QByteArray &entry)
{
    const QString cache = qEnvironmentVariable(kCacheVariable);
    static std::shared_ptr<EffectSpoolSession> session;
    const QString lockPath = qEnvironmentVariable(kLockVariable);
    static QLockFile lock(lockPath.isEmpty() ? cache + QStringLiteral("/effect-spool-v1/sessions.lock") : lockPath);
    if (entry == "session") {
        QString error;
        session = openEffectSpoolSession(cache, error);
        if (!session)
            return 1;
        touch(session->path + QStringLiteral("/zolv-effect-Ab12Cd.pcm"), QByteArray(64, '\0'));
        std::printf("%s\n", qPrintable(session->path));
    } else if (entry == "lock") {
        QDir().mkpath(cache + QStringLiteral("/effect-spool-v1"));
        lock.setStaleLockTime(0);
        if (!lock.tryLock(0))
            return 1;
        std::printf("locked\n");
    } else {
        return 2;
    }
    // Output to a pipe is buffered: without the flush the line would never leave this sleeping
    // process and the parent would wait out its 20 s.
    std::fflush(stdout);
    for (;;)
        QThread::sleep(1);
}

QStringList sessionsIn(const QString &cache)
{
    return QDir(cache + QStringLiteral("/effect-spool-v1")).entryList({QStringLiteral("session-*")}, QDir::Dirs);
}

} // namespace

class TestEffectSpool : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this after each test and each data row, failed ones included, so a replaced
    // remove cannot leak into the next.
    void cleanup() { resetEffectSpoolFileOperations(); }

    void reservationLimits_data()
    {
        QTest::addColumn<qint64>("first");
        QTest::addColumn<qint64>("second");
        QTest::addColumn<bool>("firstFits");
        QTest::addColumn<bool>("secondFits");
        QTest::newRow("exactly 128 MiB") << qint64(0) << qint64(134217728) << true << true;
        QTest::newRow("one byte past 128 MiB") << qint64(0) << qint64(134217729) << true << false;
        // grow takes the new total, not an increment: 999 after 1000 is refused, and 4096 then
        // 8192 charges 8192, not 12288.
        QTest::newRow("never shrinks") << qint64(1000) << qint64(999) << true << false;
        QTest::newRow("grows in steps") << qint64(4096) << qint64(8192) << true << true;
    }
    void reservationLimits()
    {
        QFETCH(qint64, first);
        QFETCH(qint64, second);
        QFETCH(bool, firstFits);
        QFETCH(bool, secondFits);
        const std::int64_t before = effectDiskTotal();
        {
            EffectDiskReservation reservation;
            QCOMPARE(reservation.grow(first), firstFits);
            QCOMPARE(reservation.grow(second), secondFits);
            QCOMPARE(effectDiskTotal() - before, secondFits ? second : first);
        }
        QCOMPARE(effectDiskTotal(), before);
    }

    void processTotalIs256MiB()
    {
        const std::int64_t before = effectDiskTotal();
        // The limit is tested with exact sums, so the total must start at zero. Earlier tests have
        // to give back all they charged, and none that retains bytes may run before this one.
        QCOMPARE(before, std::int64_t(0));
        EffectDiskReservation a, b, c;
        QVERIFY(a.grow(134217728));
        QVERIFY(b.grow(134217728));
        // Two full reservations make 256 MiB, so a third cannot have even one byte until a is
        // released.
        QVERIFY(!c.grow(1));
        a.release();
        QCOMPARE(a.bytes, std::int64_t(0));
        QVERIFY(c.grow(1));
        // A retained reservation keeps its bytes charged past its end.
        {
            EffectDiskReservation kept;
            QVERIFY(kept.grow(1000));
            kept.retained = true;
        }
        QCOMPARE(effectDiskTotal(), std::int64_t(134217728 + 1 + 1000));
        b.release();
        c.release();
        QCOMPARE(effectDiskTotal(), std::int64_t(1000));
    }

    void diskPcmDeletesItsFile()
    {
        QTemporaryDir cache;
        QString error;
        auto session = openEffectSpoolSession(cache.path(), error);
        QVERIFY2(session, qPrintable(error));
        const QString sessionPath = session->path;
        QVERIFY(QFileInfo(sessionPath + QStringLiteral("/owner.lock")).isFile());
        const std::int64_t before = effectDiskTotal();
        const QString file = sessionPath + QStringLiteral("/zolv-effect-aaaaaa.pcm");
        touch(file);
        auto reservation = std::make_shared<EffectDiskReservation>();
        QVERIFY(reservation->grow(800));
        auto pcm = std::make_shared<EffectDiskPcm>(file, 100, reservation, session);
        // The test gives up its own references, which leaves the clip as the sole holder of both
        // reservation and session.
        reservation.reset();
        session.reset();
        QVERIFY2(QFileInfo::exists(sessionPath), "the clip holds its session");
        pcm.reset();
        QVERIFY(!QFileInfo::exists(file));
        QVERIFY2(!QFileInfo::exists(sessionPath), "the last holder removes the session");
        QCOMPARE(effectDiskTotal(), before);

        // A file that cannot be deleted keeps its bytes charged.
        session = openEffectSpoolSession(cache.path(), error);
        QVERIFY(session);
        const QString stuck = session->path + QStringLiteral("/zolv-effect-bbbbbb.pcm");
        touch(stuck);
        effectSpoolFileOperations().remove = [](const QString &) { return false; };
        reservation = std::make_shared<EffectDiskReservation>();
        QVERIFY(reservation->grow(800));
        // The clip is destroyed within this statement; its failed delete has to mark the
        // reservation as retained, which the test can see because it still holds it.
        std::make_shared<EffectDiskPcm>(stuck, 100, reservation, session).reset();
        QVERIFY(reservation->retained);
        QCOMPARE(effectDiskTotal(), before + 800);
        resetEffectSpoolFileOperations();
        // Cleared by hand so that the reservation returns its 800 bytes and the total is back
        // where it began.
        reservation->retained = false;
        reservation.reset();
        QCOMPARE(effectDiskTotal(), before);
    }

    void killedOwnersSessionIsCleaned()
    {
        QTemporaryDir cache;
        Holder child("session", cache.path());
        QVERIFY2(QFileInfo(child.path).isDir(), qPrintable(child.path));
        QString error;
        QVERIFY(!openEffectSpoolSession(cache.path(), error));
        QCOMPARE(error, kLiveOwner);
        QVERIFY2(QFileInfo::exists(child.path + QStringLiteral("/zolv-effect-Ab12Cd.pcm")), "a live session is left alone");

        child.kill();
        // The lock file outlives its killed owner, so the next open must judge by the owner's
        // death, not by the file's presence.
        QVERIFY(QFileInfo::exists(child.path + QStringLiteral("/owner.lock")));
        // Things in the root that are not sessions are neither touched nor reported.
        const QString root = cache.path() + QStringLiteral("/effect-spool-v1");
        // Three characters follow the dash instead of six, so the name does not count as a
        // session's.
        QVERIFY(QDir().mkpath(root + QStringLiteral("/session-abc")));
        touch(root + QStringLiteral("/notes.txt"));
        error.clear();
        auto session = openEffectSpoolSession(cache.path(), error);
        QVERIFY2(session, qPrintable(error));
        QVERIFY2(!QFileInfo::exists(child.path), "the dead process's session is gone");
        QStringList expected{QFileInfo(session->path).fileName(), QStringLiteral("session-abc")};
        QStringList found = sessionsIn(cache.path());
        expected.sort();
        found.sort();
        QCOMPARE(found, expected);
        QVERIFY(QFileInfo::exists(root + QStringLiteral("/notes.txt")));
        QVERIFY(QFileInfo(session->path).fileName().contains(QRegularExpression(QStringLiteral("^session-[A-Za-z0-9]{6}$"))));
    }

    void heldSessionsLockRefuses()
    {
        QTemporaryDir cache;
        Holder child("lock", cache.path());
        QCOMPARE(child.path, QStringLiteral("locked"));
        QString error;
        QVERIFY(!openEffectSpoolSession(cache.path(), error));
        QCOMPARE(error, kCleaning);
        child.kill();
        // A sessions lock left by a dead process must not block the next open.
        QVERIFY(openEffectSpoolSession(cache.path(), error));
    }

    void staleSessionRefusals_data()
    {
        QTest::addColumn<QString>("extraName");
        QTest::addColumn<bool>("extraIsDirectory");
        QTest::addColumn<bool>("removalFails");
        QTest::addColumn<QString>("error");
        QTest::newRow("a text file") << "notes.txt" << false << false << kUnknownEntry;
        QTest::newRow("a hidden file") << ".hidden" << false << false << kUnknownEntry;
        QTest::newRow("a folder named like a spool file") << "zolv-effect-abcdef.pcm" << true << false << kUnknownEntry;
        QTest::newRow("a spool name of the wrong length") << "zolv-effect-abcde.pcm" << false << false << kUnknownEntry;
        // This name is valid, so only the failing delete can cause the refusal.
        QTest::newRow("a spool file that cannot be deleted") << "zolv-effect-abcdef.pcm" << false << true << kCannotClean;
    }
    void staleSessionRefusals()
    {
        QFETCH(QString, extraName);
        QFETCH(bool, extraIsDirectory);
        QFETCH(bool, removalFails);
        QFETCH(QString, error);
        QTemporaryDir cache;
        const QString root = cache.path() + QStringLiteral("/effect-spool-v1");
        // Sessions are visited in name order: the first, plain one is cleaned before the refusal.
        const QString cleanFirst = root + QStringLiteral("/session-AAAAAA");
        const QString stale = root + QStringLiteral("/session-BBBBBB");
        QVERIFY(QDir().mkpath(cleanFirst));
        QVERIFY(QDir().mkpath(stale));
        touch(cleanFirst + QStringLiteral("/zolv-effect-111111.pcm"));
        // The unnamed Holder locks the stale session's owner.lock and is killed in the same
        // statement, leaving a real lock file of a dead process.
        Holder("lock", cache.path(), stale + QStringLiteral("/owner.lock")).kill();
        QVERIFY(QFileInfo::exists(stale + QStringLiteral("/owner.lock")));
        touch(stale + QStringLiteral("/zolv-effect-222222.pcm"));
        if (extraIsDirectory)
            QVERIFY(QDir().mkpath(stale + QLatin1Char('/') + extraName));
        else
            touch(stale + QLatin1Char('/') + extraName);
        const QStringList before = QDir(stale).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        const QByteArray deadOwner = [&] {
            QFile lock(stale + QStringLiteral("/owner.lock"));
            return lock.open(QIODevice::ReadOnly) ? lock.readAll() : QByteArray();
        }();
        if (removalFails)
            effectSpoolFileOperations().remove = [](const QString &path) {
                // Just the named file resists; others are really deleted, so 222222.pcm may be
                // gone and the listing is not compared in this row.
                return !path.endsWith(QLatin1String("abcdef.pcm")) && QFile::remove(path);
            };

        QString refusal;
        QVERIFY(!openEffectSpoolSession(cache.path(), refusal));
        QCOMPARE(refusal, error);
        QVERIFY(!QFileInfo::exists(cleanFirst));
        QCOMPARE(sessionsIn(cache.path()).join(QLatin1Char(',')), QStringLiteral("session-BBBBBB"));
        if (!removalFails)
            QCOMPARE(QDir(stale).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), before);
        QFile lock(stale + QStringLiteral("/owner.lock"));
        QVERIFY(lock.open(QIODevice::ReadOnly));
        // A refused attempt must leave the dead owner's record as it was; with a new one in it the
        // session could seem to belong to this live process.
        QCOMPARE(lock.readAll(), deadOwner);
        // The dead owner's session is still recognised as stale: once the entry is gone it is cleaned.
        resetEffectSpoolFileOperations();
        // Clears the obstacle by kind: nothing to do where only the delete was made to fail,
        // QFile::remove for a file, and removeRecursively for the folder, on which QFile::remove
        // returns false.
        QVERIFY(removalFails || QFile::remove(stale + QLatin1Char('/') + extraName) || QDir(stale + QLatin1Char('/') + extraName).removeRecursively());
        QVERIFY2(openEffectSpoolSession(cache.path(), refusal), qPrintable(refusal));
        QVERIFY(!QFileInfo::exists(stale));
    }

    void linkedRootOrLinkedLock()
    {
        QTemporaryDir cache;
        QTemporaryDir elsewhere;
        // The link leads to a usable folder and is refused all the same.
        QVERIFY(QFile::link(elsewhere.path(), cache.path() + QStringLiteral("/effect-spool-v1")));
        QString error;
        QVERIFY(!openEffectSpoolSession(cache.path(), error));
        QCOMPARE(error, kRootUnusable);

        // A session whose lock is a link is skipped, not cleaned.
        QTemporaryDir second;
        const QString stale = second.path() + QStringLiteral("/effect-spool-v1/session-CCCCCC");
        QVERIFY(QDir().mkpath(stale));
        // The link's target does not exist, so the lock is a dangling link.
        QVERIFY(QFile::link(elsewhere.path() + QStringLiteral("/target"), stale + QStringLiteral("/owner.lock")));
        touch(stale + QStringLiteral("/zolv-effect-333333.pcm"));
        error.clear();
        QVERIFY2(openEffectSpoolSession(second.path(), error), qPrintable(error));
        QVERIFY(QFileInfo::exists(stale + QStringLiteral("/zolv-effect-333333.pcm")));

        // A plain file in the root's place.
        QTemporaryDir third;
        touch(third.path() + QStringLiteral("/effect-spool-v1"));
        QVERIFY(!openEffectSpoolSession(third.path(), error));
        QCOMPARE(error, kRootUnusable);
    }
};

} // namespace test_effect_spool

// Written out in place of a Qt Test main macro because the child role has to be chosen before any
// test runs.
int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const QByteArray entry = qgetenv(test_effect_spool::kEntryVariable);
    if (!entry.isEmpty())
        return test_effect_spool::runChildEntry(entry);
    test_effect_spool::TestEffectSpool test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_effect_spool.moc"
