#pragma once

#include "core/audio/spectral/voice_processors/pitch_tracker.h"
#include "core/audio/spectral/shifter/spectral_pitch_shifter.h"
#include "core/audio/spectral/voice_processors/voice_processor_status.h"
#include "core/session/settings/voice_transform_settings.h"

#include <memory>
#include <vector>

namespace zolv::audio {

// Real-time voice processor behind the "transform" and "pitch" effects: one instance carries the
// transformation (pitch and formant shift, colour, grain, width, dry/wet, output level) and the
// pitch correction (pull the tracked pitch towards the notes of a key and scale). It tracks the
// pitch of the input, drives a SpectralPitchShifter once per millisecond and mixes the processed
// signal with the latency-aligned dry signal; the processed signal is heard only while a pitch is
// tracked and something is active.
//
// Thread: created and configured on the graph's preparation path (create allocates everything);
// then processFrame, reset, configure and the queries run on the one thread that runs the graph.
// No locks, no allocation after create.
class VoiceTransform {
public:
    // Throws std::invalid_argument outside 8000..96000 Hz; allocation failure propagates.
    static std::unique_ptr<VoiceTransform> create(int sampleRate);
    ~VoiceTransform();

    VoiceTransform(const VoiceTransform &) = delete;
    VoiceTransform &operator=(const VoiceTransform &) = delete;

    // False, changing nothing, when VoiceTransformSettings::isValid refuses. Does not reset:
    // smoothed values glide to the new targets.
    bool configure(const session::VoiceTransformSettings &transform,
                   const session::PitchCorrectionSettings &pitch);
    void reset();
    void processFrame(float &left, float &right);

    const PitchTrackingStatus &pitchStatus() const { return m_status; }
    int latencyFrames() const { return m_dryLength; }
    int analysisWindowFrames() const;
    int decisionLatencyFrames() const;
    int tailFrames() const;

private:
    explicit VoiceTransform(int sampleRate);

    struct Targets {
        float shift = 0.0f;
        float formantShift = 0.0f;
        float colour = 0.0f;
        float grain = 0.0f;
        float width = 1.0f;
        float wet = 0.0f;
        float outputGain = 1.0f;
        float lowGain = 1.0f;
        float highGain = 1.0f;
        float drive = 1.0f;
    };

    void applySettings(const session::VoiceTransformSettings &transform,
                       const session::PitchCorrectionSettings &pitch);
    void handleAnalysis(const PitchTracker::Analysis &analysis);
    void publishUnvoiced(float confidence);
    void controlUpdate(float appliedShift);
    float appliedShift() const { return m_smoothed.shift + m_smoothedCorrection; }
    bool processingActive(float applied) const;
    // The shifter's output through the colour filter and the grain's saturation, in place.
    void colourAndGrain(float (&processed)[2]);

    int m_sampleRate;
    int m_controlInterval;
    int m_frameLength;
    double m_parameterSmoothing;
    double m_colourPole;
    double m_energyCoefficient;

    session::VoiceTransformSettings m_transform;
    session::PitchCorrectionSettings m_pitch;
    PitchTrackingStatus m_status;

    SpectralPitchShifter m_shifter;
    PitchTracker m_tracker;
    int m_dryLength = 0;
    int m_dryIndex = 0;
    std::vector<float> m_dryLine; // interleaved stereo frames

    int m_controlCountdown = 0;
    double m_energyLeft = 0.0;
    double m_energyRight = 0.0;
    int m_analysedChannel = 0;

    double m_detectedPitch = 0.0;
    int m_heldNote = -1;
    float m_correctionTarget = 0.0f;
    float m_smoothedCorrection = 0.0f;
    float m_correctionGlide = 1.0f;
    bool m_correctionActive = false;

    Targets m_targets;
    Targets m_smoothed;
    float m_voicedGate = 0.0f;
    float m_activity = 0.0f;
    double m_colourLow[2] = {0.0, 0.0};
};

} // namespace zolv::audio
