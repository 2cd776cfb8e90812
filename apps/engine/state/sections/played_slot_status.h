#pragma once

#include <QJsonObject>
#include <QString>

#include <array>
#include <cstdint>
#include <optional>

namespace zolv::engine {

// What the state reports of the virtual slots where ordinary output streams play them (the sound
// server), with no endpoint transport to ask: a slot is ready while the engine reports its output
// on the slot's own output connected, it carries the mix that output plays, and what records it
// is the endpoint the inventory's slot entry names (the slot's source, in the form in which the
// inventory's inputs decode), so that the slot-present test finds it among the inputs.
struct PlayedSlotStatus {
    std::array<QString, 5> recordingEndpoints;
    std::array<bool, 5> ready{};
    std::array<std::uint64_t, 5> mixKeys{};
};

// `slotOutputs`: the output that plays each slot (Base64 like the inventory's ids), empty while
// none; `engineStatus` the engine's status report ("outputs" with "deviceId", "connected", "mix").
PlayedSlotStatus playedSlotStatus(const QJsonObject &inventory, const QJsonObject &engineStatus,
                                  const std::array<QString, 5> &slotOutputs);

} // namespace zolv::engine
