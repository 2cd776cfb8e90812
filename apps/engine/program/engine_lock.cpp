/*
 * Derives the lock file's name from a SHA-256 digest, so equal inputs give equal names.
 */
#include "apps/engine/program/engine_lock.h"

#include "apps/engine/storage/path_predicates.h"

#include <QCryptographicHash>

namespace zolv::engine {

QString engineLockFileName(const QString &dataLocation, const QString &socketName)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(cleanedPath(dataLocation).toUtf8());
    // The zero byte keeps "ab" with "c" apart from "a" with "bc".
    hash.addData(QByteArrayView("\0", 1));
    hash.addData(socketName.toUtf8());
    return QStringLiteral("engine-%1.lock").arg(QString::fromLatin1(hash.result().toHex()));
}

} // namespace zolv::engine
