#pragma once

#include "core/audio/spectral/voice_processors/centroid_tracker.h"
#include "core/audio/spectral/shifter/spectral_pitch_shifter.h"
#include "core/audio/spectral/voice_processors/voice_processor_status.h"
#include "core/audio/voice/biquad.h"
#include "core/session/settings/voice_changer_settings.h"

#include <array>
#include <memory>
#include <vector>

namespace zolv::audio {

// Processor of the "voicechanger" effect: a stereo pitch and formant changer (a
// SpectralPitchShifter, built only when the settings shift something), an optional ring
// modulator, a spectral tilt whose centre can follow the spectral centroid, a band limit, a
// dry/wet mix aligned to the shifter's latency and an output gain.
//
// Thread: created on the graph's preparation path (create allocates everything); processFrame,
// reset, configure and the queries run on the one thread that runs the graph. No locks, no
// allocation after create.
class VoiceChanger {
public:
    // Throws std::invalid_argument for a rate other than 44100, 48000 or 96000 Hz and for
    // settings that isValidVoiceChangerSettings refuses; allocation failure propagates.
    static std::unique_ptr<VoiceChanger> create(int sampleRate, const session::VoiceChangerSettings &settings);
    ~VoiceChanger();

    VoiceChanger(const VoiceChanger &) = delete;
    VoiceChanger &operator=(const VoiceChanger &) = delete;

    // False, changing nothing, for invalid settings, another mode, or settings that would add or
    // remove the shifter (the graph then builds a new instance). New values glide in.
    bool configure(const session::VoiceChangerSettings &settings);
    // Returns the latency in frames.
    int reset();
    void processFrame(float &left, float &right);

    int latencyFrames() const { return m_latency; }
    int tailFrames() const;
    const VoiceChangerStatus &status() const { return m_status; }

    // Whether settings shift pitch or formants (and so need the shifter).
    static bool shiftsVoice(const session::VoiceChangerSettings &settings);

private:
    VoiceChanger(int sampleRate, const session::VoiceChangerSettings &settings);

    struct ShifterUnit {
        explicit ShifterUnit(std::uint32_t seed) : shifter(seed) {}
        SpectralPitchShifter shifter;
        float pitchShift = 0.0f;   // current (smoothed) semitones
        float formantShift = 0.0f; // current (smoothed) semitones
        int latency = 0;
    };

    // One second-order section, transposed direct form II in double precision.
    struct Filter {
        BiquadCoefficients coefficients = kIdentityBiquad;
        std::array<double, 2> s1{};
        std::array<double, 2> s2{};
        void process(float (&x)[2]); // both channels, in place
    };

    struct Smoothed {
        float wet = 1.0f;
        float outputGain = 1.0f;
        float ringHz = 0.0f;
        float ringMix = 0.0f;
        float tiltDb = 0.0f;
        float tiltCentreHz = 1000.0f;
        float tonalityHz = 5000.0f;
        float highpassHz = 20.0f;
        float lowpassHz = 20000.0f;
        float highpassWeight = 0.0f;
        float lowpassWeight = 0.0f;
    };

    Smoothed targets() const;
    float tiltCentreTarget() const;
    void glide(float &value, float target) const;
    void controlUpdate();
    void designFilters();
    bool filtersWanted() const;

    int m_sampleRate;
    int m_controlInterval;
    double m_parameterSmoothing;
    session::VoiceChangerSettings m_settings;
    bool m_shiftActive;
    bool m_filtersActive = false;
    int m_latency = 0;
    int m_controlCountdown = 0;
    float m_outputGainTarget = 1.0f;

    std::unique_ptr<ShifterUnit> m_unit;
    std::vector<float> m_dryLine; // interleaved stereo frames, empty without shifter
    int m_dryIndex = 0;
    double m_ringPhase = 0.0;
    CentroidTracker m_centroid;
    Filter m_lowShelf;
    Filter m_highShelf;
    Filter m_highpass;
    Filter m_lowpass;
    Smoothed m_smoothed;
    VoiceChangerStatus m_status;
};

} // namespace zolv::audio
