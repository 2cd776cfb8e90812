/*
 * Every open here ends in a FileDescriptor that owns the handle, so an early return closes
 * whatever was opened so far. openDirectoryPath starts at the root and calls openRelative once per
 * component, each result becoming the parent of the next step. The kind of an entry is checked on
 * the open descriptor, not on its name, so the entry checked is the entry used. Failures found
 * here pass through fail, which sets the text, the optional code and errno together.
 */
#include "plugins/state/handle_relative_files.h"

#include <QDir>
#include <QFile>
#include <QStringList>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zolv::plugins {

namespace {

// Counted in UTF-16 units by isSafePathComponent and in encoded bytes by isPosixPathComponent. In
// UTF-8, a name of 100 three-byte characters has 100 units and passes the first, but its 300 bytes
// fail the second.
constexpr qsizetype kMaximumComponentLength = 255;

// Returns an invalid descriptor so that an opening function can report and leave in one statement.
// The code is taken by value, so a caller may pass errno itself.
FileDescriptor fail(QString &error, int *errorCode, const QString &text, int code)
{
    error = text;
    if (errorCode)
        *errorCode = code;
    // Set last, because the string work above may change errno. It then survives the closing of
    // the caller's descriptors, since FileDescriptor::reset restores it.
    errno = code;
    return {};
}

int accessFlags(FileAccess access)
{
    switch (access) {
    case FileAccess::Read:
        return O_RDONLY;
    case FileAccess::Write:
        return O_WRONLY;
    case FileAccess::ReadWrite:
        return O_RDWR;
    }
    return O_RDONLY;
}

QString openFailure(int code)
{
    return QStringLiteral("Handle-relative file open failed (errno %1)").arg(code);
}

// Refuses an unclean path instead of repairing it: "/a/../b", "/a//b" and "/a/" all differ from
// their cleaned form. The walk can therefore split at slashes without meeting "." or "..".
bool isCleanAbsolutePath(const QString &path)
{
    return path.startsWith(QLatin1Char('/')) && !path.contains(QLatin1Char('\\')) && !path.contains(QChar(0))
           && QDir::cleanPath(path) == path && !path.startsWith(QLatin1String("//"));
}

} // namespace

bool isSafePathComponent(const QString &text)
{
    if (text.isEmpty() || text.size() > kMaximumComponentLength)
        return false;
    if (text == QLatin1String(".") || text == QLatin1String(".."))
        return false;
    // Windows drops a trailing full stop or space, so "a." and "a" could mean the same entry
    // there.
    if (text.endsWith(QLatin1Char('.')) || text.endsWith(QLatin1Char(' ')))
        return false;
    for (const QChar character : text) {
        switch (character.unicode()) {
        case 0:
        case '/':
        case '\\':
        case ':':
        case '<':
        case '>':
        case '"':
        case '|':
        case '?':
        case '*':
            return false;
        default:
            break;
        }
    }
    return true;
}

bool isPosixPathComponent(const QString &text)
{
    // The limit is tested after encoding because POSIX file systems count a name's length in
    // bytes.
    const QByteArray encoded = QFile::encodeName(text);
    return !encoded.isEmpty() && encoded.size() <= kMaximumComponentLength && text != QLatin1String(".")
           && text != QLatin1String("..") && !encoded.contains('/') && !encoded.contains('\0');
}

bool checkHandleKind(int descriptor, EntryKind expected, QString &error, int *errorCode)
{
    struct stat status {};
    // Remains the reported code when the descriptor is negative or fstat fails.
    int code = EINVAL;
    if (descriptor >= 0 && ::fstat(descriptor, &status) == 0) {
        const bool directory = S_ISDIR(status.st_mode);
        if (expected == EntryKind::Directory ? directory : S_ISREG(status.st_mode))
            return true;
        // A file where a directory was expected gives ENOTDIR, a directory where a file was
        // expected gives EISDIR, and a pipe or device where a file was expected gives EINVAL.
        code = expected == EntryKind::Directory ? ENOTDIR : (directory ? EISDIR : EINVAL);
    }
    fail(error, errorCode, QStringLiteral("Filesystem handle is not the expected disk type or is a reparse point"), code);
    return false;
}

