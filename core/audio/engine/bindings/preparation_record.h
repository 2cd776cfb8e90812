#pragma once

#include "core/audio/engine/commands/control_command.h"
#include "core/audio/engine/engine_constants.h"

#include <array>
#include <cstdint>
#include <memory>

namespace zolv::engine {

// Why an output binding of an audio start was refused (0: none).
enum InitialOutputBindingReason : std::uint8_t {
    BindingReasonNone = 0,
    BindingReasonIdEmpty = 1,
    BindingReasonIdEncoding = 2,
    BindingReasonIdNul = 3,
    BindingReasonIdUtf8 = 4,
    BindingReasonChannelRange = 5,
    BindingReasonChannelPair = 6,
    BindingReasonMixMissing = 7,
};

// The first invalid output binding of an audio start; all zero when none.
struct InitialOutputBindingError {
    std::uint8_t reason = BindingReasonNone;
    std::int32_t bindingIndex = 0; // 1-based position of the binding
    std::int32_t left = 0;
    std::int32_t right = 0;
    std::uint8_t mixPresent = 0; // the binding's mix exists in the graph
};

// "id-empty", "id-encoding", "id-nul", "id-utf8", "channel-range", "channel-pair", "mix-missing"
// for 1 to 7, "none" for any other value.
const char *initialOutputBindingErrorName(std::uint8_t reason);

// What an audio start prepares before the engine sees any of it, kept by the device work beside the
// engine until the engine adopts it in one command.
//
// Thread use: the preparation thread fills it; the runtime's main thread arms owner tokens on it.
struct PreparationRecord {
    InitialOutputBindingError bindingError;
    std::shared_ptr<session::SessionGraph> graph;
    std::shared_ptr<private_audio::MonitorStage> monitorStage;
    DeviceRecord deviceRecord;
    platform::EndpointTransport *transport = nullptr;
    std::array<std::uint64_t, kVirtualOutputSlots> slotMixKeys{}; // live, mix2 .. mix5
    // The keys of the built-in sources and of the monitor and live mixes, as a graph installation
    // names them: the adopted graph routes the external and effect inputs by them from its first block.
    std::array<std::uint64_t, kRoleIdCount> roleIds{};
    std::shared_ptr<InputPlan> inputPlan;
    std::shared_ptr<OutputPlan> outputPlan;
};

// A zeroed record; deleting it releases its four shared references.
std::unique_ptr<PreparationRecord> makePreparationRecord();
// The record's first invalid output binding, copied whole for the runtime.
InitialOutputBindingError ownerStateSnapshot(const PreparationRecord &record);

} // namespace zolv::engine
