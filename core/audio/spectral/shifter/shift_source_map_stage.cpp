#include "core/audio/spectral/shifter/spectral_shift_stages.h"

#include "core/audio/spectral/spectral_constants.h"
#include "core/audio/target_clones.h"

#include <algorithm>
#include <cmath>

namespace zolv::audio {

// The source map from the peaks, and every band's source split into lower band and fraction.

namespace {

// A lower band a whole number of bands from a source's, held where the padded rows still read
// zero on both sides.
[[gnu::always_inline]] inline int heldBand(int low, int bands)
{
    return std::min(std::max(low, -3), bands + 2);
}

// The source map of every band from the segment it lies in: from its segment's lower peak's offset
// to the upper one's along a smoothstep over `1 / inverseBend` bands from `from`, held at either end
// outside; a segment below the first peak or above the last keeps one offset (a delta and an
// inverse bend of 0). The segment's values are given per band, so that the loop over the bands
// vectorises with plain loads: the runs between a voice's peaks are a few bands long, too short to
// vectorise one by one, and gathering the values per band costs more than the map.
struct SourceSegments {
    const float *from;
    const float *inverseBend;
    const float *offset;
    const float *delta;
};

ZOLV_TARGET_CLONES("arch=x86-64-v3", "default")
void bendSegments(int bands, SourceSegments segments, float *__restrict source, float *__restrict gradient)
{
    const float *__restrict fromOf = segments.from;
    const float *__restrict inverseBendOf = segments.inverseBend;
    const float *__restrict offsetOf = segments.offset;
    const float *__restrict deltaOf = segments.delta;
    for (int b = 0; b < bands; ++b) {
        const float inverseBend = inverseBendOf[b];
        const float delta = deltaOf[b];
        const float r = std::min(std::max((float(b) - fromOf[b]) * inverseBend, 0.0f), 1.0f);
        source[b] = float(b) + offsetOf[b] + r * r * (3.0f - 2.0f * r) * delta;
        gradient[b] = 1.0f + 6.0f * r * (1.0f - r) * delta * inverseBend;
    }
}

} // namespace

ZOLV_TARGET_CLONES("arch=x86-64-v3", "default")
void ShiftStages::buildSourceMap()
{
    float *source = m_source.data();
    float *gradient = m_gradient.data();
    if (m_peakCount == 0) {
        for (int b = 0; b < m_bands; ++b) {
            source[b] = float(b);
            gradient[b] = 1.0f;
        }
        return;
    }
    // Each band's segment first, the later of two that claim a band taking it; then the map.
    float *from = m_bandSegmentFrom.data();
    float *inverseBend = m_bandSegmentInverseBend.data();
    float *offset = m_bandSegmentOffset.data();
    float *delta = m_bandSegmentDelta.data();
    // With the peaks' outputs in ascending order (the usual case) each segment that claims any band
    // starts where the one before it ended, so a claim may write whole runs of eight and overrun its
    // end (into the rows' padding at the top): the next claims take those bands back.
    bool ascending = true;
    for (int p = 0; p + 1 < m_peakCount; ++p)
        ascending = ascending && !(m_peaks[std::size_t(p + 1)].output < m_peaks[std::size_t(p)].output);
    auto claim = [&](int begin, int end, float segmentFrom, float segmentInverseBend, float segmentOffset,
                     float segmentDelta) {
        auto fill = [&](int b, int count) {
            std::fill_n(from + b, count, segmentFrom);
            std::fill_n(inverseBend + b, count, segmentInverseBend);
            std::fill_n(offset + b, count, segmentOffset);
            std::fill_n(delta + b, count, segmentDelta);
        };
        if (ascending) {
            for (int b = begin; b < end; b += kSegmentRun)
                fill(b, kSegmentRun);
        } else if (begin < end) {
            fill(begin, end - begin);
        }
    };
    const SpectralPeak &first = m_peaks[0];
    claim(0, std::min(m_bands, int(std::ceil(first.output))), 0.0f, 0.0f, first.input - first.output, 0.0f);

    for (int p = 0; p + 1 < m_peakCount; ++p) {
        const SpectralPeak &lower = m_peaks[std::size_t(p)];
        const SpectralPeak &upper = m_peaks[std::size_t(p + 1)];
        const float span = upper.output - lower.output;
        const float lowerOffset = lower.input - lower.output;
        const float peakDelta = (upper.input - upper.output) - lowerOffset;
        // Each peak keeps its own offset over its main lobe, so every band of the lobe moves with
        // the partial; the smoothstep bends the map only between the lobes.
        const float lobe = std::min(m_lobeBands, spectral::kLobeShareOfPeakGap * span);
        const float bend = span - 2.0f * lobe;
        const int begin = std::max(0, int(std::ceil(lower.output)));
        const int end = std::min(m_bands, int(std::ceil(upper.output)));
        claim(begin, end, lower.output + lobe, 1.0f / bend, lowerOffset, peakDelta);
    }

    const SpectralPeak &last = m_peaks[std::size_t(m_peakCount - 1)];
    claim(std::max(0, int(last.output)), m_bands, 0.0f, 0.0f, last.input - last.output, 0.0f);
    bendSegments(m_bands, {from, inverseBend, offset, delta}, source, gradient);
}

ZOLV_TARGET_CLONES("arch=x86-64-v3", "default")
void ShiftStages::locateSources()
{
    // Lower band and fraction of every source, and the lower bands one and one long step below
    // it (the unit-step lookups of the prediction). Each is held within -3 … bands + 2, where the
    // rows read zero for that band and the next.
    constexpr float kFarthestSource = 1 << 20;
    const int bands = m_bands;
    const int longStep = m_longStep;
    const float *source = m_source.data();
    int *low = m_sourceLow.data();
    int *oneBelow = m_oneBelow.low.data();
    m_relatedBelowUpTo = 0; // the forecast relates to these splits anew
    int *longBelow = m_longBelow.low.data();
    float *fraction = m_sourceFraction.data();
    for (int b = 0; b < bands; ++b) {
        const float held = std::min(std::max(source[b], -kFarthestSource), kFarthestSource);
        int floor = int(held);
        floor -= float(floor) > held ? 1 : 0;
        low[b] = heldBand(floor, bands);
        oneBelow[b] = heldBand(floor - 1, bands);
        longBelow[b] = heldBand(floor - longStep, bands);
        fraction[b] = held - float(floor);
    }
    std::copy(fraction, fraction + bands, m_oneBelow.fraction.data());
    std::copy(fraction, fraction + bands, m_longBelow.fraction.data());
}

} // namespace zolv::audio
