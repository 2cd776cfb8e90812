#pragma once

#include "apps/engine/selftest/runner_fixtures.h"
#include "core/audio/engine/commands/control_command.h"
#include "core/audio/engine/paths/input/input_capture.h"

#include <cstdint>

namespace zolv::engine::selftest {

inline constexpr std::uint64_t kRingFixtureGeneration = 7;

// Makes the ring fixture engine into `fixtures`: the performance-counter frequency, the stop,
// command and acknowledgement events, a fresh voice chain at 48 kHz, the graph library's tables and
// applied generation 7. False after printing the failed check's line.
bool makeRingFixtureEngine(RunnerFixtures &fixtures);

// Ring injection: posts the whole command into the engine's control ring (refused when 64 are
// pending: the failure line of `check`) and applies the ring once on this thread, as the engine
// thread would.
bool injectCommand(WasapiAudio::Data &data, const ControlCommand &command, int check);

// A command of `kind` stamped with the fixture generation and `sequence`.
ControlCommand ringCommand(std::uint32_t kind, std::uint64_t sequence);

// The input group reset of the fixtures: the engine's capture restart at `epoch` (unprimed, ratio
// 1, every lane's converter history, DC blocker, gate, block and meters forgotten, no fade-in), and
// the surplus watch and the capture-limit deadline cleared.
void resetInputGroup(InputCapture &group, std::uint64_t epoch);

} // namespace zolv::engine::selftest
