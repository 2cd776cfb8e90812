#include "lag_search.h"

#include <algorithm>
#include <cmath>

namespace zolv::engine::testing {

double correlationAt(const std::vector<float> &reference, const std::vector<float> &output, std::size_t lag,
                     std::size_t begin, std::size_t end)
{
    const float *delayed = reference.data() + (begin - lag);
    const float *played = output.data() + begin;
    double cross = 0.0, energyReference = 0.0, energyOutput = 0.0;
    for (std::size_t i = 0, count = end - begin; i < count; ++i) {
        const double a = delayed[i], b = played[i];
        cross += a * b;
        energyReference += a * a;
        energyOutput += b * b;
    }
    return cross / std::sqrt(energyReference * energyOutput + 1e-30);
}

std::size_t bestLag(const std::vector<float> &reference, const std::vector<float> &output, std::size_t lowest,
                    std::size_t highest, std::size_t begin, std::size_t end)
{
    std::size_t best = lowest;
    double bestScore = -1.0;
    for (std::size_t lag = lowest; lag <= highest; ++lag) {
        const double score = correlationAt(reference, output, lag, begin, end);
        if (score > bestScore) {
            bestScore = score;
            best = lag;
        }
    }
    return best;
}

std::size_t searchLag(const std::vector<float> &reference, const std::vector<float> &output, std::size_t maxLag,
                      std::size_t begin, std::size_t end)
{
    std::size_t coarse = 0;
    double best = -2.0;
    for (std::size_t lag = 0; lag <= maxLag; lag += 8) {
        const double score = correlationAt(reference, output, lag, begin, end);
        if (score > best) {
            best = score;
            coarse = lag;
        }
    }
    return bestLag(reference, output, coarse > 8 ? coarse - 8 : 0, std::min(maxLag, coarse + 8), begin, end);
}

} // namespace zolv::engine::testing
