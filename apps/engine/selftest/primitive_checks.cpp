/*
 * Checks small building blocks directly: the rings, the test FFT, the rule that cuts due frames
 * into cycles, device error texts and sample conversion. Each helper builds its own input,
 * compares with values worked out beforehand and reports its own failure number. The two group
 * functions at the end chain the helpers and stop at the first that fails.
 */
#include "apps/engine/selftest/check_numbers.h"
#include "apps/engine/selftest/contract_failure.h"
#include "apps/engine/selftest/contract_groups.h"
#include "apps/engine/selftest/fixtures/fft2048.h"
#include "apps/engine/selftest/fixtures/ring_order.h"
#include "core/audio/engine/due_frames.h"
#include "core/audio/engine/engine_data.h"
#include "core/audio/engine/paths/device_stream/stream_client.h"
#include "core/audio/engine/paths/input/input_path.h"
#include "core/audio/engine/paths/output/render_step.h"
#include "core/audio/engine/rings/spsc_ring.h"

#include <array>
#include <cmath>
#include <complex>
#include <limits>
#include <vector>

// Groups 20 and 24: the engine's building blocks that need no engine state.

namespace zolv::engine::selftest {

using namespace platform::host;

namespace {

// Both slots must be usable: two pushes succeed and the third is refused without disturbing the
// values already queued.
bool twoSlotRingHolds()
{
    SpscRing<std::uint32_t, 2> ring;
    if (!expect(ring.push(7) && ring.push(8), check::kTwoSlotFirstPush))
        return false;
    if (!expect(!ring.push(9), check::kTwoSlotFullRefused))
        return false;
    std::uint32_t first = 0;
    std::uint32_t second = 0;
    if (!expect(ring.pop(first) && ring.pop(second) && first == 7 && second == 8 && ring.empty(),
                check::kTwoSlotPopOrder))
        return false;
    // The ring is empty here and holds at most one value per round, so 10000 rounds take the
    // positions around the two slots many times.
    for (std::uint32_t i = 0; i < 10000; ++i) {
        std::uint32_t value = 0;
        if (!ring.push(i) || !ring.pop(value) || value != i)
            return failedAt(check::kTwoSlotRounds);
    }
    return true;
}

bool crossThreadOrderHolds()
{
    OrderRing ring;
    std::atomic<bool> ok{true};
    platform::host::Thread consumer = startRingOrderConsumer(ring, ok);
    // Covers the early return below; a consumer thread that was started must be joined before the
    // ring and the flag it uses leave scope.
    JoinOnExit joined(consumer);
    if (!expect(consumer.joinable(), check::kCrossThreadStart))
        return false;
    pushRingOrderValues(ring);
    // Joined explicitly before the verdict is read, otherwise the consumer could still be
    // comparing values. The read count is checked too, so a consumer that stopped early does not
    // pass.
    consumer.join();
    return expect(ok.load() && ring.readCount.load() == kOrderRingValues, check::kCrossThreadOrder);
}

bool stereoRingHolds(RunnerFixtures &fixtures)
{
    fixtures.stereoRing = std::make_unique<StereoFifo<kDirectFifoFrames>>();
    StereoFifo<kDirectFifoFrames> &ring = *fixtures.stereoRing;
    // Both values are exact in binary, so the comparison after reading back can be exact. Their
    // different signs and sizes reveal swapped channels.
    const float frame[2] = {0.25f, -0.5f};
    if (!expect(writeStereoRing(ring, frame, 1), check::kStereoRingWrite))
        return false;
    if (!expect(ring.queued() == 1, check::kStereoRingQueued))
        return false;
    StereoFrame back;
    return expect(ring.read(&back, 1) && back.left == 0.25f && back.right == -0.5f, check::kStereoRingRead);
}

bool fftFindsTheTone()
{
    std::vector<std::complex<double>> values(kFftPoints);
    // The constant is 2π · 64, so the sine makes exactly 64 cycles in 2048 points. All its energy
    // falls into bin 64 and its mirror, with magnitude 2048 / 2 = 1024, and bin 63 stays at zero
    // apart from rounding.
    for (int n = 0; n < kFftPoints; ++n)
        values[std::size_t(n)] = {std::sin(double(n) * 402.1238596594935 / 2048.0), 0.0};
    fft2048(values.data());
    if (!expect(std::fabs(std::abs(values[64]) - 1024.0) <= 1e-6, check::kFftPeak))
        return false;
    return expect(std::abs(values[63]) < 1e-6, check::kFftNeighbour);
}

// The engine thread's cycle rule: whole frames of what is due, at most 256, in multiples of the
// quantum; the fraction and the rest carry over. No frame is lost on the way.
bool chunkingKeepsEveryFrame(std::uint32_t quantum)
{
    // With a quantum of 1, 280.75 gives a chunk of 256 and a carry of 24.75; the exclusive quantum
    // gives 192 and 88.75. All amounts here are multiples of a quarter, which doubles hold
    // exactly, so the sums can be compared with ==.
    double due = 280.75;
    double sum = due;
    double total = 0.0;
    std::uint32_t chunk = wholeDueFrames(due, quantum);
    double carry = due - double(chunk);
    if (!expect(chunk == (quantum == 1 ? 256u : 192u) && chunk % quantum == 0 && carry >= 0.0
                    && double(chunk) + carry == 280.75,
                check::kFirstChunk))
        return false;
    total += chunk;
    static constexpr std::array<double, 7> added{240.25, 480.0, 192.0, 96.0, 96.0, 96.0, 96.0};
    // Running sums written out by hand, starting with 280.75 + 240.25 = 521. They check the test's
    // own total separately from the chunks.
    static constexpr std::array<double, 7> running{521.0, 1001.0, 1193.0, 1289.0, 1385.0, 1481.0, 1577.0};
    for (std::size_t i = 0; i < added.size(); ++i) {
        due = carry + added[i];
        sum += added[i];
        chunk = wholeDueFrames(due, quantum);
        carry = due - double(chunk);
        total += chunk;
        // Frames handed out plus the carry must equal everything that came due, at every step and
        // not just at the end.
        if (chunk > kMaxCycleFrames || chunk % quantum != 0 || carry < 0.0 || total + carry != sum
            || sum != running[i])
            return failedAt(check::kChunkSteps);
    }
    return true;
}

bool deviceMessagesName()
{
    constexpr std::uint32_t kCaptureStartStage = 23;
    // The expected words are part of the text shown to the user, so rewording these messages means
    // changing them here too.
    if (!expect(describeDeviceError(true, E_ACCESSDENIED, kCaptureStartStage).contains(QStringLiteral("访问被拒绝")),
                check::kAccessDeniedText))
        return false;
    return expect(describeDeviceError(true, AUDCLNT_E_INVALID_DEVICE_PERIOD, kCaptureStartStage)
                      .contains(QStringLiteral("共享输入设备")),
                  check::kInputPeriodText);
}

bool samplesRoundTrip(std::uint32_t containerBytes, std::uint32_t validBits)
{
    StreamClient stream;
    stream.isFloat = false;
    stream.containerBytes = containerBytes;
    stream.validBits = validBits;
    // Two steps of the integer format, for 16 bits 2 / 32768. The slack is needed because +1.0 has
    // no exact signed integer value; the largest 16-bit sample is 32767 / 32768.
    const double tolerance = 2.0 / std::ldexp(1.0, int(validBits) - 1);
    bool held = true;
    for (const float x : {-1.0f, -0.75f, 0.0f, 0.5f, 1.0f}) {
        // A non-zero fill, so a byte the writer leaves alone is visible in the checks below.
        std::array<std::uint8_t, 4> bytes{0xA5, 0xA5, 0xA5, 0xA5};
        writeDeviceSample(bytes.data(), containerBytes, validBits, false, x);
        const float back = convertSampleToFloat(bytes.data(), stream);
        if (!std::isfinite(back) || std::fabs(double(back) - double(x)) > tolerance) {
            held = failedAt(check::kSampleRoundTrip);
            break;
        }
        // 24 valid bits in a 4-byte container sit in the upper three bytes. The lowest byte comes
        // first in memory and must have been written as zero.
        if (containerBytes == 4 && validBits == 24 && bytes[0] != 0) {
            held = failedAt(check::kLeftJustified);
            break;
        }
    }
    if (held) {
        std::array<std::uint8_t, 4> bytes{0xA5, 0xA5, 0xA5, 0xA5};
        // NaN must come back as exactly zero, without tolerance.
        writeDeviceSample(bytes.data(), containerBytes, validBits, false, std::numeric_limits<float>::quiet_NaN());
        held = expect(convertSampleToFloat(bytes.data(), stream) == 0.0f, check::kNanSilence);
    }
    // Failures above break out instead of returning, so this runs on every path.
    stream.releaseClients();
    return held;
}

} // namespace

bool runRingAndFftChecks(RunnerFixtures &fixtures)
{
    return twoSlotRingHolds() && crossThreadOrderHolds() && stereoRingHolds(fixtures) && fftFindsTheTone();
}

bool runChunkMessageAndFormatChecks(RunnerFixtures &)
{
    // Runs the cycle rule once with single frames and once with the exclusive block size, the two
    // cases its first expected chunk distinguishes.
    if (!chunkingKeepsEveryFrame(1) || !chunkingKeepsEveryFrame(kExclusiveBlockFrames))
        return false;
    if (!deviceMessagesName())
        return false;
    // Each entry is container bytes, then valid bits. Only {4, 24} has padding and reaches the
    // left-justified check.
    static constexpr std::array<std::array<std::uint32_t, 2>, 6> formats{{{2, 16}, {2, 16}, {3, 24}, {3, 24}, {4, 24}, {4, 32}}};
    for (const auto &[containerBytes, validBits] : formats)
        if (!samplesRoundTrip(containerBytes, validBits))
            return false;
    return true;
}

} // namespace zolv::engine::selftest
