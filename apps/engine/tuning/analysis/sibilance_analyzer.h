#pragma once

#include "core/audio/smart_voice/fft_plan.h"

#include <array>
#include <complex>
#include <cstdint>
#include <vector>

namespace zolv::engine {

// A stretch of 2 to 25 qualified windows; frames count from the start of the voice interval, the
// end exclusive.
struct SibilanceEvent {
    std::uint32_t startFrame = 0;
    std::uint32_t endFrame = 0;
    double maximumBandFraction = 0.0;
    double minimumSpectralFlatness = 1.0;
};

struct SibilanceSummary {
    std::uint32_t environmentWindows = 0;
    std::uint32_t voiceWindows = 0;
    std::uint32_t qualifiedWindows = 0;
    std::uint32_t tonalWindows = 0;
    std::uint32_t noiseFloorWindows = 0;
    std::uint32_t lowBandWindows = 0;
    std::uint32_t rejectedShortRuns = 0;
    std::uint32_t rejectedLongRuns = 0;
    std::uint32_t partialSamples = 0;
    double environmentBandPower = 0.0; // mean band power per frame over the room's windows
    std::vector<SibilanceEvent> events;
};

// Heuristic sibilance candidates in a de-esser's detection band: 20 ms Hann windows of the
// de-esser's input, each voice window judged by its band's activity over the room, the band's
// share of the input, and the shape of the input's spectrum in the band (broad, not tonal).
// Allocates only when an event is appended; one measurement's thread.
class SibilanceAnalyzer {
public:
    static constexpr std::uint32_t kWindowFrames = 960;
    static constexpr std::uint32_t kTransformPoints = 1024;

    // Throws std::invalid_argument "invalid sibilance analysis band" for a centre or width that is
    // not a positive finite number.
    SibilanceAnalyzer(float deessHz, float deessBandwidthOct);

    // One aligned frame of the de-esser's input and band. Throws std::logic_error "analysis already
    // finished" after finish, std::invalid_argument "nonfinite analysis input", std::logic_error
    // "environment cannot follow voice"; a refused frame changes nothing.
    void push(float inputLeft, float inputRight, float bandLeft, float bandRight, bool environment);
    // Closes the analysis; later calls return the same summary.
    const SibilanceSummary &finish();

    std::uint32_t lowBin() const { return m_lowBin; }
    std::uint32_t highBin() const { return m_highBin; }

private:
    void analyseWindow();
    void analyseVoiceWindow();
    void closeRun();
    void clearWindow();

    zolv::audio::FftPlan m_plan;
    std::array<double, kWindowFrames> m_window{};
    std::vector<std::complex<double>> m_points;
    std::vector<std::complex<double>> m_spectrum;
    std::array<double, kTransformPoints / 2> m_binPower{};
    std::uint32_t m_lowBin = 1;
    std::uint32_t m_highBin = 1;
    std::array<double, kWindowFrames> m_left{};
    std::array<double, kWindowFrames> m_right{};
    std::uint32_t m_position = 0;
    double m_inputPower = 0.0;
    double m_bandPower = 0.0;
    bool m_environmentPhase = true;
    bool m_started = false;
    bool m_finished = false;
    double m_environmentBandSum = 0.0;
    std::uint32_t m_runLength = 0;
    std::uint32_t m_runStart = 0;
    std::uint32_t m_runEnd = 0;
    double m_runMaximumFraction = 0.0;
    double m_runMinimumFlatness = 1.0;
    SibilanceSummary m_summary;
};

} // namespace zolv::engine
