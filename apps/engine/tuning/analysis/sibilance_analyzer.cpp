/*
 * Finds short noisy bursts in a frequency band of a voice and reports them as events, with counts
 * of the windows that were turned down. push collects samples, room first and voice after, into
 * back-to-back windows; room windows only feed an average band power, which voice windows are then
 * compared with. Each voice window either extends the current run or closes it, and a closed run
 * becomes an event or a rejection by its length. finish settles the last run and ends the input.
 */
#include "apps/engine/tuning/analysis/sibilance_analyzer.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace zolv::engine {

namespace {

constexpr double kSampleRate = 48000.0;
constexpr std::uint32_t kHighestBin = 511;
constexpr std::uint32_t kEnvironmentWindowsNeeded = 30;
constexpr double kActivityFactor = 6.3095734448; // 8 dB
constexpr double kActivityFloor = 1e-10;
constexpr double kMinimumBandFraction = 0.25;
constexpr double kMinimumFlatness = 0.2;
constexpr double kMaximumConcentration = 0.65;
constexpr std::uint32_t kMinimumShapedBins = 8;
constexpr std::uint32_t kLongestEvent = 25;
constexpr double kPowerFloor = 1e-16;
constexpr double kLogFloor = 1e-20;

} // namespace

SibilanceAnalyzer::SibilanceAnalyzer(float deessHz, float deessBandwidthOct)
{
    if (!std::isfinite(deessHz) || !(deessHz > 0.0f) || !std::isfinite(deessBandwidthOct)
        || !(deessBandwidthOct > 0.0f))
        throw std::invalid_argument("invalid sibilance analysis band");
    // Half the width goes to each side in octaves: 6000 Hz with 2 octaves spans 3000 to 12000 Hz.
    // Rounding inwards keeps just the bins inside the band.
    const double half = std::pow(2.0, double(deessBandwidthOct) / 2.0);
    const double binsPerHz = double(kTransformPoints) / kSampleRate;
    const double low = std::ceil(double(deessHz) / half * binsPerHz);
    const double high = std::floor(double(deessHz) * half * binsPerHz);
    // Clamping before the cast keeps the value within what the integer can hold. Bin 0, the
    // constant part, is left out, and a band too narrow to contain a bin still gets one.
    m_lowBin = std::uint32_t(std::clamp(low, 1.0, double(kHighestBin)));
    m_highBin = std::uint32_t(std::clamp(high, double(m_lowBin), double(kHighestBin)));
    for (std::uint32_t n = 0; n < kWindowFrames; ++n)
        m_window[n] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * double(n) / double(kWindowFrames - 1));
    m_plan.setSize(kTransformPoints);
    m_points.assign(kTransformPoints, {});
    m_spectrum.assign(kTransformPoints, {});
}

// The sample buffers keep their old content, since a window is analysed only once each position
// has been written anew.
void SibilanceAnalyzer::clearWindow()
{
    m_position = 0;
    m_inputPower = 0.0;
    m_bandPower = 0.0;
}

// The checks come before the first change, so a call they reject leaves the analysis as it was.
void SibilanceAnalyzer::push(float inputLeft, float inputRight, float bandLeft, float bandRight, bool environment)
{
    if (m_finished)
        throw std::logic_error("analysis already finished");
    if (!std::isfinite(inputLeft) || !std::isfinite(inputRight) || !std::isfinite(bandLeft)
        || !std::isfinite(bandRight))
        throw std::invalid_argument("nonfinite analysis input");
    if (environment && m_started && !m_environmentPhase)
        throw std::logic_error("environment cannot follow voice");
    if (m_started && m_environmentPhase && !environment) {
        // The room's incomplete window is dropped.
        m_summary.partialSamples += m_position;
        clearWindow();
    }
    m_started = true;
    m_environmentPhase = environment;
    m_left[m_position] = inputLeft;
    m_right[m_position] = inputRight;
    // The louder side counts, sample by sample: 0.2 left and 0.1 right add 0.04.
    m_inputPower += std::max(double(inputLeft) * inputLeft, double(inputRight) * inputRight);
    m_bandPower += std::max(double(bandLeft) * bandLeft, double(bandRight) * bandRight);
    if (++m_position == kWindowFrames) {
        analyseWindow();
        clearWindow();
    }
}

void SibilanceAnalyzer::analyseWindow()
{
    if (m_environmentPhase) {
        ++m_summary.environmentWindows;
        m_environmentBandSum += m_bandPower / double(kWindowFrames);
        m_summary.environmentBandPower = m_environmentBandSum / double(m_summary.environmentWindows);
        return;
    }
    analyseVoiceWindow();
}

