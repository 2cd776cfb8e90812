#include "apps/engine/selftest/check_numbers.h"
#include "apps/engine/selftest/contract_failure.h"
#include "apps/engine/selftest/contract_groups.h"
#include "core/audio/engine/paths/output/render_step.h"
#include "platform/host/vocabulary/wave_format.h"

#include <algorithm>
#include <array>
#include <cstdint>

// Group 38: the output envelope (applySupplyFades) on a stream block of its own at 44100, 48000
// and 96000 Hz. A partial packet fades its last min(w, n) delivered frames out to exactly 0 and
// arms a fade-in of w = ceil(rate / 500) frames; an empty request or a call without the fade keeps
// it; the fade-in runs across packets of 17 frames; a two-frame packet right after a gap is silent.
// Gains are single-precision quotients, compared for equality.

namespace zolv::engine::selftest {

namespace {

constexpr std::uint32_t kUnitBufferFrames = 512;
constexpr std::uint32_t kGapFrames = 32;
constexpr std::uint32_t kFadeInPacket = 17;
constexpr float kLeft = 0.25f;
constexpr float kRight = -0.125f;

struct EnvelopeUnit {
    StreamClient stream;
    PathSnapshot context;
    std::array<float, 2 * kUnitBufferFrames> frames{};

    bool reset(std::uint32_t rate)
    {
        platform::host::WaveFormatPtr format = platform::host::makeWaveFormat(rate, 2, true, 32, 32, false);
        if (!format)
            return false;
        platform::host::coTaskMemFree(stream.format);
        stream.format = format.release();
        stream.clearSnapshot();
        context = PathSnapshot{};
        context.owner = &stream;
        context.sampleRate = rate;
        context.valid = 1;
        frames.fill(0.0f);
        return true;
    }
    std::uint32_t apply(std::uint64_t produced, std::uint64_t requested, bool fade = true)
    {
        return applySupplyFades(stream, frames.data(), produced, requested, fade, context, context);
    }
    bool silentFrom(std::uint32_t first, std::uint32_t count) const
    {
        return std::all_of(frames.begin() + 2 * first, frames.begin() + 2 * (first + count),
                           [](float x) { return x == 0.0f; });
    }
};

// Steps 2 to 4: the partial packet of n delivered frames of n + 32.
bool partialPacket(EnvelopeUnit &u, std::uint32_t width, std::uint32_t n)
{
    for (std::uint32_t i = 0; i < n; ++i) {
        u.frames[2 * i] = kLeft;
        u.frames[2 * i + 1] = kRight;
    }
    u.apply(n, n + kGapFrames);
    if (!expect(u.stream.fadeRemaining == width, check::kEnvelopeArmed))
        return false;
    const std::uint32_t m = std::min(width, n);
    for (std::uint32_t i = 0; i < n; ++i) {
        const float gain = i + m < n ? 1.0f : m == 1 ? 0.0f : float(n - 1 - i) / float(m - 1);
        if (!expect(u.frames[2 * i] == kLeft * gain && u.frames[2 * i + 1] == kRight * gain, check::kEnvelopeFadeOut))
            return false;
    }
    return expect(u.silentFrom(n, kGapFrames), check::kEnvelopeGapSilent);
}

// Steps 5 to 9: what keeps the carry, the fade-in across packets, a two-frame packet after a gap.
bool carryAndFadeIn(EnvelopeUnit &u, std::uint32_t width)
{
    u.apply(0, 0);
    u.apply(0, 240, false);
    if (!expect(u.stream.fadeRemaining == width, check::kEnvelopeCarryKept))
        return false;
    // Nor does a whole packet written without the envelope: it goes out as it is.
    u.frames.fill(kLeft);
    u.apply(kFadeInPacket, kFadeInPacket, false);
    if (!expect(u.stream.fadeRemaining == width
                    && std::all_of(u.frames.begin(), u.frames.end(), [](float x) { return x == kLeft; }),
                check::kEnvelopeCarryKept))
        return false;
    for (std::uint32_t fed = 0; fed < width + kFadeInPacket;) {
        const std::uint32_t packet = std::min(kFadeInPacket, width + kFadeInPacket - fed);
        u.frames.fill(kLeft);
        u.apply(packet, packet);
        for (std::uint32_t i = 0; i < packet; ++i) {
            const std::uint32_t t = fed + i;
            const float expected = t < width ? kLeft * (float(t) / float(width - 1)) : kLeft;
            if (!expect(u.frames[2 * i] == expected && u.frames[2 * i + 1] == expected, check::kEnvelopeFadeIn))
                return false;
        }
        fed += packet;
    }
    if (!expect(u.stream.fadeRemaining == 0, check::kEnvelopeFadeInDone))
        return false;
    u.frames.fill(0.0f);
    u.apply(0, kGapFrames);
    if (!expect(u.stream.fadeRemaining == width, check::kEnvelopeEmptyPacket))
        return false;
    u.frames.fill(0.0f);
    std::fill(u.frames.begin(), u.frames.begin() + 4, kLeft);
    u.apply(2, 2 + kGapFrames);
    return expect(u.frames[0] == 0.0f && u.frames[2] == 0.0f && u.stream.fadeRemaining == width
                      && u.silentFrom(2, kGapFrames),
                  check::kEnvelopeTwoFrames);
}

} // namespace

bool runOutputEnvelopeUnits(RunnerFixtures &)
{
    for (const std::uint32_t rate : {44100u, 48000u, 96000u}) {
        const std::uint32_t width = (rate + 499) / 500;
        for (const std::uint32_t n : {0u, 1u, 2u, 95u, 96u, 97u, 235u}) {
            EnvelopeUnit u;
            if (!expect(u.reset(rate), check::kEnvelopeUnitFixture))
                return false;
            if (!partialPacket(u, width, n) || !carryAndFadeIn(u, width))
                return false;
        }
    }
    return true;
}

} // namespace zolv::engine::selftest
