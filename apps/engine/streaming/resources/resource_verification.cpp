#include "apps/engine/streaming/resources/resource_verification.h"

#include "apps/engine/streaming/resources/resource_messages.h"
#include "apps/engine/streaming/resources/resource_paths.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <optional>

namespace {

bool cancelRequested(const ResourceCancelFlag &cancel)
{
    return cancel && cancel->load();
}

} // namespace

QString verifyResourceFile(const TrustedResource &resource, const QString &source, const QString &target,
                           const ResourceCancelFlag &cancel)
{
    using namespace resource_messages;
    const bool installing = !target.isEmpty();
    QString error;
    if (!ensureNoReparsePoints(source, &error) || (installing && !ensureNoReparsePoints(target, &error)))
        return error;

    QFile input(source);
    if (!input.open(QIODevice::ReadOnly))
        return input.errorString();
    // An oversized file is refused before it is hashed.
    if (input.size() != resource.bytes)
        return byteCountMismatch();

    // Not committed means discarded: every early return below leaves the target as it was.
    std::optional<QSaveFile> output;
    if (installing) {
        const QString directory = QFileInfo(target).absolutePath();
        if (!QDir().mkpath(directory))
            return cannotCreateDirectory();
        if (!ensureNoReparsePoints(target, &error))
            return error;
        output.emplace(target);
        // A temporary file beside the target, renamed over it on commit; never the target in place.
        output->setDirectWriteFallback(false);
        if (!output->open(QIODevice::WriteOnly))
            return output->errorString();
    }

    QCryptographicHash digest(QCryptographicHash::Sha256);
    std::int64_t total = 0;
    while (!input.atEnd()) {
        if (cancelRequested(cancel))
            return cancelled();
        const QByteArray chunk = input.read(resource_limits::kVerifyChunkBytes);
        if (chunk.isEmpty()) {
            if (input.error() != QFileDevice::NoError)
                return input.errorString();
            break;
        }
        total += chunk.size();
        // A file that grows while it is read.
        if (total > resource.bytes)
            return QStringLiteral("Resource exceeds trusted byte count");
        digest.addData(chunk);
        if (output && !writeWhole(*output, chunk))
            return output->errorString();
    }
    if (total != resource.bytes)
        return byteCountMismatch();
    if (digest.result().toHex() != resource.sha256.toLower())
        return digestMismatch();
    if (cancelRequested(cancel))
        return cancelled();
    input.close();
    if (output) {
        if (!ensureNoReparsePoints(target, &error))
            return error;
        if (!output->commit())
            return output->errorString();
        // The rename is durable only once the directory's entries are on disk.
        syncDirectory(QFileInfo(target).absolutePath());
    }
    return QString();
}

QHash<QString, QString> scanInstalledResources(const QList<ResourceScanItem> &items, const ResourceCancelFlag &cancel)
{
    QHash<QString, QString> results;
    for (const ResourceScanItem &item : items) {
        const QFileInfo file(item.resourcePath);
        if (!file.exists() && !file.isSymLink())
            continue;
        // Checks the cancel cut short say so; the service leaves those resources unchecked.
        results.insert(item.resource.id, cancelRequested(cancel)
                                             ? resource_messages::cancelled()
                                             : verifyResourceFile(item.resource, item.resourcePath, QString(), cancel));
    }
    return results;
}
