#pragma once

#include "core/audio/engine/engine_data.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <memory>
#include <unordered_map>

namespace zolv::engine {

// What the output and input binding applications share. Control thread.

// Channels 0 to 31 of an endpoint may be bound.
inline constexpr std::int32_t kMaxBindingChannel = 32;

// The endpoint id of a binding, strictly decoded; empty when it is not clean Base64 of a non-empty
// id without zero bytes.
QByteArray strictEndpointId(const QString &encoded);

// A result code as eight lower-case hexadecimal digits.
QString hexCode(platform::host::HRESULT hr);

bool channelInRange(std::int32_t channel);

// Whether two channel pairs have a channel in common.
template <typename Binding>
bool sharesChannel(const Binding &a, const Binding &b)
{
    return a.left == b.left || a.left == b.right || a.right == b.left || a.right == b.right;
}

// The engine can take a binding command: its thread runs and, in a session-only engine, a graph is
// installed (else `noGraphText`). False with the refusal in `error`.
bool engineTakesBindings(const WasapiAudio::Data &data, const QString &noGraphText, QString &error);

// The installed graph as the control side holds it (a built graph's mixes and sources never change).
const session::SessionGraph *installedGraphOf(const WasapiAudio::Data &data);

// Erases the plans the engine has retired from `table`, then returns the plan last posted (null
// when none).
template <typename Plan, typename Ring>
const Plan *runningPlanAfterRetirement(Ring &retired, std::unordered_map<std::uint64_t, std::shared_ptr<Plan>> &table,
                                       std::uint64_t postedKey)
{
    std::uint64_t key = 0;
    while (retired.pop(key))
        table.erase(key);
    const auto entry = table.find(postedKey);
    return entry == table.end() ? nullptr : entry->second.get();
}

// Registers `plan` under a new object key, carries it in `command` and submits it. A command that
// never reached the ring takes the plan out again; an applied one becomes the posted plan.
template <typename Plan>
bool submitPlanCommand(WasapiAudio &audio, ControlCommand &command,
                       std::unordered_map<std::uint64_t, std::shared_ptr<Plan>> &table, std::shared_ptr<Plan> plan,
                       std::uint64_t &postedKey, QString &error)
{
    const std::uint64_t key = audio.data().objectKeyCounter.fetch_add(1) + 1;
    command.targetKey = key;
    table[key] = std::move(plan);
    bool queued = false;
    const bool applied = audio.submitControlCommand(command, error, &queued);
    if (!queued)
        table.erase(key);
    if (applied)
        postedKey = key;
    return applied;
}

} // namespace zolv::engine
