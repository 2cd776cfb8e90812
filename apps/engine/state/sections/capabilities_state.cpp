/*
 * Describes what the audio session can do, once from the current engine facts and once as a fixed
 * set for session documents. Both take their counts from the same constants, so the limits they
 * state agree. A separate test decides whether the original playback of captured applications
 * counts as managed.
 */
#include "apps/engine/state/sections/capabilities_state.h"

#include "core/audio/engine/reports/json_members.h"

namespace zolv::engine {

namespace {

constexpr int kPhysicalInputCount = 61;
constexpr int kApplicationInputCount = 62;
constexpr int kMixCount = 5;

} // namespace

// A guarded output is enough by itself. Without one, the guardian must be a client with an active,
// healthy lease and no spare output may be muted: a non-empty mutedSpareOutputId gives false even
// if the other three hold.
bool originalPlaybackManaged(const QString &guardedOutputId, const QString &mutedSpareOutputId, bool guardianClient,
                             bool leaseActive, bool guardianHealthy)
{
    if (!guardedOutputId.isEmpty())
        return true;
    return mutedSpareOutputId.isEmpty() && guardianClient && leaseActive && guardianHealthy;
}

QJsonObject sessionCapabilities(const CapabilityFacts &facts)
{
    const bool active = facts.nativeEngine && facts.running;
    // Without process loopback the mode stays "unavailable", whatever the playback flag says; with
    // it, the flag chooses between takeover and copying.
    QString captureMode = QStringLiteral("unavailable");
    if (facts.processLoopback)
        captureMode = facts.originalPlaybackManaged ? QStringLiteral("selected-process-takeover") : QStringLiteral("copy-only");
    JsonMembers capabilities;
    capabilities.insert(QStringLiteral("windowsSimplePlayback"), true);
    capabilities.insert(QStringLiteral("backend"), QStringLiteral("wasapi-session"));
    capabilities.insert(QStringLiteral("available"), true);
    capabilities.insert(QStringLiteral("active"), active);
    // An installed graph is reported only while the native engine runs.
    capabilities.insert(QStringLiteral("graph"), active && facts.graphInstalled);
    capabilities.insert(QStringLiteral("duck"), false);
    capabilities.insert(QStringLiteral("radio"), true);
    capabilities.insert(QStringLiteral("outputBindings"), true);
    capabilities.insert(QStringLiteral("inputBindings"), true);
    capabilities.insert(QStringLiteral("independentPreview"), true);
    capabilities.insert(QStringLiteral("exclusiveLowLatency"), true);
    capabilities.insert(QStringLiteral("physicalInputCount"), kPhysicalInputCount);
    // Drops to 0 without process loopback, in step with the "unavailable" capture mode.
    capabilities.insert(QStringLiteral("applicationInputCount"), facts.processLoopback ? kApplicationInputCount : 0);
    capabilities.insert(QStringLiteral("mixCount"), kMixCount);
    capabilities.insert(QStringLiteral("applicationCaptureMode"), captureMode);
    capabilities.insert(QStringLiteral("applicationOriginalManaged"), facts.originalPlaybackManaged);
    capabilities.insert(QStringLiteral("appInputRouted"), false);
    capabilities.insert(QStringLiteral("reason"), QString());
    return capabilities.object();
}

// Takes no facts, so it gives the full application input count even where sessionCapabilities
// reports 0.
QJsonObject sessionDocumentCapabilities()
{
    return QJsonObject{
        {QStringLiteral("graph"), true},
        {QStringLiteral("duck"), false},
        {QStringLiteral("radio"), true},
        {QStringLiteral("mixCount"), kMixCount},
        {QStringLiteral("physicalInputCount"), kPhysicalInputCount},
        {QStringLiteral("applicationInputCount"), kApplicationInputCount},
        {QStringLiteral("editing"), true},
    };
}

} // namespace zolv::engine
