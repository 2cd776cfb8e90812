#include "apps/engine/seams/settings_store.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <algorithm>

namespace zolv::engine {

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

SettingsWriter::Opener handleOpener(const QString &iniFile)
{
    // Read now: tests move the default format and paths between stores.
    const QSettings::Format format = QSettings::defaultFormat();
    return [iniFile, format] {
        auto handle = iniFile.isEmpty()
                          ? std::make_unique<QSettings>(format, QSettings::UserScope, QStringLiteral("Zolv"),
                                                        QStringLiteral("Engine"))
                          : std::make_unique<QSettings>(iniFile, QSettings::IniFormat);
        // The handle only ever writes this file; the fallbacks are read once, into the image.
        handle->setFallbacksEnabled(false);
        return handle;
    };
}

} // namespace

SettingsStore::SettingsStore() : SettingsStore(QString())
{
}

SettingsStore::SettingsStore(const QString &iniFile)
    : m_iniFile(iniFile), m_writer(std::make_shared<SettingsWriter>(handleOpener(iniFile)))
{
    m_writer->run([this](std::unique_ptr<QSettings> &handle) {
        for (const QString &key : handle->allKeys())
            m_keys.insert(key, handle->value(key));
        m_format = handle->format();
        m_scope = handle->scope();
        m_organization = handle->organizationName();
        m_application = handle->applicationName();
        m_fileName = handle->fileName();
        m_status = handle->status();
    });
    readFallbacks();
}

SettingsStore::~SettingsStore()
{
    // As QSettings does, what was set and never synced is written when the store goes: the writer
    // runs this job before it ends, whoever lets go of it last. Jobs of the store's own writes use
    // the store: they have run before it goes.
    m_writer->run(catchUpJob());
}

void SettingsStore::readFallbacks()
{
    if (!m_iniFile.isEmpty())
        return;
    // QSettings' fallback order after the application's own file: the organisation's file of the same
    // scope, then (user scope only) the system's application file and organisation file. No other
    // handle in the process is open on these files.
    std::vector<std::unique_ptr<QSettings>> layers;
    if (!m_application.isEmpty())
        layers.push_back(std::make_unique<QSettings>(m_format, m_scope, m_organization));
    if (m_scope == QSettings::UserScope) {
        if (!m_application.isEmpty())
            layers.push_back(std::make_unique<QSettings>(m_format, QSettings::SystemScope, m_organization, m_application));
        layers.push_back(std::make_unique<QSettings>(m_format, QSettings::SystemScope, m_organization));
    }
    for (const auto &layer : layers) {
        layer->setFallbacksEnabled(false);
        for (const QString &key : layer->allKeys()) {
            if (!m_fallbackKeys.contains(key))
                m_fallbackKeys.insert(key, layer->value(key));
            ++m_imageGeneration;
        }
    }
}

std::shared_ptr<SettingsWriter> SettingsStore::writer() const
{
    return m_writer;
}

QString SettingsStore::normalizedKey(const QString &key)
{
    // Keys mostly come in their normal form already, with no empty part before, between or after
    // their slashes: those are taken as they are.
    if (!key.startsWith(u'/') && !key.endsWith(u'/') && !key.contains(QLatin1StringView("//")))
        return key;
    return key.split(QLatin1Char('/'), Qt::SkipEmptyParts).join(QLatin1Char('/'));
}

bool SettingsStore::fallbacksEnabled() const
{
    return m_fallbacks;
}

void SettingsStore::setFallbacksEnabled(bool enabled)
{
    m_fallbacks = enabled;
    ++m_imageGeneration;
}

QSettings::Format SettingsStore::format() const
{
    return m_format;
}

QSettings::Scope SettingsStore::scope() const
{
    return m_scope;
}

QString SettingsStore::organizationName() const
{
    return m_organization;
}

QString SettingsStore::applicationName() const
{
    return m_application;
}

QString SettingsStore::fileName() const
{
    return m_fileName;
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
    ++m_imageGeneration;
    m_unsynced.push_back({normalized, value});
    syncAtNextTurn();
}

void SettingsStore::noteWrittenElsewhere(const QString &key, const QVariant &value)
{
    if (key.isEmpty())
        return;
    if (value.isValid()) {
        m_keys.insert(normalizedKey(key), value);
        ++m_imageGeneration;
    } else
        removeFromImage(normalizedKey(key));
}

