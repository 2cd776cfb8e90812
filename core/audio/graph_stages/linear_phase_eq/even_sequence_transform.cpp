/*
 * Sizes the buffers of the even-sequence transform and runs its packed quarter-length inverse
 * FFTs.
 */
#include "core/audio/graph_stages/linear_phase_eq/even_sequence_transform.h"

namespace zolv::audio {

void EvenSequenceTransform::reserve(std::size_t largestSize)
{
    // For 65536 points this reserves 16384 entries per buffer and 12288 twiddles.
    const std::size_t quarter = largestSize / 4;
    plan_.twiddles.reserve(3 * quarter / 4);
    plan_.work.reserve(quarter);
    input_.reserve(quarter);
    evenPair_.reserve(quarter);
    oddPair_.reserve(quarter);
}

void EvenSequenceTransform::prepare(std::size_t size)
{
    // A plan serves every smaller power of two too, so it only ever grows.
    const std::size_t quarter = size / 4;
    // The buffers grow together with the plan, so testing the plan's size covers them too.
    if (plan_.size() >= quarter)
        return;
    plan_.setSize(quarter);
    input_.resize(quarter);
    evenPair_.resize(quarter);
    oddPair_.resize(quarter);
}

void EvenSequenceTransform::transformPair(std::size_t quarter, std::vector<std::complex<double>> &output)
{
    fftRadix4Inverse(plan_, quarter, 1, input_.data(), output.data(), plan_.work.data());
}

} // namespace zolv::audio
