#pragma once

#include <QString>

#include <cstdint>

namespace zolv::platform::host {

// The local machine's registry as the device-control program writes it (keys by their path under
// the local machine, without regard to case), and the privileges of the process's token that its
// backup-restore opens need. Every call answers with the Windows code; 0 is success.
//
// Thread use: the thread that runs the device command.
class SystemRegistry
{
public:
    virtual ~SystemRegistry() = default;

    // Opens an existing key (2 when it does not exist); `write` asks for value writes besides queries.
    virtual std::uint32_t openKey(const QString &path, bool write) = 0;
    // Creates the key (and the keys above it) or opens it for writing; `backupRestore` opens it past
    // its access control, which needs the restore privilege enabled.
    virtual std::uint32_t createKey(const QString &path, bool backupRestore) = 0;
    virtual std::uint32_t setString(const QString &path, const QString &name, const QString &value) = 0;
    virtual std::uint32_t flushKey(const QString &path) = 0;
    // Enables or disables one privilege of the token; false when the token does not hold it.
    virtual bool adjustPrivilege(const QString &name, bool enable) = 0;
};

} // namespace zolv::platform::host
