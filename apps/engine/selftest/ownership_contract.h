#pragma once

#include "apps/engine/selftest/runner_fixtures.h"

#include <span>

namespace zolv::engine::selftest {

// One scenario group of the suite and the number it runs at.
struct ContractGroup {
    int number = 0;
    bool (*run)(RunnerFixtures &fixtures) = nullptr;
};

// The suite's groups in the runner's fixed order.
std::span<const ContractGroup> ownershipContractGroups();

// Runs `groups` in order on one set of runner fixtures and stops at the first that fails; the
// fixtures are released in reverse order of creation on every exit. True when every group passed.
bool runOwnershipContractGroups(std::span<const ContractGroup> groups);

} // namespace zolv::engine::selftest

namespace zolv::engine {

// The engine's self-test of native audio ownership and timing, without any audio device: every
// group of ownershipContractGroups. At the first failed check it prints "native audio ownership
// contract failed at N" on standard error and returns false; nothing later runs.
bool runNativeAudioOwnershipContract();

} // namespace zolv::engine
