/*
 * Feeds made-up packets into a music source's capture ring and pulls blocks out through render,
 * then compares samples and counters with what the trim, bridge, fade and reset rules call for.
 * The writer and render share one RingBufferStereo, whose queue between write and read positions
 * is the main state under test. Requests to reset or to withdraw admission are judged by the
 * render that follows them, so the checks place one before they look at the output. The scenarios
 * run from single-threaded ones with exact numbers, through simulated timelines, to a real
 * renderer thread. A failed check returns false up the chain and ends the run.
 */
#include "apps/engine/selftest/input/source_backlog_contract.h"

#include "apps/engine/selftest/input/source_fixture.h"
#include "platform/adapters/active_session_selection.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

namespace zolv::engine {

namespace {

using selftest::SourceFixture;
using selftest::sourceFailedAt;

// The two levels have opposite signs, so old audio left in a block that should hold new audio
// alone shows as a pull towards the negative side, not as a small change in volume.
constexpr float kOldSourceLevel = -0.1f;
constexpr float kNewSourceLevel = 0.1f;
// In frames: 960 is 20 ms at the 48000 Hz the timelines below use. Backlog writes put exactly this
// many new frames behind the old ones, so a correct trim removes the old audio to the last frame.
constexpr std::uint64_t kSourceTarget = 960;
constexpr std::uint32_t kBridgeFrames = ExternalMusic::kBridgeFrames;

// 1. The original-playback fields follow the isolation flag.
bool originalPlaybackStatus()
{
    SourceFixture fixture;
    ExternalMusic &source = fixture.source();
    // Comparing with QJsonValue(false) also catches a missing field: QJsonObject gives an
    // undefined value for an absent key, and that is not equal to false.
    if (source.status().value(QStringLiteral("originalPlaybackManaged")) != QJsonValue(false))
        return sourceFailedAt(101);
    if (source.captureHealthy()) // no capture runs: nothing can match a route
        return sourceFailedAt(102);
    source.originalPlaybackIsolated.store(true);
    // Only originalPlaybackIsolated may change with the flag. The capture stays "copy-only" and
    // originalPlaybackManaged stays false, so isolation is not reported as management of the
    // original playback.
    const QJsonObject isolated = source.status();
    if (isolated.value(QStringLiteral("captureSemantics")) != QJsonValue(QStringLiteral("copy-only"))
        || isolated.value(QStringLiteral("originalPlaybackManaged")) != QJsonValue(false)
        || isolated.value(QStringLiteral("originalPlaybackIsolated")) != QJsonValue(true))
        return sourceFailedAt(103);
    source.reset();
    if (source.status().value(QStringLiteral("originalPlaybackIsolated")) != QJsonValue(false))
        return sourceFailedAt(104);
    if (!platform::activeSessionSelectionSelfCheck())
        return sourceFailedAt(106);
    return true;
}

// 2. The capture ring: in order, all that fits, non-finite samples as zero.
bool ringRules(platform::host::Services &services)
{
    // Room for 4 frames of two samples. After 3 frames a read of 4 must be refused whole, leaving
    // the read position at 0. A write of 2 then takes one frame (7, 8) and counts the other (9,
    // 10) as dropped, so the next read of 4 returns 1 to 8 in order.
    RingBufferStereo ring(4, true, services);
    const float three[] = {1, 2, 3, 4, 5, 6};
    if (ring.write(three, 3) != 3)
        return sourceFailedAt(201);
    std::array<float, 8> out{};
    if (ring.read(out.data(), 4) || ring.readCount.load() != 0)
        return sourceFailedAt(202);
    const float two[] = {7, 8, 9, 10};
    if (ring.write(two, 2) != 1 || ring.droppedFrames.load() != 1)
        return sourceFailedAt(203);
    if (!ring.read(out.data(), 4) || ring.readCount.load() != ring.writeCount.load()
        || out != std::array<float, 8>{1, 2, 3, 4, 5, 6, 7, 8})
        return sourceFailedAt(204);
    // One frame with a NaN on the left and an infinity on the right. The read buffer starts at 1.0
    // so that the zeros must come from the ring.
    const float bad[] = {std::nanf(""), INFINITY};
    std::array<float, 2> back{1.0f, 1.0f};
    if (ring.write(bad, 1) != 1 || !ring.read(back.data(), 1) || back != std::array<float, 2>{0.0f, 0.0f})
        return sourceFailedAt(205);
    return true;
}

bool backlogOutputSilent(const std::vector<float> &out)
{
    // An exact comparison with zero, not a small threshold: a fade tail or a converter remainder,
    // however quiet, counts as sound here.
    return std::all_of(out.begin(), out.end(), [](float x) { return x == 0.0f; });
}

// 3. An underrun fades the held frame out; the next prime fades in from silence.
bool underrunAndFadeIn(SourceFixture &fixture)
{
    ExternalMusic &source = fixture.source();
    RingBufferStereo &ring = *source.ring();
    std::vector<float> out(2 * 1024);
    // 1536 frames serve one pull of 1024 and leave 512, so the second pull runs dry halfway and
    // has to fade out inside its own block.
    if (!fixture.writeConstant(1536, 0.25f, 1536))
        return sourceFailedAt(301);
    source.render(out.data(), 1024);
    // The last sample of a full block is the level the underrun has to continue from. The next
    // block may start no more than 0.001 above it and must end at exactly 0.
    const float lastRight = out[2 * 1023 + 1];
    if (source.playbackState() != ExternalMusic::Playing || ring.blockPeak.load() != 0.25f || lastRight < 0.24f
        || source.channelPeak(0) != 0.0f || source.channelPeak(1) != 0.0f)
        return sourceFailedAt(302);
    source.render(out.data(), 1024);
    if (source.playbackState() != ExternalMusic::Buffering || source.underruns() != 1
        || out[0] > lastRight + 0.001f || out[2 * 1023 + 1] != 0.0f)
        return sourceFailedAt(303);
    if (!fixture.writeConstant(1536, 0.25f, 1536))
        return sourceFailedAt(301);
    // After the underrun the source has to prime again, so the first sample stays below 0.01
    // although the input is a constant 0.25, and the level is back above 0.24 by the end of the
    // block.
    source.render(out.data(), 1024);
    if (source.playbackState() != ExternalMusic::Playing || out[0] > 0.01f || out[2 * 1023 + 1] < 0.24f)
        return sourceFailedAt(304);
    // A reset request drops what is buffered (half a block, which would play and fade out) and
    // starts the fade over.
    source.requestReset();
    // requestReset only leaves a mark; this render carries it out and clears it. The ring must be
    // empty afterwards and the whole block silent, without playing the remaining frames as a
    // fade-out.
    source.render(out.data(), 1024);
    if (ring.readCount.load() != ring.writeCount.load() || source.primed() || source.fadeGain() != 0.0f
        || source.resetRequested() || !backlogOutputSilent(out))
        return sourceFailedAt(306);
    // Unlike requestReset, reset stops the source at once and makes ring() return null, so the
    // ring reference taken at the top must not be used from here on.
    source.reset();
    if (source.active() || source.status().value(QStringLiteral("inputPeak")).toDouble() != 0.0)
        return sourceFailedAt(305);
    return true;
}

// A source after a block of old audio: 1024 frames of -0.1 in packets of 512, one pull of 256,
// the rest dropped. Returns the last frame emitted, the frame a trim must bridge from.
std::array<float, 2> playedOldAudio(SourceFixture &fixture)
{
    std::vector<float> out(2 * 256);
    fixture.writeConstant(1024, kOldSourceLevel, 512);
    fixture.source().render(out.data(), 256);
    RingBufferStereo &ring = *fixture.source().ring();
    // Empties the queue by moving the read position only. A reset request would also unprime the
    // source and restart its fade, and the next render would then have no playing frame to bridge
    // from.
    ring.readCount.exchange(ring.writeCount.load());
    return {out[2 * 255], out[2 * 255 + 1]};
}

// 4. A medium backlog is trimmed once to the target and bridged from the last frame emitted.
bool mediumBacklog(std::uint64_t queued)
{
    SourceFixture fixture;
    ExternalMusic &source = fixture.source();
    RingBufferStereo &ring = *source.ring();
    const std::array<float, 2> last = playedOldAudio(fixture);
    const float w = last[0];
    // Old audio goes in first and the newest 960 frames last. For queued = 2064 that is 1104 old
    // frames, exactly what the trim must skip.
    if (!fixture.writeConstant(queued - kSourceTarget, kOldSourceLevel, 512)
        || !fixture.writeConstant(kSourceTarget, kNewSourceLevel, 512))
        return sourceFailedAt(401);
    std::vector<float> out(2 * 512);
    source.render(out.data(), 256);
    // A separate report for a backlog that was not trimmed at all, giving the queue length left.
    // Stdout is flushed first so that the two streams keep their order in a shared log.
    if (ring.buffered() > kSourceTarget) {
        std::fflush(stdout);
        std::fprintf(stderr, "SOURCE_MEDIUM_BACKLOG_GUARD FAILED queued=%zu afterFrames=%zu target=960\n",
                     std::size_t(queued), std::size_t(ring.buffered()));
        return false;
    }
    // With queued = 2064: 1104 frames skipped in one trim, 960 - 256 = 704 left, and 480 - 256 =
    // 224 bridge frames to go. The first output sample equals w exactly because the crossfade
    // starts with weight 0 for the new audio.
    if (ring.buffered() != kSourceTarget - 256 || ring.renderer.skips.load() != 1
        || ring.renderer.skippedFrames.load() != queued - kSourceTarget
        || ring.renderer.bridgeCountdown.load() != kBridgeFrames - 256 || out[0] != w)
        return sourceFailedAt(402);
    if (!fixture.writeConstant(256, kNewSourceLevel, 256))
        return sourceFailedAt(401);
    // The bridge is longer than one block, so this second pull finishes it: the 224 remaining
    // frames are crossfaded and the last 32 are plain new audio. The 256 frames written before it
    // bring the queue back to 960, which must not cause another trim.
    source.render(out.data() + 2 * 256, 256);
    // The reference: the new audio from an empty history at ratio 1, crossfaded from the last
    // frame over 480 frames.
    std::vector<float> reference(2 * 512);
    // The comparison is bit for bit, so the reference has to use the same crossfade arithmetic.
    // Dividing by 479 makes the weight exactly 1 on frame 479, and no step is left where the
    // bridge ends.
    selftest::referenceFrames(reference.data(), 512, 1.0);
    for (std::size_t j = 0; j < 512; ++j) {
        float left = reference[2 * j];
        float right = reference[2 * j + 1];
        if (j < kBridgeFrames) {
            const float t = float(j) / float(kBridgeFrames - 1);
            left = left * t + (1.0f - t) * w;
            right = (1.0f - t) * w + t * right;
        }
        if (out[2 * j] != left || out[2 * j + 1] != right)
            return sourceFailedAt(403);
    }
    // Equal writes and pulls from here on must leave the queue at 704. Drift in the converter's
    // speed, a repeated trim or an underrun would show in the counters after these 999 blocks.
    for (int i = 0; i < 999; ++i) {
        if (!fixture.writeConstant(256, kNewSourceLevel, 256))
            return sourceFailedAt(401);
        source.render(out.data(), 256);
    }
    if (ring.buffered() != kSourceTarget - 256 || source.underruns() != 0 || ring.droppedFrames.load() != 0
        || ring.renderer.skips.load() != 1 || ring.renderer.bridgeCountdown.load() != 0)
        return sourceFailedAt(404);
    std::printf("SOURCE_MEDIUM_BACKLOG_GUARD queuedFrames=%zu firstAfterFrames=%zu after5333ms=%zu trimEvents=%llu "
                "droppedFrames=%llu underruns=0 exact480FrameBridge=1 noPhysicalDevices=1\n",
                std::size_t(queued), std::size_t(kSourceTarget - 256), std::size_t(ring.buffered()),
                static_cast<unsigned long long>(ring.renderer.skips.load()),
                static_cast<unsigned long long>(ring.renderer.skippedFrames.load()));
    return true;
}

// A source in the middle of a bridge: trimmed after old audio, 16 bridged frames out.
bool bridging(SourceFixture &fixture, int check)
{
    // Builds the 2064-frame backlog of the smallest trim case but pulls only 16 frames, leaving
    // 464 bridge frames and 944 frames of new audio queued. The caller passes its own check
    // number, so a failed setup can be told from a failure of the rule being tested.
    playedOldAudio(fixture);
    std::vector<float> out(2 * 16);
    if (!fixture.writeConstant(1104, kOldSourceLevel, 512) || !fixture.writeConstant(960, kNewSourceLevel, 512))
        return sourceFailedAt(check);
    fixture.source().render(out.data(), 16);
    return fixture.source().ring()->renderer.bridgeCountdown.load() == kBridgeFrames - 16 || sourceFailedAt(check);
}

bool bridgeCleared(const RingBufferStereo &ring)
{
    // The stored start frame has to go as well as the countdown: it is a piece of the old audio
    // and must not outlive a discard or a withdrawn admission.
    return ring.renderer.bridgeCountdown.load() == 0 && ring.renderer.bridgeStart[0].load() == 0.0f
        && ring.renderer.bridgeStart[1].load() == 0.0f;
}

// 5. A discard and a revoke silence at once, a recommit plays the plain new audio without the
// bridge, a stop forgets the ring.
bool bridgePrivacy()
{
    {
        SourceFixture fixture;
        if (!bridging(fixture, 508))
            return false;
        ExternalMusic &source = fixture.source();
        RingBufferStereo &ring = *source.ring();
        source.requestReset();
        // Filled with 1.0 so that silence has to be written by render; a block it left untouched
        // would fail.
        std::vector<float> out(2 * 256, 1.0f);
        source.render(out.data(), 256);
        if (ring.readCount.load() != ring.writeCount.load() || source.primed() || !backlogOutputSilent(out)
            || !bridgeCleared(ring))
            return sourceFailedAt(509);
    }
    {
        SourceFixture fixture;
        if (!bridging(fixture, 501))
            return false;
        ExternalMusic &source = fixture.source();
        source.withdrawAdmission();
        std::vector<float> out(2 * 256, 1.0f);
        source.render(out.data(), 256);
        if (!backlogOutputSilent(out) || !bridgeCleared(*source.ring()))
            return sourceFailedAt(502);
    }
    {
        SourceFixture fixture;
        if (!bridging(fixture, 503))
            return false;
        ExternalMusic &source = fixture.source();
        // Withdrawn and admitted again with no render in between. The renderer sees an admitted
        // source on its next call and must still notice the withdrawal and drop the bridge. The
        // 944 queued frames cover the pull, so no new packet is needed.
        source.withdrawAdmission();
        source.admit();
        std::vector<float> out(2 * 256);
        source.render(out.data(), 256);
        // No trace of the bridge from the old audio (it would pull the first frames towards -0.05):
        // the new audio alone, as a converter that took its first 16 frames at ratio 1 plays it on
        // (the renderer's speed then differs from 1 by less than 1e-8).
        std::vector<float> reference(2 * (16 + 256));
        selftest::referenceFrames(reference.data(), 16 + 256, 1.0);
        for (std::size_t j = 0; j < 256; ++j)
            if (std::fabs(out[2 * j] - reference[2 * (16 + j)]) > 1e-4f
                || std::fabs(out[2 * j + 1] - reference[2 * (16 + j) + 1]) > 1e-4f)
                return sourceFailedAt(504);
        if (!bridgeCleared(*source.ring()))
            return sourceFailedAt(505);
    }
    {
        SourceFixture fixture;
        if (!bridging(fixture, 506))
            return false;
        ExternalMusic &source = fixture.source();
        source.reset();
        if (source.active() || source.ring() != nullptr || source.playbackState() != ExternalMusic::Stopped)
            return sourceFailedAt(507);
    }
    return true;
}

// One step of the simulated timeline, in microseconds. The kind also settles ties: a packet sorts
// before a pull at the same instant, so the pull can use it.
struct CadenceEvent {
    double us = 0.0;
    int kind = 0; // 0 packet, 1 pull
};

// 6. Packets and pulls at their own cadences, with or without late ones: no trim, underrun or drop.
bool cadence(std::uint32_t packet, std::uint32_t block, double phase, bool jitter)
{
    SourceFixture fixture;
    ExternalMusic &source = fixture.source();
    RingBufferStereo &ring = *source.ring();
    const double packetUs = double(packet) * 1e6 / 48000.0;
    const double blockUs = double(block) * 1e6 / 48000.0;
    std::vector<CadenceEvent> events;
    // Two seconds of packets and three more, since late pulls and the 5000 us phase reach past the
    // last regular packet. With jitter, one packet in 13 is 2 ms late and another 1 ms, both less
    // than the shortest packet interval of 3 ms, so packets never overtake each other.
    for (std::uint64_t k = 0; k < std::uint64_t(2000000.0 / packetUs) + 3; ++k)
        events.push_back({double(k) * packetUs + (jitter ? (k % 13 == 2 ? 2000.0 : k % 13 == 7 ? 1000.0 : 0.0) : 0.0), 0});
    for (std::uint64_t k = 0; k < std::uint64_t(2000000.0 / blockUs); ++k)
        events.push_back({double(k) * blockUs + phase + (jitter && k % 11 == 4 ? 2000.0 : 0.0), 1});
    // The packets and the pulls were appended as two separate runs, so they have to be merged by
    // time before the replay.
    std::stable_sort(events.begin(), events.end(), [](const CadenceEvent &a, const CadenceEvent &b) {
        return a.us < b.us || (a.us == b.us && a.kind < b.kind);
    });
    std::vector<float> out(2 * block);
    for (const CadenceEvent &event : events) {
        if (event.kind == 0) {
            if (!fixture.writeConstant(packet, kNewSourceLevel, packet))
                return sourceFailedAt(601);
        } else {
            source.render(out.data(), block);
        }
    }
    // No audio is queued ahead of the timeline. With packets of 144 and blocks of 240 the first
    // pull finds too few frames, and this wait for the prime must not count as an underrun.
    if (source.underruns() != 0 || ring.droppedFrames.load() != 0 || ring.renderer.skips.load() != 0)
        return sourceFailedAt(602);
    std::printf("SOURCE_BACKLOG_CADENCE_GUARD packet=%zu block=%zu phase=%.0f jitter=%u trims=0 underruns=0 dropped=0 "
                "noPhysicalDevices=1\n",
                std::size_t(packet), std::size_t(block), phase, unsigned(jitter));
    return true;
}

// 7. A quadrature tone in packets of 480 to 1024 frames, every thirteenth 10 ms late, plays without
// a gap or a jump.
bool continuity(std::size_t packet, std::size_t block, std::size_t phase)
{
    SourceFixture fixture;
    ExternalMusic &source = fixture.source();
    RingBufferStereo &ring = *source.ring();
    constexpr double kTwoPi = 6.283185307179586;
    // Left and right are sine and cosine of the same angle, so left² + right² is 0.04 on every
    // frame and a gap shows wherever in the wave it falls. One period is 64 frames, which makes
    // the largest step between neighbouring left samples about 0.0196.
    const auto toneFrame = [](std::size_t n, float *frame) {
        frame[0] = float(0.2 * std::sin(kTwoPi * double(n) / 64.0));
        frame[1] = float(0.2 * std::cos(kTwoPi * double(n) / 64.0));
    };
    std::vector<float> packetFrames(2 * packet);
    std::vector<float> out(2 * block);
    std::size_t nextPacket = 0;
    float previousLeft = 0.0f;
    std::size_t emitted = 0;
    for (std::size_t t = phase; t <= 95999; t += block) {
        for (;;) {
            // Time is counted in frames here, and 480 frames are 10 ms. The loop stops at the
            // first packet not yet due, so a late one also holds back those behind it: with
            // packets of 480, packet 4 is due at 2400 instead of 1920 and arrives together with
            // packet 5.
            const std::size_t due = nextPacket * packet + (nextPacket % 13 == 4 ? 480 : 0);
            if (due > t)
                break;
            for (std::size_t i = 0; i < packet; ++i)
                toneFrame(nextPacket * packet + i, packetFrames.data() + 2 * i);
            if (ring.write(packetFrames.data(), packet) != packet)
                return sourceFailedAt(701);
            ++nextPacket;
        }
        // Both values are needed from before the render, because a settle skip inside it sets the
        // bridge countdown anew.
        const std::uint64_t settleSkipsBefore = ring.renderer.settleSkips.load();
        const std::uint32_t bridgeBefore = ring.renderer.bridgeCountdown.load();
        source.render(out.data(), block);
        // Half a second after its prime the renderer skips what stands above its target, bridged
        // from the last frame over 480 frames: the tone then crossfades from a held frame and its
        // magnitude dips, but it never jumps.
        const std::uint32_t bridgeFrom = ring.renderer.settleSkips.load() != settleSkipsBefore
            ? ExternalMusic::kBridgeFrames
            : bridgeBefore;
        // The number of leading frames in this block that belong to a bridge. With blocks of 256,
        // a settle skip gives 480 - 224 = 256 and the next block 224 - 0 = 224, so its last 32
        // frames are held to the magnitude again. Starting from the old countdown after a skip
        // would make the unsigned difference wrap.
        const std::size_t bridged = bridgeFrom - ring.renderer.bridgeCountdown.load();
        for (std::size_t i = 0; i < block; ++i, ++emitted) {
            const float left = out[2 * i];
            const float right = out[2 * i + 1];
            // 0.0225 is 0.15 squared, which leaves room below the tone's 0.2 for the converter.
            // The jump limit of 0.025 lies just above the tone's own largest step and applies to
            // bridged frames too. Both start after about 100 ms, past the prime and the fade-in.
            const bool magnitudeHeld = i < bridged || left * left + right * right >= 0.0225f;
            if (t >= 4801 && (!magnitudeHeld || std::fabs(left - previousLeft) > 0.025f)) {
                std::fflush(stdout);
                std::fprintf(stderr, "Music continuity failed at frame %zu (packet=%zu block=%zu phase=%zu)\n",
                             emitted + phase, packet, block, phase);
                return false;
            }
            previousLeft = left;
        }
    }
    // The settle skip has its own counter and may happen once. A backlog trim may not happen, even
    // when a late packet and the one after it arrive together.
    if (source.underruns() != 0 || ring.droppedFrames.load() != 0 || ring.renderer.skips.load() != 0
        || ring.renderer.settleSkips.load() > 1) {
        std::fflush(stdout);
        std::fprintf(stderr, "Music continuity packet=%zu block=%zu phase=%zu underruns=%llu dropped=%llu trims=%llu\n",
                     packet, block, phase, static_cast<unsigned long long>(source.underruns()),
                     static_cast<unsigned long long>(ring.droppedFrames.load()),
                     static_cast<unsigned long long>(ring.renderer.skips.load()));
        return false;
    }
    return true;
}

// 8. A renderer thread against the writer, with reset requests and the admission withdrawn and
// given back in between: every sample finite and within the level written.
bool concurrentWriterAndRenderer()
{
    SourceFixture fixture;
    ExternalMusic &source = fixture.source();
    for (int pass = 0; pass < 8; ++pass) {
        // Attached anew on each pass, because the reset at the end of the previous one took the
        // ring away.
        fixture.attach();
        std::atomic<bool> stop{false};
        std::atomic<bool> allGood{true};
        std::atomic<std::uint64_t> pulls{0};
        // There must be no return between here and the join: destroying a std::thread that is
        // still joinable ends the process. Failures therefore go into allGood, which is read after
        // the join.
        std::thread renderer([&] {
            std::array<float, 64> block{};
            while (!stop.load(std::memory_order_acquire)) {
                source.render(block.data(), 32);
                for (const float x : block)
                    if (!std::isfinite(x) || std::fabs(x) > 0.3f)
                        allGood.exchange(false);
                pulls.fetch_add(1);
            }
        });
        // Waits for the first pull, so that the writes below overlap a running renderer and are
        // not over before the thread has started.
        while (pulls.load() == 0)
            std::this_thread::yield();
        for (int i = 0; i < 2000; ++i) {
            // The result is ignored on purpose: the writer is not paced against the renderer, so a
            // full ring is a normal case here. The reset requests and the admission changes fall
            // on different iterations, which makes the renderer meet them separately as well as
            // close together.
            fixture.writeConstant(64, 0.25f, 64);
            if (i % 7 == 0)
                source.requestReset();
            if (i % 7 == 3) {
                source.withdrawAdmission();
                source.admit();
            }
            if (i % 16 == 0)
                std::this_thread::yield();
        }
        // The renderer has to be stopped and joined before reset, which takes away the ring that
        // render reads from.
        stop.store(true, std::memory_order_release);
        renderer.join();
        if (!allGood.load())
            return sourceFailedAt(801);
        source.reset();
        if (source.active() || source.ring() != nullptr)
            return sourceFailedAt(802);
    }
    return true;
}

} // namespace

// Returns false at the first failed check, so later scenarios do not run and their summary lines
// are missing from the output. The threaded scenario comes last, after the single-threaded rules
// it depends on have held.
bool runSourceBacklogContract()
{
    if (!originalPlaybackStatus() || !ringRules(platform::host::realServices()))
        return false;
    {
        SourceFixture fixture;
        if (!underrunAndFadeIn(fixture))
            return false;
    }
    // The trims are 1104, 1440 and 2880 frames; each must be done in a single skip.
    for (const std::uint64_t queued : {2064, 2400, 3840})
        if (!mediumBacklog(queued))
            return false;
    if (!bridgePrivacy())
        return false;
    for (const std::uint32_t packet : {144u, 240u, 432u, 480u, 512u})
        for (const std::uint32_t block : {240u, 256u})
            for (const double phase : {0.0, 5000.0})
                for (const bool jitter : {false, true})
                    if (!cadence(packet, block, phase, jitter))
                        return false;
    std::puts("SOURCE_BACKLOG_PRIVACY_GUARD discard/revoke/recommit/stop clears recovery; prior emitted PCM bridge is "
              "exact; no native capture");
    // Five packet sizes, two block sizes and two phases make the 20 cases printed below. The phase
    // of half a block moves the pulls between the packet arrivals.
    for (const std::size_t packet : {480, 512, 720, 960, 1024})
        for (const std::size_t block : {240, 256})
            for (const std::size_t phase : {std::size_t(0), block / 2})
                if (!continuity(packet, block, phase))
                    return false;
    std::puts("MUSIC_CAPTURE_CONTINUITY cases=20 lateFrames=480 underruns=0 dropped=0 noPhysicalDevices=1");
    if (!concurrentWriterAndRenderer())
        return false;
    std::fflush(stdout);
    return true;
}

} // namespace zolv::engine
