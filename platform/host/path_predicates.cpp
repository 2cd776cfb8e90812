/*
 * Compares paths as cleaned text and asks the file system only when looking for symbolic links.
 * isContainedPath joins the checks, the cheap text ones first, so the walk over the links starts
 * only for a path that already lies within the root.
 */
#include "platform/host/path_predicates.h"

#include <QDir>
#include <QFileInfo>

namespace zolv::platform::host {

QString cleanedPath(const QString &path)
{
    return QDir::cleanPath(QDir::fromNativeSeparators(path));
}

bool pathsEqual(const QString &first, const QString &second)
{
    return cleanedPath(first) == cleanedPath(second);
}

// The "/" at the end of the prefix keeps siblings out: "/a/bc" is not below "/a/b", since it does
// not begin with "/a/b/".
bool isStrictlyBelow(const QString &path, const QString &base)
{
    const QString cleanBase = cleanedPath(base);
    // The root directory already ends in "/".
    const QString prefix = cleanBase.endsWith(QLatin1Char('/')) ? cleanBase : cleanBase + QLatin1Char('/');
    const QString cleanPath = cleanedPath(path);
    return cleanPath.size() > prefix.size() && cleanPath.startsWith(prefix);
}

bool isOrdinaryPath(const QString &path)
{
    QString step = cleanedPath(path);
    for (;;) {
        if (QFileInfo(step).isSymLink())
            return false;
        // The walk ends where a path is its own parent: "/" for an absolute path, "." for a
        // relative one.
        const QString parent = QFileInfo(step).path();
        if (parent == step)
            return true;
        step = parent;
    }
}

bool isContainedPath(const QString &path, const QString &root)
{
    // A relative path is refused because the walk would stop at "." and not see the directories
    // above it.
    if (!QDir::isAbsolutePath(path))
        return false;
    if (!pathsEqual(path, root) && !isStrictlyBelow(path, root))
        return false;
    return isOrdinaryPath(cleanedPath(path));
}

} // namespace zolv::platform::host
