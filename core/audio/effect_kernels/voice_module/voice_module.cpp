/*
 * Wraps one processing stage, chosen by type at creation, with settings normalisation, sample
 * limiting and level statistics. Creation normalises the settings and options into a context, and
 * the stage receives that same context on later calls, so it works on the module's normalised copy
 * rather than the caller's values. Each frame is cleaned, passed through the stage, cleaned again
 * and then added to the peaks and running sums, which become RMS values when the statistics are
 * read.
 */
#include "core/audio/effect_kernels/voice_module/voice_module.h"

#include "core/audio/effect_kernels/effect_constants.h"
#include "core/audio/effect_kernels/effect_kernel_support.h"
#include "core/audio/effect_kernels/voice_module/voice_deesser_stage.h"
#include "core/audio/effect_kernels/voice_module/voice_dynamics_stages.h"
#include "core/audio/effect_kernels/voice_module/voice_equaliser_stage.h"
#include "core/audio/effect_kernels/voice_module/voice_module_normalisation.h"
#include "core/audio/effect_kernels/voice_module/voice_reverb_stage.h"
#include "core/audio/voice/voice_dsp_math.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace zolv::audio {

namespace {

std::unique_ptr<VoiceModuleStage> makeStage(VoiceModuleType type, int sampleRate)
{
    switch (type) {
    case VoiceModuleGate:
        return std::make_unique<VoiceGateStage>();
    case VoiceModuleEqualiser:
        return std::make_unique<VoiceEqualiserStage>();
    case VoiceModuleCompressor:
        return std::make_unique<VoiceCompressorStage>();
    case VoiceModuleDeesser:
        return std::make_unique<VoiceDeesserStage>();
    case VoiceModuleReverb:
        return std::make_unique<VoiceReverbStage>(sampleRate);
    }
    throw std::invalid_argument(kVoiceModuleTypeError);
}

} // namespace

VoiceModule::VoiceModule(VoiceModuleType type, int sampleRate)
    : m_type(type)
{
    // Rate and smoothing are set once here, so another sample rate needs a new module. The stage
    // is still null at this point; createVoiceModule fills it in before handing the module out.
    m_context.sampleRate = sampleRate;
    m_context.smoothing = smoothingFraction(static_cast<float>(sampleRate));
}

VoiceModule::~VoiceModule() = default;

void createVoiceModule(VoiceModuleHandle& handle, std::int32_t type, const session::VoiceChainSettings& settings,
                       std::int32_t sampleRate, const VoiceModuleOptions& options)
{
    handle.reset();
    if (sampleRate < kEffectMinSampleRate || sampleRate > kEffectMaxSampleRate)
        throw std::invalid_argument(kVoiceModuleSampleRateError);
    // Keeps the cast below within the enum, which relies on the types being contiguous from gate
    // to reverb; a new type also needs its case in makeStage.
    if (type < VoiceModuleGate || type > VoiceModuleReverb)
        throw std::invalid_argument(kVoiceModuleTypeError);

    // The constructor is private, so make_unique cannot reach it. Building into a local handle
    // means that an exception from makeStage frees the half-built module and leaves the caller's
    // handle empty.
    VoiceModuleHandle module(new VoiceModule(static_cast<VoiceModuleType>(type), sampleRate));
    module->m_stage = makeStage(module->m_type, sampleRate);
    module->m_context.settings = settings;
    normaliseVoiceModuleSettings(module->m_context.settings, sampleRate);
    module->m_context.options = normaliseVoiceModuleOptions(options);
    module->m_stage->update(module->m_context);
    module->m_stage->reset(module->m_context);
    module->clearStatistics();
    handle = std::move(module);
}

void createVoiceModuleDefault(VoiceModuleHandle& handle, std::int32_t type, const session::VoiceChainSettings& settings,
                              std::int32_t sampleRate)
{
    createVoiceModule(handle, type, settings, sampleRate, VoiceModuleOptions{});
}

