#pragma once

#include "core/audio/engine/ownership/ownership_word.h"

#include <QString>

#include <cstdint>

namespace zolv::engine {

// Why running audio was stopped, as the fault line names it; in this order of precedence.
enum class AudioFaultCause { DeviceChange, ControlTimeout, NativeContract, ControlFailure };

// A device change outranks the engine's own answers; without an engine both answers are false.
AudioFaultCause classifyAudioFault(bool deviceChange, bool controlTimedOut, bool pathFailure);
QString audioFaultCauseName(AudioFaultCause cause);

// Latches the word for a fault: only while it is unlatched and two reads agree on its epoch and
// token; the epoch moves on by one (a poisoned one stays). Retries only while neither changed; false
// when somebody else latched or moved the word first.
bool latchWordForFault(AudioOwnershipWord &word);

// "ZolvAudioFault cause=… owner=… generation=… token=… epoch=… observedAtMs=…" over the word as it
// stands after the latch.
QString audioFaultLine(AudioFaultCause cause, std::uint64_t ownerGeneration, std::uint64_t claimGeneration,
                       std::uint64_t word, qint64 observedAtMs);

} // namespace zolv::engine
