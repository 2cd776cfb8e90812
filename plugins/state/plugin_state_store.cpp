/*
 * Reads and writes state files named by their identity hash, and verifies the bytes against the
 * reference record in both directions. Each public operation first secures a large-state slot,
 * then checks its input, and only then opens and locks the store. Results are built in local
 * variables and moved to the caller after the last check, so a failed restore leaves the caller's
 * payload untouched.
 */
#include "plugins/state/plugin_state_store.h"

#include "plugins/state/plugin_state_reference.h"
#include "plugins/state/plugin_state_store_handles.h"

#include "core/session/effects/effect_parameter_readers.h"
#include "core/session/effects/plugin_state_checks.h"

#include "core/session/common/field_checks.h"

#include <optional>

namespace zolv::plugins {

using session::refuse;

namespace {

// The caller's slot, or one taken here for the length of the operation.
class SlotInUse
{
public:
    SlotInUse(const LargeStateSlot *heldSlot, const CancelCallback &cancel, QString &error)
    {
        // A failed acquire leaves its text in error, so the operations only test granted() and
        // return.
        if (!heldSlot)
            m_own = acquireLargeStateSlot(error, cancel, kLargeStateSlotWaitMs);
        m_granted = heldSlot || m_own;
    }
    bool granted() const { return m_granted; }

private:
    // Destroyed with this object, which frees the slot; a slot passed in by the caller stays with
    // the caller.
    std::optional<LargeStateSlot> m_own;
    bool m_granted = false;
};

bool recordBelongsTo(const QJsonObject &reference, const QString &classId, QString &error)
{
    // Only the given id is converted, so the record must hold its id in upper case, as
    // pluginStateReferenceRecord writes it.
    if (!isPluginClassId(classId) || classId.toUpper() != reference.value(QLatin1StringView("classId")).toString())
        return refuse(error, QStringLiteral("插件状态记录属于另一插件类型，已拒绝恢复"));
    return true;
}

std::int64_t recordedLength(const QJsonObject &reference)
{
    // toInteger gives 0 for a value that is no integer, so the record is checked before this is
    // relied on.
    return reference.value(QLatin1StringView("byteLength")).toInteger();
}

QString recordedName(const QJsonObject &reference)
{
    return reference.value(QLatin1StringView("sha256")).toString();
}

bool loadReferencedPluginState(const PluginStateStoreOptions &options, const QJsonObject &reference,
                               const QString &classId, QByteArray &payload, const CancelCallback &cancel,
                               QString &error)
{
    if (pluginStateCancelled(cancel, error) || !session::checkPluginStateReference(reference, error)
        || !recordBelongsTo(reference, classId, error))
        return false;
    PluginStateStoreHandles store;
    QByteArray bytes;
    // The order matters: the lock is taken after opening and before reading, and the bytes count
    // only once verified. The first step that fails ends the chain and leaves its text in error.
    if (!store.open(options.root, false, error) || !store.lock(options.lockWaitMs, cancel, error)
        || !store.readFile(recordedName(reference), recordedLength(reference), bytes, cancel, nullptr, false, error)
        || !verifyPluginStateFile(reference, classId, bytes, error) || pluginStateCancelled(cancel, error))
        return false;
    payload = std::move(bytes);
    return true;
}

} // namespace

PluginStateStoreOptions pluginStateStoreOptions(const QString &root)
{
    // Only the root is set; the lock wait, capacity and file limit keep their defaults.
    PluginStateStoreOptions options;
    options.root = root;
    return options;
}

bool verifyPluginStateFile(const QJsonObject &reference, const QString &classId, const QByteArray &bytes,
                           QString &error)
{
    if (!session::checkPluginStateReference(reference, error) || !recordBelongsTo(reference, classId, error))
        return false;
    // Comparing lengths costs nothing, so a truncated file is refused before its bytes are hashed.
    if (recordedLength(reference) != bytes.size())
        return refuse(error, QStringLiteral("插件状态文件长度与记录不一致，已拒绝恢复"));
    if (pluginStateIdentityHash(bytes, classId) != recordedName(reference))
        return refuse(error, QStringLiteral("插件状态身份摘要不匹配，文件已损坏，已拒绝恢复"));
    // A matching hash shows that these are the recorded bytes, not that they form a valid payload,
    // so the form is checked as well.
    return checkPluginStatePayload(bytes, error);
}

bool restorePluginState(const PluginStateStoreOptions &options, const QJsonValue &stateValue, const QString &classId,
                        QByteArray &payload, QString &error, CancelCallback cancel, const LargeStateSlot *heldSlot)
{
    error.clear();
    // Named, so that it lives until the function returns; a temporary would give the slot back
    // before the state is loaded.
    const SlotInUse slot(heldSlot, cancel, error);
    if (!slot.granted() || pluginStateCancelled(cancel, error) || !session::checkPluginStateValue(stateValue, error))
        return false;
    if (!isPluginClassId(classId))
        return refuse(error, QStringLiteral("插件稳定类型标识无效，已拒绝操作"));
    // An inline state carries no class id of its own, so there is none to compare with classId,
    // unlike in a reference record.
    if (stateValue.isString()) {
        QByteArray bytes = stateValue.toString().toUtf8();
        if (pluginStateCancelled(cancel, error))
            return false;
        payload = std::move(bytes);
        return true;
    }
    return loadReferencedPluginState(options, stateValue.toObject(), classId, payload, cancel, error);
}

bool writePluginStateFile(const PluginStateStoreOptions &options, const QJsonObject &reference, const QString &classId,
                          const QByteArray &payload, QString &error, CancelCallback cancel,
                          const LargeStateSlot *heldSlot)
{
    error.clear();
    const SlotInUse slot(heldSlot, cancel, error);
    // Cancel is asked again after verifying, since hashing and parsing a payload of many megabytes
    // takes time.
    if (!slot.granted() || pluginStateCancelled(cancel, error)
        || !verifyPluginStateFile(reference, classId, payload, error) || pluginStateCancelled(cancel, error))
        return false;
    PluginStateStoreHandles store;
    if (!store.open(options.root, true, error) || !store.lock(options.lockWaitMs, cancel, error))
        return false;
    const QString name = recordedName(reference);
    QByteArray existing;
    bool missing = false;
    // The name is derived from the content, so a file already there should hold this very payload.
    // It is verified instead of rewritten, and the limits are not consulted because nothing is
    // added.
    if (store.readFile(name, payload.size(), existing, cancel, &missing, true, error))
        return verifyPluginStateFile(reference, classId, existing, error) && !pluginStateCancelled(cancel, error);
    // Only a missing file leads on to writing; after another read failure its error text is kept
    // and the operation ends.
    if (!missing)
        return false;
    // Drops any text from the failed look-up, as a missing file is the normal case for a new
    // state.
    error.clear();
    // The limits are checked before the commit and after the lock was taken, so a payload that
    // does not fit is refused before commitFile is called.
    return store.checkLimits(payload.size(), options.capacityBytes, options.maxFiles, cancel, error)
           && !pluginStateCancelled(cancel, error) && store.commitFile(name, payload, cancel, error);
}

} // namespace zolv::plugins
