#include "apps/engine/bindings/routing_settings_write.h"

#include "apps/engine/seams/settings_store.h"

#include <memory>

namespace zolv::engine {

namespace {

// One pending-marker write: taken on the store's thread, run as one job on its writer, finished
// back on the store's thread.
struct GuardedWrite {
    SettingsBatch values;
    // The batch's keys as the store's own file held them before (invalid: absent), for a rollback.
    SettingsBatch snapshot;
    // What the file is to hold after a failure on a handle that lost its cache (the image before the
    // write with the marker set).
    QMap<QString, QVariant> failureImage;
    bool keepMarker = false;
    // The failures of earlier guarded writes whose outcome the store's thread had when this was taken.
    std::uint64_t failuresSeen = 0;
    SettingsSyncObserver beforeSync;
    SettingsSyncObserver afterSync;
    SettingsWriter::Job catchUp;
    // Filled on the writer: the stage whose sync failed (0: none), then the status the store goes by.
    unsigned failedStage = 0;
    QSettings::Status status = QSettings::NoError;
};

// A batch on the store's image or on the writer's own handle: an invalid value removes its key.
template <typename Settings>
void applyBatch(Settings &settings, const SettingsBatch &values)
{
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        if (it.value().isValid())
            settings.setValue(it.key(), it.value());
        else
            settings.remove(it.key());
    }
}

// Takes the snapshot and puts the write into the store's image: reads see the new values while the
// writer makes them durable.
std::shared_ptr<GuardedWrite> takeGuardedWrite(SettingsStore &store, const SettingsBatch &values, bool keepMarker,
                                               const SettingsSyncObserver &beforeSync,
                                               const SettingsSyncObserver &afterSync)
{
    auto write = std::make_shared<GuardedWrite>();
    write->values = values;
    write->keepMarker = keepMarker;
    write->failuresSeen = store.guardedWriteFailuresSeen();
    write->beforeSync = beforeSync;
    write->afterSync = afterSync;
    // Only the user's own file counts: a key that only a fallback (the organisation's file, the
    // system-wide one) holds must not be copied into it by a rollback.
    const bool fallbacks = store.fallbacksEnabled();
    store.setFallbacksEnabled(false);
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        write->snapshot.insert(it.key(), store.contains(it.key()) ? store.value(it.key()) : QVariant());
    for (const QString &key : store.allKeys())
        write->failureImage.insert(key, store.value(key));
    store.setFallbacksEnabled(fallbacks);
    write->failureImage.insert(kRoutingWritePendingKey, true);

    write->catchUp = store.takeUnsyncedChanges();
    store.setValue(kRoutingWritePendingKey, true);
    applySettingsBatch(store, values);
    if (!keepMarker)
        store.remove(kRoutingWritePendingKey);
    store.forgetUnsyncedChanges();
    return write;
}

// The stages on the writer thread, each an atomic replacement of the file: marker set, values
// written, marker removed. A failed sync sets the marker again and rolls the values back.
SettingsWriter::Job guardedWriteJob(SettingsStore &store, std::shared_ptr<GuardedWrite> write)
{
    return [&store, write = std::move(write)](std::unique_ptr<QSettings> &handle) {
        write->catchUp(handle);
        const auto synced = [&](unsigned stage) {
            if (write->beforeSync)
                write->beforeSync(stage);
            write->status = store.syncOnWriter(*handle);
            if (write->afterSync)
                write->afterSync(stage);
            return write->status == QSettings::NoError;
        };
        const auto fail = [&](unsigned stage, bool rollBack) {
            write->failedStage = stage;
            store.noteGuardedWriteFailedOnWriter();
            if (handle->status() != QSettings::NoError) {
                // QSettings keeps its first error, and its cache may hold the values the file lacks:
                // a fresh handle is made to hold the image from before the write, marker set.
                std::unique_ptr<QSettings> fresh = store.writer()->openHandle();
                for (const QString &key : fresh->allKeys()) {
                    if (!write->failureImage.contains(key))
                        fresh->remove(key);
                }
                for (auto it = write->failureImage.cbegin(); it != write->failureImage.cend(); ++it)
                    fresh->setValue(it.key(), it.value());
                handle = std::move(fresh);
            } else {
                handle->setValue(kRoutingWritePendingKey, true);
                if (rollBack)
                    applyBatch(*handle, write->snapshot);
            }
            // Nothing more can be done when this one fails too: the marker tells the next start.
            synced(FailureStage);
        };

        if (store.guardedWriteFailuresOnWriter() > write->failuresSeen) {
            // An earlier write failed after this one was taken, from an image that held the earlier
            // values: written now, it would clear the marker that failure left for the next start.
            // It is refused as failed, and the image takes the batch's keys as the file holds them.
            const bool fallbacks = handle->fallbacksEnabled();
            handle->setFallbacksEnabled(false);
            for (auto it = write->values.cbegin(); it != write->values.cend(); ++it)
                write->snapshot.insert(it.key(), handle->contains(it.key()) ? handle->value(it.key()) : QVariant());
            handle->setFallbacksEnabled(fallbacks);
            write->failedStage = MarkerSetStage;
            store.noteGuardedWriteFailedOnWriter();
            handle->setValue(kRoutingWritePendingKey, true);
            synced(FailureStage);
            return;
        }
        handle->setValue(kRoutingWritePendingKey, true);
        if (!synced(MarkerSetStage))
            return fail(MarkerSetStage, false);
        applyBatch(*handle, write->values);
        if (!synced(ValuesWrittenStage))
            return fail(ValuesWrittenStage, true);
        if (write->keepMarker)
            return;
        handle->remove(kRoutingWritePendingKey);
        if (!synced(MarkerRemovedStage))
            fail(MarkerRemovedStage, true);
    };
}

// Back on the store's thread: a failed write takes the image back to the old values, marker set, as
// the writer's failure step made the file hold them.
bool finishGuardedWrite(SettingsStore &store, const GuardedWrite &write, QString &error)
{
    if (write.failedStage != 0) {
        store.noteGuardedWriteFailureSeen();
        store.noteWrittenElsewhere(kRoutingWritePendingKey, true);
        for (auto it = write.snapshot.cbegin(); it != write.snapshot.cend(); ++it)
            store.noteWrittenElsewhere(it.key(), it.value());
    }
    store.noteWrittenOnWriter(write.status);
    if (write.failedStage == 0)
        return true;
    error = kRoutingWriteFailedText;
    return false;
}

} // namespace

