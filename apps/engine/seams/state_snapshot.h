#pragma once

#include "apps/engine/state/telemetry/copy_monitor_warning.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <vector>

namespace zolv::engine {

// What the state document reads of the system route guardian and the external sources.
struct StateNeighbourFacts {
    QString guardedOutputId;     // the guarded spare's native id; the Runtime takes it from the external sources
    QString mutedSpareOutputId;  // the spare output the system-sound takeover muted
    bool guardianClient = false;
    bool leaseActive = false;
    bool guardianHealthy = false;
    QStringList takeoverMutedEndpoints; // endpoints whose mute the engine holds through a guardian
    std::vector<CaptureSourceFacts> captureSources; // system, music, then applications by key
    // {"requested", "pending", "error"} of the local monitor mute.
    QJsonObject monitorMute{{QStringLiteral("requested"), false},
                            {QStringLiteral("pending"), false},
                            {QStringLiteral("error"), QString()}};
};

// The parts of the state document that belong to subsystems the Runtime does not hold itself.
class StateSnapshot
{
public:
    virtual ~StateSnapshot() = default;
    // Adds its keys to the state document. Of the Runtime's keys it may replace only the status
    // objects of those subsystems ("autoRecovery", "obs", "tuning", "resources", "plugins",
    // "windowsSystemRoute", "external", "system", "virtualEndpoint"); the others stay.
    virtual void addTo(QJsonObject &state) const = 0;
    virtual StateNeighbourFacts neighbourFacts() const { return {}; }
};

} // namespace zolv::engine
