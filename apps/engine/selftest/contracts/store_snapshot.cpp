/*
 * Copies a QSettings store into an ordered map and, from a guard's destructor, writes that map
 * back over whatever the store holds by then.
 */
#include "apps/engine/selftest/contracts/store_snapshot.h"

#include <exception>

namespace zolv::engine::contracts {

StoreSnapshot snapshotOf(QSettings &store)
{
    store.sync();
    StoreSnapshot snapshot;
    for (const QString &key : store.allKeys())
        snapshot.emplace(key, store.value(key));
    return snapshot;
}

StoreRestoreGuard::~StoreRestoreGuard()
{
    try {
        m_store.sync();
        // Without this, keys added since the snapshot would survive.
        m_store.clear();
        for (const auto &[key, value] : m_snapshot)
            m_store.setValue(key, value);
        m_store.sync();
    } catch (...) {
        // A store left half restored is worse than no process.
        std::terminate();
    }
}

} // namespace zolv::engine::contracts