void applySettingsBatch(SettingsStore &store, const SettingsBatch &values)
{
    applyBatch(store, values);
}

bool writeSettingsWithPendingMarker(SettingsStore &store, const SettingsBatch &values, bool keepMarker, QString &error,
                                    const SettingsSyncObserver &beforeSync, const SettingsSyncObserver &afterSync)
{
    const std::shared_ptr<GuardedWrite> write = takeGuardedWrite(store, values, keepMarker, beforeSync, afterSync);
    store.writer()->run(guardedWriteJob(store, write));
    return finishGuardedWrite(store, *write, error);
}

void postSettingsWithPendingMarker(SettingsStore &store, const SettingsBatch &values, bool keepMarker,
                                   GuardedWriteDone done,
                                   const SettingsSyncObserver &beforeSync, const SettingsSyncObserver &afterSync)
{
    const std::shared_ptr<GuardedWrite> write = takeGuardedWrite(store, values, keepMarker, beforeSync, afterSync);
    store.postThen(guardedWriteJob(store, write), [&store, write, done = std::move(done)] {
        QString error;
        const bool written = finishGuardedWrite(store, *write, error);
        if (done)
            done(written, error);
    });
}

QStringList routingSaveKeys(const QString &scene)
{
    return {QStringLiteral("devices/inputBindingsV1"),
            QStringLiteral("devices/inputBindingsSceneV1"),
            QStringLiteral("panelScenes/inputBindingsV1/") + scene,
            QStringLiteral("devices/routingInitializedV1"),
            QStringLiteral("devices/bindingsV1"),
            QStringLiteral("devices/previewOutputV1"),
            QStringLiteral("devices/audioMode"),
            QStringLiteral("devices/previewMixV1"),
            QStringLiteral("devices/automaticMonitorEndpointV1")};
}

std::optional<QJsonDocument> storedJson(const QVariant &value, qsizetype maxBytes)
{
    const QByteArray bytes = value.toByteArray();
    if (bytes.size() > maxBytes)
        return std::nullopt;
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return std::nullopt;
    return document;
}

} // namespace zolv::engine
