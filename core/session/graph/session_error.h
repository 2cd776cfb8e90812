#pragma once

#include <cstdint>

namespace zolv::session {

// Why a graph description cannot be built. Returned through an optional out-parameter by the
// graph validation, and thrown as a plain value inside graph construction.
enum class Error : std::uint32_t {
    ok = 0,
    capacityExceeded = 1,
    zeroObjectId = 2,
    duplicateObjectId = 3,
    missingReference = 4,
    sourceCountedTwice = 5,
    duplicateSend = 6,
    outputPairBound = 7,
    invalidParameter = 8,
    effectNotImplemented = 9,
    unsupportedSampleRate = 10,
    invalidBlockCapacity = 11,
    voiceTransformOrder = 12,
    linearPhaseAccuracy = 13,
    preparationResources = 14,
    pluginWorkerMismatch = 15,
    pluginWorkerShared = 16,
    moduleMismatch = 17,
    moduleShared = 18,
    duckTriggerTarget = 19,
    voiceChangerPreparation = 20,
};

// The fixed English text of a code, in static storage; "unknown error" above the last code.
const char *errorText(std::uint32_t code);
const char *errorText(Error error);

} // namespace zolv::session
