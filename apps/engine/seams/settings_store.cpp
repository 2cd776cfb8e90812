#include "apps/engine/seams/settings_store.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <algorithm>

namespace zolv::engine {

SettingsStore::SettingsStore() : m_settings(openHandle())
{
    readImage();
}

SettingsStore::SettingsStore(const QString &iniFile) : m_iniFile(iniFile), m_settings(openHandle())
{
    readImage();
}

SettingsStore::~SettingsStore()
{
    // As QSettings does, what was set and never synced is written when the store goes.
    if (m_syncStatus != QSettings::NoError)
        renewHandle();
    else
        applyUnsyncedChanges();
}

std::unique_ptr<QSettings> SettingsStore::openHandle() const
{
    auto handle = m_iniFile.isEmpty()
                      ? std::make_unique<QSettings>(QSettings::defaultFormat(), QSettings::UserScope,
                                                    QStringLiteral("Zolv"), QStringLiteral("Engine"))
                      : std::make_unique<QSettings>(m_iniFile, QSettings::IniFormat);
    // The handle only ever writes this file; the fallbacks are read once, into the image.
    handle->setFallbacksEnabled(false);
    return handle;
}

void SettingsStore::readImage()
{
    for (const QString &key : m_settings->allKeys())
        m_keys.insert(key, m_settings->value(key));
    if (!m_iniFile.isEmpty())
        return;
    // QSettings' fallback order after the application's own file: the organisation's file of the same
    // scope, then (user scope only) the system's application file and organisation file.
    const QSettings::Format format = m_settings->format();
    const QString organization = m_settings->organizationName();
    const QString application = m_settings->applicationName();
    std::vector<std::unique_ptr<QSettings>> layers;
    if (!application.isEmpty())
        layers.push_back(std::make_unique<QSettings>(format, m_settings->scope(), organization));
    if (m_settings->scope() == QSettings::UserScope) {
        if (!application.isEmpty())
            layers.push_back(std::make_unique<QSettings>(format, QSettings::SystemScope, organization, application));
        layers.push_back(std::make_unique<QSettings>(format, QSettings::SystemScope, organization));
    }
    for (const auto &layer : layers) {
        layer->setFallbacksEnabled(false);
        for (const QString &key : layer->allKeys()) {
            if (!m_fallbackKeys.contains(key))
                m_fallbackKeys.insert(key, layer->value(key));
        }
    }
}

QString SettingsStore::normalizedKey(const QString &key)
{
    return key.split(QLatin1Char('/'), Qt::SkipEmptyParts).join(QLatin1Char('/'));
}

bool SettingsStore::fallbacksEnabled() const
{
    return m_fallbacks;
}

void SettingsStore::setFallbacksEnabled(bool enabled)
{
    m_fallbacks = enabled;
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
    // QSettings answers an empty key with nothing, not with the fallback.
    if (key.isEmpty())
        return QVariant();
    const QString normalized = normalizedKey(key);
    if (const auto own = m_keys.constFind(normalized); own != m_keys.cend())
        return own.value();
    if (m_fallbacks) {
        if (const auto other = m_fallbackKeys.constFind(normalized); other != m_fallbackKeys.cend())
            return other.value();
    }
    return fallback;
}

bool SettingsStore::contains(const QString &key) const
{
    const QString normalized = normalizedKey(key);
    return m_keys.contains(normalized) || (m_fallbacks && m_fallbackKeys.contains(normalized));
}

void SettingsStore::setValue(const QString &key, const QVariant &value)
{
    // QSettings ignores an empty key.
    if (key.isEmpty())
        return;
    const QString normalized = normalizedKey(key);
    m_keys.insert(normalized, value);
    m_unsynced.push_back({normalized, value});
}

void SettingsStore::noteWrittenElsewhere(const QString &key, const QVariant &value)
{
    if (!key.isEmpty())
        m_keys.insert(normalizedKey(key), value);
}

void SettingsStore::remove(const QString &key)
{
    const QString normalized = normalizedKey(key);
    if (normalized.isEmpty()) {
        m_keys.clear();
    } else {
        // The key and every key below it; the map's order puts those right after the key.
        const QString below = normalized + QLatin1Char('/');
        m_keys.remove(normalized);
        for (auto it = m_keys.lowerBound(below); it != m_keys.end() && it.key().startsWith(below);)
            it = m_keys.erase(it);
    }
    m_unsynced.push_back({normalized, std::nullopt});
}

QStringList SettingsStore::allKeys() const
{
    if (!m_fallbacks || m_fallbackKeys.isEmpty())
        return m_keys.keys();
    QMap<QString, QVariant> merged = m_fallbackKeys;
    merged.insert(m_keys);
    return merged.keys();
}

bool SettingsStore::hasKeyWithPrefix(const QString &prefix) const
{
    const QStringList keys = allKeys();
    return std::any_of(keys.cbegin(), keys.cend(), [&](const QString &key) { return key.startsWith(prefix); });
}

void SettingsStore::applyUnsyncedChanges()
{
    for (const Change &change : m_unsynced) {
        if (change.value)
            m_settings->setValue(change.key, *change.value);
        else
            m_settings->remove(change.key);
    }
    m_unsynced.clear();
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
    else
        applyUnsyncedChanges();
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
    // The fresh handle is made to hold exactly the image: a failed sync may have left changes in the
    // old handle's cache that the image has since taken back.
    std::unique_ptr<QSettings> fresh = openHandle();
    for (const QString &key : fresh->allKeys()) {
        if (!m_keys.contains(key))
            fresh->remove(key);
    }
    for (auto it = m_keys.cbegin(); it != m_keys.cend(); ++it)
        fresh->setValue(it.key(), it.value());
    m_settings = std::move(fresh);
    m_unsynced.clear();
}

} // namespace zolv::engine
