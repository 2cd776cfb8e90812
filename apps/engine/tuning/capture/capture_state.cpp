/*
 * Measures a recording frame by frame and turns the sums into a verdict and two shelf gains.
 * begin() starts a run; append() then takes chunks of any length, since filter, bin and block
 * state stays in the record between calls. The room frames come first and set the noise level that
 * gates the voice frames after them, and only gated frames feed the voice levels and band
 * energies. evaluate() changes nothing and answers Incomplete until the last frame is in.
 */
#include "apps/engine/tuning/capture/capture_state.h"

#include <algorithm>
#include <cmath>

namespace zolv::SmartTuning {

namespace {

constexpr double kVoiceAboveNoise = 6.31; // about 8 dB
constexpr double kVoiceFloor = 1e-10;
constexpr double kPowerSmoothing = 0.002;
constexpr double kSlowCoefficient = 0.025;
constexpr double kFastCoefficient = 0.3;
constexpr std::size_t kNoisePercentileIndex = 159; // the 160th smallest of 200: the 80th percentile

double clampValue(double value, double low, double high)
{
    return std::min(high, std::max(low, value));
}

QString oneDecimal(double value)
{
    return QString::number(value, 'f', 1);
}

} // namespace

QString captureRefusalText(const CaptureQuality &quality)
{
    switch (quality.code) {
    case CaptureQuality::InvalidSamples:
        return QStringLiteral("输入包含无效采样，请检查设备连接后重试。");
    case CaptureQuality::Clipping:
        return QStringLiteral("检测到输入削波，请降低麦克风或声卡的真实输入增益；软件无法修复。");
    case CaptureQuality::TooLittleVoice:
        return QStringLiteral("仅采到 %1 秒有效声音；请先安静 2 秒，再连续说话或唱歌，累计至少 2 秒。")
            .arg(oneDecimal(quality.activeSeconds));
    case CaptureQuality::VoiceNearBackground:
        return QStringLiteral("人声与背景仅相差 %1 dB，需至少 10 dB；请靠近麦克风或降低环境噪声。")
            .arg(oneDecimal(double(quality.voiceDb) - double(quality.noiseDb)));
    case CaptureQuality::VoiceTooQuiet:
        return QStringLiteral("人声输入为 %1 dBFS，低于可靠分析范围；请提高麦克风或声卡输入增益。")
            .arg(oneDecimal(quality.voiceDb));
    default:
        return QStringLiteral("分析音频不完整，原效果保持不变，请重试。");
    }
}

void CaptureState::reset()
{
    *this = CaptureState();
}

bool CaptureState::begin()
{
    // Resetting first gives up the old store before a new one is requested; its memory lives on
    // while another shared pointer holds it.
    reset();
    capture = Capture::create();
    return capture != nullptr;
}

void CaptureState::append(const float *interleaved, std::uint64_t count)
{
    // The frame count stays put here, so evaluate() reports Incomplete until other calls have
    // filled the capture.
    if (!interleaved) {
        invalid = true;
        return;
    }
    for (std::uint64_t i = 0; i < count && frames < kCaptureFrames; ++i) {
        const float left = interleaved[2 * i];
        const float right = interleaved[2 * i + 1];
        // The statistics also run without a store. Samples go in raw, before the finite check, so
        // the store can hold NaN or infinity.
        if (capture) {
            capture->samples()[2 * frames] = left;
            capture->samples()[2 * frames + 1] = right;
            capture->frames = frames + 1;
        }
        // A NaN would stay in the recursive filters and sums for good, so the frame skips them. It
        // still counts, which lets the capture fill up and be refused as InvalidSamples.
        if (!std::isfinite(left) || !std::isfinite(right)) {
            invalid = true;
            ++frames;
            continue;
        }
        // Waveform.
        if (binFrames == 0) {
            // The first frame seeds both ends; starting from zero would stretch a bin whose
            // samples all lie on one side of zero.
            bin = {std::min(left, right), std::max(left, right)};
            binFrames = 1;
        } else {
            bin.minimum = std::min(bin.minimum, std::min(left, right));
            bin.maximum = std::max(bin.maximum, std::max(left, right));
            ++binFrames;
        }
        if (binFrames == kBinFrames) {
            waveform[binsClosed % kWaveformBins] = bin;
            ++binsClosed;
            bin = {};
            binFrames = 0;
        }
        const double x[2] = {left, right};
        const double magnitude = std::max(std::abs(x[0]), std::abs(x[1]));
        peak = std::max(peak, magnitude);
        if (magnitude >= 0.999)
            clipped = true;
        // The filters run through the room as well, so they have settled when the voice phase
        // starts.
        for (int c = 0; c < 2; ++c) {
            slow[c] += (x[c] - slow[c]) * kSlowCoefficient;
            fast[c] += (x[c] - fast[c]) * kFastCoefficient;
        }
        if (frames < kEnvironmentFrames) {
            blockSum[0] += x[0] * x[0];
            blockSum[1] += x[1] * x[1];
            // Frame 479 closes block 0, frame 959 block 1. A block's level is the mean square of
            // its louder channel.
            if ((frames + 1) % kBinFrames == 0) {
                blockLevels[frames / kBinFrames] = std::max(blockSum[0], blockSum[1]) / double(kBinFrames);
                blockSum = {};
            }
            if (frames == kEnvironmentFrames - 1) {
                // nth_element reorders its input, hence the copy. The 40 blocks above the chosen
                // one have no say, so about 0.4 s of knocks or coughs cannot raise the noise
                // level.
                std::array<double, kRoomBlocks> levels = blockLevels;
                std::nth_element(levels.begin(), levels.begin() + kNoisePercentileIndex, levels.end());
                noiseEnergy = levels[kNoisePercentileIndex] * double(kEnvironmentFrames);
            }
        } else {
            for (int c = 0; c < 2; ++c)
                power[c] += (x[c] * x[c] - power[c]) * kPowerSmoothing;
            // A room at 1e-6 mean square (-60 dB) asks for 6.31e-6 (-52 dB). The floor of -100 dB
            // keeps a digitally silent room from letting the faintest signal pass as voice.
            const double threshold = std::max(noiseEnergy / double(kEnvironmentFrames) * kVoiceAboveNoise, kVoiceFloor);
            // The test uses smoothed power, with a time constant of about 500 frames or 10 ms, so
            // zero crossings inside a word do not drop out.
            if (std::max(power[0], power[1]) > threshold) {
                ++activeFrames;
                activeEnergy[0] += x[0] * x[0];
                activeEnergy[1] += x[1] * x[1];
                activePeak = std::max(activePeak, magnitude);
                // Low is the slow filter, mid the fast minus the slow, high the input minus the
                // fast; the three add up to the input. Each energy is the mean of both channels.
                lowEnergy += 0.5 * (slow[0] * slow[0] + slow[1] * slow[1]);
                const double midLeft = fast[0] - slow[0];
                const double midRight = fast[1] - slow[1];
                midEnergy += 0.5 * (midLeft * midLeft + midRight * midRight);
                const double highLeft = x[0] - fast[0];
                const double highRight = x[1] - fast[1];
                highEnergy += 0.5 * (highLeft * highLeft + highRight * highRight);
            }
        }
        ++frames;
    }
}

CaptureQuality CaptureState::evaluate() const
{
    CaptureQuality quality;
    quality.clipped = clipped;
    // The levels are filled in before the verdict, because the refusal texts quote them. The lower
    // bounds keep log10 finite and make silence read -120 dB.
    quality.noiseDb = float(10.0 * std::log10(std::max(1e-12, noiseEnergy / double(kEnvironmentFrames))));
    quality.peakDb = float(20.0 * std::log10(std::max(1e-6, peak)));
    const double voiceEnergy =
        activeFrames ? std::max(activeEnergy[0], activeEnergy[1]) / double(activeFrames) : 0.0;
    quality.voiceDb = float(10.0 * std::log10(std::max(1e-12, voiceEnergy)));
    quality.crestDb =
        activeFrames ? float(20.0 * std::log10(std::max(1e-6, activePeak)) - double(quality.voiceDb)) : 0.0f;
    quality.activeSeconds = float(double(activeFrames) / double(kCaptureSampleRate));

    // The first rule that matches wins, so a clipped capture with little voice reads as Clipping.
    // Too little voice means fewer than 96000 gated frames, which is 2 s.
    if (frames != kCaptureFrames)
        quality.code = CaptureQuality::Incomplete;
    else if (invalid)
        quality.code = CaptureQuality::InvalidSamples;
    else if (clipped)
        quality.code = CaptureQuality::Clipping;
    else if (activeFrames < kEnvironmentFrames)
        quality.code = CaptureQuality::TooLittleVoice;
    else if (double(quality.voiceDb) - double(quality.noiseDb) < 10.0)
        quality.code = CaptureQuality::VoiceNearBackground;
    else if (quality.voiceDb <= -72.0f)
        quality.code = CaptureQuality::VoiceTooQuiet;
    else
        quality.code = CaptureQuality::Usable;
    if (quality.code != CaptureQuality::Usable)
        return quality;

    quality.ok = true;
    const double voiceDb = quality.voiceDb;
    const double noiseDb = quality.noiseDb;
    const double activeSeconds = quality.activeSeconds;
    // The weaker of two trusts scales the gains. A 16 dB distance gives 0.6 and 3 s of voice gives
    // 0.75, so the result is 0.6.
    const double confidence = std::min(clampValue((voiceDb - noiseDb - 10.0) / 10.0, 0.25, 1.0),
                                       clampValue(activeSeconds * 0.25, 0.5, 1.0));
    // A band stronger than the mid is cut, a weaker one raised. Low energy at ten times the mid
    // gives -4.5, clamped to -3, and at confidence 0.6 a cut of 1.8 dB. The added 1e-12 avoids a
    // division by zero.
    quality.lowGainDb =
        float(clampValue(-4.5 * std::log10((lowEnergy + 1e-12) / (midEnergy + 1e-12)), -3.0, 3.0) * confidence);
    // The high shelf may cut by 3 dB but raise by only 2.
    quality.highGainDb =
        float(clampValue(-4.5 * std::log10((highEnergy + 1e-12) / (midEnergy + 1e-12)), -3.0, 2.0) * confidence);
    return quality;
}

std::array<CaptureState::Bin, CaptureState::kWaveformBins> CaptureState::waveformBins() const
{
    std::array<Bin, kWaveformBins> out{};
    const std::uint64_t held = std::min<std::uint64_t>(binsClosed, kWaveformBins);
    // The newest closed bin ends the list; older ones before it; unfilled ones at the front.
    for (std::uint64_t k = 0; k < held; ++k) {
        // With 70 bins closed, the list runs from bin 6 to bin 69, and bin 64 is read from slot 0.
        // With 3 closed, they land in the last three places.
        const std::uint64_t binNumber = binsClosed - held + k;
        out[kWaveformBins - held + k] = waveform[binNumber % kWaveformBins];
    }
    return out;
}

} // namespace zolv::SmartTuning
