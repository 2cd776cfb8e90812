// The settings writer runs its jobs one at a time, in the order posted, on a thread of its own; the
// poster goes on while a job is held, and the writer's end runs every job posted and closes the
// handle, which writes what a job left unsynced. The engine's settings store answers reads and takes
// changes while its writer is held in the middle of a job.

#include "apps/engine/seams/settings_store.h"
#include "apps/engine/seams/settings_writer.h"
#include "fixtures/isolated_settings.h"

#include <QSemaphore>
#include <QThread>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace test_settings_writer {

using zolv::engine::SettingsStore;
using zolv::engine::SettingsWriter;

namespace {

constexpr int kWaitMs = 20000;
// A held job outlasts every wait of the test, so that a test that waits on it in vain sees it so.
constexpr int kHoldMs = 2 * kWaitMs + 5000;

// The engine's own file under root, as the store opens it.
SettingsWriter::Opener engineFile()
{
    return [] {
        return std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Zolv"),
                                           QStringLiteral("Engine"));
    };
}

QVariant storedValue(const QString &key)
{
    return QSettings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Zolv"), QStringLiteral("Engine")).value(key);
}

// A job that waits until the test releases it, telling when it has begun.
SettingsWriter::Job heldJob(QSemaphore &entered, QSemaphore &release)
{
    return [&entered, &release](std::unique_ptr<QSettings> &) {
        entered.release();
        release.tryAcquire(1, kHoldMs);
    };
}

} // namespace

class TestSettingsWriter : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> m_root;

private slots:
    void init()
    {
        m_root = std::make_unique<QTemporaryDir>();
        fixture::isolateSettingsIn(m_root->path());
    }

    void jobsRunInOrderWhileThePosterGoesOn()
    {
        SettingsWriter writer(engineFile());
        QSemaphore entered, release;
        std::vector<int> order;
        std::atomic<std::thread::id> ranOn;
        writer.post(heldJob(entered, release));
        QVERIFY(entered.tryAcquire(1, kWaitMs));
        const SettingsWriter::Ticket first = writer.post([&](std::unique_ptr<QSettings> &handle) {
            ranOn = std::this_thread::get_id();
            order.push_back(1);
            handle->setValue(QStringLiteral("a"), 1);
        });
        const SettingsWriter::Ticket second = writer.post([&](std::unique_ptr<QSettings> &handle) {
            order.push_back(2);
            handle->setValue(QStringLiteral("a"), 2);
            handle->sync();
        });
        QVERIFY(second > first);
        // Held: nothing after the held job has run, and the poster is here to see it.
        QVERIFY(order.empty());
        release.release();
        writer.waitFor(second);
        QCOMPARE(order, (std::vector<int>{1, 2}));
        QVERIFY(ranOn.load() != std::this_thread::get_id());
        QCOMPARE(storedValue(QStringLiteral("a")).toInt(), 2);
    }

    void theEndRunsEveryJobAndWritesWhatIsLeft()
    {
        QSemaphore entered, release;
        std::atomic<int> ran{0};
        std::thread releaser;
        {
            SettingsWriter writer(engineFile());
            writer.post(heldJob(entered, release));
            for (int job = 1; job <= 3; ++job) {
                writer.post([&ran, job](std::unique_ptr<QSettings> &handle) {
                    ++ran;
                    handle->setValue(QStringLiteral("left/%1").arg(job), job); // never synced
                });
            }
            QVERIFY(entered.tryAcquire(1, kWaitMs));
            // Released once the end is under way (or just before: the end waits either way).
            releaser = std::thread([&] {
                QThread::msleep(100);
                release.release();
            });
        }
        releaser.join();
        QCOMPARE(ran.load(), 3);
        for (int job = 1; job <= 3; ++job)
            QCOMPARE(storedValue(QStringLiteral("left/%1").arg(job)).toInt(), job);
    }

    // A read, a change and its removal are answered while the writer is held; the sync asked for
    // afterwards writes the change once the writer goes on.
    void theStoreAnswersWhileItsWriterIsHeld()
    {
        {
            QSettings earlier(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Zolv"), QStringLiteral("Engine"));
            earlier.setValue(QStringLiteral("kept"), 1);
            earlier.setValue(QStringLiteral("gone/child"), 2);
        }
        SettingsStore store;
        QSemaphore entered, release, answered;
        store.writer()->post(heldJob(entered, release));
        QVERIFY(entered.tryAcquire(1, kWaitMs));
        // The store is used by this thread alone until it is joined.
        int kept = 0;
        QStringList keys;
        std::thread reader([&] {
            kept = store.value(QStringLiteral("kept")).toInt();
            store.setValue(QStringLiteral("added"), 3);
            store.remove(QStringLiteral("gone"));
            keys = store.allKeys();
            answered.release();
            store.sync();
        });
        const bool answeredWhileHeld = answered.tryAcquire(1, kWaitMs);
        release.release();
        reader.join();
        QVERIFY(answeredWhileHeld);
        QCOMPARE(kept, 1);
        QCOMPARE(keys, (QStringList{"added", "kept"}));
        QCOMPARE(store.status(), QSettings::NoError);
        QCOMPARE(storedValue(QStringLiteral("added")).toInt(), 3);
        QVERIFY(!storedValue(QStringLiteral("gone/child")).isValid());
    }
};

} // namespace test_settings_writer

QTEST_GUILESS_MAIN(test_settings_writer::TestSettingsWriter)
#include "test_settings_writer.moc"