FileDescriptor openRelative(int parent, const QString &name, FileAccess access, CreateDisposition disposition,
                            EntryKind kind, QString &error, int *errorCode, ComponentRule rule)
{
    // Both rules refuse a slash, "." and "..", so the name cannot lead out of parent or through a
    // further directory.
    const bool safe = rule == ComponentRule::Store ? isSafePathComponent(name) : isPosixPathComponent(name);
    if (parent < 0 || !safe)
        return fail(error, errorCode, QStringLiteral("Invalid relative filesystem component"), EINVAL);
    const QByteArray encoded = QFile::encodeName(name);
    bool created = false;
    // O_NOFOLLOW guards only the last component of a path, which is enough because name is a
    // single component.
    int flags = O_CLOEXEC | O_NOFOLLOW;
    if (kind == EntryKind::Directory) {
        if (disposition != CreateDisposition::Open) {
            // mkdirat returns no descriptor, so the directory is opened by name further down. With
            // OpenIf, EEXIST is no failure: the open below then decides whether the existing entry
            // is a directory.
            if (::mkdirat(parent, encoded.constData(), kOwnerOnlyDirectoryMode) == 0)
                created = true;
            else if (errno != EEXIST || disposition == CreateDisposition::Create)
                return fail(error, errorCode, openFailure(errno), errno);
        }
        flags |= O_RDONLY | O_DIRECTORY;
    } else {
        // Non-blocking, so that a pipe planted under a file's name cannot stall the open.
        flags |= accessFlags(access) | O_NONBLOCK;
    }

    FileDescriptor descriptor;
    if (kind == EntryKind::File && disposition != CreateDisposition::Open) {
        // O_EXCL shows whether this very call made the file. Without it, created could not be told
        // from "already there", and the fchmod below would change the mode of an existing file.
        descriptor = FileDescriptor(::openat(parent, encoded.constData(), flags | O_CREAT | O_EXCL, kOwnerOnlyFileMode));
        created = descriptor.isValid();
        if (!created && (errno != EEXIST || disposition == CreateDisposition::Create))
            return fail(error, errorCode, openFailure(errno), errno);
    }
    // Reached without a descriptor for directories, for plain opens, and for OpenIf when the file
    // already exists. If that file vanishes between the two calls, this open fails with ENOENT.
    if (!descriptor.isValid())
        descriptor = FileDescriptor(::openat(parent, encoded.constData(), flags));
    if (!descriptor.isValid())
        return fail(error, errorCode, openFailure(errno), errno);
    // The check has already filled error and errorCode, so an empty descriptor is enough.
    if (!checkHandleKind(descriptor.get(), kind, error, errorCode))
        return {};
    // The process's umask may have taken bits away; a new entry gets exactly the owner's rights.
    if (created && ::fchmod(descriptor.get(), kind == EntryKind::Directory ? kOwnerOnlyDirectoryMode : kOwnerOnlyFileMode) != 0)
        return fail(error, errorCode, openFailure(errno), errno);
    return descriptor;
}

FileDescriptor openUnnamedFile(int directory, QString &error, int *errorCode)
{
    if (directory < 0)
        return fail(error, errorCode, QStringLiteral("Invalid relative filesystem component"), EINVAL);
    // O_TMPFILE takes a directory, and "." relative to the descriptor is that directory itself.
    // O_EXCL is left out because with O_TMPFILE it would forbid linking the file to a name later.
    FileDescriptor descriptor(::openat(directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, kOwnerOnlyFileMode));
    if (!descriptor.isValid())
        return fail(error, errorCode, openFailure(errno), errno);
    if (!checkHandleKind(descriptor.get(), EntryKind::File, error, errorCode))
        return {};
    // Needs no created flag as in openRelative, because an unnamed file is new on each call.
    if (::fchmod(descriptor.get(), kOwnerOnlyFileMode) != 0)
        return fail(error, errorCode, openFailure(errno), errno);
    return descriptor;
}

FileDescriptor openDirectoryPath(const QString &path, bool create, QString &error, const CancelCallback &cancel,
                                 int *errorCode, ComponentRule rule)
{
    if (!isCleanAbsolutePath(path))
        return fail(error, errorCode, QStringLiteral("Expected a clean absolute local-drive filesystem path"), EINVAL);
    FileDescriptor current(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!current.isValid())
        return fail(error, errorCode, QStringLiteral("Cannot open local drive root"), errno);
    if (!checkHandleKind(current.get(), EntryKind::Directory, error, errorCode))
        return {};
    // "/a/b" gives "a" and "b"; "/" gives no components, so the root descriptor itself is
    // returned.
    const QStringList components = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (const QString &component : components) {
        // Asked before each component, so a cancelled walk stops between two opens.
        if (cancel && cancel())
            return fail(error, errorCode, QStringLiteral("Filesystem operation cancelled"), ECANCELED);
        FileDescriptor next = openRelative(current.get(), component, FileAccess::Read,
                                           create ? CreateDisposition::OpenIf : CreateDisposition::Open,
                                           EntryKind::Directory, error, errorCode, rule);
        if (!next.isValid())
            return {};
        // The assignment closes the old parent, which must stay open until next has been opened
        // relative to it.
        current = std::move(next);
    }
    return current;
}

} // namespace zolv::plugins