void SettingsStore::removeFromImage(const QString &normalized)
{
    ++m_imageGeneration;
    if (normalized.isEmpty()) {
        m_keys.clear();
        return;
    }
    // The key and every key below it; the map's order puts those right after the key.
    const QString below = normalized + QLatin1Char('/');
    m_keys.remove(normalized);
    for (auto it = m_keys.lowerBound(below); it != m_keys.end() && it.key().startsWith(below);)
        it = m_keys.erase(it);
}

void SettingsStore::remove(const QString &key)
{
    const QString normalized = normalizedKey(key);
    removeFromImage(normalized);
    m_unsynced.push_back({normalized, std::nullopt});
    syncAtNextTurn();
}

void SettingsStore::syncAtNextTurn()
{
    if (m_syncAsked)
        return;
    m_syncAsked = true;
    QMetaObject::invokeMethod(
        m_nextTurn.get(),
        [this] {
            m_syncAsked = false;
            if (!m_unsynced.empty())
                writeToFile(false);
        },
        Qt::QueuedConnection);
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

SettingsWriter::Job SettingsStore::catchUpJob()
{
    std::vector<Change> changes = std::move(m_unsynced);
    m_unsynced.clear();
    if (m_syncStatus == QSettings::NoError) {
        return [changes = std::move(changes), writer = m_writer.get()](std::unique_ptr<QSettings> &handle) {
            // Another job's failed sync (the scene store's) leaves the handle failing for good.
            if (handle->status() != QSettings::NoError)
                handle = writer->openHandle();
            for (const Change &change : changes) {
                if (change.value)
                    handle->setValue(change.key, *change.value);
                else
                    handle->remove(change.key);
            }
        };
    }
    // The fresh handle is made to hold exactly the image: a failed sync may have left changes in the
    // old handle's cache that the image has since taken back.
    return [keys = m_keys, writer = m_writer.get()](std::unique_ptr<QSettings> &handle) {
        std::unique_ptr<QSettings> fresh = writer->openHandle();
        for (const QString &key : fresh->allKeys()) {
            if (!keys.contains(key))
                fresh->remove(key);
        }
        for (auto it = keys.cbegin(); it != keys.cend(); ++it)
            fresh->setValue(it.key(), it.value());
        handle = std::move(fresh);
    };
}

void SettingsStore::sync()
{
    writeToFile(true);
}

void SettingsStore::writeToFile(bool judged)
{
    QSettings::Status status = QSettings::NoError;
    m_writer->run([this, catchUp = catchUpJob(), judged, &status](std::unique_ptr<QSettings> &handle) {
        catchUp(handle);
        if (judged) {
            status = syncOnWriter(*handle);
        } else {
            removeAbandonedLockFile(handle->fileName());
            handle->sync();
            status = handle->status();
        }
    });
    m_syncStatus = status;
    m_status = status;
}

void SettingsStore::syncThen(std::function<void(QSettings::Status)> done)
{
    auto status = std::make_shared<QSettings::Status>(QSettings::NoError);
    postThen(
        [this, catchUp = catchUpJob(), status](std::unique_ptr<QSettings> &handle) {
            catchUp(handle);
            *status = syncOnWriter(*handle);
        },
        [this, status, done = std::move(done)] {
            m_syncStatus = *status;
            m_status = *status;
            if (done)
                done(*status);
        });
}

QSettings::Status SettingsStore::syncOnWriter(QSettings &handle)
{
    removeAbandonedLockFile(handle.fileName());
    handle.sync();
    return judgeSync(handle.status());
}

QSettings::Status SettingsStore::judgeSync(QSettings::Status fileStatus)
{
    return fileStatus;
}

void SettingsStore::waitForWriter()
{
    m_writer->run([](std::unique_ptr<QSettings> &) {});
}

SettingsWriter::Job SettingsStore::takeUnsyncedChanges()
{
    return catchUpJob();
}

void SettingsStore::forgetUnsyncedChanges()
{
    m_unsynced.clear();
}

void SettingsStore::noteWrittenOnWriter(QSettings::Status status)
{
    m_status = status;
    // A failed stage may have left the handle's cache ahead of the file: the next sync renews it.
    m_syncStatus = status;
}

void SettingsStore::postThen(SettingsWriter::Job job, std::function<void()> then)
{
    m_writer->post([job = std::move(job), then = std::move(then), written = m_writtenOnWriter.sender()](
                       std::unique_ptr<QSettings> &handle) mutable {
        job(handle);
        std::function<void()> completion = std::move(then);
        written.send(completion);
    });
}

QSettings::Status SettingsStore::status() const
{
    return m_status;
}

} // namespace zolv::engine
