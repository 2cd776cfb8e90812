#pragma once

#include <QJsonDocument>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <optional>

namespace zolv::engine {

class SettingsStore;

// Settings keys and the values to store, in key order; an invalid value removes its key.
using SettingsBatch = QMap<QString, QVariant>;

// Called right before and right after each sync of a pending-marker write with the stage number.
using SettingsSyncObserver = std::function<void(unsigned stage)>;

// The stages of a pending-marker write, as its sync observers see them.
enum RoutingWriteStage : unsigned {
    MarkerSetStage = 1,
    ValuesWrittenStage = 2,
    MarkerRemovedStage = 3,
    FailureStage = 4,
};

inline const QString kRoutingWritePendingKey = QStringLiteral("devices/routingWritePendingV1");
inline const QString kRoutingWriteFailedText =
    QStringLiteral("设备绑定保存未完成，已保留原配置并禁止自动启动；请检查配置存储");

// Sets every key whose value is valid and removes every key whose value is not, in key order. No sync.
void applySettingsBatch(SettingsStore &store, const SettingsBatch &values);

// Writes the values under the pending marker: marker set and synced, values written and synced, marker
// removed and synced, all in one job on the store's writer thread, which calls the observers around
// each sync. With keepMarker the marker stays after the values are durable (the caller removes it
// once the change is confirmed). A failed sync sets the marker again, rolls the values back to what
// the store held before (keys new to the write removed) when they had been written, and returns false
// with the error text; the marker then stays for the next start to find. The store's image holds the
// new values from the start, and the old ones again after a failure.
bool writeSettingsWithPendingMarker(SettingsStore &store, const SettingsBatch &values, bool keepMarker, QString &error,
                                    const SettingsSyncObserver &beforeSync = {},
                                    const SettingsSyncObserver &afterSync = {});

// The same write without waiting for it: `done` runs on the store's thread, at a turn of its event loop
// after the job has run, with the outcome and the error text; never if the store has gone by then.
using GuardedWriteDone = std::function<void(bool written, const QString &error)>;
void postSettingsWithPendingMarker(SettingsStore &store, const SettingsBatch &values, bool keepMarker,
                                   GuardedWriteDone done, const SettingsSyncObserver &beforeSync = {},
                                   const SettingsSyncObserver &afterSync = {});

// The keys a routing save of the scene writes, which a start commit also snapshots to undo it.
QStringList routingSaveKeys(const QString &scene);

// The largest stored binding lists, preview output and application selections a start reads.
inline constexpr qsizetype kMaxStoredBindingsBytes = 65536;
inline constexpr qsizetype kMaxStoredPreviewOutputBytes = 8192;
inline constexpr qsizetype kMaxStoredSelectionsBytes = 65536;

// The stored text parsed as JSON when it is at most maxBytes long and parses without error.
std::optional<QJsonDocument> storedJson(const QVariant &value, qsizetype maxBytes);

} // namespace zolv::engine
