#pragma once

#include "platform/host/timing/services.h"
#include "platform/host/vocabulary/hresult.h"

#include <cstdint>
#include <span>

namespace zolv::engine::selftest {

// One control time-out owner case on an engine object of its own, its engine thread in fixture
// mode on the no-device timer with hooks standing for its native calls. Cases:
//  0 a native write fails on its own (boundary 0 before producing, 1 after producing, 2 after
//    converting): a native fault, published once at the thread's exit; with 0x800705B4 at
//    boundary 0 the engine then restarts cleanly
//  1 the engine thread is held inside its native call once the binding's plan is in place: the
//    binding misses the deadline, the control side latches once and types the time-out; the woken
//    thread sees the control time-out and stops without a native fault
//  2 as 1, the held write then failing on its own: one more, independent, fault
//  3 the native write fails before any command (its status set, its fault not yet published): the
//    binding is refused and the control side latches once; the publication follows at exit
//  4 the capture's native call fails at its first step (boundary 3): the capture degrades on its
//    own (its result kept apart, the engine's clear, ownership untouched) and a later binding still
//    times out as the control side's alone
//  5 as 4, the capture failing where the privacy command (the microphone muted) drains it
//  6 the engine block itself publishes a fault while the binding is pending: no second latch
//  7 the native capture call fails before its loop (3), inside it before writing (4) or after
//    writing (5): a native fault as in case 0.
// Prints "CONTROL_TIMEOUT_OWNER case=.. boundary=.. code=.. ... passed=1", or at a failed stage
// "CONTROL_TIMEOUT_OWNER_FAILURE case=.. boundary=.. stage=.." on standard error; true when passed.
bool runControlTimeoutOwnerScenario(platform::host::Services &services, std::uint32_t ownerCase, std::int32_t boundary,
                                    platform::host::HRESULT code);

struct ControlTimeoutCase {
    std::uint32_t ownerCase = 0;
    std::int32_t boundary = 0;
    platform::host::HRESULT code = 0;
};

// The group's cases in their fixed order.
std::span<const ControlTimeoutCase> controlTimeoutCases();

// The group on `services`: the cases in order, stopping at the first that fails (the contract's
// failure line then names that call's check).
bool runControlTimeoutCases(platform::host::Services &services, std::span<const ControlTimeoutCase> cases);

} // namespace zolv::engine::selftest
