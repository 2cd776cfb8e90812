#pragma once

#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <functional>

namespace zolv::engine {

class Runtime;

namespace contracts {

struct PanelRun;
class PanelSocketClient;

// What the sound-effect scenario calls of the engine beside the control operations: the engine's
// own by default; a test wraps one slot to plant a fault.
struct SoundEffectScenarioCalls {
    // The playing clips mixed for `frames` frames into the monitor, live and meter feeds (interleaved
    // stereo, zeroed first; the meter feed is the one `effects` is metered from).
    std::function<void(Runtime &runtime, float *monitor, float *live, float *meter, std::int64_t frames)> mixSoundEffects;
    // Room for a clip of `bytes` in the loaded clips' memory.
    std::function<bool(Runtime &runtime, std::int64_t bytes)> reserveSoundEffectMemory;

    static SoundEffectScenarioCalls engineOwn();
};

// The control socket scenario's road for one request line to R over the client.
struct ControlSocketScenarioCalls {
    std::function<bool(PanelSocketClient &client, Runtime &runtime, int id, const QString &op, const QJsonObject &args)> send;

    static ControlSocketScenarioCalls engineOwn();
};

// On R (the run's current runtime, both latches set): a generated float clip and a malformed file
// prepared through the sound-effect commands: no play under the emergency latch, preparation with
// audio stopped, the clip's duration and peak, the monitor, live and meter feeds of a play and of a
// preview, a repeated play restarting, and "failed" for a file that is not audio. Leaves R with the
// emergency latch clear and audio stopped; the clip files stay in the run's wave directory.
bool soundEffectScenario(PanelRun &run, const SoundEffectScenarioCalls &calls);

// On R, the last scenario, the one over the real control channel: the ids 1, 1 and 2 acknowledged
// [true, false, true], then both latches released by commands, the client gone, and R clean in
// memory and in its stored safety settings.
bool controlSocketScenario(PanelRun &run, const ControlSocketScenarioCalls &calls);

} // namespace contracts
} // namespace zolv::engine
