/*
 * Names the stages of opening a stream and returns a client's stream state to its starting values.
 * The destructor goes through the same `release` as an explicit call, so that function has to cope
 * with running more than once.
 */
#include "core/audio/engine/paths/stream_client.h"

#include <array>

namespace zolv::engine {

namespace {

// A name's position is its stage number, so a new stage must take the matching place: 3 gives
// "get-device", 23 the last entry, and 24 is already "unknown".
constexpr std::array<const char *, 24> kStageNames = {
    "not-started",
    "create-path-events",
    "wait-ready",
    "get-device",
    "activate-client",
    "get-mix-format",
    "get-device-period",
    "validate-device-period",
    "validate-format",
    "create-event",
    "exclusive-initialize",
    "shared-query",
    "shared-modern-initialize",
    "shared-reactivate",
    "shared-legacy-initialize",
    "set-event",
    "get-buffer-size",
    "get-render-buffer",
    "release-render-buffer",
    "get-service",
    "start-stream",
    "com-apartment",
    "create-enumerator",
    "capture-startup-cadence",
};

} // namespace

const char *streamStageName(std::uint32_t stage)
{
    return stage < kStageNames.size() ? kStageNames[stage] : "unknown";
}

StreamClient::StreamClient() = default;

StreamClient::~StreamClient()
{
    release();
}

void StreamClient::release()
{
    using platform::host::E_NOTIMPL;
    platform::host::coTaskMemFree(format);
    // Cleared at once, so that a later release, such as the destructor's, cannot free the same
    // block again.
    format = nullptr;
    event.reset();
    storedSnapshot = PathSnapshot{};
    fadeRemaining = 0;
    bufferFrames = periodFrames = 0;
    clockFrequency = 0;
    fixedEnginePeriod = false;
    ultraLowPeriod = defaultPeriod = fundamentalPeriod = minPeriod = maxPeriod = 0;
    requestedPeriod = currentEnginePeriod = 0;
    // The stage reached is lost here; whoever wants to report it has to read it before releasing.
    stage = StageNotStarted;
    // Zero would read as S_OK, a success, so the results go back to an error code instead.
    for (auto *result : {&queryResult, &initializeResult, &legacyInitializeResult, &currentPeriodResult, &latencyResult})
        result->store(E_NOTIMPL);
    for (auto *counter : {&framesTransferred, &devicePositionUs, &silentFrames, &discontinuities, &eventCount,
                          &eventIntervalTotalUs, &eventIntervalMaxUs})
        counter->store(0);
    paddingBefore = 0;
    paddingAfter = 0;
    qpcFrequency = lastEventQpc = 0;
    cadencePrimed = false;
    averageEventIntervalUs = 0.0;
    clockRateRatio = 0.0;
    streamLatency = defaultDevicePeriod = minimumDevicePeriod = 0;
    modernShared = isFloat = exclusive = false;
    containerBytes = validBits = 0;
}

} // namespace zolv::engine
