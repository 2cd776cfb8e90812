/*
 * Delays a stereo signal frame by frame through a ring buffer and feeds the filtered taps back
 * into the line. configure checks the settings and turns them into filter coefficients and delay
 * times, and processFrame moves its smoothed weights towards them one frame at a time. A new delay
 * time starts a crossfade between two read positions, or waits in m_pending while one is running.
 * configure must have set m_pending before reset copies it, which is why the constructor calls
 * them in that order.
 */
#include "effects/free/free_voice_delay.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace zolv::freefx {

namespace {

// The ring holds the longest delay and two frames more, so interpolation stays inside it.
std::size_t ringFramesFor(int sampleRate)
{
    // At 48000 Hz this gives 48000 + 24000 + 2 = 72002 frames.
    return static_cast<std::size_t>(sampleRate + sampleRate / 2 + 2);
}

// At 48000 Hz, 80 Hz gives about 0.0104 and 8000 Hz about 0.649; a larger coefficient follows the
// input faster.
double onePoleCoefficient(double hz, int sampleRate)
{
    return 1.0 - std::exp(-2.0 * std::numbers::pi * hz / sampleRate);
}

double flushed(double value)
{
    return std::fabs(value) < kFlushLevel ? 0.0 : value;
}

} // namespace

FreeVoiceDelay::FreeVoiceDelay(int sampleRate)
    : m_sampleRate(sampleRate),
      m_crossfadeLength(static_cast<std::uint32_t>(sampleRate / kCrossfadeDivisor)),
      m_smoothing(smoothingCoefficient(sampleRate))
{
    requireSupportedRate(sampleRate);
    m_ring.assign(ringFramesFor(sampleRate), {0.0f, 0.0f});
    configure(FreeVoiceDelaySettings{});
    reset();
}

std::unique_ptr<FreeVoiceDelay> FreeVoiceDelay::create(int sampleRate)
{
    return std::make_unique<FreeVoiceDelay>(sampleRate);
}

bool FreeVoiceDelay::configure(const FreeVoiceDelaySettings &settings)
{
    const double maxFrequency = kMaxFrequencyShare * m_sampleRate;
    const auto within = [](float value, float low, float high) {
        return std::isfinite(value) && value >= low && value <= high;
    };
    if (!within(settings.leftMs, kDelayMinMs, kDelayMaxMs) || !within(settings.rightMs, kDelayMinMs, kDelayMaxMs)
        || !within(settings.feedback, 0.0f, kDelayMaxFeedback) || !within(settings.wet, 0.0f, 1.0f)
        || !within(settings.highpassHz, 0.0f, kDelayMaxHighpassHz) || !std::isfinite(settings.lowpassHz)
        || settings.lowpassHz <= settings.highpassHz || settings.lowpassHz < kDelayMinLowpassHz
        || static_cast<double>(settings.lowpassHz) > maxFrequency || settings.mode < 0
        || settings.mode > kDelayMaxMode)
        return false;

    m_settings = settings;
    // A coefficient of 0 marks the high-pass as off, and 1 below makes the low-pass state equal
    // its input, so neither needs a flag.
    m_highpassCoefficient = settings.highpassHz == 0.0f ? 0.0 : onePoleCoefficient(settings.highpassHz, m_sampleRate);
    m_lowpassCoefficient = settings.lowpassHz < static_cast<float>(maxFrequency)
                               ? onePoleCoefficient(settings.lowpassHz, m_sampleRate)
                               : 1.0;

    // Products in single precision, as the delays were always formed.
    const float rate = static_cast<float>(m_sampleRate);
    const float rightMs = settings.mode == 0 ? settings.leftMs : settings.rightMs;
    const DelayPair delays{static_cast<double>(rate * settings.leftMs) / 1000.0,
                           static_cast<double>(rate * rightMs) / 1000.0};
    // Without this test, a change of wet or feedback alone would start a needless crossfade.
    if (delays == m_pending)
        return true;
    m_pending = delays;
    m_pendingChange = true;
    // While a crossfade runs, only m_pending is replaced. If C and then D arrive during a fade to
    // B, the next fade goes straight to D.
    if (m_crossfadeRemaining == 0) {
        m_target = delays;
        m_pendingChange = false;
        m_crossfadeRemaining = m_crossfadeLength;
    }
    return true;
}

void FreeVoiceDelay::reset()
{
    std::fill(m_ring.begin(), m_ring.end(), std::array<float, 2>{0.0f, 0.0f});
    m_writeIndex = 0;
    // Jumping to the latest times drops a fade in progress, and the weights below start at their
    // goals instead of gliding.
    m_current = m_pending;
    m_target = m_pending;
    m_crossfadeRemaining = 0;
    m_pendingChange = false;
    m_highpassState = {};
    m_lowpassState = {};
    m_feedback = m_settings.feedback;
    m_wet = m_settings.enabled ? m_settings.wet : 0.0;
    m_pingPong = m_settings.mode == 2 ? 1.0 : 0.0;
    m_mono = m_settings.mode == 0 ? 1.0 : 0.0;
}

