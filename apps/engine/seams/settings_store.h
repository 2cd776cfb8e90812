#pragma once

#include "apps/engine/seams/settings_writer.h"
#include "apps/engine/thread_handover/owner_thread_mailbox.h"

#include <QMap>
#include <QObject>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace zolv::engine {

// The engine's settings store: QSettings in the default format, user scope, organisation "Zolv",
// application "Engine". setValue(), status() and judgeSync() are virtual so that tests can watch
// the writes and make the store fail.
//
// The store reads its file and the fallback files once, when it opens, and from then on answers
// value/contains/allKeys and takes setValue/remove in memory. The file's only handle in the process
// belongs to the store's writer thread, which runs each sync: handles on one file share a cache whose
// lock a sync holds throughout, so a read here never waits for a sync. Keys are normalised as
// QSettings does (no leading, trailing or doubled slashes); remove() of a key removes the keys below
// it too. A sync writes only the keys changed since the last one, so keys another writer put in the
// file meanwhile stay there, but the store does not read them back. As with QSettings, a change that
// nobody syncs is synced at the next turn of the event loop, and when the store goes.
// Thread use: the main thread.
class SettingsStore
{
public:
    SettingsStore();
    // A store on one INI file (tools and tests that name their file).
    explicit SettingsStore(const QString &iniFile);
    virtual ~SettingsStore();

    QVariant value(const QString &key, const QVariant &fallback = QVariant()) const;
    bool contains(const QString &key) const;
    virtual void setValue(const QString &key, const QVariant &value);
    void remove(const QString &key);
    QStringList allKeys() const;
    // Whether reads fall back to the organisation's and the system's files.
    bool fallbacksEnabled() const;
    void setFallbacksEnabled(bool enabled);
    // True when any key begins with prefix (case-sensitive).
    bool hasKeyWithPrefix(const QString &prefix) const;
    // Changes whenever what value() and contains() answer may have changed: a reader that keeps what
    // it made from the store's answers asks again only when this moved.
    std::uint64_t imageGeneration() const { return m_imageGeneration; }

    // Format, scope and names of the store, so that another thread can open an equivalent one.
    QSettings::Format format() const;
    QSettings::Scope scope() const;
    QString organizationName() const;
    QString applicationName() const;
    // The file that holds the store.
    QString fileName() const;

    // status() tells the outcome of the last sync (or a read error before the first): a store
    // that failed once reports success again once a later sync is written.
    virtual void sync();
    virtual QSettings::Status status() const;
    // The same sync without waiting for it: `done` runs on the store's thread, at a turn of its
    // event loop after the sync, with its status (never if the store has gone by then).
    void syncThen(std::function<void(QSettings::Status)> done);

    // The thread that writes the file; a job posted to it runs after the syncs asked for before.
    std::shared_ptr<SettingsWriter> writer() const;
    // Takes into the image a value that a job of its own on the writer puts in the file (the
    // background scene store, a guarded write's rollback), so that reads here see it; this store does
    // not write it. An invalid value removes the key, as the writer did.
    void noteWrittenElsewhere(const QString &key, const QVariant &value);

    // The key as QSettings stores it: no leading or trailing slash, no empty parts.
    static QString normalizedKey(const QString &key);

    // For a write that runs its own syncs on the writer (the guarded routing write). The job this
    // returns brings the file up to the image, as a sync would; run it first. Changes made to the
    // image from then on until forgetUnsyncedChanges() are the caller's job to write, not a sync's.
    SettingsWriter::Job takeUnsyncedChanges();
    void forgetUnsyncedChanges();
    // The sync such a job makes on the writer thread: an abandoned lock file cleared, the handle
    // synced, and the status that judgeSync() gives.
    QSettings::Status syncOnWriter(QSettings &handle);
    // The status of such a write's last sync, back on the store's thread: status() tells it, and when
    // it failed the next sync brings the whole image to the file through a fresh handle.
    void noteWrittenOnWriter(QSettings::Status status);
    // Posts the job, and once it has run calls `then` on the store's thread at a turn of its event
    // loop (never if the store has gone by then).
    void postThen(SettingsWriter::Job job, std::function<void()> then);
    // Guarded writes that failed, counted once on the writer thread as each fails and once on the
    // store's thread as its outcome arrives; each count is used on its own thread only. A guarded
    // write taken before a failure's outcome arrived was made on an image that failure rolls back.
    void noteGuardedWriteFailedOnWriter() { ++m_guardedFailuresOnWriter; }
    std::uint64_t guardedWriteFailuresOnWriter() const { return m_guardedFailuresOnWriter; }
    void noteGuardedWriteFailureSeen() { ++m_guardedFailuresSeen; }
    std::uint64_t guardedWriteFailuresSeen() const { return m_guardedFailuresSeen; }

protected:
    // Runs on the writer thread after each sync of this store's file with the handle's status, and
    // gives the status the store goes by; a test store overrides it to count syncs or make them
    // fail. A store that overrides it calls waitForWriter() in its own destructor.
    virtual QSettings::Status judgeSync(QSettings::Status fileStatus);
    // Returns once every job posted until now has run.
    void waitForWriter();

private:
    // A change not yet synced, in the order it was made; no value removes the key and those below it.
    struct Change
    {
        QString key;
        std::optional<QVariant> value;
    };

    void readFallbacks();
    // The normalised key and the keys below it out of the image (all of it for an empty key).
    void removeFromImage(const QString &normalized);
    // The sync that sync() runs, judged; the one at the next turn of the event loop runs it unjudged,
    // as QSettings' own sync there went past any override.
    void writeToFile(bool judged);
    void syncAtNextTurn();
    // The job that brings the file to the image: the changes since the last sync, or, after a failed
    // sync, a fresh handle (QSettings keeps its first error for good) made to hold the whole image.
    SettingsWriter::Job catchUpJob();

    const QString m_iniFile; // empty: the store of the default format, scope and names
    std::shared_ptr<SettingsWriter> m_writer;
    QSettings::Format m_format = QSettings::IniFormat;
    QSettings::Scope m_scope = QSettings::UserScope;
    QString m_organization;
    QString m_application;
    QString m_fileName;
    QMap<QString, QVariant> m_keys;         // the store's own file
    QMap<QString, QVariant> m_fallbackKeys; // the fallback files, the first that holds a key wins
    std::vector<Change> m_unsynced;
    bool m_fallbacks = true;
    std::uint64_t m_imageGeneration = 0;
    std::unique_ptr<QObject> m_nextTurn = std::make_unique<QObject>(); // a sync asked for runs no later than this
    bool m_syncAsked = false;
    std::uint64_t m_guardedFailuresOnWriter = 0; // the writer thread's
    std::uint64_t m_guardedFailuresSeen = 0;     // the store's thread's
    QSettings::Status m_status = QSettings::NoError;     // what status() tells
    QSettings::Status m_syncStatus = QSettings::NoError; // the last sync's outcome
    OwnerThreadMailbox<std::function<void()>> m_writtenOnWriter{[](std::function<void()> then) { then(); }, {}};
};

} // namespace zolv::engine
