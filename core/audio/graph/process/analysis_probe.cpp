/*
 * Folds stereo blocks into a ring of minimum and maximum pairs, reads it back in time order, and
 * resets a probe between blocks without losing its rings.
 */
#include "core/audio/graph/process/analysis_probe.h"

#include <algorithm>

namespace zolv::session::graph {

void EnvelopeRing::add(const float *block, std::uint64_t frames, std::uint32_t binLength)
{
    for (std::uint64_t i = 0; i < frames; ++i) {
        const float low = std::min(block[2 * i], block[2 * i + 1]);
        const float high = std::max(block[2 * i], block[2 * i + 1]);
        // The first frame seeds the bin, so values left from the previous bin need no reset.
        if (openFrames == 0) {
            openMinimum = low;
            openMaximum = high;
        } else {
            openMinimum = std::min(openMinimum, low);
            openMaximum = std::max(openMaximum, high);
        }
        // With 480 frames per bin, 1024 frames close two bins and leave 64 frames open.
        if (++openFrames < binLength)
            continue;
        bins[index] = {openMinimum, openMaximum};
        index = (index + 1) % kEnvelopeBins;
        count = std::min<std::uint32_t>(count + 1, kEnvelopeBins);
        openFrames = 0;
    }
}

std::uint64_t EnvelopeRing::snapshot(std::array<EnvelopePair, kEnvelopeBins> &out) const
{
    const bool open = openFrames > 0;
    // The open bin takes the last place when the ring is full.
    const std::uint32_t finished = std::min<std::uint32_t>(count, kEnvelopeBins - (open ? 1 : 0));
    // With a full ring, index 10 and an open bin, 255 bins are copied starting at 11, dropping the
    // oldest.
    for (std::uint32_t i = 0; i < finished; ++i)
        out[i] = bins[(index + kEnvelopeBins - finished + i) % kEnvelopeBins];
    if (open)
        out[finished] = {openMinimum, openMaximum};
    return finished + (open ? 1 : 0);
}

void AnalysisProbe::clearBlock()
{
    EnvelopeRing input = inputRing;
    EnvelopeRing output = outputRing;
    *this = AnalysisProbe();
    inputRing = input;
    outputRing = output;
}

} // namespace zolv::session::graph
