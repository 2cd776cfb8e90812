/*
 * Wraps the 48000 Hz core for callers at three sample rates and measures what it does. A pair is
 * bounded first, then goes straight to the core or through the rate adapter, and both routes also
 * yield a dry pair delayed like the output. The running statistics compare those two, so input and
 * output levels describe the same moment of the signal. Latency, tail and readiness depend on the
 * route as well, which is why they are worked out from the adapter when there is one.
 */
#include "core/audio/denoise/denoise_processor.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace zolv::audio {

namespace {

bool isSupportedRate(int sampleRate) noexcept
{
    return sampleRate == 44100 || sampleRate == kRnnoiseSampleRate || sampleRate == 96000;
}

float sanitise(float x) noexcept
{
    // A NaN let through here would stay in the core's one-pole filter and in the running sums
    // until a reset.
    return std::isfinite(x) ? std::clamp(x, -kDenoiseInputLimit, kDenoiseInputLimit) : 0.0f;
}

} // namespace

session::DenoiseSettings clampDenoiseSettings(session::DenoiseSettings settings) noexcept
{
    settings.strength = std::isfinite(settings.strength) ? std::clamp(settings.strength, 0.0f, 1.0f) : 1.0f;
    settings.residualAttenuationDb = std::isfinite(settings.residualAttenuationDb)
        ? std::clamp(settings.residualAttenuationDb, 0.0f, kDenoiseMaxResidualAttenuationDb)
        : 0.0f;
    // The unsigned cast turns a negative mode into a huge number, so a single comparison catches
    // both sides of the range.
    if (static_cast<std::uint32_t>(settings.mode) > 1u)
        settings.mode = 0;
    return settings;
}

std::unique_ptr<DenoiseProcessor> DenoiseProcessor::create(const session::DenoiseSettings& settings,
                                                           int sampleRate, int* errorCode)
{
    const auto fail = [errorCode](CreateError code) {
        if (errorCode)
            *errorCode = code;
        return std::unique_ptr<DenoiseProcessor>();
    };
    if (!isSupportedRate(sampleRate))
        return fail(CreateUnsupportedSampleRate);
    // Creation refuses settings that are out of range, whereas configure on a live processor
    // clamps them.
    if (!session::isValidDenoiseSettings(settings))
        return fail(CreateInvalidSettings);
    std::unique_ptr<DenoiseProcessor> processor;
    try {
        processor.reset(new DenoiseProcessor(sampleRate));
    } catch (const std::bad_alloc&) {
        return fail(CreateOutOfMemory);
    }
    processor->configure(settings);
    if (errorCode)
        *errorCode = CreateOk;
    return processor;
}

DenoiseProcessor::DenoiseProcessor(int sampleRate)
    : core_(std::make_unique<DenoiseCore>()), sampleRate_(sampleRate)
{
    if (sampleRate != kRnnoiseSampleRate)
        adapter_ = RateAdapter::create(sampleRate);
}

DenoiseProcessor::~DenoiseProcessor() = default;

void DenoiseProcessor::configure(const session::DenoiseSettings& settings) noexcept
{
    // The core expects values within range, and settings() reports the clamped ones rather than
    // those passed in.
    settings_ = clampDenoiseSettings(settings);
    core_->configure(settings_);
}

DenoisePair DenoiseProcessor::processFrame(float& left, float& right) noexcept
{
    const DenoisePair input{sanitise(left), sanitise(right)};
    DenoisePair output;
    DenoisePair dry;
    if (adapter_) {
        output = adapter_->processFrame(input, *core_);
        dry = adapter_->alignedDry();
    } else {
        output = core_->process(input);
        dry = core_->alignedDry();
    }
    left = output[0];
    right = output[1];

    for (int c = 0; c < 2; ++c) {
        inputPeak_[c] = std::max(inputPeak_[c], std::fabs(dry[c]));
        outputPeak_[c] = std::max(outputPeak_[c], std::fabs(output[c]));
        // Squares are summed in double, because a float total would soon stop growing when small
        // squares are added to it.
        inputSquares_[c] += static_cast<double>(dry[c]) * dry[c];
        outputSquares_[c] += static_cast<double>(output[c]) * output[c];
    }
    ++statisticsCount_;
    return dry;
}

