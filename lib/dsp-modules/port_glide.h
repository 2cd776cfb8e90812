#pragma once

#include "lib/dsp-modules/module_metadata.h"

#include <cstdint>

// The value a running module hears on one control port while the host's value moves: a level or
// frequency that changes while audio runs slides there at a fixed rate instead of jumping, because
// LSP's modules apply most of these ports at once (a threshold, a makeup or output gain, a band's
// frequency), and a jump steps the waveform. Levels slide in decibels, frequencies and ratios in
// octaves; every other port (switches, enumerations, times) takes a new value at once.
//
// Plain value type, real-time safe: no allocation, no lock, no system call.

namespace zolv::lsp {

// How fast a sliding value moves, per millisecond.
inline constexpr double kGlideDecibelsPerMs = 1.0;
inline constexpr double kGlideOctavesPerMs = 0.1;
// Levels at or below this one count as silence: a slide to or from 0 starts or ends there.
inline constexpr double kGlideFloorDb = -100.0;
// Frames a module runs at a time while one of its values slides.
inline constexpr std::uint32_t kGlidePieceFrames = 16;

class PortGlide
{
public:
    enum class Scale : std::uint8_t { None, Decibels, AmplitudeDb, PowerDb, Octaves };

    PortGlide() = default;
    // The scale the port's unit and flags give, starting at `value`.
    PortGlide(const PortMetadata &port, float value);

    Scale scale() const { return scale_; }
    float heard() const { return heard_; }
    float target() const { return target_; }
    bool sliding() const { return heard_ != target_; }

    // A new host value: slides there (a port without a scale jumps).
    void retarget(float value);
    // Jumps to the host value: a fresh instance hears its values at once.
    void settle() { heard_ = target_; }
    // Moves the heard value towards the target by what `frames` at `sampleRate` allow.
    void advance(std::uint32_t frames, double sampleRate);

private:
    double toScale(float value) const;
    float fromScale(double position) const;

    Scale scale_ = Scale::None;
    float heard_ = 0.0f;
    float target_ = 0.0f;
};

} // namespace zolv::lsp
