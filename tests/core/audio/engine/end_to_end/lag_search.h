#pragma once

#include <cstddef>
#include <vector>

// Where one track matches another: the lag searches of the end-to-end tests, over seconds of audio.
namespace zolv::engine::testing {

// Normalised cross-correlation of `output` against `reference` delayed by `lag` over [begin, end).
double correlationAt(const std::vector<float> &reference, const std::vector<float> &output, std::size_t lag,
                     std::size_t begin, std::size_t end);
// The lag in [lowest, highest] with the highest correlation over [begin, end).
std::size_t bestLag(const std::vector<float> &reference, const std::vector<float> &output, std::size_t lowest,
                    std::size_t highest, std::size_t begin, std::size_t end);
// The lag in [0, maxLag] at which `output` matches `reference` best over [begin, end): every
// eighth lag first, then the frames around the best of those.
std::size_t searchLag(const std::vector<float> &reference, const std::vector<float> &output, std::size_t maxLag,
                      std::size_t begin, std::size_t end);

} // namespace zolv::engine::testing
