#pragma once

#include "apps/engine/devices/automatic_choice/input_selection.h"
#include "apps/engine/routing/routing_bindings_snapshot.h"
#include "core/audio/graph/module_building/module_record.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <optional>

namespace zolv::engine {

// The Runtime's routing and connection state that fault handling, automatic recovery, input
// recovery and the device tick read and write. Held by the Runtime (tests hold their own); every
// field lives on the main thread.
struct AudioRoutingState {
    // Identity a start, a recovery and a live change must still match.
    std::uint64_t ownerGeneration = 0;
    std::uint64_t sessionRevision = 1;
    std::uint64_t bindingRevision = 1;
    // The connected control client (any number that changes with the connection); 0 when none.
    std::uint64_t controlClient = 0;

    bool routingInitialized = false;
    bool bindingsUsable = true;
    QString bindingError;
    QString audioMode = QStringLiteral("shared");
    QString sceneName = QStringLiteral("workspace");
    QJsonObject sessionDocument;

    // What the settings store holds, and what the running engine uses.
    QJsonArray savedInputBindings;
    QJsonArray savedOutputBindings;
    QJsonObject savedPreviewOutput;
    QJsonArray activeInputBindings;
    QJsonArray activeOutputBindings;
    QJsonObject activePreviewOutput;
    QString monitorMixId = QStringLiteral("mix-monitor");
    QString inputId;
    QString monitorEndpointId;
    QString outputEndpointId;
    std::optional<QString> monitorSelection;
    QString automaticMonitorEndpoint;
    // Until this steady-clock time (ns) the user's last monitor selection holds against device changes.
    std::int64_t monitorSelectionHoldUntilNs = 0;

    // The running graph's prepared module instances.
    session::ModuleRecordTable moduleInstances;

    QJsonObject deviceInventory;
    bool firstInventoryPending = false;

    // Device arrivals and change fingerprints.
    QJsonObject pendingMicrophoneArrival;
    DeviceWorkSets deviceWorkSets;
    QByteArray inputRecoveryKey;
    QByteArray microphoneRebindKey;
    std::optional<QString> microphoneRebindEndpoint;

    bool isClientConnected() const { return controlClient != 0; }
    // The configured (saved) binding state as the routing decisions read it.
    RoutingBindingsSnapshot savedSnapshot() const;
    // A binding change: drops the remembered microphone arrival and takes the next revision, or marks
    // the bindings unusable once the revision has run out (it is sent as a JSON number).
    void bumpBindingRevision();
};

} // namespace zolv::engine
