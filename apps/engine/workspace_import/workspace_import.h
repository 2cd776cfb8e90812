#pragma once

#include "apps/engine/runtime/runtime.h"
#include "apps/engine/session_graph/hosted_plugin.h"
#include "core/session/settings/mix_settings.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QLocalSocket>
#include <QPointer>
#include <QString>

#include <cstdint>

namespace zolv::engine {

// One pending workspace import: the staged configuration, what adoption replaced, the identity it
// was staged under and the deferred reply. The Runtime holds it through a shared pointer while it is
// pending; every step that can end it keeps a reference of its own. Main thread only.
struct Runtime::WorkspaceImport
{
    enum State : std::uint32_t { Staged = 0, PreparingPlugins = 1, StartingDevices = 2, Finalized = 3 };

    std::uint32_t state = Staged;
    QJsonObject document;
    QJsonObject previousDocument;
    session::MixSettings stagedMixSettings;
    session::MixSettings previousMixSettings;
    QJsonObject routing;
    QJsonObject stagedApplicationSelections;
    QJsonObject previousApplicationSelections;
    QString previousSceneName;
    PluginInstanceMap pluginInstances;
    std::uint64_t importId = 0;
    std::uint64_t ownerGeneration = 0;
    std::uint64_t sessionRevision = 0;
    std::uint64_t bindingRevision = 0;
    std::uint32_t faultEpoch = 0;
    bool offline = false;
    bool wasRunning = false;
    // The Runtime holds the import's document and related values; the previous* fields hold theirs.
    bool runtimeReplaced = false;
    // The offline commit's routing save is on the settings writer: the ticks leave the import alone
    // until it has ended.
    bool routingWriting = false;
    float previousPreviewGain = 1.0f;
    bool previousPreviewMuted = false;
    // Adoption installs the routing's preview mix too; a revert puts this one back.
    QString previousPreviewMix;
    // Steady-clock nanoseconds at staging.
    std::int64_t stagedAtNs = 0;
    QPointer<QLocalSocket> replySocket;
    QJsonValue requestId;
    QJsonObject reply;
};

} // namespace zolv::engine
