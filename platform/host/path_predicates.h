#pragma once

#include <QString>

// Path checks of isolated storage roots (the engine's and the desktop program's). Paths are compared in their cleaned form ("/" separators,
// "." and ".." resolved); comparisons are case-sensitive, as the file system is.
namespace zolv::platform::host {

QString cleanedPath(const QString &path);

// The cleaned forms are equal.
bool pathsEqual(const QString &first, const QString &second);
// The cleaned path begins with the cleaned base followed by "/".
bool isStrictlyBelow(const QString &path, const QString &base);
// No existing step from the path up to the file-system root is a symbolic link; missing steps pass.
bool isOrdinaryPath(const QString &path);
// Absolute, equal to the root or strictly below it, and ordinary.
bool isContainedPath(const QString &path, const QString &root);

} // namespace zolv::platform::host
