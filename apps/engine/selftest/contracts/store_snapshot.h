#pragma once

#include <QSettings>
#include <QString>
#include <QVariant>

#include <map>

namespace zolv::engine::contracts {

// Every key of a settings store with its value, in key order.
using StoreSnapshot = std::map<QString, QVariant>;
StoreSnapshot snapshotOf(QSettings &store);

// Puts a store back as a snapshot found it on every way out of a contract, exceptions included:
// it clears the store, writes every key back in key order and syncs. An exception while it does so
// ends the process. Made right after the snapshot; runs after the contract's runtimes are gone.
class StoreRestoreGuard
{
public:
    StoreRestoreGuard(QSettings &store, StoreSnapshot snapshot) : m_store(store), m_snapshot(std::move(snapshot)) {}
    ~StoreRestoreGuard();
    StoreRestoreGuard(const StoreRestoreGuard &) = delete;
    StoreRestoreGuard &operator=(const StoreRestoreGuard &) = delete;

private:
    QSettings &m_store;
    StoreSnapshot m_snapshot;
};

} // namespace zolv::engine::contracts
