#include "apps/engine/storage/storage_failure_cause.h"

#include <QFileInfo>
#include <QStorageInfo>

namespace zolv::engine {

namespace {

// Less room than this cannot hold a rewritten settings file.
constexpr qint64 kFullBelowBytes = 64 * 1024;

} // namespace

QString storageFailureCause(const QString &filePath)
{
    const QString folder = QFileInfo(filePath).absolutePath();
    const QStorageInfo storage(folder);
    if ((storage.isValid() && storage.isReadOnly()) || !QFileInfo(folder).isWritable())
        return QStringLiteral("：设置文件夹只读");
    if (storage.isValid() && storage.bytesAvailable() < kFullBelowBytes)
        return QStringLiteral("：存储空间已满");
    return {};
}

} // namespace zolv::engine
