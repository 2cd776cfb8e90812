#pragma once

#include "core/audio/smart_voice/convolution_engine.h"
#include "core/audio/smart_voice/models/denoise_model_runner.h"
#include "core/audio/smart_voice/stages/auto_level.h"
#include "core/audio/smart_voice/stages/multiband_compressor.h"
#include "core/audio/smart_voice/stages/resonance_suppressor.h"
#include "core/audio/smart_voice/stages/spectral_deesser.h"
#include "core/audio/smart_voice/stages/tone_equalizer.h"
#include "core/audio/smart_voice/stereo_biquad.h"
#include "core/audio/spectral/voice_processors/voice_transform.h"
#include "core/session/packages/smart_voice_settings.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace zolv::audio {

// The Smart Voice chain: tone equaliser, resonance suppressor, de-esser, level stage, compressor,
// voice transform, saturation and a convolution path for "space", driven by one settings record.
// Every sample is checked (finite, at most 64 in magnitude) before and after the chain; a bad one
// faults the processor for good (silence until a new processor is made).
//
// Thread: create and configure on the control side (configure may create the voice transform);
// once handed over, processFrame, reset and the readers run on the engine thread only and
// allocate nothing.
class ProVoiceProcessor {
public:
    enum ErrorCode : std::int32_t {
        SettingsApplied = 0,
        SettingsRefused = 1,
        DenoiseUnavailable = 2,
        ImpulseResponseMissing = 3,
        Fault = 4,
    };

    // Throws std::invalid_argument("supported sample rate") unless 44100, 48000 or 96000 Hz.
    static std::unique_ptr<ProVoiceProcessor> create(int sampleRate);
    ~ProVoiceProcessor();
    ProVoiceProcessor(const ProVoiceProcessor &) = delete;
    ProVoiceProcessor &operator=(const ProVoiceProcessor &) = delete;

    // False with the error code set when refused; the previous settings stay in force.
    bool configure(const session::SmartVoiceSettings &settings);
    void processFrame(float &left, float &right);
    void reset();

    std::uint32_t latencyFrames() const;
    std::uint32_t tailFrames() const;

    std::int32_t errorCode() const { return m_errorCode; }
    bool faulted() const { return m_faulted; }
    bool running() const { return m_running; }
    const session::SmartVoiceSettings &settings() const { return m_settings; }
    float inputPeak() const { return m_inputPeak; }
    float outputPeak() const { return m_outputPeak; }
    void clearPeaks();
    float deesserReductionDb() const { return m_deesserReductionDb; }
    float resonanceReductionDb() const { return m_resonanceReductionDb; }
    float compressorReductionDb() const { return m_compressorReductionDb; }

    // The optional paths' sources. Nothing in the system provides them today, so denoise and
    // convolution stay refused; the owner may attach them before the processor runs.
    void attachDenoiseRunner(std::unique_ptr<DenoiseModelRunner> runner);
    ConvolutionEngine &convolution() { return *m_convolution; }

    // Read-only views for inspection.
    const ToneEqualizer &toneEqualizer() const { return m_tone; }
    const AutoLevel &autoLevel() const { return m_level; }
    const SpectralDeesser &deesser() const { return *m_deesser; }
    const MultibandCompressor &compressor() const { return m_compressor; }
    const ResonanceSuppressor &resonance() const { return *m_resonance; }
    std::int32_t preDelayFrames() const { return m_preDelayFrames; }
    const StereoBiquad &dampingFilter() const { return m_damping; }

private:
    explicit ProVoiceProcessor(int sampleRate);

    struct StageSettings {
        ToneEqualizerSettings tone;
        AutoLevelSettings level;
        SpectralDeesserSettings deesser;
        MultibandCompressorSettings compressor;
        session::ResonanceSettings resonance;
    };

    bool refuse(ErrorCode code);
    bool structuralFieldsMatch(const session::SmartVoiceSettings &settings) const;
    StageSettings deriveStageSettings(const session::SmartVoiceSettings &settings) const;
    bool stageSettingsAcceptable(const StageSettings &stages) const;
    void applySpace(const session::SmartVoiceSettings &settings);
    void faultFrame(float &left, float &right);
    void runSpace(float &left, float &right);
    static float saturate(float value, float amount);

    int m_sampleRate;
    session::SmartVoiceSettings m_settings;
    float m_inputPeak = 0.0f;
    float m_outputPeak = 0.0f;
    float m_deesserReductionDb = 0.0f;
    float m_resonanceReductionDb = 0.0f;
    float m_compressorReductionDb = 0.0f;
    bool m_adapting = false; // nothing sets it yet: the de-esser and level stage hold
    std::int32_t m_errorCode = SettingsApplied;
    bool m_faulted = false;
    bool m_running = false;

    ToneEqualizer m_tone;
    AutoLevel m_level;
    std::unique_ptr<SpectralDeesser> m_deesser;
    MultibandCompressor m_compressor;
    std::unique_ptr<ResonanceSuppressor> m_resonance;
    std::unique_ptr<VoiceTransform> m_transform;
    std::unique_ptr<ConvolutionEngine> m_convolution;
    std::unique_ptr<DenoiseModelRunner> m_denoise;

    std::vector<std::array<float, 2>> m_dryRing;
    std::size_t m_dryPosition = 0;
    std::vector<std::array<float, 2>> m_preDelayRing;
    std::size_t m_preDelayWrite = 0;
    std::int32_t m_preDelayFrames = 0;
    StereoBiquad m_damping;
    float m_spaceGain = 1.0f;
};

} // namespace zolv::audio
