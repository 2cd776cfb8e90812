#include "apps/engine/streaming/resources/resource_paths.h"

#include <QDir>
#include <QFile>
#include <QFileDevice>
#include <QFileInfo>
#include <QRegularExpression>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool isSafeResourceName(const QString &name)
{
    // Function-local statics: compiled once, safely against concurrent first use.
    static const QRegularExpression allowed(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$"));
    static const QRegularExpression deviceName(QStringLiteral("^(CON|PRN|AUX|NUL|COM[1-9]|LPT[1-9])(?:\\.|$)"),
                                               QRegularExpression::CaseInsensitiveOption);
    return allowed.match(name).hasMatch() && !name.endsWith(QLatin1Char('.')) && !deviceName.match(name).hasMatch();
}

bool ensureNoReparsePoints(const QString &path, QString *error)
{
    QString current = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    for (;;) {
        // lstat on the path itself: a link is refused wherever it is, an absent path passes. Linux has
        // no junctions, and no reparse attribute to read besides the link itself.
        struct stat status {};
        if (::lstat(QFile::encodeName(current).constData(), &status) == 0 && S_ISLNK(status.st_mode)) {
            if (error)
                *error = QStringLiteral("Symbolic links or junctions are not allowed: ") + current;
            return false;
        }
        const QString parent = QFileInfo(current).absolutePath();
        if (parent == current)
            return true;
        current = parent;
    }
}

bool syncDirectory(const QString &directory)
{
    const int descriptor = ::open(QFile::encodeName(directory).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0)
        return false;
    const bool synced = ::fsync(descriptor) == 0;
    ::close(descriptor);
    return synced;
}

bool writeWhole(QFileDevice &file, const QByteArray &bytes)
{
    qint64 written = 0;
    while (written < bytes.size()) {
        const qint64 step = file.write(bytes.constData() + written, bytes.size() - written);
        if (step <= 0)
            return false;
        written += step;
    }
    return true;
}
