/*
 * Queues constant-level PCM in a capture queue, renders blocks through the input group and judges
 * the result by the frames left, the group's state and the lane samples. Old PCM is negative and
 * fresh PCM positive, so a sample tells which of the two was heard. Steps run in order on one
 * group: each starts from the priming, queue and fade state the previous step left, and the first
 * failed check ends the run. Both checks build their fixture on the audio data of the shared ring
 * engine.
 */
#include "apps/engine/selftest/contract_failure.h"
#include "apps/engine/selftest/contract_groups.h"
#include "apps/engine/selftest/input/input_check_numbers.h"
#include "apps/engine/selftest/input/input_group_fixture.h"
#include "apps/engine/selftest/ring_fixture_engine.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

// Input backlogs on the input group fixture: a late wake at four device shapes (group 30) and a
// medium backlog followed by five seconds of steady blocks (group 33).

namespace zolv::engine::selftest {

namespace {

// Opposite signs keep the two apart in the output: a range starting at 0 rejects old PCM, and the
// bound of 0.201 leaves fresh PCM a small margin.
constexpr float kFreshLevel = 0.2f;
constexpr float kOldLevel = -0.6f;

struct RecoveryMember {
    std::uint32_t rate;
    std::uint32_t channels;
    std::uint32_t period;
};

// The index of an entry goes into its check numbers, so reordering the table changes which number
// a shape reports. Periods are in device frames: 240 at 48000 is 5 ms, the other three are 10 ms.
constexpr std::array<RecoveryMember, 4> kRecoveryMembers{{
    {48000, 1, 240},
    {44100, 2, 441},
    {96000, 2, 960},
    {48000, 32, 480},
}};

// Frames rendered per gather, counted at 48000 whatever the device rate: 5 ms.
constexpr std::uint32_t kRecoveryBlock = 240;

bool runRecoveryMember(WasapiAudio::Data &data, int index, const RecoveryMember &member)
{
    const auto at = [index](int step) { return check::backlogRecoveryCheck(index, step); };
    InputGroupFixture fixture(data);
    if (!expect(fixture.build(QStringLiteral("numeric-input-backlog"), {member.rate, member.channels, member.period}),
                at(check::kRecoveryFormat)))
        return false;
    // Mono gets one lane and every wider shape two, the 32-channel one included.
    for (std::uint32_t k = 0; k < std::min<std::uint32_t>(member.channels, 2); ++k)
        fixture.addLane(k + 1, std::int32_t(k), std::int32_t(k));
    InputCapture &group = fixture.group();
    // 20 ms and 125 ms in device frames. At 48000 that is 960 and 6000; at 44100 it is 882 and
    // 5512, the half frame being cut off.
    const std::uint64_t fresh = member.rate / 50;
    const std::uint64_t old = member.rate / 8;
    // The order matters: old PCM goes in first, so a trim that keeps the newest frames keeps the
    // fresh part.
    const auto writeLateWake = [&] {
        return fixture.writeConstant(old, kOldLevel) && fixture.writeConstant(fresh, kFreshLevel);
    };

    // 1. Primed once on old PCM, then nothing queued.
    if (!expect(fixture.writeConstant(fresh, kOldLevel), at(check::kRecoveryWrite)))
        return false;
    // Priming comes first because the fade belongs to a group that was already running; step 6
    // expects none after a reset.
    fixture.gather(kRecoveryBlock);
    fixture.discard();
    if (!expect(group.primed != 0, at(check::kRecoveryPrimed)))
        return false;

    // 2-3. A late wake finds 145 ms queued, the newest 20 ms of it fresh.
    if (!expect(writeLateWake(), at(check::kRecoveryWrite)))
        return false;
    fixture.gather(kRecoveryBlock);
    std::printf("INPUT_BACKLOG_RECOVERY rate=%u channels=%u afterLateWakeFrames=%zu first=%f tail=%f\n", member.rate,
                member.channels, std::size_t(fixture.queuedFrames()), double(laneLeft(fixture.lane(0), 0)),
                double(laneLeft(fixture.lane(0), kRecoveryBlock - 1)));
    // At 48000, 6960 frames were queued. Merely rendering one block would leave about 6720, so a
    // limit of 960 holds only if the backlog was dropped within this single gather.
    if (!expect(fixture.queuedFrames() <= fresh, at(check::kRecoveryLateWakeQueue))
        || !expect(primedWithoutGaps(group), at(check::kRecoveryLateWakeState)))
        return false;
    // Frame 0 is silent and frame 120 is still low, which shows the fade-in. From frame 64 on, the
    // lower bound of 0 rules out old PCM at -0.6.
    if (!expect(lanesSilentAt(group, 0) && lanesFrameBetween(group, 120, 0.025f, 0.08f)
                    && lanesWithin(group, 64, kRecoveryBlock, 0.0f, 0.201f),
                at(check::kRecoveryLateWakeSignal)))
        return false;

    // 4. Steady blocks keep the queue within 20 ms.
    const auto blockDemand = std::uint64_t(std::ceil(double(kRecoveryBlock) * member.rate / 48000.0));
    for (int i = 0; i < 3; ++i) {
        if (!expect(fixture.writeConstant(blockDemand, kFreshLevel), at(check::kRecoveryWrite)))
            return false;
        fixture.gather(kRecoveryBlock);
        if (!expect(primedWithoutGaps(group) && fixture.queuedFrames() <= fresh, at(check::kRecoverySteady)))
            return false;
    }
    // The low bound is loose, so the fade may still be running here. The rate correction may reach
    // 0.2 percent either way, about half a frame per block.
    if (!expect(lanesFrameBetween(group, kRecoveryBlock - 1, 0.015f, 0.201f)
                    && std::fabs(group.ratioPpm.load()) <= 2000.0,
                at(check::kRecoverySteadySignal)))
        return false;

    // 5. A second late wake trims and fades in again.
    fixture.discard();
    if (!expect(writeLateWake(), at(check::kRecoveryWrite)))
        return false;
    fixture.gather(kRecoveryBlock);
    if (!expect(laneLeft(fixture.lane(0), 120) > 0.025f && laneLeft(fixture.lane(0), 120) < 0.08f,
                at(check::kRecoverySecondWake)))
        return false;

    // 6. After a reset the fresh PCM starts without a fade.
    resetInputGroup(group, group.seenResyncMark);
    fixture.discard();
    if (!expect(fixture.writeConstant(fresh, kFreshLevel), at(check::kRecoveryWrite)))
        return false;
    fixture.gather(kRecoveryBlock);
    // At least 0.1 at frame 120, where a faded start must stay below 0.08: the ranges do not
    // overlap, so one sample tells the two starts apart.
    if (!expect(lanesFrameBetween(group, 120, 0.1f, 0.201f), at(check::kRecoveryGroupReset)))
        return false;

    // 7. A capture restart: what came before the new native epoch is dropped, no fade.
    fixture.discard();
    if (!expect(writeLateWake(), at(check::kRecoveryWrite)))
        return false;
    fixture.gather(kRecoveryBlock);
    // The mark must be stored between the two writes. Everything queued so far then lies before
    // it; stored after the next write, it would put the fresh PCM on the dropped side as well.
    fixture.path().resyncMark.store(fixture.writePosition());
    if (!expect(fixture.writeConstant(fresh, kFreshLevel), at(check::kRecoveryWrite)))
        return false;
    fixture.gather(kRecoveryBlock);
    return expect(lanesFrameBetween(group, 120, 0.1f, 0.201f), at(check::kRecoveryCaptureRestart));
}

// At 48000, 960 frames are 20 ms and 1440 are 30 ms; 937 blocks of 256 make 239872 frames, just
// under five seconds.
constexpr std::uint32_t kMediumBlock = 256;
constexpr std::uint64_t kMediumFresh = 960;
constexpr std::uint64_t kMediumOld = 1440;
constexpr int kMediumSteadyBlocks = 937;

} // namespace

bool runInputBacklogRecovery(RunnerFixtures &fixtures)
{
    WasapiAudio::Data &data = fixtures.ringEngine->audio->data();
    for (std::size_t i = 0; i < kRecoveryMembers.size(); ++i)
        if (!runRecoveryMember(data, int(i), kRecoveryMembers[i]))
            return false;
    std::puts("INPUT_BACKLOG_RECOVERY actual input FIFO/processInputs/FIR recovers a late wake without replaying old "
              "PCM; mono/stereo/32-channel and 44.1/48/96 kHz");
    return true;
}

// Uses mono at 48000, so device frames and rendered frames match one to one and queue sizes can be
// compared directly. The outcome of the old-PCM test is kept until the end, after the steady
// figures are printed.
bool runMediumInputBacklog(RunnerFixtures &fixtures)
{
    std::printf("MEDIUM_BACKLOG_FIXTURE laneBytes=%zu laneStorage=heap noStackOverride=1\n", sizeof(InputLane));
    InputGroupFixture fixture(fixtures.ringEngine->audio->data());
    if (!expect(fixture.build(QStringLiteral("numeric-medium-input-backlog"), {48000, 1, 240}),
                check::kMediumInputFormat))
        return false;
    fixture.addLane(1, 0, 0);
    InputCapture &group = fixture.group();
    const auto &supply = group.supply;

    // 1. Primed, then nothing queued.
    if (!expect(fixture.writeConstant(kMediumFresh, kFreshLevel), check::kMediumInputWrite))
        return false;
    // Primed on fresh PCM, unlike the other check, so no old PCM has passed through the group
    // before the backlog arrives.
    fixture.gather(kMediumBlock);
    fixture.discard();
    if (!expect(group.primed != 0, check::kMediumInputPrimed))
        return false;

    // 2-4. 50 ms queued, the older 30 ms never heard: one trim to the target, a fade-in from silence.
    if (!expect(fixture.writeConstant(kMediumOld, kOldLevel) && fixture.writeConstant(kMediumFresh, kFreshLevel),
                check::kMediumInputWrite))
        return false;
    const std::uint64_t before = fixture.queuedFrames();
    // The trim count is compared with this starting value, while the dropped frames are compared
    // as a total, which requires that priming dropped nothing.
    const std::uint64_t trimBefore = supply.backlogTrimCount.load();
    fixture.gather(kMediumBlock);
    const std::uint64_t target = group.softwareTargetFrames.load();
    const std::uint64_t firstAfter = fixture.queuedFrames();
    const float firstTail = laneLeft(fixture.lane(0), kMediumBlock - 1);
    // The limit lies between the two levels, close to the old one at -0.6, so a faded or fresh
    // tail does not count as old.
    const bool oldConsumed = firstTail < -0.5f;
    std::printf("MEDIUM_BACKLOG_OWNER first rate=%u block=%zu oldFrames=%zu freshFrames=%zu beforeFrames=%zu "
                "afterFrames=%zu targetFrames=%zu firstTail=%f oldConsumed=%d trimBefore=%llu trimAfter=%llu "
                "droppedFrames=%llu correctionPpm=%f noPhysicalDevices=1\n",
                48000u, std::size_t(kMediumBlock), std::size_t(kMediumOld), std::size_t(kMediumFresh),
                std::size_t(before), std::size_t(firstAfter), std::size_t(target), double(firstTail), int(oldConsumed),
                static_cast<unsigned long long>(trimBefore),
                static_cast<unsigned long long>(supply.backlogTrimCount.load()),
                static_cast<unsigned long long>(supply.backlogDroppedFrames.load()), group.ratioPpm.load());
    // Exactly one trim, and its arithmetic must close: dropped frames plus target equal the 2400
    // queued. The block is then taken from what was kept, so the rest may not exceed the target.
    if (!expect(before == kMediumOld + kMediumFresh && primedWithoutGaps(group)
                    && supply.backlogTrimCount.load() == trimBefore + 1
                    && supply.backlogDroppedFrames.load() + target == before && target >= firstAfter,
                check::kMediumInputFirst))
        return false;
    // The fade counts down one per rendered frame and began with this block, so exactly 256 frames
    // of it are used up.
    if (!expect(group.fadeInRemaining == kInputTrimFadeFrames - kMediumBlock && lanesSilentAt(group, 0)
                    && laneLeft(fixture.lane(0), 120) > 0.025f && laneLeft(fixture.lane(0), 120) < 0.08f,
                check::kMediumInputFirstSignal))
        return false;

    // 5-7. Five seconds of steady blocks: no further trim, the queue held at the target.
    for (int i = 0; i < kMediumSteadyBlocks; ++i) {
        if (!expect(fixture.writeConstant(kMediumBlock, kFreshLevel), check::kMediumInputWrite))
            return false;
        fixture.gather(kMediumBlock);
        if (!expect(primedWithoutGaps(group), check::kMediumInputSteady))
            return false;
    }
    const std::uint64_t after = fixture.queuedFrames();
    // The extra one counts the block that trimmed: 938 times 256 is 240128 frames, about 5002.7
    // ms.
    const std::size_t logicalFrames = std::size_t(kMediumSteadyBlocks + 1) * kMediumBlock;
    std::printf("MEDIUM_BACKLOG_OWNER steady logicalFrames=%zu logicalMs=%f beforeFrames=%zu firstAfterFrames=%zu "
                "afterFrames=%zu afterMs=%f targetFrames=%zu targetMs=%f trimEvents=%llu droppedFrames=%llu "
                "correctionPpm=%f underrunFrames=%llu rebufferCount=%llu oldConsumed=%d noPhysicalDevices=1\n",
                logicalFrames, double(logicalFrames) / 48.0, std::size_t(before), std::size_t(firstAfter),
                std::size_t(after), double(after) / 48.0, std::size_t(target), double(target) / 48.0,
                static_cast<unsigned long long>(supply.backlogTrimCount.load() - trimBefore),
                static_cast<unsigned long long>(supply.backlogDroppedFrames.load()), group.ratioPpm.load(),
                static_cast<unsigned long long>(supply.underrunFrames.load()),
                static_cast<unsigned long long>(supply.rebufferCount.load()), int(oldConsumed));
    // The totals must still be those of the first block, so a second trim fails even if the queue
    // ends below the target.
    if (!expect(supply.backlogTrimCount.load() == trimBefore + 1 && supply.backlogDroppedFrames.load() + target == before
                    && target >= after && group.fadeInRemaining == 0 && lanesSilentAt(group, kMediumBlock - 1),
                check::kMediumInputSteadyEnd))
        return false;
    std::fflush(stdout);
    return expect(!oldConsumed, check::kMediumInputOldConsumed);
}

} // namespace zolv::engine::selftest
