/*
 * Reports the monitor copy policy from the engine's atomics, along with a process-wide flag that
 * says who manages original playback. One template fills whichever member collector it is given,
 * so both report forms carry the same keys and values.
 */
#include "core/audio/engine/reports/copy_policy_report.h"

#include "core/audio/engine/engine_data.h"
#include "core/audio/engine/reports/json_members.h"
#include "core/audio/engine/reports/json_report_text.h"

#include <QJsonObject>

#include <atomic>

namespace zolv::engine {

namespace {

std::atomic<bool> &playbackManagedFlag()
{
    // A local static is built on first use, so the flag is ready even for a call made during
    // static initialisation.
    static std::atomic<bool> managed{false};
    return managed;
}

} // namespace

bool originalPlaybackManaged()
{
    return playbackManagedFlag().load(std::memory_order_acquire);
}

void setOriginalPlaybackManaged(bool managed)
{
    // Pairs with the acquire load: a thread that reads the new value also sees what was written
    // before it was set.
    playbackManagedFlag().store(managed, std::memory_order_release);
}

template <typename Members>
typename Members::Object monitorCopyPolicy(const WasapiAudio::Data &engine)
{
    // Only the lowest bit decides: 3 allows the copy, 2 protects.
    const bool allowCopy = (engine.copyPolicy.load() & 1) != 0;
    // Each blocking flag is read once, so `blocked` always agrees with the two members it is made
    // from.
    const bool previewBlocked = engine.previewBlocked.load() != 0;
    const bool additionalMonitorBlocked = engine.additionalMonitorBlocked.load() != 0;
    Members policy;
    policy.insert(QStringLiteral("policy"), allowCopy ? QStringLiteral("allow-copy") : QStringLiteral("protect"));
    policy.insert(QStringLiteral("blocked"), previewBlocked || additionalMonitorBlocked);
    policy.insert(QStringLiteral("previewBlocked"), previewBlocked);
    policy.insert(QStringLiteral("additionalMonitorBlocked"), additionalMonitorBlocked);
    policy.insert(QStringLiteral("copyPresent"), engine.copyPresent.load() != 0 || additionalMonitorBlocked);
    policy.insert(QStringLiteral("localCopyOmitted"), engine.localCopyOmitted.load() != 0);
    policy.insert(QStringLiteral("originalPlaybackManaged"), originalPlaybackManaged());
    return policy.object();
}

// The template's body lives in this source file, so another `Members` type needs its own
// instantiation here to link.
template JsonMembers::Object monitorCopyPolicy<JsonMembers>(const WasapiAudio::Data &);
template JsonReportText::Object monitorCopyPolicy<JsonReportText>(const WasapiAudio::Data &);

QJsonObject WasapiAudio::monitorCopyPolicyJson() const
{
    return monitorCopyPolicy<JsonMembers>(*m_data);
}

} // namespace zolv::engine
