#pragma once

#include "apps/engine/tuning/capture/tuning_capture.h"

#include <QString>

#include <array>
#include <cstdint>
#include <memory>

namespace zolv::SmartTuning {

// The evaluation of a capture: whether it can be analysed, why not, its levels and the equaliser
// corrections it suggests. The analysis reads it as its capture summary.
struct CaptureQuality {
    // Codes, in the order the rules are tried.
    enum Code : std::int32_t {
        Incomplete = 0,
        InvalidSamples = 1,
        Clipping = 2,
        TooLittleVoice = 3,
        VoiceNearBackground = 4,
        VoiceTooQuiet = 5,
        Usable = 6,
    };

    bool ok = false;
    bool clipped = false;
    std::int32_t code = Incomplete;
    float noiseDb = 0.0f;
    float voiceDb = 0.0f;
    float peakDb = 0.0f;
    float crestDb = 0.0f;
    float activeSeconds = 0.0f;
    float lowGainDb = 0.0f;  // the proposal's low shelf
    float midGainDb = 0.0f;  // the proposal's bell; the evaluation leaves it 0
    float highGainDb = 0.0f; // the proposal's high shelf
};

// The analysis knows the evaluation as its capture summary: one type under both names.
using TuningCaptureSummary = CaptureQuality;

// The user's text for a capture that cannot be analysed (code 1 to 5, anything else reads as an
// incomplete capture).
QString captureRefusalText(const CaptureQuality &quality);

// The statistics of one capture while it fills: a waveform ring of 10 ms bins, the room's block
// levels, the voice phase's detection and energies. Frames 0 to 95999 are the room, the rest the
// voice. A plain record (the analysis copies it); engine main thread.
struct CaptureState {
    static constexpr std::size_t kWaveformBins = 64;
    static constexpr std::uint64_t kBinFrames = 480;
    static constexpr std::size_t kRoomBlocks = kEnvironmentFrames / kBinFrames; // 200

    struct Bin {
        float minimum = 0.0f;
        float maximum = 0.0f;
    };

    std::array<Bin, kWaveformBins> waveform{}; // bin n at n mod 64
    Bin bin;                                   // the one being filled
    std::uint64_t binsClosed = 0;
    std::uint64_t binFrames = 0;
    std::shared_ptr<Capture> capture;
    std::uint64_t frames = 0;       // appended, invalid ones included
    std::uint64_t activeFrames = 0; // voice-phase frames counted as voice
    bool invalid = false;
    bool clipped = false;
    std::array<double, kRoomBlocks> blockLevels{};
    std::array<double, 2> blockSum{};
    double noiseEnergy = 0.0; // noise level × 96000, once the room has ended
    double peak = 0.0;
    double activePeak = 0.0;
    std::array<double, 2> power{};
    std::array<double, 2> activeEnergy{};
    std::array<double, 2> slow{};
    std::array<double, 2> fast{};
    double lowEnergy = 0.0;
    double midEnergy = 0.0;
    double highEnergy = 0.0;

    // Every field zeroed and the sample store released.
    void reset();
    // Reset, then a new sample store; false (left reset) when the memory cannot be had.
    bool begin();
    // Interleaved stereo frames; frames past 384000 are ignored. A null pointer marks the capture
    // invalid. Allocates nothing.
    void append(const float *interleaved, std::uint64_t count);
    CaptureQuality evaluate() const;
    // The 64 latest closed bins, oldest first; bins never filled read (0, 0).
    std::array<Bin, kWaveformBins> waveformBins() const;
};

} // namespace zolv::SmartTuning
