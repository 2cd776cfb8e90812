#pragma once

#include <QJsonObject>
#include <QString>

#include <cstdio>
#include <vector>

namespace zolv::engine {

// The smart tuning transactions checked inside the process on engines that are never started: no
// socket, no device, no event loop. The calibration queue's contract runs first; then the waveform
// of a run, the capture and result checks, apply / undo / cancel and every interruption of a run
// (revision, bindings, calibration source, stop, cancel, microphone mute, panic), each of which
// must leave the session as it was. Stops at the first failed check with "smart tuning transaction
// failed at <line>: <last error>" on `err`; true when every check passed.
bool runTuningSelfTest(std::FILE *err = stderr);

// The self-test's material, shared with its tests.
namespace tuning_self_test {

constexpr int kSampleRate = 48000;
constexpr int kBlockFrames = 256;

// 8 s of interleaved stereo (left equals right): 2 s of a faint 3285 Hz room tone, then 6 s of a
// 993 Hz and a 6188 Hz tone at about -22 dBFS, all computed in 32-bit floats.
std::vector<float> syntheticVoiceCapture();
// 480 stereo frames of silence but the right channel of frame 1 (-0.125) and frame 4 (0.25).
std::vector<float> waveformProbe();
// The "singing" scene, normalised, with a user edit of the microphone channel's equaliser and the
// compressor's "thresholdDb" and "ratio" locked; false with the text.
bool testDocument(QJsonObject &document, QString &error);

// The audio the checks feed: the synthetic capture and the waveform probe by default.
struct Material {
    std::vector<float> capture = syntheticVoiceCapture();
    std::vector<float> probe = waveformProbe();
};

} // namespace tuning_self_test

// The same checks on other audio (a test's way to make one fail).
bool runTuningSelfTest(std::FILE *err, const tuning_self_test::Material &material);

} // namespace zolv::engine
