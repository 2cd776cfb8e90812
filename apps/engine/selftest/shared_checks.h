#pragma once

#include "core/audio/engine/engine_data.h"

#include <QJsonObject>
#include <QString>

#include <cstdint>

namespace zolv::session {
class SessionGraph;
}

// Checks the suite runs more than once, or that form a contract of their own.

namespace zolv::engine::selftest {

// The monitor copy policy object the engine should report (WasapiAudio::monitorCopyPolicyJson)
// for the given policy ("protect" or "allow-copy") and flags: "localCopyOmitted" always false,
// "originalPlaybackManaged" the byte the suite keeps the engine's own fact in.
void expectedMonitorCopyPolicy(const std::uint8_t *originalPlaybackManaged, QJsonObject &out, const QString &policy,
                               bool blocked, bool previewBlocked, bool additionalMonitorBlocked, bool copyPresent);

// What the monitor volume ramp works on: the engine (its setter), its record (whose blocks it runs
// on this thread) and the installed graph whose mixes 20 to 24 it reads.
struct MonitorVolumeRampBlock {
    WasapiAudio *engine = nullptr;
    WasapiAudio::Data *data = nullptr;
    const session::SessionGraph *graph = nullptr;
};

// The monitor volume contract on a monitor lane at `level` and gain 1, with a live lane at 0.15
// and mixes 20 to 24 at 0, 0.15, 0.3, 0.45 and 0.6: invalid volumes refused; 0.25 ramps the
// monitor down (at most level / 240 a frame) and settles at a quarter; 0 silences the monitor
// alone; 1 ramps it back up. Each block is one engine block of 256 frames. False after printing
// the failed step's line.
bool checkMonitorVolumeRamp(const MonitorVolumeRampBlock &block, float level);

// What the input conversion refill works on: a fixture input at 44.1 kHz stereo float in the
// engine's current input plan, its capture (input group), 441 frames of source audio and the
// engine record.
struct InputConversionRefill {
    InputPath *input = nullptr;
    InputCapture *group = nullptr;
    const float *sourceFrames = nullptr; // 441 stereo frames
    WasapiAudio::Data *data = nullptr;
};

inline constexpr std::uint32_t kRefillSourceFrames = 441;
inline constexpr std::uint32_t kRefillInputRate = 44100;

// Empties the capture ring, resets the group (unprimed, ratio 1, rebuffer and underrun counts 0)
// and each lane's converter for 44.1 to 48 kHz with its conditioning, pushes the source twice
// (882 frames) and gathers 233, 247 and 242 engine frames. False after printing the failed push's
// line.
bool refillInputConversion(const InputConversionRefill &block);

} // namespace zolv::engine::selftest
