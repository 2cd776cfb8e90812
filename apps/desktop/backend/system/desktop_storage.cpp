/*
 * Chooses where the desktop program stores its files and names the engine's socket. An installed
 * root redirects later location requests, so it has to be set before they are made.
 */
#include "apps/desktop/backend/system/desktop_storage.h"

#include <QCryptographicHash>

namespace zolv::desktop {

namespace {

constexpr char kSocketNamePrefix[] = "Zolv.Engine.v1.";
constexpr int kSocketNameDigestDigits = 16;

QString &storageRoot()
{
    static QString root;
    return root;
}

} // namespace

void installDesktopStorageRoot(const QString &root)
{
    storageRoot() = root;
}

QString desktopStorageRoot()
{
    return storageRoot();
}

QString writableStorageLocation(QStandardPaths::StandardLocation type)
{
    if (!storageRoot().isEmpty())
        return storageRoot() + QStringLiteral("/location-%1").arg(int(type));
    return QStandardPaths::writableLocation(type);
}

QString engineSocketName(const QString &configurationDirectory)
{
    // Sixteen hex digits keep 64 bits of the hash. The path's text is hashed as given, so two
    // spellings of one folder give different names.
    const QByteArray digest = QCryptographicHash::hash(configurationDirectory.toUtf8(), QCryptographicHash::Sha256).toHex();
    return QLatin1String(kSocketNamePrefix) + QString::fromLatin1(digest.left(kSocketNameDigestDigits));
}

} // namespace zolv::desktop
