#include "lag_search.h"

#include <algorithm>
#include <cmath>

namespace zolv::engine::testing {

namespace {

// Lags taken together by one pass over the output: each keeps its own sums in the order a single
// lag's pass would add them (the scores stay the same to the bit), while the output's samples and
// energy are read once for all of them instead of once per lag.
constexpr std::size_t kLagsPerPass = 4;

double outputEnergy(const std::vector<float> &output, std::size_t begin, std::size_t end)
{
    const float *played = output.data() + begin;
    double energy = 0.0;
    for (std::size_t i = 0, count = end - begin; i < count; ++i) {
        const double b = played[i];
        energy += b * b;
    }
    return energy;
}

double score(double cross, double energyReference, double energyOutput)
{
    return cross / std::sqrt(energyReference * energyOutput + 1e-30);
}

// The scores of `count` (1 to kLagsPerPass) lags from `first`, `stride` apart.
void scoresAt(const std::vector<float> &reference, const std::vector<float> &output, std::size_t first,
              std::size_t stride, std::size_t count, std::size_t begin, std::size_t end, double energyOutput,
              double *scores)
{
    const auto delayed = [&](std::size_t k) { return reference.data() + (begin - (first + std::min(k, count - 1) * stride)); };
    const float *d0 = delayed(0), *d1 = delayed(1), *d2 = delayed(2), *d3 = delayed(3);
    const float *played = output.data() + begin;
    // Named sums, so that they stay in registers.
    double c0 = 0.0, c1 = 0.0, c2 = 0.0, c3 = 0.0, e0 = 0.0, e1 = 0.0, e2 = 0.0, e3 = 0.0;
    for (std::size_t i = 0, frames = end - begin; i < frames; ++i) {
        const double b = played[i];
        const double a0 = d0[i], a1 = d1[i], a2 = d2[i], a3 = d3[i];
        c0 += a0 * b;
        e0 += a0 * a0;
        c1 += a1 * b;
        e1 += a1 * a1;
        c2 += a2 * b;
        e2 += a2 * a2;
        c3 += a3 * b;
        e3 += a3 * a3;
    }
    const double cross[kLagsPerPass] = {c0, c1, c2, c3}, energyReference[kLagsPerPass] = {e0, e1, e2, e3};
    for (std::size_t k = 0; k < count; ++k)
        scores[k] = score(cross[k], energyReference[k], energyOutput);
}

// The lag of the highest score among lowest, lowest + stride, … up to highest (the first on a tie).
std::size_t bestOf(const std::vector<float> &reference, const std::vector<float> &output, std::size_t lowest,
                   std::size_t highest, std::size_t stride, std::size_t begin, std::size_t end)
{
    const double energy = outputEnergy(output, begin, end);
    std::size_t best = lowest;
    double bestScore = -2.0;
    for (std::size_t first = lowest; first <= highest; first += kLagsPerPass * stride) {
        const std::size_t count = std::min(kLagsPerPass, (highest - first) / stride + 1);
        double scores[kLagsPerPass];
        scoresAt(reference, output, first, stride, count, begin, end, energy, scores);
        for (std::size_t k = 0; k < count; ++k) {
            if (scores[k] > bestScore) {
                bestScore = scores[k];
                best = first + k * stride;
            }
        }
    }
    return best;
}

} // namespace

double correlationAt(const std::vector<float> &reference, const std::vector<float> &output, std::size_t lag,
                     std::size_t begin, std::size_t end)
{
    double result = 0.0;
    scoresAt(reference, output, lag, 1, 1, begin, end, outputEnergy(output, begin, end), &result);
    return result;
}

std::size_t bestLag(const std::vector<float> &reference, const std::vector<float> &output, std::size_t lowest,
                    std::size_t highest, std::size_t begin, std::size_t end)
{
    return bestOf(reference, output, lowest, highest, 1, begin, end);
}

std::size_t searchLag(const std::vector<float> &reference, const std::vector<float> &output, std::size_t maxLag,
                      std::size_t begin, std::size_t end)
{
    const std::size_t coarse = bestOf(reference, output, 0, maxLag, 8, begin, end);
    return bestLag(reference, output, coarse > 8 ? coarse - 8 : 0, std::min(maxLag, coarse + 8), begin, end);
}

} // namespace zolv::engine::testing
