/*
 * Sends sines through the capture device, the bare resampler and the output device, then measures
 * what comes out: frame counts, waveform error, level and frequency. Everything runs on one
 * thread, so each check can write, read and reset a device in turn. The right channel is a scaled
 * copy of the left, which shows swapped or mixed channels, and measurements skip the first frames,
 * where the resampler is still filling.
 */
#include "core/audio/engine/stream_devices/rate_conversion_self_test.h"

#include "core/audio/engine/stream_devices/capture_device.h"
#include "core/audio/engine/stream_devices/output_device.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <numbers>
#include <vector>

namespace zolv::engine {

namespace {

// Far enough below 1 that the clamp in Output does not touch the samples.
constexpr double kAmplitude = 0.2;
constexpr std::uint64_t kPullFrames = 257;
// The resampler's delay of 32 input frames is about 35 output frames from 44100 to 48000 Hz, well
// inside this margin.
constexpr int kSelfTestSettleFrames = 128;

// Frames of this format are 8 bytes laid out like the interleaved float vectors, which can
// therefore be passed to the devices as raw bytes.
QAudioFormat floatStereo(int rate)
{
    QAudioFormat format;
    format.setSampleRate(rate);
    format.setChannelCount(2);
    format.setSampleFormat(QAudioFormat::Float);
    return format;
}

double sineAt(double frequency, double rate, double index)
{
    return kAmplitude * std::sin(2.0 * std::numbers::pi * frequency * index / rate);
}

// Interleaved frames with left = the sine and right = rightScale x left.
std::vector<float> stereoSine(double frequency, double rate, std::size_t frames, double rightScale)
{
    std::vector<float> samples(2 * frames);
    for (std::size_t i = 0; i < frames; ++i) {
        const float left = float(sineAt(frequency, rate, double(i)));
        samples[2 * i] = left;
        samples[2 * i + 1] = float(rightScale * left);
    }
    return samples;
}

bool rightFollowsLeft(const std::vector<float> &frames, std::size_t first, std::size_t end, double rightScale)
{
    // end is exclusive. The tolerance leaves room for float rounding only.
    for (std::size_t i = first; i < end; ++i)
        if (std::fabs(double(frames[2 * i + 1]) - rightScale * double(frames[2 * i])) > 1e-6)
            return false;
    return true;
}

// Compares exactly, without a tolerance; negative zero counts as zero.
bool allZero(const std::vector<float> &samples)
{
    for (float value : samples)
        if (value != 0.0f)
            return false;
    return true;
}

// end must be greater than first, since the sum is divided by their difference.
double leftRms(const std::vector<float> &frames, std::size_t first, std::size_t end)
{
    double sum = 0.0;
    for (std::size_t i = first; i < end; ++i)
        sum += double(frames[2 * i]) * double(frames[2 * i]);
    return std::sqrt(sum / double(end - first));
}

std::vector<float> readFrames(QIODevice &device, std::size_t frames)
{
    std::vector<float> samples(2 * frames);
    device.read(reinterpret_cast<char *>(samples.data()), qint64(samples.size() * sizeof(float)));
    return samples;
}

// 4410 frames at 44100 Hz last 0.1 s, which is 4800 frames at 48000 Hz; the count must match
// exactly.
bool captureUpsampling()
{
    constexpr std::size_t kInputFrames = 4410;
    constexpr std::size_t kExpectedFrames = 4800;
    auto capture = std::make_unique<Capture>(floatStereo(44100));
    const std::vector<float> input = stereoSine(1000.0, 44100.0, kInputFrames, -0.5);
    capture->write(reinterpret_cast<const char *>(input.data()), qint64(input.size() * sizeof(float)));

    std::vector<float> output;
    std::vector<float> block(2 * kPullFrames);
    for (;;) {
        // 4800 frames come as 18 full pulls of 257 and one of 174. The next pull returns 0 and
        // ends the loop, as nothing more is written.
        const std::uint64_t produced = capture->pull(block.data(), kPullFrames, false);
        if (produced == 0)
            break;
        output.insert(output.end(), block.begin(), block.begin() + std::ptrdiff_t(2 * produced));
    }
    const std::size_t frames = output.size() / 2;
    if (frames != kExpectedFrames) {
        std::fprintf(stderr, "rate frames: %zu\n", frames);
        return false;
    }
    if (!rightFollowsLeft(output, kSelfTestSettleFrames, frames, -0.5))
        return false;
    double errorSum = 0.0;
    for (std::size_t j = kSelfTestSettleFrames; j < frames; ++j) {
        // The resampler delays by 32 input frames.
        const double expected =
            kAmplitude * std::sin(2.0 * std::numbers::pi * 1000.0 * (double(j) / 48000.0 - 32.0 / 44100.0));
        const double difference = double(output[2 * j]) - expected;
        errorSum += difference * difference;
    }
    const double rmsError = std::sqrt(errorSum / double(frames - kSelfTestSettleFrames));
    if (rmsError > 0.002) {
        std::fprintf(stderr, "rate rms error: %f\n", rmsError);
        return false;
    }

    // With only silence written after the discard, any other sample would come from the old sine.
    // The block starts at 1, so frames that pull did not fill would fail as well.
    capture->discard();
    const std::vector<float> silence(2 * kPullFrames, 0.0f);
    capture->write(reinterpret_cast<const char *>(silence.data()), qint64(silence.size() * sizeof(float)));
    std::vector<float> pulled(2 * kPullFrames, 1.0f);
    return capture->pull(pulled.data(), kPullFrames, false) == kPullFrames && allZero(pulled);
}

// 23000 Hz fits into 48000 Hz sound but lies above 22050 Hz, half the output rate; unfiltered it
// would fold down to 21100 Hz. The limit of 0.01 is about 23 dB below the input's RMS of 0.141.
bool resamplerDownsampling()
{
    constexpr std::size_t kInputFrames = 4800;
    constexpr std::size_t kExpectedFrames = 4410;
    auto resampler = std::make_unique<SincResampler>();
    initSincResampler(*resampler, 48000, 44100);
    const std::vector<float> input = stereoSine(23000.0, 48000.0, kInputFrames, 1.0);
    std::size_t next = 0;
    auto source = [&](float &left, float &right) {
        if (next == kInputFrames)
            return false;
        left = input[2 * next];
        right = input[2 * next + 1];
        ++next;
        return true;
    };
    // The 16 spare frames let a resampler that makes too many be noticed instead of being cut off
    // at the expected count.
    std::vector<float> output(2 * (kExpectedFrames + 16));
    const std::uint64_t produced = runSincResampler(*resampler, source, output.data(), kExpectedFrames + 16, 1.0);
    if (produced != kExpectedFrames) {
        std::fprintf(stderr, "rate downsampling frames\n");
        return false;
    }
    const double aliasRms = leftRms(output, kSelfTestSettleFrames, kExpectedFrames);
    if (aliasRms > 0.01) {
        std::fprintf(stderr, "rate alias rms: %f\n", aliasRms);
        return false;
    }
    return true;
}

// The 4800 buffered frames put the drift ratio at its limit of 1.005, so 4410 output frames would
// need about 4824 input frames and the end of the read runs dry. Up to frame 4000 about 4376 are
// needed, which is why the checks stop there.
bool outputDownsampling()
{
    constexpr std::size_t kPushedFrames = 4800;
    constexpr std::size_t kReadFrames = 4410;
    constexpr std::size_t kCheckedEnd = 4000;
    std::atomic<bool> stop{false};
    auto output = std::make_unique<Output>(floatStereo(44100), &stop);
    const std::vector<float> input = stereoSine(1000.0, 48000.0, kPushedFrames, -0.5);
    if (!output->push(input.data(), kPushedFrames))
        return false;
    const std::vector<float> read = readFrames(*output, kReadFrames);
    if (!rightFollowsLeft(read, kSelfTestSettleFrames, kCheckedEnd, -0.5))
        return false;
    int crossings = 0;
    // Counts upward zero crossings, one per period.
    for (std::size_t i = kSelfTestSettleFrames + 1; i < kCheckedEnd; ++i)
        if (read[2 * i] > 0.0f && read[2 * (i - 1)] <= 0.0f)
            ++crossings;
    const double steps = double(kCheckedEnd - kSelfTestSettleFrames - 1);
    const double frequency = crossings * 44100.0 / steps;
    // One crossing more or less shifts the result by 44100 / 3871, about 11.4 Hz, and the drift
    // ratio raises the pitch by 5 Hz; 20 Hz covers both.
    if (std::fabs(frequency - 1000.0) > 20.0) {
        std::fprintf(stderr, "rate frequency: %f\n", frequency);
        return false;
    }

    // The stopped read must also empty the ring and the history, or the rest of the sine would be
    // heard in the second read, after the flag is cleared.
    stop.store(true);
    if (!allZero(readFrames(*output, kPullFrames)))
        return false;
    stop.store(false);
    const std::vector<float> silence(2 * kPullFrames, 0.0f);
    output->push(silence.data(), kPullFrames);
    return allZero(readFrames(*output, kPullFrames));
}

// A fill of 8192 frames holds the ratio at 1.005, so that even at equal rates the resampler has to
// interpolate. The read uses about 4117 frames, so the ring cannot run dry.
bool correctedOutputGain(Output &output, double frequency)
{
    constexpr std::size_t kPushedFrames = 8192;
    constexpr std::size_t kReadFrames = 4096;
    constexpr std::size_t kFirstChecked = 256;
    // Drops what an earlier call left in the ring and the history, so that only this frequency is
    // measured. The underrun count is not cleared and adds up over the calls.
    output.ring.clear();
    resetSincResampler(output.resampler);
    output.overflowed.store(false);
    const std::vector<float> input = stereoSine(frequency, 48000.0, kPushedFrames, -1.0);
    if (!output.push(input.data(), kPushedFrames))
        return false;
    std::vector<float> read(2 * kReadFrames);
    output.readData(reinterpret_cast<char *>(read.data()), qint64(read.size() * sizeof(float)));
    if (!rightFollowsLeft(read, kFirstChecked, kReadFrames, -1.0))
        return false;
    // The RMS of a sine of amplitude 0.2.
    const double gainDb = 20.0 * std::log10(leftRms(read, kFirstChecked, kReadFrames) / 0.1414213562373095);
    // 0.15 dB is a level difference of about 1.7 percent.
    if (std::fabs(gainDb) > 0.15 || output.underruns.load() != 0) {
        std::fprintf(stderr, "48k corrected output %.0f Hz gain %.4f dB\n", frequency, gainDb);
        return false;
    }
    return true;
}

bool correctedOutput()
{
    std::atomic<bool> stop{false};
    auto output = std::make_unique<Output>(floatStereo(48000), &stop);
    if (!correctedOutputGain(*output, 18000.0) || !correctedOutputGain(*output, 20000.0))
        return false;
    // About 4000 frames of the 20000 Hz sine are still buffered here, so silence shows that the
    // read carried out the reset.
    output->resetPending.store(true);
    return allZero(readFrames(*output, kPullFrames));
}

} // namespace

// The && chain runs the checks in this order and skips the rest after a failure.
bool rateConversionSelfTest()
{
    return captureUpsampling() && resamplerDownsampling() && outputDownsampling() && correctedOutput();
}

} // namespace zolv::engine
