#include "platform/host/devices/sim_system_registry.h"

#include <QJsonArray>

namespace zolv::platform::host {

namespace {

constexpr std::uint32_t kRegistryFileNotFound = 2;
constexpr std::uint32_t kAccessDenied = 5;
const QString kRestorePrivilege = QStringLiteral("SeRestorePrivilege");

} // namespace

SimSystemRegistry::SimSystemRegistry(const QJsonObject &registry, const QJsonObject &token)
{
    for (const QJsonValue entry : registry.value(QStringLiteral("keys")).toArray()) {
        const QJsonObject object = entry.toObject();
        Key key;
        key.path = object.value(QStringLiteral("path")).toString();
        const QJsonObject values = object.value(QStringLiteral("values")).toObject();
        for (auto it = values.begin(); it != values.end(); ++it)
            key.values.insert(it.key(), it.value().toString());
        key.backupRestoreOnly = object.value(QStringLiteral("backupRestoreOnly")).toBool(false);
        key.flushFails = std::uint32_t(object.value(QStringLiteral("flushFails")).toInteger(0));
        const QJsonObject failures = object.value(QStringLiteral("failCalls")).toObject();
        for (auto it = failures.begin(); it != failures.end(); ++it)
            key.failCalls.insert(it.key(), std::uint32_t(it.value().toInteger()));
        m_keys.insert(key.path.toLower(), key);
    }
    const QJsonValue held = token.value(QStringLiteral("privileges"));
    const QStringList heldNames = held.isArray() ? held.toVariant().toStringList()
                                                 : QStringList{kRestorePrivilege, QStringLiteral("SeBackupPrivilege")};
    m_held = QSet<QString>(heldNames.begin(), heldNames.end());
    const QStringList enabled = token.value(QStringLiteral("enabled")).toVariant().toStringList();
    m_enabled = QSet<QString>(enabled.begin(), enabled.end());
}

SimSystemRegistry::Key *SimSystemRegistry::find(const QString &path)
{
    const auto it = m_keys.find(path.toLower());
    return it == m_keys.end() ? nullptr : &it.value();
}

bool SimSystemRegistry::implicit(const QString &path) const
{
    return m_implicit.exists && m_implicit.exists(path);
}

QString SimSystemRegistry::value(const QString &path, const QString &name) const
{
    const auto it = m_keys.constFind(path.toLower());
    return it == m_keys.constEnd() ? QString() : it->values.value(name);
}

bool SimSystemRegistry::hasKey(const QString &path) const
{
    return m_keys.contains(path.toLower());
}

QJsonObject SimSystemRegistry::registryJson() const
{
    QJsonArray keys;
    for (const Key &key : m_keys) {
        QJsonObject values;
        for (auto it = key.values.begin(); it != key.values.end(); ++it)
            values.insert(it.key(), it.value());
        QJsonObject object{{QStringLiteral("path"), key.path}, {QStringLiteral("values"), values}};
        if (key.backupRestoreOnly)
            object.insert(QStringLiteral("backupRestoreOnly"), true);
        if (key.flushFails)
            object.insert(QStringLiteral("flushFails"), qint64(key.flushFails));
        QJsonObject failures;
        for (auto it = key.failCalls.begin(); it != key.failCalls.end(); ++it)
            failures.insert(it.key(), qint64(it.value()));
        if (!failures.isEmpty())
            object.insert(QStringLiteral("failCalls"), failures);
        keys.append(object);
    }
    return {{QStringLiteral("keys"), keys}};
}

QJsonObject SimSystemRegistry::tokenJson() const
{
    QStringList held(m_held.begin(), m_held.end()), enabled(m_enabled.begin(), m_enabled.end());
    held.sort();
    enabled.sort();
    return {{QStringLiteral("privileges"), QJsonArray::fromStringList(held)}, {QStringLiteral("enabled"), QJsonArray::fromStringList(enabled)}};
}

std::uint32_t SimSystemRegistry::openKey(const QString &path, bool write)
{
    Key *key = find(path);
    if (key && key->failCalls.value(QStringLiteral("open")))
        return key->failCalls.value(QStringLiteral("open"));
    if (!key && !implicit(path))
        return kRegistryFileNotFound;
    const bool restricted = key ? key->backupRestoreOnly : true;
    return write && restricted ? kAccessDenied : 0;
}

std::uint32_t SimSystemRegistry::createKey(const QString &path, bool backupRestore)
{
    Key *key = find(path);
    if (key && key->failCalls.value(QStringLiteral("create")))
        return key->failCalls.value(QStringLiteral("create"));
    if (backupRestore)
        return m_enabled.contains(kRestorePrivilege) ? 0 : kAccessDenied;
    if (!key && implicit(path))
        return kAccessDenied;
    if (key)
        return key->backupRestoreOnly ? kAccessDenied : 0;
    Key created;
    created.path = path;
    m_keys.insert(path.toLower(), created);
    return 0;
}

std::uint32_t SimSystemRegistry::setString(const QString &path, const QString &name, const QString &value)
{
    Key *key = find(path);
    if (key && key->failCalls.value(QStringLiteral("set")))
        return key->failCalls.value(QStringLiteral("set"));
    if (!key && implicit(path)) {
        m_implicit.written(path, name, value);
        return 0;
    }
    if (!key)
        return kRegistryFileNotFound;
    key->values.insert(name, value);
    return 0;
}

std::uint32_t SimSystemRegistry::flushKey(const QString &path)
{
    const Key *key = find(path);
    return key ? key->flushFails : 0;
}

bool SimSystemRegistry::adjustPrivilege(const QString &name, bool enable)
{
    if (!m_held.contains(name))
        return false;
    if (enable)
        m_enabled.insert(name);
    else
        m_enabled.remove(name);
    return true;
}

} // namespace zolv::platform::host
