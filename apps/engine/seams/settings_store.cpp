#include "apps/engine/seams/settings_store.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <algorithm>

namespace zolv::engine {

SettingsStore::SettingsStore()
    : m_settings(std::make_unique<QSettings>(QSettings::defaultFormat(), QSettings::UserScope, QStringLiteral("Zolv"),
                                             QStringLiteral("Engine")))
{
}

SettingsStore::SettingsStore(const QString &iniFile) : m_settings(std::make_unique<QSettings>(iniFile, QSettings::IniFormat))
{
}

SettingsStore::~SettingsStore() = default;

bool SettingsStore::fallbacksEnabled() const
{
    return m_settings->fallbacksEnabled();
}

void SettingsStore::setFallbacksEnabled(bool enabled)
{
    m_settings->setFallbacksEnabled(enabled);
}

QSettings::Format SettingsStore::format() const
{
    return m_settings->format();
}

QSettings::Scope SettingsStore::scope() const
{
    return m_settings->scope();
}

QString SettingsStore::organizationName() const
{
    return m_settings->organizationName();
}

QString SettingsStore::applicationName() const
{
    return m_settings->applicationName();
}

QString SettingsStore::fileName() const
{
    return m_settings->fileName();
}

QVariant SettingsStore::value(const QString &key, const QVariant &fallback) const
{
    return m_settings->value(key, fallback);
}

bool SettingsStore::contains(const QString &key) const
{
    return m_settings->contains(key);
}

void SettingsStore::setValue(const QString &key, const QVariant &value)
{
    m_settings->setValue(key, value);
}

void SettingsStore::remove(const QString &key)
{
    m_settings->remove(key);
}

QStringList SettingsStore::allKeys() const
{
    return m_settings->allKeys();
}

bool SettingsStore::hasKeyWithPrefix(const QString &prefix) const
{
    const QStringList keys = m_settings->allKeys();
    return std::any_of(keys.cbegin(), keys.cend(), [&](const QString &key) { return key.startsWith(prefix); });
}

namespace {

// A writer writes its identity into the lock file right after creating it; one that was killed in
// between leaves an empty file, which would hold every later writer until the file is old enough for
// the lock's own staleness rule (half a minute). An empty lock file older than this is such a file.
constexpr qint64 kAbandonedLockFileMs = 1000;

void removeAbandonedLockFile(const QString &settingsFile)
{
    const QString lockFile = settingsFile + QStringLiteral(".lock");
    for (;;) {
        const QFileInfo info(lockFile);
        if (!info.exists() || info.size() != 0)
            return;
        const qint64 age = info.lastModified().msecsTo(QDateTime::currentDateTime());
        if (age > kAbandonedLockFileMs) {
            QFile::remove(lockFile);
            return;
        }
        // Young and empty: a live writer may be about to fill it in.
        QThread::msleep(quint64(std::clamp<qint64>(kAbandonedLockFileMs - age, 1, 50)));
    }
}

} // namespace

void SettingsStore::sync()
{
    if (m_syncStatus != QSettings::NoError)
        renewHandle();
    removeAbandonedLockFile(m_settings->fileName());
    m_settings->sync();
    m_syncStatus = m_settings->status();
}

QSettings::Status SettingsStore::status() const
{
    return m_settings->status();
}

void SettingsStore::renewHandle()
{
    auto fresh = std::make_unique<QSettings>(m_settings->format(), m_settings->scope(), m_settings->organizationName(),
                                             m_settings->applicationName());
    // Only this scope's own keys move over, not those of the fallbacks.
    const bool fallbacks = m_settings->fallbacksEnabled();
    m_settings->setFallbacksEnabled(false);
    fresh->setFallbacksEnabled(false);
    for (const QString &key : fresh->allKeys()) {
        if (!m_settings->contains(key))
            fresh->remove(key);
    }
    for (const QString &key : m_settings->allKeys())
        fresh->setValue(key, m_settings->value(key));
    fresh->setFallbacksEnabled(fallbacks);
    m_settings = std::move(fresh);
}

} // namespace zolv::engine
