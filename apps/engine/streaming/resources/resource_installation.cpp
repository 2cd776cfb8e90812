// Verification and installation on the process-wide pool, and the start-up scan of installed
// files; their results come back to the service's thread through future watchers.

#include "apps/engine/streaming/resources/resource_service.h"

#include "apps/engine/streaming/resources/resource_messages.h"
#include "apps/engine/streaming/resources/resource_paths.h"

#include <QFutureWatcher>
#include <QMutexLocker>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

void ResourceService::verifyAndInstall(const QString &id, const QString &sourcePath)
{
    ResourceEntry copy;
    {
        QMutexLocker lock(&m_mutex);
        ResourceEntry &entry = m_table[id];
        entry.state = QStringLiteral("verifying");
        copy = entry;
    }
    emit changed();
    const QString target = resourcePath(copy);
    auto *watcher = new QFutureWatcher<QString>(this);
    connect(watcher, &QFutureWatcher<QString>::finished, this, [this, watcher, id, target, sourcePath] {
        watcher->deleteLater();
        onVerifyFinished(id, target, sourcePath, watcher->result());
    });
    const TrustedResource resource = copy;
    watcher->setFuture(QtConcurrent::run(QThreadPool::globalInstance(), verifyResourceFile, resource, sourcePath, target,
                                         m_cancelFlag));
}

void ResourceService::onVerifyFinished(const QString &id, const QString &target, const QString &source, const QString &message)
{
    if (message.isEmpty()) {
        QMutexLocker lock(&m_mutex);
        ResourceEntry &entry = m_table[id];
        entry.installedPath = target;
        entry.received = entry.bytes;
    }
    // A download whose content is wrong starts again from byte 0; one refused for any other reason
    // (a read or write error, a link, a cancel) is kept for the next attempt to resume.
    const QString downloadPath = target + QStringLiteral(".partial");
    if (source == downloadPath
        && (message.isEmpty() || message.contains(QLatin1String("SHA-256")) || message.contains(QLatin1String("byte count")))
        && ensureNoReparsePoints(downloadPath))
        QFile::remove(downloadPath);
    finishOperation(id, message, message == resource_messages::cancelled());
}

void ResourceService::startScan()
{
    QList<ResourceScanItem> items;
    for (const ResourceEntry &entry : std::as_const(m_table))
        items.append(ResourceScanItem{entry, resourcePath(entry)});
    auto *watcher = new QFutureWatcher<QHash<QString, QString>>(this);
    connect(watcher, &QFutureWatcher<QHash<QString, QString>>::finished, this, [this, watcher, items] {
        watcher->deleteLater();
        onScanFinished(items, watcher->result());
    });
    watcher->setFuture(QtConcurrent::run(QThreadPool::globalInstance(), scanInstalledResources, items, m_cancelFlag));
}

void ResourceService::onScanFinished(const QList<ResourceScanItem> &items, const QHash<QString, QString> &results)
{
    {
        QMutexLocker lock(&m_mutex);
        for (const ResourceScanItem &item : items) {
            const auto result = results.constFind(item.resource.id);
            if (result == results.cend())
                continue;
            ResourceEntry &entry = m_table[item.resource.id];
            entry.error = *result;
            // A check that a cancel cut short proves nothing either way: the resource stays
            // "missing" (the next start checks it again), not "failed" with an intact file.
            if (*result == resource_messages::cancelled())
                continue;
            entry.state = result->isEmpty() ? QStringLiteral("installed") : QStringLiteral("failed");
            if (result->isEmpty()) {
                entry.installedPath = item.resourcePath;
                entry.received = entry.bytes;
            }
        }
    }
    m_busy = false;
    emit changed();
}
