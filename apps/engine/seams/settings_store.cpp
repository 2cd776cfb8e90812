#include "apps/engine/seams/settings_store.h"

namespace zolv::engine {

SettingsStore::SettingsStore()
    : m_settings(std::make_unique<QSettings>(QSettings::defaultFormat(), QSettings::UserScope, QStringLiteral("Zolv"),
                                             QStringLiteral("Engine")))
{
}

SettingsStore::~SettingsStore() = default;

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

void SettingsStore::sync()
{
    if (m_syncStatus != QSettings::NoError)
        renewHandle();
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
