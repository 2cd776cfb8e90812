#pragma once

#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <vector>

namespace zolv::desktop {

// What the installed-application scan reads of the file system, so that table tests can hand it
// a made-up tree. The real source reads the desktop's application entry folders (XDG ".desktop"
// files). Called on the scan thread only; implementations keep no shared state.
class ApplicationEntrySource
{
public:
    struct Entry {
        QString name;            // file or folder name, no path
        bool folder = false;
        bool link = false;       // a symbolic link: never followed
        qint64 size = 0;
    };

    virtual ~ApplicationEntrySource() = default;
    // The folders to scan, nearest first (the user's own entries before the system's).
    virtual QStringList folders() const = 0;
    virtual bool isLink(const QString &path) const = 0;
    virtual std::vector<Entry> list(const QString &folder) const = 0;
    // At most `limit` bytes of the file; false when it cannot be read.
    virtual bool read(const QString &path, qint64 limit, QByteArray &content) const = 0;
    // The absolute path of a program named without a folder, as the launcher's search path finds
    // it; empty when none.
    virtual QString findProgram(const QString &name) const = 0;
    // The canonical path (links resolved) of an existing executable regular file; empty otherwise.
    virtual QString canonicalExecutable(const QString &path) const = 0;

    // The desktop's own folders and programs.
    static const ApplicationEntrySource &system();
};

namespace application_catalog_limits {
inline constexpr int kMaxEntriesLookedAt = 4096;
inline constexpr int kMaxRecords = 512;
// Subfolders are followed from folders of depth 0 to 2, so folders down to depth 3 are read.
inline constexpr int kDeepestFolder = 3;
inline constexpr qint64 kMaxEntryFileBytes = 1048576;
} // namespace application_catalog_limits

// The identity of an executable path: an absolute path naming an existing executable regular file
// whose canonical path is again a usable process path, in the shared normal form; empty otherwise.
QString executableIdentity(const ApplicationEntrySource &source, const QString &path);

// The program an entry's "Exec=" line starts: its first argument (quotes honoured, an "env" prefix
// with its VAR=value settings skipped), resolved through the search path when it names no folder.
QString entryProgram(const ApplicationEntrySource &source, const QString &exec);

// Breadth-first walk of the source's folders within the limits above: one catalog record per
// distinct executable, named after the entry's "Name=", sorted by name (locale-aware).
QVariantList scanApplicationEntries(const ApplicationEntrySource &source);

// The "Icon=" value of the first shown application entry (in the walk's order) whose program has
// the identity `identity`; empty when none.
QString entryIcon(const ApplicationEntrySource &source, const QString &identity);

// A catalog record in the shape of the engine's running-application rows: not running, no audio
// session, supported.
QVariantMap catalogRecord(const QString &identity, const QString &name);

} // namespace zolv::desktop
