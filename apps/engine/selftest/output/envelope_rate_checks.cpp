#include "apps/engine/selftest/check_numbers.h"
#include "apps/engine/selftest/contract_failure.h"
#include "apps/engine/selftest/contract_groups.h"
#include "apps/engine/selftest/fixtures/envelope_fixture_paths.h"
#include "apps/engine/selftest/fixtures/lane_feed.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <atomic>
#include <cstdio>
#include <memory>

// Group 40, OUTPUT_ENVELOPE_RATE: an output through an underrun at each device rate. The partial
// packet fades out and arms the fade-in; the priming silence that follows while the lane is empty
// keeps it armed; the packet that primes the lane again plays the converter's quiet onset as it
// is, and from the next packet the converter's exact output fades in with the gains t / (w - 1)
// over the envelope width w = ceil(rate / 500), across packets of 17 frames.

namespace zolv::engine::selftest {

namespace {

constexpr std::uint32_t kRatePatternFrames = 1024;
constexpr std::uint32_t kPrimingFrames = 240;
constexpr std::uint32_t kPacketFrames = 17;
constexpr std::uint32_t kRecoveryPacketSize = 512;

bool envelopeAtRate(std::uint32_t rate, const float *pattern)
{
    const std::uint32_t width = (rate + 499) / 500;
    std::uint8_t privacyA = 0;
    std::atomic<std::uint8_t> privacyB{0};
    const std::unique_ptr<OutputPath> path = makeEnvelopeFixturePath(&privacyA, &privacyB, OutputBindingEntry{}, rate);
    if (!expect(path && checkPathStartThreshold(pattern, *path), check::kRateFixture))
        return false;
    StreamClient &stream = *path->stream;
    const std::uint64_t missing = stream.silentFrames.load();

    const std::uint64_t readBefore = path->lane.readPosition.load();
    if (!expect(path->renderTimeline(kPrimingFrames, kPrimingFrames, true, path->snapshot()) == 0
                    && path->lane.readPosition.load() == readBefore && stream.fadeRemaining == width
                    && path->supply.primingSilentFrames.load() == kPrimingFrames && path->supply.rebufferCount.load() == 1
                    && stream.silentFrames.load() == missing + kPrimingFrames,
                check::kRatePrimingSilence))
        return false;
    if (!expect(pushLaneFrames(*path, pattern, kRatePatternFrames), check::kRatePush))
        return false;

    // The packet that primes the lane again plays the converter's output as it comes (the fade
    // applies from the first packet that starts primed); it lies within the restarted converter's
    // onset, below a hundredth of the pattern. The fade-in runs from the packet after it.
    const std::uint32_t recovered = width + kPacketFrames;
    std::array<float, 2 * kPacketFrames> reference{};
    std::uint32_t fadeStart = 0;
    for (std::uint32_t t = 0; t < recovered;) {
        const std::uint32_t n = std::min(kPacketFrames, recovered - t);
        const bool priming = !path->primed;
        SincResampler copy = path->resampler;
        if (priming)
            resetSincResampler(copy);
        else if (fadeStart == 0)
            fadeStart = t;
        if (!expect(path->renderTimeline(n, kRecoveryPacketSize, true, path->snapshot()) == n, check::kRateRecoveryPacket))
            return false;
        runReferenceConverter(copy, reference.data(), n, path->supply.ratio.load());
        for (std::uint32_t i = 0; i < n; ++i, ++t) {
            const float *expected = &reference[2 * i];
            const float *out = &path->scratch[2 * i];
            if (priming) {
                if (!expect(out[0] == expected[0] && out[1] == expected[1] && std::fabs(out[0]) <= 1e-4f
                                && std::fabs(out[1]) <= 1e-4f,
                            check::kRateFadeIn))
                    return false;
                continue;
            }
            const std::uint32_t k = t - fadeStart;
            const float gain = k < width ? float(k) / float(width - 1) : 1.0f;
            const bool exact = k < width ? out[0] == expected[0] * gain && out[1] == expected[1] * gain
                                         : out[0] == expected[0] && out[1] == expected[1];
            if (!expect(exact, check::kRateFadeIn))
                return false;
        }
    }
    if (!expect(fadeStart == kPacketFrames && stream.fadeRemaining == 0 && path->supply.starvedFrames.load() == missing
                    && path->supply.rebufferCount.load() == 1,
                check::kRateRecovered))
        return false;
    std::printf("OUTPUT_ENVELOPE_RATE rate=%u width=%u recovered=%zu missing=%llu priming=240 positiveEpoch=9\n", rate,
                width, std::size_t(recovered), static_cast<unsigned long long>(missing));
    return true;
}

} // namespace

bool runOutputEnvelopeRate(RunnerFixtures &)
{
    std::array<float, 2 * kRatePatternFrames> pattern{};
    for (std::uint32_t i = 0; i < kRatePatternFrames; ++i) {
        pattern[2 * i] = kReferenceLeft;
        pattern[2 * i + 1] = kReferenceRight;
    }
    for (const std::uint32_t rate : {44100u, 48000u, 96000u})
        if (!envelopeAtRate(rate, pattern.data()))
            return false;
    return true;
}

} // namespace zolv::engine::selftest
