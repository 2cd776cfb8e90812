/*
 * Checks that a lock file admits one owner at a time, using two lock objects in one process. The
 * second is refused while the first lives, whatever the file's age, and can lock once the first is
 * destroyed; a lock that cannot be created reports a different error.
 */
#include "platform/host/owner_lock.h"

#include <QTemporaryDir>
#include <QTest>

namespace test_host_owner_lock {

using namespace zolv::platform::host;

class TestHostOwnerLock : public QObject
{
    Q_OBJECT

private slots:
    void secondOwnerIsRefusedUntilTheFirstLets()
    {
        QTemporaryDir directory;
        const QString path = directory.filePath(QStringLiteral("engine.lock"));
        auto first = std::make_unique<OwnerLock>(path);
        QVERIFY(first->tryLock());
        QVERIFY(first->isLocked());
        QCOMPARE(first->errorCode(), int(OwnerLock::NoError));

        OwnerLock second(path);
        QVERIFY(!second.tryLock());
        // Both objects live in this process, so the code stands for any other holder of the lock.
        QCOMPARE(second.errorCode(), int(OwnerLock::HeldByAnotherProcess));

        // Destroying the owner releases the lock and removes its file; the same second object may
        // then try again.
        first.reset();
        QVERIFY(!QFile::exists(path));
        QVERIFY(second.tryLock());
    }

    void lockInMissingDirectoryReportsAnError()
    {
        QTemporaryDir directory;
        OwnerLock lock(directory.filePath(QStringLiteral("missing/engine.lock")));
        QVERIFY(!lock.tryLock());
        QVERIFY(lock.errorCode() != int(OwnerLock::NoError));
        // A caller must be able to tell a lock that is taken from one that cannot be made.
        QVERIFY(lock.errorCode() != int(OwnerLock::HeldByAnotherProcess));
    }

    void oldLockOfLiveOwnerNeverTurnsStale()
    {
        QTemporaryDir directory;
        const QString path = directory.filePath(QStringLiteral("engine.lock"));
        OwnerLock first(path);
        QVERIFY(first.tryLock());
        // An age far in the past must not make the lock free.
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(QDateTime::currentDateTimeUtc().addYears(-1), QFileDevice::FileModificationTime));
        file.close();
        OwnerLock second(path);
        QVERIFY(!second.tryLock());
        QCOMPARE(second.errorCode(), int(OwnerLock::HeldByAnotherProcess));
    }
};

} // namespace test_host_owner_lock

QTEST_GUILESS_MAIN(test_host_owner_lock::TestHostOwnerLock)
#include "test_host_owner_lock.moc"
