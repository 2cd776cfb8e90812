/*
 * Turns a detected fault into a cause, a latched ownership word and one text line. The functions
 * keep no state of their own, so the caller passes the word value that the line reports.
 */
#include "apps/engine/lifecycle/audio_fault_latch.h"

namespace zolv::engine {

AudioFaultCause classifyAudioFault(bool deviceChange, bool controlTimedOut, bool pathFailure)
{
    // The first true answer wins: a timeout together with a path failure gives ControlTimeout.
    if (deviceChange)
        return AudioFaultCause::DeviceChange;
    if (controlTimedOut)
        return AudioFaultCause::ControlTimeout;
    if (pathFailure)
        return AudioFaultCause::NativeContract;
    return AudioFaultCause::ControlFailure;
}

QString audioFaultCauseName(AudioFaultCause cause)
{
    switch (cause) {
    case AudioFaultCause::DeviceChange: return QStringLiteral("device-change");
    case AudioFaultCause::ControlTimeout: return QStringLiteral("control-timeout");
    case AudioFaultCause::NativeContract: return QStringLiteral("native-contract");
    case AudioFaultCause::ControlFailure: break;
    }
    // Reached by ControlFailure, and by a value outside the enumerators.
    return QStringLiteral("control-failure");
}

bool latchWordForFault(AudioOwnershipWord &word)
{
    const std::uint64_t first = word.load();
    const std::uint64_t second = word.load();
    if ((ownership::flagsOf(first) & ownership::kLatched) || ownership::epochOf(first) != ownership::epochOf(second)
        || ownership::tokenOf(first) != ownership::tokenOf(second))
        return false;
    // Token and epoch come from the first read, so the latch is tied to the state that was checked
    // above.
    return latchAudioOwnership(word, ownership::tokenOf(first), ownership::epochOf(first));
}

QString audioFaultLine(AudioFaultCause cause, std::uint64_t ownerGeneration, std::uint64_t claimGeneration,
                       std::uint64_t word, qint64 observedAtMs)
{
    // Each arg() fills the lowest remaining marker, so the calls must stay in the order of the
    // fields.
    return QStringLiteral("ZolvAudioFault cause=%1 owner=%2 generation=%3 token=%4 epoch=%5 observedAtMs=%6")
        .arg(audioFaultCauseName(cause))
        .arg(ownerGeneration)
        .arg(claimGeneration)
        .arg(ownership::tokenOf(word))
        .arg(ownership::epochOf(word))
        .arg(observedAtMs);
}

} // namespace zolv::engine
