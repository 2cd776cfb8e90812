#pragma once

#include <QtGlobal>

#include <cstddef>
#include <vector>

// The input run's models of what the monitor plays: the microphone's recording resampled without
// delay, and one frequency's amplitude over a stretch.
namespace zolv::engine::testing {

// The input as the monitor would play it without delay: output frame k (at 48 kHz) carries what the
// 44.1 kHz microphone heard at the same instant, `inputLeadNs` after the microphone started
// (windowed-sinc interpolation of the looped recording; silence before the microphone started).
std::vector<float> resampledInput(const std::vector<float> &recording, qint64 inputLeadNs, std::size_t frames);

// Amplitude of one frequency over a stretch of a 48 kHz signal (a single-bin DFT).
double toneAmplitude(const std::vector<float> &signal, std::size_t begin, std::size_t frames, double hz);

} // namespace zolv::engine::testing
