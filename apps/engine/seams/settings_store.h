#pragma once

#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <memory>

namespace zolv::engine {

// The engine's settings store: QSettings in the default format, user scope, organisation "Zolv",
// application "Engine". setValue(), sync() and status() are virtual so that tests can watch the
// writes and make the store fail.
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

private:
    // QSettings keeps its first error for good: the sync after a failed one goes through a fresh
    // handle on the store as it is now, holding what this one holds.
    void renewHandle();

    std::unique_ptr<QSettings> m_settings;
    QSettings::Status m_syncStatus = QSettings::NoError;
};

} // namespace zolv::engine