double FreeVoiceDelay::readTap(int channel, double delay) const
{
    const double ringSize = static_cast<double>(m_ring.size());
    // With a ring of 72002, a write index of 100 and a delay of 12000.25, the position is 60101.75
    // after wrapping, so the result is a quarter of frame 60101 and three quarters of frame 60102.
    double position = static_cast<double>(m_writeIndex) - delay;
    if (position < 0.0)
        position += ringSize;
    const std::size_t index = static_cast<std::size_t>(position);
    const double fraction = position - static_cast<double>(index);
    const std::size_t next = (index + 1) % m_ring.size();
    const double a = m_ring[index][channel];
    return a + fraction * (m_ring[next][channel] - a);
}

void FreeVoiceDelay::processFrame(float &left, float &right)
{
    // A non-finite sample becomes silence here; in the line it would come back through the
    // feedback.
    const double xL = std::isfinite(left) ? static_cast<double>(left) : 0.0;
    const double xR = std::isfinite(right) ? static_cast<double>(right) : 0.0;
    const bool fading = m_crossfadeRemaining > 0;

    double tapL = readTap(0, m_current.left);
    double tapR = readTap(1, m_current.right);
    if (fading) {
        // w starts at 0 and rises by 1 / m_crossfadeLength per frame; with 96 of 384 frames left
        // it is 0.75.
        const double w = 1.0 - static_cast<double>(m_crossfadeRemaining) / m_crossfadeLength;
        tapL += w * (readTap(0, m_target.left) - tapL);
        tapR += w * (readTap(1, m_target.right) - tapR);
    }

    const bool enabled = m_settings.enabled;
    m_feedback += m_smoothing * (m_settings.feedback - m_feedback);
    m_wet += m_smoothing * ((enabled ? m_settings.wet : 0.0) - m_wet);
    m_pingPong += m_smoothing * ((m_settings.mode == 2 ? 1.0 : 0.0) - m_pingPong);
    m_mono += m_smoothing * ((m_settings.mode == 0 ? 1.0 : 0.0) - m_mono);

    // In ping-pong the left line is fed from the right tap and the other way round.
    const std::array<double, 2> sources{tapL + m_pingPong * (tapR - tapL), tapR + m_pingPong * (tapL - tapR)};
    std::array<double, 2> filtered{};
    for (int c = 0; c < 2; ++c) {
        const double f = sources[c];
        m_highpassState[c] = flushed(m_highpassState[c] + m_highpassCoefficient * (f - m_highpassState[c]));
        // With the coefficient at 0 the state stays frozen at its last value, so subtracting it
        // would add a constant offset.
        const double h = m_highpassCoefficient == 0.0 ? f : f - m_highpassState[c];
        m_lowpassState[c] = flushed(m_lowpassState[c] + m_lowpassCoefficient * (h - m_lowpassState[c]));
        filtered[c] = m_lowpassState[c];
    }

    // A disabled delay takes no new input; what is in the line keeps circulating and fading.
    const double mid = (xL + xR) * 0.5;
    const double inL = enabled ? xL + m_mono * (mid - xL) : 0.0;
    const double inR = enabled ? xR + m_mono * (mid - xR) : 0.0;
    m_ring[m_writeIndex] = {toFiniteFloat(inL + m_feedback * filtered[0]),
                            toFiniteFloat(inR + m_feedback * filtered[1])};

    const double tapMid = (tapL + tapR) * 0.5;
    const double outL = tapL + m_mono * (tapMid - tapL);
    const double outR = tapR + m_mono * (tapMid - tapR);
    left = toFiniteFloat(xL + m_wet * (outL - xL));
    right = toFiniteFloat(xR + m_wet * (outR - xR));

    if (++m_writeIndex == m_ring.size())
        m_writeIndex = 0;
    // fading was taken at the start of the frame, so the counter is never decremented from 0,
    // where it would wrap.
    if (fading && --m_crossfadeRemaining == 0) {
        m_current = m_target;
        if (m_pendingChange) {
            m_target = m_pending;
            m_pendingChange = false;
            m_crossfadeRemaining = m_crossfadeLength;
        }
    }
}

std::uint32_t FreeVoiceDelay::tailFrames() const
{
    // Feedback of 0.2 needs 9 repeats to pass -120 dB, and one more is added; with 375 ms at 48000
    // Hz that is 10 x 18000 + 4800, about 184800 frames.
    double repeats = 1.0;
    if (m_settings.feedback > 0.0f)
        repeats = std::ceil(kTailRepeatLogLevel / static_cast<double>(std::log(m_settings.feedback))) + 1.0;
    const float longest = m_settings.mode != 0 && m_settings.rightMs > m_settings.leftMs ? m_settings.rightMs
                                                                                          : m_settings.leftMs;
    const double frames = std::ceil(kTailMarginSeconds * m_sampleRate
                                    + static_cast<double>(longest) * 0.001 * m_sampleRate * repeats);
    return static_cast<std::uint32_t>(static_cast<std::int64_t>(frames));
}

} // namespace zolv::freefx
