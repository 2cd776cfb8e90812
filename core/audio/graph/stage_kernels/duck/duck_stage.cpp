/*
 * Computes the gain that ducks a mix, one value per stereo frame, from a sidechain signal and
 * optional voice probabilities. create checks the settings and picks the engine: the library
 * compressor if requested, otherwise a built-in detector with a hard or a soft-knee gain computer.
 * configure derives every coefficient from the settings and may be called on a running stage,
 * while reset also clears the history. processBlock routes to the engine, and both engines leave
 * their last gain in detector_ and their readings in meters_. The library path starts its own
 * meter block; on the built-in path the readings accumulate until beginBlock is called.
 */
#include "core/audio/graph/stage_kernels/duck/duck_stage.h"

#include "core/audio/voice/voice_dsp_math.h"
#include "lib/dsp-modules/zolv_lsp.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <utility>

namespace zolv::audio {

namespace {

float sidechainSample(float sample) noexcept
{
    if (!std::isfinite(sample))
        return 0.0f;
    return std::clamp(sample, -kDuckSidechainLimit, kDuckSidechainLimit);
}

float levelDb(double level) noexcept
{
    // The floor keeps the logarithm finite for silence.
    return static_cast<float>(20.0 * std::log10(std::max(level, kDuckLevelFloor)));
}

} // namespace

DuckStage::DuckStage(const DuckSettings &settings, std::int32_t sampleRate) noexcept
    : settings_(settings)
    , sampleRate_(sampleRate)
{
    restDetector();
}

DuckStage::~DuckStage()
{
    zolv_lsp_destroy(library_);
}

// Returns null on failure and writes the reason to result if one is given. Settings out of range
// are refused here, whereas configure repairs them.
std::unique_ptr<DuckStage> DuckStage::create(const DuckSettings &settings, std::int32_t sampleRate,
                                             std::int32_t *result)
{
    const auto fail = [result](DuckStageResult code) -> std::unique_ptr<DuckStage> {
        if (result != nullptr)
            *result = code;
        return nullptr;
    };
    if (sampleRate < kGraphStageMinSampleRate || sampleRate > kGraphStageMaxSampleRate)
        return fail(DuckStageBadSampleRate);
    if (!duckSettingsAccepted(settings))
        return fail(DuckStageBadSettings);

    std::unique_ptr<DuckStage> stage(new (std::nothrow) DuckStage(settings, sampleRate));
    if (stage == nullptr)
        return fail(DuckStageUnavailable);
    if (settings.useLibraryCompressor == 1) {
        stage->work_.reset(new (std::nothrow) float[kDuckWorkBufferFloats]());
        if (stage->work_ == nullptr)
            return fail(DuckStageUnavailable);
        stage->library_ = zolv_lsp_create(kDuckLibraryType, sampleRate, kDuckMaxBlockFrames);
        if (stage->library_ == nullptr)
            return fail(DuckStageUnavailable);
        // The compressor's main input is constant 1, so its output is directly the gain it
        // applies. The work buffer holds input, sidechain and output one after another, and the
        // input part must keep these ones for the stage's whole life.
        std::fill_n(stage->work_.get(), kDuckBlockSamples, 1.0f);
    }
    stage->configure(stage->settings_);
    if (stage->library_ != nullptr) {
        // One silent block proves that the module runs at this rate. The stage then takes a fresh
        // instance instead of resetting this one: a reset uses up the fresh instance the library
        // keeps ready for it, and until the library has made the next one a later reset leaves the
        // history in place, so the stage's first reset would not bring it back to rest.
        float *input = stage->work_.get();
        float *sidechain = input + kDuckBlockSamples;
        std::fill_n(sidechain, kDuckBlockSamples, 0.0f);
        if (zolv_lsp_process(stage->library_, input, sidechain, sidechain + kDuckBlockSamples,
                             kDuckMaxBlockFrames)
            != 1)
            return fail(DuckStageUnavailable);
        zolv_lsp_destroy(std::exchange(stage->library_, nullptr));
        stage->library_ = zolv_lsp_create(kDuckLibraryType, sampleRate, kDuckMaxBlockFrames);
        if (stage->library_ == nullptr)
            return fail(DuckStageUnavailable);
        // The new instance has not received any port values yet.
        stage->configure(stage->settings_);
    }
    if (result != nullptr)
        *result = DuckStageCreated;
    return stage;
}

// Replaces the whole envelope, coefficients included, so configure has to run before the next
// frame is processed.
void DuckStage::restDetector() noexcept
{
    detector_ = DuckEnvelope{};
    detector_.threshold = kDuckRestThreshold;
    detector_.duckGain = kDuckRestAttenuation;
}

// Keeps the present gain, so new settings take effect without a jump.
void DuckStage::configure(const DuckSettings &settings) noexcept
{
    const std::uint32_t previousMode = settings_.mode;
    settings_ = normalizedDuckSettings(settings);

    // At 48000 Hz a hold of 50 ms gives 48000 * 50 * 0.001 = 2400 frames.
    softKneeHoldLength_ = static_cast<std::int32_t>(
        std::llround(static_cast<double>(sampleRate_) * static_cast<double>(settings_.holdMs) * 0.001));
    // A hold already running is cut to the new length if that is shorter.
    softKneeHold_ = std::min(softKneeHold_, softKneeHoldLength_);
    // The two gain computers count their hold in different fields, so a change of mode clears both
    // and neither resumes a stale one.
    if (settings_.mode != previousMode) {
        softKneeHold_ = 0;
        detector_.holdRemaining = 0.0f;
        detector_.triggered = false;
    }
    if (library_ != nullptr)
        applyLibraryPorts();

    const float fs = static_cast<float>(sampleRate_);
    detector_.threshold = dbToAmplitude(settings_.thresholdDb);
    detector_.duckGain = dbToAmplitude(settings_.attenuationDb);
    // Attack governs the falling gain and release the rising one, since ducking lowers the gain.
    detector_.fallCoeff = onePoleStep(settings_.attackMs * 0.001f, fs);
    detector_.riseCoeff = onePoleStep(settings_.releaseMs * 0.001f, fs);
    detector_.holdFrames = 0.001f * settings_.holdMs * fs;
    detector_.dcCoeff = settings_.sidechainHPHz > 0.0f ? cornerCoefficient(settings_.sidechainHPHz, fs) : 0.0f;
    detector_.powerCoeff = onePoleStep(kDuckSmoothingSeconds, fs);
}

// The attenuation has no port here: processLibraryBlock applies it as a lower limit on the gains.
// The voice condition is likewise met there, by feeding silence.
void DuckStage::applyLibraryPorts() noexcept
{
    // Results are ignored: every value is within its port's range, which the library clamps anyway.
    const bool highPass = settings_.sidechainHPHz > 0.0f;
    zolv_lsp_set(library_, "sct", kDuckPortSidechainExternal);
    zolv_lsp_set(library_, "scs", kDuckPortSourceLouder);
    zolv_lsp_set(library_, "al", dbToAmplitude(settings_.thresholdDb));
    zolv_lsp_set(library_, "cr", kDuckPortRatio);
    zolv_lsp_set(library_, "at", settings_.attackMs);
    zolv_lsp_set(library_, "rt", settings_.releaseMs);
    zolv_lsp_set(library_, "hold", settings_.holdMs);
    zolv_lsp_set(library_, "mk", kDuckPortMakeup);
    zolv_lsp_set(library_, "kn", kDuckPortKnee);
    zolv_lsp_set(library_, "scm", settings_.detector == 1 ? 1.0f : 0.0f);
    zolv_lsp_set(library_, "scr", kDuckPortReactivityMs);
    zolv_lsp_set(library_, "shpm", highPass ? 1.0f : 0.0f);
    if (highPass)
        zolv_lsp_set(library_, "shpf", settings_.sidechainHPHz);
}

void DuckStage::reset() noexcept
{
    if (library_ != nullptr)
        zolv_lsp_reset(library_);
    restDetector();
    voice_ = false;
    softKneeHold_ = 0;
    display_ = {};
    channelMeanSquares_ = {};
    // Needed after restDetector, which has overwritten the threshold and the coefficients.
    configure(settings_);
    beginBlock();
}

void DuckStage::beginBlock() noexcept
{
    meters_ = DuckMeters{};
    sumSquaresL_ = 0.0;
    sumSquaresR_ = 0.0;
    blockFrames_ = 0;
}

// Two thresholds keep the flag from flickering: a probability between them leaves it as it was.
void DuckStage::updateVoiceFlag(float probability) noexcept
{
    if (probability >= kDuckVoiceOnProbability)
        voice_ = true;
    else if (probability < kDuckVoiceOffProbability)
        voice_ = false;
}

// Handles one frame on the built-in detector and returns the gain for it. The envelope update has
// to come first, since the level, the display values and the soft-knee step all use its results.
float DuckStage::processFrame(float left, float right, bool quiet, float voiceProbability) noexcept
{
    const float keyLeft = quiet ? 0.0f : sidechainSample(left);
    const float keyRight = quiet ? 0.0f : sidechainSample(right);

    // A probability outside 0 to 1, such as the -1 that processBlock passes when it has none,
    // counts as unknown.
    const bool voiceKnown = std::isfinite(voiceProbability) && voiceProbability >= 0.0f && voiceProbability <= 1.0f;
    meters_.voiceAvailable = voiceKnown ? 1 : 0;
    meters_.voiceProbability = voiceKnown ? voiceProbability : 0.0f;
    if (voiceKnown) {
        updateVoiceFlag(voiceProbability);
    } else {
        voice_ = false;
        // If only voice may trigger and no probability is known, trigger and hold are dropped at
        // once, so the duck does not wait out its hold.
        if (settings_.onlyVoice != 0) {
            detector_.triggered = false;
            detector_.holdRemaining = 0.0f;
        }
    }
    const bool voiceBlocks = settings_.onlyVoice != 0 && !voice_;
    const bool suppress = quiet || voiceBlocks;

    // Kept because the envelope update moves the gain by its own rule, which must be undone in
    // soft-knee mode.
    const double gainBefore = detector_.gain;
    updateDuckEnvelope(detector_, settings_.enabled, static_cast<int>(settings_.detector), settings_.hysteresisDb,
                       keyLeft, keyRight, suppress, channelMeanSquares_.data());

    display_ = {keyLeft, keyRight};
    // With the high-pass active, the meters and the peak level use the key signal without its
    // running mean.
    if (detector_.dcCoeff > 0.0f)
        display_ = {keyLeft - detector_.dcMean[0], keyRight - detector_.dcMean[1]};
    meters_.sidechainPeakL = std::max(meters_.sidechainPeakL, std::fabs(display_[0]));
    meters_.sidechainPeakR = std::max(meters_.sidechainPeakR, std::fabs(display_[1]));
    sumSquaresL_ += static_cast<double>(display_[0]) * display_[0];
    sumSquaresR_ += static_cast<double>(display_[1]) * display_[1];

    const float level = settings_.detector == 1 ? std::sqrt(std::max(detector_.power, 0.0f))
                                                : std::max(std::fabs(display_[0]), std::fabs(display_[1]));
    meters_.detectorDb = levelDb(level);

    if (settings_.mode == 1) {
        // The soft-knee step has to start from the gain of the previous frame, or both computers
        // would move it in the same frame.
        detector_.gain = gainBefore;
        softKneeStep(!quiet && settings_.enabled != 0 && !voiceBlocks);
    }

    // Holds the deepest reduction since beginBlock: a gain of 0.5 reads as about 6.02 dB, and
    // later, higher gains do not lower it.
    meters_.reductionDb = std::max(meters_.reductionDb, -levelDb(detector_.gain));
    meters_.triggered = settings_.enabled != 0 && detector_.triggered ? 1 : 0;
    ++blockFrames_;
    return static_cast<float>(detector_.gain);
}

// Expects meters_.detectorDb to be set for the current frame, as processFrame does just before the
// call.
void DuckStage::softKneeStep(bool allowed) noexcept
{
    const float over = meters_.detectorDb - settings_.thresholdDb;
    float reductionDb = 0.0f;
    if (over >= kDuckKneeHalfWidthDb)
        reductionDb = kDuckKneeSlope * over;
    else if (over > -kDuckKneeHalfWidthDb)
        reductionDb = kDuckKneeSlope * (over + kDuckKneeHalfWidthDb) * (over + kDuckKneeHalfWidthDb)
            / (4.0f * kDuckKneeHalfWidthDb);

    if (settings_.attenuationDb == 0.0f || !allowed)
        softKneeHold_ = 0;
    // The attenuation is zero or negative and caps the reduction: with -12 dB and a computed
    // reduction of 20 dB, 12 dB is used and the target is 10^(-0.6), about 0.25. When ducking is
    // not allowed the target is 1.
    const double target = allowed ? std::pow(10.0, -std::min(reductionDb, -settings_.attenuationDb) / 20.0) : 1.0;

    double &gain = detector_.gain;
    if (gain > target) {
        // The hold is reloaded on every falling frame, so it counts from the last one. After that
        // the gain stands still until the count reaches 0, and only then rises.
        softKneeHold_ = softKneeHoldLength_;
        gain += (target - gain) * detector_.fallCoeff;
    } else if (softKneeHold_ > 0) {
        --softKneeHold_;
    } else {
        gain += (target - gain) * detector_.riseCoeff;
    }
    detector_.triggered = allowed && (target < 1.0 || softKneeHold_ > 0);
}

// Returns false without writing any gain if the block is too long or gains is null. Null frames
// count as silence and null probabilities as unknown.
bool DuckStage::processBlock(const float *frames, const float *voiceProbabilities, bool quiet, float *gains,
                             std::uint32_t count) noexcept
{
    if (count > kDuckMaxBlockFrames || gains == nullptr)
        return false;
    if (library_ != nullptr)
        return processLibraryBlock(frames, voiceProbabilities, quiet, gains, count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const float left = frames != nullptr ? frames[2 * i] : 0.0f;
        const float right = frames != nullptr ? frames[2 * i + 1] : 0.0f;
        const float probability = voiceProbabilities != nullptr ? voiceProbabilities[i] : -1.0f;
        gains[i] = processFrame(left, right, quiet, probability);
    }
    return true;
}

bool DuckStage::processLibraryBlock(const float *frames, const float *voiceProbabilities, bool quiet,
                                    float *gains, std::uint32_t count) noexcept
{
    beginBlock();
    float *input = work_.get();
    float *sidechain = input + kDuckBlockSamples;
    float *output = sidechain + kDuckBlockSamples;
    const bool armed = !quiet && settings_.enabled == 1;
    for (std::uint32_t i = 0; i < count; ++i) {
        const float probability = voiceProbabilities != nullptr ? voiceProbabilities[i] : -1.0f;
        if (voiceProbabilities != nullptr)
            updateVoiceFlag(probability);
        else
            voice_ = false;
        meters_.voiceAvailable = probability >= 0.0f ? 1 : 0;
        meters_.voiceProbability = probability > 0.0f ? probability : 0.0f;

        // Frames that may not trigger are fed as silence instead of being skipped, so the
        // compressor releases with its own timing and the block keeps its length.
        const bool fed = frames != nullptr && armed
            && (settings_.onlyVoice != 1 || (probability >= 0.0f && voice_));
        const float left = fed ? frames[2 * i] : 0.0f;
        const float right = fed ? frames[2 * i + 1] : 0.0f;
        sidechain[2 * i] = left;
        sidechain[2 * i + 1] = right;
        if (fed) {
            meters_.sidechainPeakL = std::max(meters_.sidechainPeakL, std::fabs(left));
            meters_.sidechainPeakR = std::max(meters_.sidechainPeakR, std::fabs(right));
            sumSquaresL_ += static_cast<double>(left) * left;
            sumSquaresR_ += static_cast<double>(right) * right;
        }
    }
    // On failure the caller's gains are left unwritten.
    if (zolv_lsp_process(library_, input, sidechain, output, count) != 1)
        return false;

    const float floor = dbToAmplitude(settings_.attenuationDb);
    float smallest = 1.0f;
    for (std::uint32_t i = 0; i < count; ++i) {
        // The lower of the two channel gains serves both sides, which keeps the stereo image
        // steady. With an attenuation of -20 dB the floor is 0.1, so an output of 0.03 becomes
        // 0.1.
        gains[i] = std::clamp(std::min(output[2 * i], output[2 * i + 1]), floor, 1.0f);
        smallest = std::min(smallest, gains[i]);
    }
    detector_.gain = count > 0 ? gains[count - 1] : 1.0;
    blockFrames_ = count;
    // On this path the trigger state is inferred from the smallest gain in the block.
    meters_.triggered = smallest < kDuckTriggeredGain ? 1 : 0;
    meters_.detectorDb = levelDb(std::max(meters_.sidechainPeakL, meters_.sidechainPeakR));
    meters_.reductionDb = -levelDb(smallest);
    return true;
}

// The RMS values are worked out on each call from the sums so far; a block without frames gives 0
// instead of a division by zero.
const DuckMeters &DuckStage::meters() noexcept
{
    const double frames = static_cast<double>(blockFrames_);
    meters_.sidechainRmsL = blockFrames_ > 0 ? static_cast<float>(std::sqrt(sumSquaresL_ / frames)) : 0.0f;
    meters_.sidechainRmsR = blockFrames_ > 0 ? static_cast<float>(std::sqrt(sumSquaresR_ / frames)) : 0.0f;
    return meters_;
}

} // namespace zolv::audio
