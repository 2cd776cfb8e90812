#pragma once

#include "plugins/state/file_descriptor.h"
#include "plugins/state/handle_relative_files.h"

#include <QByteArray>
#include <QString>

#include <cstdint>

// What one operation of the plug-in state store holds while the store is open: the root
// directory and the lock file. Every file below the root is reached through the root's
// descriptor. Destroying the record closes the lock file (which releases the lock) and then the
// root. Each method clears nothing and, on failure, returns false with one text in error. One
// operation, one thread.

namespace zolv::plugins {

// The owner of the object is this process's user and neither group nor others may write it.
// Read rights are not restricted.
bool checkOwnerOnlyAccess(int descriptor, QString &error);

// A regular file with exactly links names (0 for a file not yet linked into a directory).
bool isPlainFileWithLinks(int descriptor, std::uint64_t links);

class PluginStateStoreHandles
{
public:
    // How a new state file gets its name. The unnamed file leaves nothing behind when the process
    // dies during a commit; the named temporary is for file systems without unnamed files.
    enum class CommitMethod { UnnamedFile, NamedTemporary };

    // The path rules, then the root opened below "/" (with create, missing directories made
    // owner-only), then the owner-only check of the root.
    bool open(const QString &root, bool create, QString &error);
    // Takes the lock file's byte 0 exclusively, retrying every 10 ms for up to waitMs
    // (0..60,000); the lock excludes other processes and other threads of this one alike.
    bool lock(int waitMs, const CancelCallback &cancel, QString &error);
    // The state file name of expectedSize bytes. missing (when given) tells whether the file was
    // not there; with flush the file is synced to disk after the read.
    bool readFile(const QString &name, std::int64_t expectedSize, QByteArray &bytes, const CancelCallback &cancel,
                  bool *missing, bool flush, QString &error);
    // Whether incomingSize more bytes and one more file fit next to what the root holds, and the
    // root holds nothing but the lock, state files and temporary files, each safe.
    bool checkLimits(std::int64_t incomingSize, std::int64_t capacityBytes, std::int32_t maxFiles,
                     const CancelCallback &cancel, QString &error);
    // Writes payload and gives it the name, never replacing an existing file; a failure leaves no
    // file behind.
    bool commitFile(const QString &name, const QByteArray &payload, const CancelCallback &cancel, QString &error,
                    CommitMethod method = CommitMethod::UnnamedFile);

    int rootDescriptor() const { return m_root.get(); }

private:
    bool writeAndSync(int descriptor, const QByteArray &payload, const CancelCallback &cancel, QString &error);
    bool linkUnnamedFile(int descriptor, const QString &name, QString &error);

    // Declared first so that it closes last.
    FileDescriptor m_root;
    FileDescriptor m_lock;
};

} // namespace zolv::plugins