void destroyVoiceModule(VoiceModuleHandle& handle) noexcept
{
    handle.reset();
}

void VoiceModule::update(const session::VoiceChainSettings& settings, const VoiceModuleOptions& options) noexcept
{
    m_context.settings = settings;
    normaliseVoiceModuleSettings(m_context.settings, m_context.sampleRate);
    m_context.options = normaliseVoiceModuleOptions(options);
    m_stage->update(m_context);
}

void VoiceModule::updateSettings(const session::VoiceChainSettings& settings) noexcept
{
    // The held options go through normalisation a second time, so normalising them again has to
    // leave them unchanged.
    update(settings, m_context.options);
}

void VoiceModule::reset() noexcept
{
    m_stage->reset(m_context);
    clearStatistics();
}

void VoiceModule::clearStatistics() noexcept
{
    m_statistics = {};
    m_sumsOfSquares = {};
    m_frames = 0;
}

void VoiceModule::resetStatistics() noexcept
{
    // Restarts the measurement only; filters, envelopes and gliding gains carry on undisturbed.
    clearStatistics();
}

void VoiceModule::processFrame(float& left, float& right) noexcept
{
    // Cleaned before the stage sees it, because a bad sample would otherwise linger in the stage's
    // recursive filters and envelopes.
    const float inLeft = cleanSample(left);
    const float inRight = cleanSample(right);
    float outLeft = inLeft;
    float outRight = inRight;
    const float reductionDb = m_stage->processFrame(m_context, outLeft, outRight);
    // The stage can raise the level past the limit again: an input of 64 with a gain of 2 leaves
    // it at 128 and is held to 64 here.
    outLeft = cleanSample(outLeft);
    outRight = cleanSample(outRight);
    left = outLeft;
    right = outRight;

    VoiceModuleStatistics& s = m_statistics;
    s.maxReductionDb = std::max(s.maxReductionDb, reductionDb);
    ++m_frames;
    s.inputPeakLeft = std::max(s.inputPeakLeft, std::fabs(inLeft));
    s.inputPeakRight = std::max(s.inputPeakRight, std::fabs(inRight));
    s.outputPeakLeft = std::max(s.outputPeakLeft, std::fabs(outLeft));
    s.outputPeakRight = std::max(s.outputPeakRight, std::fabs(outRight));
    const float samples[4] = {inLeft, inRight, outLeft, outRight};
    for (int i = 0; i < 4; ++i)
        m_sumsOfSquares[i] += static_cast<double>(samples[i]) * samples[i];
}

const VoiceModuleStatistics& VoiceModule::statistics() noexcept
{
    const auto rms = [this](double sum) {
        // Frames of 0.6 and 0.8 sum to 1.0, and the root of 1.0 / 2 is about 0.707. Before the
        // first frame the result is 0 instead of a division by zero.
        return m_frames == 0 ? 0.0f : static_cast<float>(std::sqrt(sum / static_cast<double>(m_frames)));
    };
    m_statistics.inputRmsLeft = rms(m_sumsOfSquares[0]);
    m_statistics.inputRmsRight = rms(m_sumsOfSquares[1]);
    m_statistics.outputRmsLeft = rms(m_sumsOfSquares[2]);
    m_statistics.outputRmsRight = rms(m_sumsOfSquares[3]);
    // The reference is to the live record: peaks move on with later frames, while the RMS fields
    // stand still until the next call.
    return m_statistics;
}

std::uint32_t VoiceModule::tailFrames() const noexcept
{
    // Rounded up so that a part frame still counts, 152.8 becoming 153; the lower bound matters
    // because converting a negative double to an unsigned integer is undefined.
    return static_cast<std::uint32_t>(std::ceil(std::max(0.0, m_stage->tailFrames(m_context))));
}

std::array<float, 2> VoiceModule::deesserBandSample() const noexcept
{
    return m_stage->bandSample();
}

} // namespace zolv::audio
