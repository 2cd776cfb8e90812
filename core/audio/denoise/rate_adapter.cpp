/*
 * Runs the 48000 Hz core inside a stream of another rate without resampling the dry signal. Native
 * pairs are interpolated down to core pairs on demand, the core processes them, and only the part
 * it removed is interpolated back and subtracted from a delayed copy of the input. Where the core
 * removes nothing, the output is therefore the delayed input itself. Two fractional positions
 * drive the exchange: each counts how far reading has moved past the newest history entry, and
 * reaching 1 calls for another one.
 */
#include "core/audio/denoise/rate_adapter.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace zolv::audio {

namespace {

constexpr double kSincTolerance = 1e-12;
// Works as a wrap only because the history length, 256, is a power of two.
constexpr std::uint64_t kHistoryMask = kRateAdapterHistory - 1;

double sinc(double x) noexcept
{
    return std::fabs(x) < kSincTolerance ? 1.0 : std::sin(x) / x;
}

// A Hann-windowed sinc of 256 taps per fractional position i/256, cut off at 0.94 of the lower
// Nyquist frequency; each row sums to one.
void designTable(RateAdapter::Table& table, double ratio) noexcept
{
    // The ratio is output rate over input rate. Converting 48000 to 44100 Hz lowers the cutoff to
    // 0.91875 * 0.94, about 0.864; converting upwards leaves it at 0.94.
    const double cutoff = std::min(ratio, 1.0) * kRateAdapterCutoff;
    const double centre = kRateAdapterTaps / 2;
    // The extra row 256 gives row 255 an upper neighbour to interpolate with.
    for (int i = 0; i <= kRateAdapterPhases; ++i) {
        std::array<double, kRateAdapterTaps> row{};
        double sum = 0.0;
        for (int j = 0; j < kRateAdapterTaps; ++j) {
            const double h = (j + static_cast<double>(i) / kRateAdapterPhases - centre) * std::numbers::pi;
            row[j] = sinc(cutoff * h) * cutoff * (0.5 + 0.5 * std::cos(h / centre));
            sum += row[j];
        }
        for (int j = 0; j < kRateAdapterTaps; ++j)
            table[i][j] = static_cast<float>(row[j] / sum);
    }
}

// The history ring read at fractional position p (0 <= p < 1), newest entry first.
DenoisePair interpolate(const RateAdapter::Table& table, const RateAdapter::History& history,
                        std::uint64_t newest, double position) noexcept
{
    // Position 0.3 scales to 76.8, so the coefficients lie 0.8 of the way from row 76 to row 77.
    const double scaled = position * kRateAdapterPhases;
    const int row = std::clamp(static_cast<int>(std::floor(scaled)), 0, kRateAdapterPhases - 1);
    const float fraction = static_cast<float>(scaled - row);
    const auto& lower = table[row];
    const auto& upper = table[row + 1];
    float left = 0.0f, right = 0.0f;
    for (int j = 0; j < kRateAdapterTaps; ++j) {
        const float coefficient = lower[j] + (upper[j] - lower[j]) * fraction;
        // Unsigned wrap-around keeps the index valid: newest 5 with j = 10 reads entry 251.
        const DenoisePair& sample = history[(newest - j) & kHistoryMask];
        left += coefficient * sample[0];
        right += coefficient * sample[1];
    }
    return {left, right};
}

} // namespace

std::unique_ptr<RateAdapter> RateAdapter::create(int sampleRate)
{
    return std::unique_ptr<RateAdapter>(new RateAdapter(sampleRate));
}

RateAdapter::RateAdapter(int sampleRate)
{
    const double rate = sampleRate;
    designTable(downTable_, kRnnoiseSampleRate / rate);
    designTable(upTable_, rate / kRnnoiseSampleRate);
    downStep_ = rate / kRnnoiseSampleRate;
    upStep_ = kRnnoiseSampleRate / rate;
    const double exactLatency = kRateAdapterCoreDelay * rate / kRnnoiseSampleRate + kRateAdapterFilterCentre;
    // The delay line needs whole frames, so the rounding is made up in the starting position. At
    // 44100 Hz the exact latency is 1568.6, which becomes 1569, and the up position starts at 1 -
    // 0.4 * 48000 / 44100, about 0.565. At 96000 Hz it is exactly 3264 and the start is 1.
    latency_ = static_cast<std::int32_t>(std::ceil(exactLatency));
    initialUpPos_ = 1.0 - (latency_ - exactLatency) * kRnnoiseSampleRate / rate;
    alignedDoubleVectorResize(delay_, static_cast<std::size_t>(latency_));
    reset();
}

void RateAdapter::reset() noexcept
{
    downHistory_.fill({});
    upHistory_.fill({});
    downWrite_ = upWrite_ = 0;
    // Starting at 1 makes the first core pair fetch a native pair before it interpolates.
    downPos_ = 1.0;
    upPos_ = initialUpPos_;
    inputRing_.fill({});
    std::fill(delay_.data(), delay_.data() + delay_.size(), DenoisePair{});
    inputRead_ = inputWrite_ = delayPos_ = bufferedCount_ = 0;
    alignedDry_ = removed_ = {};
}

DenoisePair RateAdapter::processFrame(DenoisePair input, DenoiseCore& core) noexcept
{
    alignedDry_ = delay_[delayPos_];
    delay_[delayPos_] = input;
    delayPos_ = delayPos_ + 1 == delay_.size() ? 0 : delayPos_ + 1;
    ++bufferedCount_;
    inputRing_[inputWrite_ % kRateAdapterInputRing] = input;
    ++inputWrite_;

    DenoisePair correction{};
    // Positions are running sums of rounded steps, so one that should be 1 can end up just below
    // it. The limit accepts that, and the max with 0 below absorbs the tiny negative remainder.
    if (upPos_ >= kRateAdapterPositionLimit) {
        for (;;) {
            bool starved = false;
            while (downPos_ >= kRateAdapterPositionLimit) {
                if (inputRead_ == inputWrite_) {
                    starved = true; // production resumes with the next native pair
                    break;
                }
                downWrite_ = (downWrite_ + 1) & kHistoryMask;
                downHistory_[downWrite_] = inputRing_[inputRead_ % kRateAdapterInputRing];
                ++inputRead_;
                downPos_ = std::max(downPos_ - 1.0, 0.0);
            }
            if (starved)
                break;
            const DenoisePair coreInput = interpolate(downTable_, downHistory_, downWrite_, downPos_);
            downPos_ += downStep_;
            // The returned mix is not used; the next lines pick up the removed pair instead.
            core.process(coreInput);
            upWrite_ = (upWrite_ + 1) & kHistoryMask;
            upHistory_[upWrite_] = core.removed();
            upPos_ = std::max(upPos_ - 1.0, 0.0);
            if (upPos_ < kRateAdapterPositionLimit)
                break;
        }
        // Input ran out before enough core pairs existed: this pair passes dry, and upPos_ stays
        // put so the next call carries on from here.
        if (upPos_ >= kRateAdapterPositionLimit) {
            removed_ = {};
            return {alignedDry_[0], alignedDry_[1]};
        }
    }
    correction = interpolate(upTable_, upHistory_, upWrite_, upPos_);
    upPos_ += upStep_;
    removed_ = correction;
    return {alignedDry_[0] - correction[0], alignedDry_[1] - correction[1]};
}

std::size_t RateAdapter::memoryBytes() const noexcept
{
    return sizeof(RateAdapter) + delay_.capacity() * sizeof(DenoisePair);
}

} // namespace zolv::audio
