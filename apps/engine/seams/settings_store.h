#pragma once

#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <memory>

namespace zolv::engine {

// The engine's settings store: QSettings in the default format, user scope, organisation "Zolv",
// application "Engine". sync() and status() are virtual so that tests can make the store fail.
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
    void setValue(const QString &key, const QVariant &value);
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

    virtual void sync();
    virtual QSettings::Status status() const;

private:
    std::unique_ptr<QSettings> m_settings;
};

} // namespace zolv::engine