void DenoiseProcessor::reset() noexcept
{
    // Core and adapter restart together: the adapter's history holds pairs the core removed, and
    // its delay matches the core's latency. The settings are kept.
    core_->reset();
    if (adapter_)
        adapter_->reset();
    resetStatistics();
}

void DenoiseProcessor::resetStatistics() noexcept
{
    inputPeak_ = outputPeak_ = {};
    inputSquares_ = outputSquares_ = {};
    statisticsCount_ = 0;
}

DenoiseProcessor::Statistics DenoiseProcessor::statistics() const noexcept
{
    Statistics result;
    result.inputPeak = inputPeak_;
    result.outputPeak = outputPeak_;
    if (statisticsCount_ > 0) {
        const double count = static_cast<double>(statisticsCount_);
        for (int c = 0; c < 2; ++c) {
            result.inputRms[c] = static_cast<float>(std::sqrt(inputSquares_[c] / count));
            result.outputRms[c] = static_cast<float>(std::sqrt(outputSquares_[c] / count));
        }
    }
    const double inputSum = inputSquares_[0] + inputSquares_[1];
    const double outputSum = outputSquares_[0] + outputSquares_[1];
    // Both channels are pooled as energy: an input sum of 1 and an output sum of 0.01 give 20 dB.
    // The 1e-18 floor avoids dividing by zero on silent output, near-silent input reports 0, and
    // so does an output louder than its input.
    if (inputSum > 1e-18)
        result.reductionDb = static_cast<float>(std::max(0.0, 10.0 * std::log10(inputSum / std::max(1e-18, outputSum))));
    return result;
}

DenoisePair DenoiseProcessor::removedComponent() const noexcept
{
    return adapter_ ? adapter_->removed() : core_->removed();
}

float DenoiseProcessor::voiceProbability() const noexcept
{
    const DenoisePair& p = core_->voiceProbabilities();
    // Changes only when the core completes a frame, so it stays at 0 after a reset until the first
    // 480 core pairs are in.
    const float louder = std::max(p[0], p[1]);
    return std::isfinite(louder) ? std::clamp(louder, 0.0f, 1.0f) : 0.0f;
}

bool DenoiseProcessor::isReady() const noexcept
{
    if (core_->processedFrames() < static_cast<std::uint64_t>(kDenoiseLatencyFrames))
        return false;
    if (!adapter_)
        return true;
    // bufferedCount counts native pairs since the reset: 882 + 128 = 1010 are needed at 44100 Hz
    // and 1920 + 128 = 2048 at 96000 Hz.
    const auto needed = static_cast<std::uint64_t>(analysisWindowFrames() + kRateAdapterFilterCentre);
    return adapter_->bufferedCount() >= needed;
}

int DenoiseProcessor::analysisWindowFrames() const noexcept
{
    return sampleRate_ / kDenoiseAnalysisWindowDivisor;
}

int DenoiseProcessor::processingLatencyFrames() const noexcept
{
    return adapter_ ? adapter_->latency() : kDenoiseLatencyFrames;
}

int DenoiseProcessor::tailFrames() const noexcept
{
    if (!adapter_)
        return kDenoiseLatencyFrames + static_cast<int>(kDenoiseTailBeyondLatency);
    // Converts the core frames to the native rate, rounding up: 8320 become 7644 at 44100 Hz and
    // 16640 at 96000 Hz.
    const auto coreTail = static_cast<int>(
        (static_cast<std::int64_t>(sampleRate_) * kDenoiseTailCoreFrames + kRnnoiseSampleRate - 1) / kRnnoiseSampleRate);
    return adapter_->latency() + coreTail + static_cast<int>(kDenoiseTailPadFrames);
}

std::size_t DenoiseProcessor::memoryBytes() const noexcept
{
    // The two library states are added separately because the core holds only pointers to them.
    std::size_t bytes = sizeof(DenoiseProcessor) + sizeof(DenoiseCore) + 2 * rnnoiseStateSize();
    if (adapter_)
        bytes += adapter_->memoryBytes();
    return bytes;
}

} // namespace zolv::audio
