#pragma once

#include <QString>

// The one normal form of a process identity (the full path of its executable), shared by the
// engine's sources and listings and the desktop program's application catalog, so that identities
// compare as plain strings. Linux paths are case-sensitive: the form is the absolute path cleaned of
// doubled separators and "." / ".." segments, with its case kept.
namespace zolv::platform::host {

inline constexpr qsizetype kLongestProcessPath = 32768;

// The cleaned text (QDir::cleanPath), case kept; a relative text or a bare name stays relative.
QString normalizeProcessPath(QString text);
// Starts at the file-system root.
bool isAbsoluteProcessPath(const QString &text);
// A usable identity: not empty, at most kLongestProcessPath units, no NUL, and its normal form an
// absolute path naming something below the root. Names, bare pids and relative paths are not.
bool isValidProcessPath(const QString &text);

} // namespace zolv::platform::host