void SibilanceAnalyzer::analyseVoiceWindow()
{
    const std::uint32_t k = m_summary.voiceWindows;
    ++m_summary.voiceWindows;
    m_binPower.fill(0.0);
    for (const std::array<double, kWindowFrames> *side : {&m_left, &m_right}) {
        for (std::uint32_t n = 0; n < kWindowFrames; ++n)
            m_points[n] = {(*side)[n] * m_window[n], 0.0};
        std::fill(m_points.begin() + kWindowFrames, m_points.end(), std::complex<double>());
        zolv::audio::fftForward(m_plan, m_points.data(), m_spectrum.data());
        for (std::uint32_t b = m_lowBin; b <= m_highBin; ++b)
            m_binPower[b] += std::norm(m_spectrum[b]);
    }
    const std::uint32_t bins = m_highBin - m_lowBin + 1;
    double sum = 0.0;
    double logSum = 0.0;
    std::uint32_t peak = m_lowBin;
    for (std::uint32_t b = m_lowBin; b <= m_highBin; ++b) {
        sum += m_binPower[b];
        logSum += std::log(std::max(kLogFloor, m_binPower[b]));
        if (m_binPower[b] > m_binPower[peak])
            peak = b;
    }
    // For a peak in bin 1 the unsigned peak - 2 would wrap, hence the test.
    const std::uint32_t from = std::max(m_lowBin, peak >= 2 ? peak - 2 : 0u);
    const std::uint32_t to = std::min(peak + 2, m_highBin);
    double concentrated = 0.0;
    for (std::uint32_t b = from; b <= to; ++b)
        concentrated += m_binPower[b];
    // Geometric over arithmetic mean: powers 1 and 4 give 2 / 2.5 = 0.8. Evenly spread noise comes
    // near 1, a lone tone near 0.
    const double flatness =
        sum > kPowerFloor ? std::min(1.0, std::exp(logSum / double(bins)) / (sum / double(bins))) : 0.0;
    const double fraction = m_inputPower > kPowerFloor ? std::clamp(m_bandPower / m_inputPower, 0.0, 1.0) : 0.0;
    // With fewer than 30 room windows no voice window counts as active. The floor matters in quiet
    // rooms: an average of 1e-12 would ask for just 6.3e-12, so 1e-10 applies.
    const bool active = m_summary.environmentWindows >= kEnvironmentWindowsNeeded
        && m_bandPower / double(kWindowFrames)
            > std::max(kActivityFloor, m_summary.environmentBandPower * kActivityFactor);
    const bool shaped = sum > kPowerFloor && bins >= kMinimumShapedBins && flatness >= kMinimumFlatness
        && concentrated / sum < kMaximumConcentration;
    // The first test that fails decides, so each voice window lands in exactly one of the four
    // counters.
    if (!active) {
        ++m_summary.noiseFloorWindows;
        closeRun();
    } else if (fraction < kMinimumBandFraction) {
        ++m_summary.lowBandWindows;
        closeRun();
    } else if (!shaped) {
        ++m_summary.tonalWindows;
        closeRun();
    } else {
        ++m_summary.qualifiedWindows;
        if (m_runLength == 0)
            m_runStart = k * kWindowFrames;
        ++m_runLength;
        m_runEnd = k * kWindowFrames + kWindowFrames;
        m_runMaximumFraction = std::max(m_runMaximumFraction, fraction);
        m_runMinimumFlatness = std::min(m_runMinimumFlatness, flatness);
    }
}

// Runs of 2 to 25 windows become events, 1 is too short and 26 too long; an empty run changes no
// count. The minimum flatness restarts at 1.0, the highest value flatness can take.
void SibilanceAnalyzer::closeRun()
{
    if (m_runLength >= 2 && m_runLength <= kLongestEvent)
        m_summary.events.push_back({m_runStart, m_runEnd, m_runMaximumFraction, m_runMinimumFlatness});
    else if (m_runLength > kLongestEvent)
        ++m_summary.rejectedLongRuns;
    else if (m_runLength == 1)
        ++m_summary.rejectedShortRuns;
    m_runLength = 0;
    m_runStart = 0;
    m_runEnd = 0;
    m_runMaximumFraction = 0.0;
    m_runMinimumFlatness = 1.0;
}

const SibilanceSummary &SibilanceAnalyzer::finish()
{
    // A second call returns the same summary without counting the leftover samples twice.
    if (!m_finished) {
        closeRun();
        m_summary.partialSamples += m_position;
        m_finished = true;
    }
    return m_summary;
}

} // namespace zolv::engine
