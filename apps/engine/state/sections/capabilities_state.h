#pragma once

#include <QJsonObject>
#include <QString>

namespace zolv::engine {

// What decides the two capability objects of the state document.
struct CapabilityFacts {
    bool nativeEngine = false;      // the native audio engine exists
    bool running = false;           // audio runs
    bool graphInstalled = false;    // a session graph is installed
    bool processLoopback = false;   // per-application capture is possible here
    bool originalPlaybackManaged = false;

    bool operator==(const CapabilityFacts &) const = default;
};

// The system route holds the guarded output, or else no spare output is muted for the system-sound
// takeover and a healthy guardian holds an admitted lease: the application's own playback is then
// under the engine's control.
bool originalPlaybackManaged(const QString &guardedOutputId, const QString &mutedSpareOutputId, bool guardianClient,
                             bool leaseActive, bool guardianHealthy);

// "sessionCapabilities": what this engine can do now.
QJsonObject sessionCapabilities(const CapabilityFacts &facts);

// "sessionDocumentCapabilities": what a session document may describe, whatever the platform offers.
QJsonObject sessionDocumentCapabilities();

} // namespace zolv::engine
