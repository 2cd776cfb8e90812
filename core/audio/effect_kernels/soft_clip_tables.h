#pragma once

#include "core/audio/effect_kernels/effect_constants.h"

#include <array>

namespace zolv::audio {

// Windowed-sinc filters of one oversampling factor: `factor` interpolation phases over the last
// 65 input frames (phase i estimates the input i / factor of a frame after the centre tap) and one
// decimation filter of 64 x factor + 1 taps over the oversampled signal. Every filter has unit
// gain at 0 Hz. Unused phase slots and taps are 0.
struct SoftClipTableSet {
    int factor = 1;
    std::array<std::array<double, kSoftClipPhaseTaps>, kSoftClipMaxFactor> phases{};
    std::array<double, kSoftClipDecimatorTaps> decimation{};
};

// The shared table sets for factors 1 and 2 (one set), 4 and 8, built once per process on first
// use (thread-safe) and never freed. Call it on the control side before the audio thread needs it.
const SoftClipTableSet& softClipTableSet(int factor) noexcept;

} // namespace zolv::audio
