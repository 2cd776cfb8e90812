#pragma once

#include "apps/engine/routing/mix_output_endpoints.h"

#include <QFutureWatcher>
#include <QJsonObject>
#include <QObject>
#include <QStringList>
#include <QTimer>

#include <memory>

namespace zolv::engine {

// The external-source inventory before the first enumeration and under the fixture discovery.
QJsonObject emptyExternalSourceInventory();

// The Runtime's application sources (runtime_external_binding.cpp; the pump and the listing's refresh
// in runtime/runtime_timers.cpp): the saved selections, the captures waiting to start and the
// external-source listing with its refresh. Main thread only.
struct RuntimeApplicationSources {
    QTimer capturePumpTimer;
    QTimer refreshTimer;
    QFutureWatcher<QJsonObject> *refreshWatcher = nullptr;
    // On the sound server: new playback streams refresh the external-source listing.
    std::unique_ptr<QObject> newPlaybackWatch;
    bool refreshAgain = false;
    QJsonObject selections;
    QStringList pendingCaptures;
    QJsonObject listing = emptyExternalSourceInventory();
    // Asked for on every tick by the spare output and the system source.
    mutable MixOutputEndpoints mixOutputEndpoints;
};

} // namespace zolv::engine
