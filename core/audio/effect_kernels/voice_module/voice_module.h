#pragma once

#include "core/audio/effect_kernels/voice_module/voice_module_options.h"
#include "core/audio/effect_kernels/voice_module/voice_module_stage.h"
#include "core/session/settings/voice_chain_settings.h"

#include <array>
#include <cstdint>
#include <memory>

namespace zolv::audio {

// The stage a voice module holds; the graph maps effect kinds 2..6 (expander, equaliser,
// compressor, de-esser, reverb) to types 0..4.
enum VoiceModuleType : std::int32_t {
    VoiceModuleGate = 0,
    VoiceModuleEqualiser = 1,
    VoiceModuleCompressor = 2,
    VoiceModuleDeesser = 3,
    VoiceModuleReverb = 4,
};

// Levels since the last statistics reset: linear peaks and RMS of the sanitised input and output
// per channel, and the largest gain reduction in dB.
struct VoiceModuleStatistics {
    float inputPeakLeft = 0.0f;
    float inputPeakRight = 0.0f;
    float inputRmsLeft = 0.0f;
    float inputRmsRight = 0.0f;
    float outputPeakLeft = 0.0f;
    float outputPeakRight = 0.0f;
    float outputRmsLeft = 0.0f;
    float outputRmsRight = 0.0f;
    float maxReductionDb = 0.0f;
};

class VoiceModule;
// The graph stage's hold on its module: a single owning pointer.
using VoiceModuleHandle = std::unique_ptr<VoiceModule>;

// The built-in, frame-by-frame kernel behind the gate/expander, equaliser (not linear-phase),
// compressor, de-esser and reverb effects: one stage of the given type on a normalised copy of
// the effect's VoiceChainSettings. Samples are held within +-64 on the way in and out. Updates
// keep the signal state, so live changes glide; a reset returns to the state at creation. The
// graph reports no latency for a voice module.
//
// Threads: created (all memory allocated) on the control side or the device preparation thread;
// afterwards one thread at a time updates, processes, resets and reads it, in the engine the
// graph's owner. Nothing after creation allocates, locks or calls the system.
class VoiceModule {
public:
    ~VoiceModule();
    VoiceModule(const VoiceModule&) = delete;
    VoiceModule& operator=(const VoiceModule&) = delete;

    // New settings (normalised at the module's rate) and options; coefficients are recomputed
    // without clearing any signal state.
    void update(const session::VoiceChainSettings& settings, const VoiceModuleOptions& options) noexcept;
    void updateSettings(const session::VoiceChainSettings& settings) noexcept;
    // The stage as at creation (coefficients and signal state) and cleared statistics.
    void reset() noexcept;
    void resetStatistics() noexcept;
    void processFrame(float& left, float& right) noexcept;
    // Fills in the RMS values from the running sums and returns the record.
    const VoiceModuleStatistics& statistics() noexcept;
    // Frames the module rings after its input stops: the reverb's pre-delay plus three reverb
    // times plus 100 ms; the ringing of the de-esser band and of the sharpest equaliser band;
    // 0 for gate and compressor.
    std::uint32_t tailFrames() const noexcept;
    // The de-esser's last sibilance-band frame; (0, 0) for other types.
    std::array<float, 2> deesserBandSample() const noexcept;

    VoiceModuleType type() const { return m_type; }
    int sampleRate() const { return m_context.sampleRate; }
    const session::VoiceChainSettings& settings() const { return m_context.settings; }
    const VoiceModuleOptions& options() const { return m_context.options; }
    float makeupGain() const { return m_context.makeupGain; }
    const VoiceModuleStage& stage() const { return *m_stage; }
    static constexpr int latencyFrames() { return 0; }

private:
    friend void createVoiceModule(VoiceModuleHandle&, std::int32_t, const session::VoiceChainSettings&,
                                  std::int32_t, const VoiceModuleOptions&);
    VoiceModule(VoiceModuleType type, int sampleRate);

    void clearStatistics() noexcept;

    VoiceModuleType m_type;
    VoiceModuleContext m_context;
    std::unique_ptr<VoiceModuleStage> m_stage;
    VoiceModuleStatistics m_statistics;
    std::array<double, 4> m_sumsOfSquares{}; // input left, input right, output left, output right
    std::uint64_t m_frames = 0;
};

// Builds a module of `type` (0..4) into `handle`, which is emptied first. Throws
// std::invalid_argument "voice module sample rate" outside 8000..96000 Hz and "unsupported voice
// module" for another type; the handle then stays empty. Control side.
void createVoiceModule(VoiceModuleHandle& handle, std::int32_t type, const session::VoiceChainSettings& settings,
                       std::int32_t sampleRate, const VoiceModuleOptions& options);
// The same with the default options.
void createVoiceModuleDefault(VoiceModuleHandle& handle, std::int32_t type, const session::VoiceChainSettings& settings,
                              std::int32_t sampleRate);
// Frees the module and its stage; an empty handle does nothing. Control side.
void destroyVoiceModule(VoiceModuleHandle& handle) noexcept;

} // namespace zolv::audio
