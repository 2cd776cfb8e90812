/*
 * Builds two JSON capability reports, one from the engine facts passed in and one with fixed
 * values only. The live report varies with whether the native engine runs, a graph is installed
 * and process loopback exists, while the document report is the same on each call. A separate
 * predicate decides whether original playback counts as managed. No state is kept between calls.
 */
#include "apps/engine/state/capabilities_state.h"

namespace zolv::engine {

namespace {

constexpr int kPhysicalInputCount = 61;
constexpr int kApplicationInputCount = 62;
constexpr int kMixCount = 5;

} // namespace

// A non-empty guarded output id settles the answer alone, whatever the guardian flags say. Without
// one, a muted spare output id forces false: with an empty guarded id and a spare of "x", the
// result is false even when client, lease and health all hold.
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
    // Without process loopback the mode stays "unavailable" even if original playback is managed,
    // and the application input count below is 0 instead of 62.
    QString captureMode = QStringLiteral("unavailable");
    if (facts.processLoopback)
        captureMode = facts.originalPlaybackManaged ? QStringLiteral("selected-process-takeover") : QStringLiteral("copy-only");
    return QJsonObject{
        {QStringLiteral("windowsSimplePlayback"), true},
        {QStringLiteral("backend"), QStringLiteral("wasapi-session")},
        {QStringLiteral("available"), true},
        {QStringLiteral("active"), active},
        {QStringLiteral("graph"), active && facts.graphInstalled},
        {QStringLiteral("duck"), false},
        {QStringLiteral("radio"), true},
        {QStringLiteral("outputBindings"), true},
        {QStringLiteral("inputBindings"), true},
        {QStringLiteral("independentPreview"), true},
        {QStringLiteral("exclusiveLowLatency"), true},
        {QStringLiteral("physicalInputCount"), kPhysicalInputCount},
        {QStringLiteral("applicationInputCount"), facts.processLoopback ? kApplicationInputCount : 0},
        {QStringLiteral("mixCount"), kMixCount},
        {QStringLiteral("applicationCaptureMode"), captureMode},
        {QStringLiteral("applicationOriginalManaged"), facts.originalPlaybackManaged},
        {QStringLiteral("appInputRouted"), false},
        {QStringLiteral("reason"), QString()},
    };
}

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
