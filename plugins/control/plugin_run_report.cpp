/*
 * Turns a statistics snapshot into a JSON object and names its status codes through a fixed table.
 * A recorded fault takes precedence as the cause, while the current status is reported beside it.
 */
#include "plugins/control/plugin_run_report.h"

#include <array>

namespace zolv::plugins {

namespace {

// Position of "history-invalidated" in the name table, used for codes beyond its end.
constexpr std::uint32_t kHistoryInvalidated = 10;

// In the name table these are crashed, protocol-error, processing-error and deadline-overload.
bool isFaultReason(std::uint32_t reason)
{
    return reason == 4 || reason == 5 || reason == 6 || reason == 12;
}

// Many JSON readers hold numbers as doubles, exact only up to 2^53, so 64-bit counters are written
// as text.
QString decimal(std::uint64_t value)
{
    return QString::number(value);
}

} // namespace

QString pluginRunStatusName(std::uint32_t status)
{
    // The position is the status code, so a new name belongs at the end.
    static constexpr std::array<const char *, 14> names = {
        "starting",  "ready",       "paused",              "late",           "crashed",
        "protocol-error", "processing-error", "restart-required", "cancelled", "unsupported",
        "history-invalidated", "transport-held", "deadline-overload", "control-unresponsive"};
    return QString::fromLatin1(names[status < names.size() ? status : kHistoryInvalidated]);
}

QJsonObject pluginRunStatusJson(const IsolatedPlugin::Statistics &statistics)
{
    // Fault reason 4 with status 10 gives the cause "crashed" and the observed status
    // "history-invalidated"; fault reason 0 makes the status the cause.
    const std::uint32_t cause = isFaultReason(statistics.faultReason) ? statistics.faultReason : statistics.status;
    return QJsonObject{
        {"version", 1},
        {"cause", pluginRunStatusName(cause)},
        {"observedStatus", pluginRunStatusName(statistics.status)},
        {"workerPid", qint64(statistics.workerPid)},
        {"workerExitObserved", statistics.workerExitObserved},
        {"workerExitCode", qint64(statistics.workerExitCode)},
        {"workerExitSignal", qint64(statistics.workerExitSignal)},
        {"sampleRate", qint64(statistics.sampleRate)},
        {"maxBurstFrames", qint64(statistics.maxBurstFrames)},
        {"quantumFrames", qint64(statistics.quantumFrames)},
        {"transportLatencyFrames", qint64(statistics.transportLatencyFrames)},
        {"streamGeneration", decimal(statistics.streamGeneration)},
        {"dueBlocks", decimal(statistics.dueBlocks)},
        {"lateBlocks", decimal(statistics.lateBlocks)},
        {"missedCallbacks", decimal(statistics.missedCallbacks)},
        {"staleBlocks", decimal(statistics.staleBlocks)},
        {"callbackCount", decimal(statistics.callbackCount)},
        {"lastCallbackGap", statistics.lastCallbackGap},
        {"terminationRequested", statistics.terminationRequested},
        {"terminationConfirmed", statistics.terminationConfirmed},
    };
}

} // namespace zolv::plugins
