#pragma once

#include "platform/host/devices/system_registry.h"

#include <QHash>
#include <QJsonObject>
#include <QMap>
#include <QSet>
#include <QString>

#include <cstdint>
#include <functional>

namespace zolv::platform::host {

// The registry and token of a simulated machine. JSON: "keys" (an array of {"path", "values" (name
// to text), "backupRestoreOnly" (writes only through a backup-restore open), "flushFails" (the
// code a flush fails with), "failCalls" ("open", "create", "set" to a code)}), and the token's
// "privileges" it holds (both backup privileges when absent) and "enabled" ones. Keys a resolver
// answers for exist without being listed (an endpoint's property key) and are backup-restore only.
//
// Thread use: the thread that runs the device command.
class SimSystemRegistry final : public SystemRegistry
{
public:
    struct Key {
        QString path;
        QMap<QString, QString> values;
        bool backupRestoreOnly = false;
        std::uint32_t flushFails = 0;
        QHash<QString, std::uint32_t> failCalls;
    };
    // Keys that exist without being stored, and where their values go.
    struct ImplicitKeys {
        std::function<bool(const QString &path)> exists;
        std::function<void(const QString &path, const QString &name, const QString &value)> written;
    };

    SimSystemRegistry(const QJsonObject &registry, const QJsonObject &token);

    void setImplicitKeys(ImplicitKeys keys) { m_implicit = std::move(keys); }
    // A stored value, or empty.
    QString value(const QString &path, const QString &name) const;
    bool hasKey(const QString &path) const;
    QJsonObject registryJson() const;
    QJsonObject tokenJson() const;

    std::uint32_t openKey(const QString &path, bool write) override;
    std::uint32_t createKey(const QString &path, bool backupRestore) override;
    std::uint32_t setString(const QString &path, const QString &name, const QString &value) override;
    std::uint32_t flushKey(const QString &path) override;
    bool adjustPrivilege(const QString &name, bool enable) override;

private:
    Key *find(const QString &path);
    bool implicit(const QString &path) const;

    QMap<QString, Key> m_keys; // by the lower-case path
    QSet<QString> m_held;
    QSet<QString> m_enabled;
    ImplicitKeys m_implicit;
};

} // namespace zolv::platform::host
