#include "platform/adapters/system_capture/system_part.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numbers>

namespace zolv::platform {

namespace {

using Kernel = std::array<std::array<float, SystemPart::kHistoryFrames>, SystemPart::kPhases + 1>;

// A 64-tap windowed-sinc kernel at 257 fractional phases, each phase normalised to unity gain.
// Stored oldest tap first (tap k, which weighs the frame k steps before the newest, at 63 - k) to
// match the history's order.
Kernel makeKernel()
{
    Kernel kernel{};
    for (std::uint32_t phase = 0; phase <= SystemPart::kPhases; ++phase) {
        double raw[SystemPart::kHistoryFrames];
        double sum = 0.0;
        for (std::uint32_t tap = 0; tap < SystemPart::kHistoryFrames; ++tap) {
            const double x = (double(tap) + double(phase) / SystemPart::kPhases - 32.0) * std::numbers::pi;
            const double scaled = 0.94 * x;
            const double sinc = std::abs(scaled) < 1e-12 ? 1.0 : std::sin(scaled) / scaled;
            raw[tap] = (0.5 + 0.5 * std::cos(x / 32.0)) * 0.94 * sinc;
            sum += raw[tap];
        }
        for (std::uint32_t tap = 0; tap < SystemPart::kHistoryFrames; ++tap)
            kernel[phase][SystemPart::kHistoryFrames - 1 - tap] = float(raw[tap] / sum);
    }
    return kernel;
}

// Shared by every part: it never changes, so one copy made before the first part reads it serves all.
const Kernel &kernel()
{
    static const Kernel table = makeKernel();
    return table;
}

// One stereo frame: the history's taps weighed by the kernel between two phases. Left out of
// ThreadSanitizer's instrumentation: its 128 reads a frame are most of the pump's work, and they
// read only the constant kernel and the history this part's own thread fills from the ring, whose
// reads stay instrumented.
__attribute__((no_sanitize("thread"))) void convolveFrame(const float *lower, const float *upper, float fraction,
                                                         const float *historyLeft, const float *historyRight,
                                                         float *out)
{
    // Eight running sums, so that the taps can be added side by side.
    constexpr std::uint32_t kLanes = 8;
    float left[kLanes] = {};
    float right[kLanes] = {};
    for (std::uint32_t tap = 0; tap < SystemPart::kHistoryFrames; tap += kLanes) {
        for (std::uint32_t lane = 0; lane < kLanes; ++lane) {
            const std::uint32_t k = tap + lane;
            const float coefficient = lower[k] + fraction * (upper[k] - lower[k]);
            left[lane] += coefficient * historyLeft[k];
            right[lane] += coefficient * historyRight[k];
        }
    }
    float leftSum = 0.0f;
    float rightSum = 0.0f;
    for (std::uint32_t lane = 0; lane < kLanes; ++lane) {
        leftSum += left[lane];
        rightSum += right[lane];
    }
    out[0] = leftSum;
    out[1] = rightSum;
}

} // namespace

SystemPart::SystemPart(std::uint32_t pid, std::uint64_t creationTime, host::Services &services,
                       OriginalRouteWatchRegistry *watches)
    : m_pid(pid)
    , m_creationTime(creationTime)
    , m_ring(std::make_unique<float[]>(kRingFrames * 2))
    , m_capture(services, watches)
{
    kernel();
}

SystemPart::~SystemPart()
{
    m_capture.stop();
}

bool SystemPart::sink(void *part, const float *frames, std::uint64_t frameCount, std::int64_t)
{
    static_cast<SystemPart *>(part)->write(frames, frameCount);
    return true;
}

void SystemPart::write(const float *frames, std::uint64_t frameCount)
{
    if (frameCount > m_largestChunk.load(std::memory_order_relaxed))
        m_largestChunk.store(frameCount, std::memory_order_relaxed);
    const std::uint64_t write = m_writePosition.load(std::memory_order_relaxed);
    const std::uint64_t read = m_readPosition.load(std::memory_order_acquire);
    const std::uint64_t count = std::min(read + kRingFrames - write, frameCount);
    const std::uint64_t slot = write % kRingFrames;
    const std::uint64_t first = std::min(count, kRingFrames - slot);
    std::memcpy(m_ring.get() + slot * 2, frames, first * 2 * sizeof(float));
    std::memcpy(m_ring.get(), frames + first * 2, (count - first) * 2 * sizeof(float));
    // Samples first, then the position that publishes them.
    m_writePosition.store(write + count, std::memory_order_release);
}

std::uint64_t SystemPart::fill() const
{
    return m_writePosition.load(std::memory_order_acquire) - m_readPosition.load(std::memory_order_acquire);
}

std::uint64_t SystemPart::targetFill() const
{
    const std::uint64_t largest = m_largestChunk.load(std::memory_order_relaxed);
    return std::max(kMinimumTarget, largest + largest / 2);
}

void SystemPart::mixInto(float *block)
{
    if (!active())
        return;
    const std::uint64_t write = m_writePosition.load(std::memory_order_acquire);
    std::uint64_t read = m_readPosition.load(std::memory_order_relaxed);
    const std::uint64_t target = targetFill();
    // Too far behind the writer: skip ahead to the target and prefill again.
    if (write - read > std::max(kMinimumTrimLevel, 2 * target)) {
        read = write - target;
        m_readPosition.store(read, std::memory_order_release);
        m_locked = false;
    }
    const std::int64_t fill = std::int64_t(write - read);
    double previous = m_ratio;
    if (!m_locked) {
        if (fill < std::int64_t(target))
            return;
        m_locked = true;
        std::fill(std::begin(m_historyLeft), std::end(m_historyLeft), 0.0f);
        std::fill(std::begin(m_historyRight), std::end(m_historyRight), 0.0f);
        m_historyIndex = 0;
        m_phase = 1.0;
        previous = 1.0;
    }
    const double error = double(fill - std::int64_t(target)) / kSteeringFrames;
    const double steer = error > kMaximumRatio - 1.0 ? kMaximumRatio : 1.0 + std::max(error, 1.0 - kMaximumRatio);
    m_ratio = previous + kRatioSmoothing * (steer - previous);

    float resampled[kBlockFrames * 2] = {};
    const std::uint32_t produced = resample(resampled, kBlockFrames, read, write);
    for (std::uint32_t i = 0; i < kBlockFrames * 2; ++i)
        block[i] += resampled[i];
    m_readPosition.store(read, std::memory_order_release);
    if (produced < kBlockFrames)
        m_locked = false; // ran dry: prefill again before it is heard
}

std::uint32_t SystemPart::resample(float *out, std::uint32_t frames, std::uint64_t &readPosition,
                                   std::uint64_t writePosition)
{
    const Kernel &table = kernel();
    for (std::uint32_t frame = 0; frame < frames; ++frame) {
        while (m_phase >= kPhaseLimit) {
            if (readPosition == writePosition)
                return frame;
            const float *source = m_ring.get() + (readPosition % kRingFrames) * 2;
            ++readPosition;
            m_historyIndex = (m_historyIndex + 1) % kHistoryFrames;
            m_historyLeft[m_historyIndex] = m_historyLeft[m_historyIndex + kHistoryFrames] = source[0];
            m_historyRight[m_historyIndex] = m_historyRight[m_historyIndex + kHistoryFrames] = source[1];
            m_phase = std::max(m_phase - 1.0, 0.0);
        }
        const double position = m_phase * kPhases;
        const auto phase = std::size_t(position);
        const float fraction = float(position - double(phase));
        const float *lower = table[phase].data();
        const float *upper = table[phase + 1].data();
        convolveFrame(lower, upper, fraction, m_historyLeft + m_historyIndex + 1, m_historyRight + m_historyIndex + 1,
                      out + frame * 2);
        m_phase += m_step * m_ratio;
    }
    return frames;
}

} // namespace zolv::platform
