/*
 * Checks that the input queue stays between running dry and being trimmed when the device delivers
 * in whole periods and the engine reads in blocks of another size. For each rate, period and block
 * in the table, a fixture is built on the shared audio data, the engine's target is checked
 * against a range worked out here, and the queue is filled and run with a tone. The same group
 * then goes on to the trim threshold, which relies on the run having left the trim counters at
 * zero.
 */
#include "apps/engine/selftest/contract_failure.h"
#include "apps/engine/selftest/contract_groups.h"
#include "apps/engine/selftest/fixtures/fixture_sources.h"
#include "apps/engine/selftest/input/input_check_numbers.h"
#include "apps/engine/selftest/input/input_group_fixture.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <vector>

// Group 31: the input target fill, packets arriving a whole period at a time for 2000 blocks
// without a trim, drop, underrun or rebuffer, and the trim threshold at four targets.

namespace zolv::engine::selftest {

namespace {

// The period counts device frames at the member's own rate, while the block counts engine frames
// at 48000.
struct TargetMember {
    std::uint32_t rate;
    std::uint32_t channels;
    std::uint32_t period;
    std::uint32_t block;
    bool exclusive;
};

// The first two members and the last have periods shorter than the block's demand with its margin,
// the other three have longer ones, so both sides of the floor's maximum are used.
constexpr std::array<TargetMember, 6> kTargetMembers{{
    {48000, 1, 240, 256, false},
    {48000, 2, 144, 256, false},
    {48000, 2, 480, 256, false},
    {44100, 2, 441, 256, false},
    {96000, 2, 960, 256, false},
    {48000, 1, 96, 128, true},
}};

constexpr std::uint32_t kJitterBlocks = 2000;
constexpr std::uint64_t kToneBufferFrames = 4096;
constexpr float kBoundaryLevel = 0.2f;

std::uint64_t ceilOf(double x)
{
    return std::uint64_t(std::ceil(x));
}

bool cleanBlock(const InputCapture &group)
{
    // The counters are totals, so one trim in an early block would still fail every later call.
    return primedWithoutGaps(group) && group.supply.backlogTrimCount.load() == 0
        && group.supply.backlogDroppedFrames.load() == 0;
}

// Every left sample of the block finite and below 0.21, and the block's RMS above 0.1, on every lane.
bool toneHeld(const InputCapture &group, std::uint32_t block)
{
    for (const auto &lane : group.lanes) {
        double energy = 0.0;
        for (std::uint32_t i = 0; i < block; ++i) {
            const float x = laneLeft(*lane, i);
            if (!std::isfinite(x) || std::fabs(x) >= 0.21f)
                return false;
            energy += double(x) * x;
        }
        if (!(std::sqrt(energy / block) > 0.1))
            return false;
    }
    return true;
}

bool runTargetMember(WasapiAudio::Data &data, int index, const TargetMember &member)
{
    const auto at = [index](int step) { return check::targetGuardCheck(index, step); };
    InputGroupFixture fixture(data);
    if (!expect(fixture.build(QStringLiteral("numeric-normal-input-packets"),
                              {member.rate, member.channels, member.period, member.exclusive}),
                at(check::kTargetFormat)))
        return false;
    fixture.addLanePerChannel();
    InputCapture &group = fixture.group();
    const auto &supply = group.supply;

    // 1. The target the engine keeps for this block and device.
    const double rate = member.rate;
    // Device frames one block uses up, with 0.2 percent added for rate correction. At 44100 a
    // block of 256 needs 235.2 frames, 235.67 with the addition, so 236.
    const std::uint64_t demand = ceilOf(member.block * rate / 48000.0 * 1.002);
    const std::uint64_t margin = ceilOf(rate * 0.002);
    // At 48000 with a block of 256 this is 257 + 96 + 2 = 355, which wins over a period of 240 but
    // gives way to one of 480.
    const std::uint64_t floor = std::max<std::uint64_t>(demand + margin + 2, member.period);
    // The target depends on the block size, so it is read only after a gather with that size.
    fixture.gather(member.block);
    const std::uint64_t target = group.softwareTargetFrames.load();
    // At least the block's demand with its margin, or a packet; above it at most the packets' span.
    if (!expect(target >= floor && target > member.block && target <= floor + member.period, at(check::kTargetFill)))
        return false;

    // 2. Prefill a period and the target.
    std::uint64_t counter = 0;
    std::vector<float> toneBuffer(kToneBufferFrames * member.channels);
    ToneSource tone{&counter, member.rate, member.channels, toneBuffer.data(), &fixture.path()};
    // Given the range just checked, this is at most the floor and two periods, 2880 frames for the
    // 96000 member, so it fits the tone buffer.
    if (!expect(toneSourceWrite(tone, std::uint32_t(member.period + target)), at(check::kTargetPrefill)))
        return false;
    fixture.gather(member.block);
    if (!expect(cleanBlock(group), at(check::kTargetPrefill)))
        return false;

    // 3. The device's clock in 1/48000 frame, delivered in whole periods.
    std::uint64_t clockUnits = 0;
    std::uint64_t delivered = 0;
    std::uint64_t minimumBefore = member.period + target;
    std::uint64_t maximumBefore = 0;
    for (std::uint32_t iteration = 0; iteration < kJitterBlocks; ++iteration) {
        // Adding whole units and dividing only the running total keeps the remainder, so no
        // rounding error builds up over the 2000 blocks.
        clockUnits += std::uint64_t(member.block) * member.rate;
        const std::uint64_t produced = clockUnits / 48000;
        // Only full periods are handed over and the rest waits. With a period of 240 and a block
        // of 256, the first block brings 240 frames and leaves 16 over; by the fifteenth 3840 have
        // been produced and 3360 delivered, so two periods arrive at once.
        const std::uint64_t due = (produced - delivered) / member.period * member.period;
        if (due != 0) {
            if (!expect(due <= kToneBufferFrames && toneSourceWrite(tone, std::uint32_t(due)),
                        at(check::kTargetJitterDelivery)))
                return false;
            delivered += due;
        }
        const std::uint64_t before = fixture.queuedFrames();
        minimumBefore = std::min(minimumBefore, before);
        maximumBefore = std::max(maximumBefore, before);
        fixture.gather(member.block);
        const std::uint64_t after = group.queuedFrames.load();
        // The queue started at a period and the target, so a level above that after a read would
        // mean that delay is building up.
        if (!cleanBlock(group) || after > member.period + target) {
            std::printf("INPUT_TARGET_JITTER_FAILURE rate=%u channels=%u period=%u block=%zu targetFrames=%zu "
                        "iteration=%u before=%zu after=%zu primed=%d trims=%llu dropped=%llu underrun=%llu "
                        "rebuffer=%llu\n",
                        member.rate, member.channels, member.period, std::size_t(member.block), std::size_t(target),
                        iteration, std::size_t(before), std::size_t(after), int(group.primed),
                        static_cast<unsigned long long>(supply.backlogTrimCount.load()),
                        static_cast<unsigned long long>(supply.backlogDroppedFrames.load()),
                        static_cast<unsigned long long>(supply.underrunFrames.load()),
                        static_cast<unsigned long long>(supply.rebufferCount.load()));
            return failedAt(at(check::kTargetJitterBlock));
        }
        if (!expect(toneHeld(group, member.block), at(check::kTargetJitterSignal)))
            return false;
    }
    std::printf("INPUT_TARGET_JITTER_GUARD rate=%u channels=%u period=%u block=%zu blocks=%u targetFrames=%zu "
                "minimumBefore=%zu maximumBefore=%zu finalFrames=%zu nativePublished=%zu correctionPpm=%f "
                "trimEvents=%llu droppedFrames=%llu underrunFrames=%llu rebufferCount=%llu noPhysicalDevices=1\n",
                member.rate, member.channels, member.period, std::size_t(member.block), kJitterBlocks,
                std::size_t(target), std::size_t(minimumBefore), std::size_t(maximumBefore),
                std::size_t(group.queuedFrames.load()), std::size_t(delivered), group.ratioPpm.load(),
                static_cast<unsigned long long>(supply.backlogTrimCount.load()),
                static_cast<unsigned long long>(supply.backlogDroppedFrames.load()),
                static_cast<unsigned long long>(supply.underrunFrames.load()),
                static_cast<unsigned long long>(supply.rebufferCount.load()));

    // 5. Exactly four targets stay; one frame more is trimmed back to the target and fades in.
    fixture.discard();
    // The discard comes first so that the queue holds just the frames written here, which the
    // exact counts below depend on.
    if (!expect(fixture.writeConstant(4 * target, kBoundaryLevel), at(check::kTargetBoundaryWrite)))
        return false;
    fixture.gather(member.block);
    if (!expect(cleanBlock(group), at(check::kTargetBoundaryEqual)))
        return false;
    fixture.discard();
    if (!expect(fixture.writeConstant(4 * target + 1, kBoundaryLevel), at(check::kTargetBoundaryWrite)))
        return false;
    fixture.gather(member.block);
    // With a target of 400, for instance, 1601 frames are queued and 1201 dropped. The block is
    // then read from the 400 that stay, so the fill can only be at or below the target.
    if (!expect(primedWithoutGaps(group) && supply.backlogTrimCount.load() == 1
                    && supply.backlogDroppedFrames.load() == 3 * target + 1 && group.queuedFrames.load() <= target,
                at(check::kTargetBoundaryPlusOne)))
        return false;
    // The fade starts within the same gather that trims, so one block of it is already used up and
    // its first frame is silent. The sum holds only while the fade is at least as long as the
    // block.
    if (!expect(group.fadeInRemaining + member.block == kInputTrimFadeFrames && lanesSilentAt(group, 0),
                at(check::kTargetBoundaryFade)))
        return false;
    std::printf("INPUT_TARGET_BOUNDARY_GUARD rate=%u channels=%u period=%u block=%zu exclusive=%d targetFrames=%zu "
                "equalFrames=%zu equalTrim=0 plusOneFrames=%zu plusOneTrim=%llu droppedFrames=%llu "
                "noPhysicalDevices=1\n",
                member.rate, member.channels, member.period, std::size_t(member.block), int(member.exclusive),
                std::size_t(target), std::size_t(4 * target), std::size_t(4 * target + 1),
                static_cast<unsigned long long>(supply.backlogTrimCount.load()),
                static_cast<unsigned long long>(supply.backlogDroppedFrames.load()));
    return true;
}

} // namespace

bool runInputTargetGuards(RunnerFixtures &fixtures)
{
    WasapiAudio::Data &data = fixtures.ringEngine->audio->data();
    // Stops at the first member that fails; the index goes into the check number, which tells the
    // members apart.
    for (std::size_t i = 0; i < kTargetMembers.size(); ++i)
        if (!runTargetMember(data, int(i), kTargetMembers[i]))
            return false;
    return true;
}

} // namespace zolv::engine::selftest
