#pragma once

#include "apps/engine/session_graph/hosted_plugin.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QJsonValue>
#include <QLocalSocket>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <optional>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace zolv::engine {

struct PluginSceneStore;

inline constexpr std::int64_t kPreparedChangeTimeoutNs = 60'000'000'000;

// One sound-effect slot as a prepared change found it.
struct SoundEffectSlotMark
{
    bool active = false;
    std::uint64_t slotId = 0;
    QJsonObject gains;
    bool operator==(const SoundEffectSlotMark &) const = default;
};
using SoundEffectSlotMarks = std::array<SoundEffectSlotMark, 8>;

// A session change that waits for plug-in preparation: what it will install and everything it relies
// on, compared with the live values before it may commit. One at a time, owned by the Runtime.
//
// Other code knows the fields by other names: `instances` are the prepared instances, `mixKeys` the
// removed source hashes, `useMixKeys` the send-removal-only flag, `slotSnapshot` the playback slots
// (slot id for revision, gains for route), `affectedInstanceIds`, `captureInstanceIds` and
// `historyInvalidatedIds` the affected, preparation and invalidated ids, `isolatedPlugins`,
// `statisticsMarks` and `streamGenerations` the previous plug-ins with their state and stream
// generations. The deadline is creation + 60 s.
struct PendingPluginTransaction
{
    explicit PendingPluginTransaction(std::int64_t nowNs) : deadline(nowNs + kPreparedChangeTimeoutNs) {}

    PluginInstanceMap instances;          // installed with the new document
    std::vector<std::uint64_t> mixKeys;   // affected mixes of a removal
    bool useMixKeys = false;              // the change is exactly one send removal
    SoundEffectSlotMarks slotSnapshot;
    QStringList affectedInstanceIds;
    QStringList captureInstanceIds;       // prepared in this order; each a key of `instances`
    QStringList historyInvalidatedIds;    // accepted while their history is invalidated
    std::map<QString, std::shared_ptr<HostedPlugin>> isolatedPlugins;
    std::map<QString, std::uint64_t> statisticsMarks;
    std::map<QString, std::uint64_t> streamGenerations;
    std::int64_t deadline = 0;            // steady-clock nanoseconds
    std::map<QString, std::shared_ptr<PluginJob>> jobs;
    std::uint64_t bindingRevision = 0;
    std::uint64_t audioStopCount = 0;
    std::uint64_t ownerToken = 0;
    std::uint64_t ownerGeneration = 0;    // a microphone privacy recovery's connection generation
    bool preparing = false;               // the preparation phase has begun
};

// A pending capture of plug-in states: of a state save ("sceneSave", "scene", "sessionCapture",
// "shutdown") or of a prepared session change ("sourceTransfer", "sessionRemoval" or
// "micPrivacyRecover"): the working document, the capture progress and the request that is owed the
// acknowledgement.
//
// Other code knows the fields by other names: `kind` is the capture's reason, `arguments` its
// request, `nextIndex` its next entry, `effectUpdates` the captured parameters, `parameterSnapshots`
// the captured metadata, `activeJob` the job in flight, `elapsed` (with `startedNs`) the started
// timer, `requester` the client, `ownerGeneration` the reply owner generation and `warning` the
// message.
struct PluginCapture
{
    std::uint64_t number = 0; // the reply's "pendingPluginCapture"
    std::uint64_t pluginGeneration = 0;
    std::uint64_t sessionRevision = 0;
    QString kind;
    QJsonObject arguments;
    QJsonObject document;
    std::uint64_t bindingRevision = 0;
    QJsonObject routing;
    std::vector<std::pair<QString, std::shared_ptr<PluginControl>>> entries;
    qsizetype nextIndex = 0;
    std::map<QString, QJsonObject> effectUpdates;
    std::map<QString, QJsonObject> parameterSnapshots;
    std::shared_ptr<PluginJob> activeJob;
    QElapsedTimer elapsed;
    std::int64_t startedNs = 0; // the Runtime's steady clock at creation; state-save budgets count from it
    QPointer<QLocalSocket> requester;
    QJsonValue requestId = QJsonValue(QJsonValue::Null);
    std::uint64_t ownerGeneration = 0; // 0 while no request is attached
    std::uint32_t faultEpoch = 0;
    QJsonObject reply;
    bool applied = false;
    bool sceneApplied = false;
    bool wakeStates = false;
    bool stateNotSaved = false;
    QString warning;
    std::shared_ptr<PluginSceneStore> sceneStore; // the background store this capture waits for
    // While the commit applies the prepared document, an end that arrives (an audio stop, a newer
    // operation) is left to the commit, which answers with what it made current; its message.
    bool applying = false;
    std::optional<QString> endedWhileApplying;
};

// What the Runtime holds of prepared session changes.
struct PreparedChangeState
{
    // Shared so that a run keeps the transaction it works on alive when a re-entrant call replaces it.
    std::shared_ptr<PendingPluginTransaction> transaction;
    std::shared_ptr<PluginCapture> capture;
    // The steady clock in nanoseconds; tests put a virtual one in.
    std::function<std::int64_t()> steadyNow;
};

// The capture kinds of prepared session changes, which end in the session document commit.
inline bool isPreparedChangeKind(const QString &kind)
{
    return kind == QLatin1String("sourceTransfer") || kind == QLatin1String("sessionRemoval")
        || kind == QLatin1String("micPrivacyRecover");
}

// The status name a refusal shows (codes above 13 read as history-invalidated).
QString isolatedPluginStatusName(int status);

} // namespace zolv::engine
