/*
 * Saves the library in two stages. prepare copies the store's identity, the new values and a
 * snapshot of the affected keys; run then opens its own QSettings from that identity, writes the
 * values and syncs. The outcome goes into succeeded, which copies of the task share, so the caller
 * can read it from its own copy. After a store error the snapshot is written back.
 */
#include "apps/desktop/presets/preset_library_save_task.h"

#include "apps/desktop/presets/preset_library.h"

#include <QLockFile>

namespace zolv::desktop {

namespace {

// How old an unreadable lock of the store must be to count as abandoned. A writer fills its lock
// file right after creating it; one killed in between leaves it empty, which the store would
// otherwise wait 30 s for.
constexpr int kAbandonedLockMs = 1000;
constexpr int kLockWaitMs = 2000;

void releaseAbandonedLock(const QString &settingsFile)
{
    QLockFile lock(settingsFile + QStringLiteral(".lock"));
    lock.setStaleLockTime(kAbandonedLockMs);
    // Taking the lock is what clears an abandoned file, so it is released at once for QSettings to
    // use. If it cannot be had within 2000 ms, the save goes ahead regardless.
    if (lock.tryLock(kLockWaitMs))
        lock.unlock();
}

} // namespace

PresetLibrarySaveTask PresetLibrarySaveTask::prepare(const QSettings &settings, const QByteArray &libraryBytes,
                                                     const QString &lastId, const QByteArray &userPresetBytes,
                                                     const QString &preservedKey, const QByteArray &preservedBytes)
{
    PresetLibrarySaveTask task;
    task.format = settings.format();
    task.scope = settings.scope();
    task.organisation = settings.organizationName();
    task.application = settings.applicationName();
    task.libraryBytes = libraryBytes;
    task.lastId = lastId;
    task.userPresetBytes = userPresetBytes;
    task.preservedKey = preservedKey;
    task.preservedBytes = preservedBytes;
    // Snapshot and restore both follow this list, so a key newly written in run must be added
    // here, or a failed save would leave it changed.
    task.keys = {QLatin1String(preset_keys::kLibraryBackup), QLatin1String(preset_keys::kUserPresetBackup),
                 QLatin1String(preset_keys::kLibrary), QLatin1String(preset_keys::kLastId),
                 QLatin1String(preset_keys::kUserPreset)};
    if (!preservedKey.isEmpty())
        task.keys.append(preservedKey);
    for (const QString &key : std::as_const(task.keys)) {
        // Presence is kept apart from the value so that the restore can remove a key that did not
        // exist instead of setting it.
        if (settings.contains(key))
            task.presentKeys.insert(key);
        task.previousValues.insert(key, settings.value(key));
    }
    return task;
}

void PresetLibrarySaveTask::run() const
{
    QSettings settings(format, scope, organisation, application);
    // Without this, contains and value could answer from organisation-wide or system settings, and
    // a backup could be skipped or filled from there.
    settings.setFallbacksEnabled(false);
    releaseAbandonedLock(settings.fileName());
    // Bytes already kept under this key are not overwritten.
    if (!preservedKey.isEmpty() && !settings.contains(preservedKey))
        settings.setValue(preservedKey, preservedBytes);
    const QString libraryBackup = QLatin1String(preset_keys::kLibraryBackup);
    const QString userPresetBackup = QLatin1String(preset_keys::kUserPresetBackup);
    // Both backups must precede the writes below, or they would copy the new values. Later saves
    // find the keys present and leave them alone.
    if (!settings.contains(libraryBackup))
        settings.setValue(libraryBackup, settings.value(QLatin1String(preset_keys::kLibrary)));
    if (!settings.contains(userPresetBackup))
        settings.setValue(userPresetBackup, settings.value(QLatin1String(preset_keys::kUserPreset)));
    settings.setValue(QLatin1String(preset_keys::kLibrary), libraryBytes);
    settings.setValue(QLatin1String(preset_keys::kLastId), lastId);
    settings.setValue(QLatin1String(preset_keys::kUserPreset), userPresetBytes);
    // setValue may only change the values in memory; the status is meaningful for this save after
    // the sync.
    settings.sync();
    const bool ok = settings.status() == QSettings::NoError;
    // The flag starts out false, so false means failure only once run has returned.
    succeeded->store(ok);
    if (ok)
        return;
    for (const QString &key : keys) {
        if (presentKeys.contains(key))
            settings.setValue(key, previousValues.value(key));
        else
            settings.remove(key);
    }
    settings.sync();
}

} // namespace zolv::desktop
