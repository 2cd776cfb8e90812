#pragma once

#include "plugins/state/file_descriptor.h"

#include <QString>

#include <functional>

// File access that never hands a path below a trusted directory to the file system: every
// component is opened relative to its parent's descriptor, symbolic links are neither followed
// nor accepted, and each descriptor is checked for the kind of entry its caller expects.
// Failures return an invalid descriptor (or false) with one English text in error and, where
// errorCode is given, the errno value behind it. Stateless; any thread.

namespace zolv::plugins {

// Returns true when the operation in progress is to stop. May be empty (never stops).
using CancelCallback = std::function<bool()>;

enum class EntryKind { File, Directory };
// Open fails when the entry is missing, Create when it exists, OpenIf creates a missing entry.
enum class CreateDisposition { Open, Create, OpenIf };
// How a file is opened; directories are always opened for reading.
enum class FileAccess { Read, Write, ReadWrite };

// What a file or directory this layer creates may be accessed by: its owner only.
inline constexpr unsigned kOwnerOnlyFileMode = 0600;
inline constexpr unsigned kOwnerOnlyDirectoryMode = 0700;

// 1 to 255 UTF-16 units, not "." or "..", not ending in a full stop or a space, and none of NUL,
// "/", "\", ":", "<", ">", "\"", "|", "?", "*".
bool isSafePathComponent(const QString &text);
// A component of a path the user chose on this system: 1 to 255 bytes in the file-system encoding,
// not "." or "..", without "/" or NUL (names the rule above refuses are legal here).
bool isPosixPathComponent(const QString &text);
// Which of the two rules a walk checks its components by: the store's own names, or a path the
// user chose.
enum class ComponentRule { Store, Posix };

// The descriptor is a regular file, or a directory when directory entries are expected.
bool checkHandleKind(int descriptor, EntryKind expected, QString &error, int *errorCode = nullptr);

// Opens name inside the directory parent without following a symbolic link, then checks its
// kind. An entry this call creates gets the owner-only mode.
FileDescriptor openRelative(int parent, const QString &name, FileAccess access, CreateDisposition disposition,
                            EntryKind kind, QString &error, int *errorCode = nullptr,
                            ComponentRule rule = ComponentRule::Store);

// An unnamed owner-only file in the directory, open for writing; it gets a name only when linked.
// Fails with EOPNOTSUPP (or EISDIR on old kernels) where the file system has no unnamed files.
FileDescriptor openUnnamedFile(int directory, QString &error, int *errorCode = nullptr);

// Opens a clean absolute path ("/" alone is the file-system root) one component at a time from
// the root; with create, missing directories are made owner-only on the way. A walk that fails
// half-way keeps the directories it already made.
FileDescriptor openDirectoryPath(const QString &path, bool create, QString &error, const CancelCallback &cancel = {},
                                 int *errorCode = nullptr, ComponentRule rule = ComponentRule::Store);

} // namespace zolv::plugins
