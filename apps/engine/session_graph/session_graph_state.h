#pragma once

#include "apps/engine/session_graph/hosted_plugin.h"
#include "apps/engine/session_graph/session_undo_history.h"
#include "core/audio/graph/module_building/module_record.h"
#include "core/session/graph/effect_carry_over.h"

#include <QJsonObject>
#include <QSet>
#include <QString>

#include <array>
#include <cstdint>
#include <map>
#include <memory>

namespace zolv::engine {

class WasapiAudio;

// What the Runtime keeps of the session graph in force beside its document: the engine and key the
// graph was committed on, the plug-in instances and native modules it runs, the stage reports, the
// ids the inspection and audition ops chose, and the undo history. Main thread of the Runtime.
struct SessionGraphState
{
    std::weak_ptr<WasapiAudio> graphEngine;
    // The key the engine confirmed after the last successful commit; 0 from just before an
    // installation until its commit.
    std::uint64_t graphKey = 0;
    // The carry-over record the last installation carried.
    session::EffectCarryOver lastCarryOver;
    bool graphApplied = false;
    // Raised by every commit of a document: a caller whose application failed tells by it whether
    // the document became current before the failure.
    std::uint64_t documentCommits = 0;
    PluginInstanceMap pluginInstances;
    session::ModuleRecordTable nativeModules;
    // Mix keys bound to the virtual endpoint slots live, mix2 … mix5 (0: none).
    std::array<std::uint64_t, 5> endpointSlotMixKeys{};
    QString inspectedEffectId;
    QString duckInspectMixId;
    QString duckInspectTargetId;
    // Hosted plug-ins whose own views the client inspects.
    QSet<QString> pluginViewIds;
    QString auditionEffectId;
    std::int32_t auditionMode = 0;
    QJsonObject effectStageReports;
    // The A/B comparison snapshots per effect id.
    std::map<QString, QJsonObject> effectComparisons;
    // Applications whose capture the system stopped or refused: they need a new explicit choice.
    QSet<QString> blockedCaptureIdentities;
    QJsonObject applicationCaptureNotices;
    SessionUndoHistory history;
};

} // namespace zolv::engine
