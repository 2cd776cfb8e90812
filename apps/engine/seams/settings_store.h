#pragma once

#include <QMap>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <memory>
#include <optional>
#include <vector>

namespace zolv::engine {

// The engine's settings store: QSettings in the default format, user scope, organisation "Zolv",
// application "Engine". setValue(), sync() and status() are virtual so that tests can watch the
// writes and make the store fail.
//
// The store reads its file and the fallback files once, when it opens, and from then on answers
// value/contains/allKeys and takes setValue/remove in memory; only sync() touches the file. A handle
// on the file shares its cache, and that cache's lock, with every other handle on the same file in the
// process, held through a whole sync: a read must not wait for someone else's sync on a busy disk.
// Keys are normalised as QSettings does (no leading, trailing or doubled slashes); remove() of a key
// removes the keys below it too. A sync writes only the keys changed since the last one, so keys
// another writer put in the file meanwhile stay there, but the store does not read them back.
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

    // Takes into the image a value that another handle writes to the file itself (the background
    // scene store), so that reads here see it; this store does not write it.
    void noteWrittenElsewhere(const QString &key, const QVariant &value);

    // The key as QSettings stores it: no leading or trailing slash, no empty parts.
    static QString normalizedKey(const QString &key);

private:
    // A change not yet synced, in the order it was made; no value removes the key and those below it.
    struct Change
    {
        QString key;
        std::optional<QVariant> value;
    };

    void readImage();
    // QSettings keeps its first error for good: the sync after a failed one goes through a fresh
    // handle on the store as it is now, holding what this one holds.
    void renewHandle();
    std::unique_ptr<QSettings> openHandle() const;
    void applyUnsyncedChanges();

    const QString m_iniFile; // empty: the store of the default format, scope and names
    std::unique_ptr<QSettings> m_settings; // touched only when opening and syncing
    QMap<QString, QVariant> m_keys;         // the store's own file
    QMap<QString, QVariant> m_fallbackKeys; // the fallback files, the first that holds a key wins
    std::vector<Change> m_unsynced;
    bool m_fallbacks = true;
    QSettings::Status m_syncStatus = QSettings::NoError;
};

} // namespace zolv::engine
