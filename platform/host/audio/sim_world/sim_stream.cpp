/*
 * Runs one simulated stream on a computed device clock: starting anchors the clock, each device
 * period plays queued frames or cuts heard ones into packets and then signals the client's event,
 * and stopping folds the elapsed time into the position. Frames are numbered from running totals,
 * and both sample rings are indexed by those numbers modulo their size. A loopback stream gets its
 * sound from the render streams' last played period, read out of their ring of released samples.
 * Nothing here locks, so callers must hold the world's mutex.
 */
#include "platform/host/audio/sim_world/sim_stream.h"

#include "platform/host/audio/codec/sample_codec.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zolv::platform::host {

// The true rate of the skewed clock: 48000 Hz at +100 ppm gives 48004.8. The endpoint's
// clockPositionScale is left out, so scheduling and packet cutting do not follow it.
double SimStream::deviceRate() const
{
    return double(format.rate) * (1.0 + endpoint.clockSkewPpm / 1e6);
}

double SimStream::devicePeriodNs() const
{
    // An exclusive stream plays its whole buffer per period, a shared one a single engine period:
    // 480 frames at 48000 Hz last 10 ms.
    const std::uint32_t frames = exclusive ? bufferFrames : periodFrames;
    return double(frames) * 1e9 / deviceRate();
}

double SimStream::positionAt(qint64 nowNs) const
{
    if (!running)
        return positionFrames;
    return positionFrames + double(nowNs - runningSinceNs) * deviceRate() / 1e9;
}

std::uint64_t SimStream::heardBy(qint64 nowNs) const
{
    // Due times are whole nanoseconds, up to 1 ns before a skewed clock's exact period end: a frame
    // that close to complete counts as heard, so its period's packet is not a period late.
    constexpr double kDueTimeSlackFrames = 1e-3;
    // Example: 0.5 ns before the end of a 480-frame period at 48000 Hz the position is 479.999976,
    // which would truncate to 479; with the slack it gives 480.
    return std::uint64_t(positionAt(nowNs) + kDueTimeSlackFrames);
}

std::uint32_t SimStream::freeFrames() const
{
    // Exclusive mode hands out whole buffers with at most two queued, so there is no partial room
    // to report.
    if (exclusive)
        return queuedBuffers < 2 ? bufferFrames : 0;
    return bufferFrames - std::min(queuedFrames, bufferFrames);
}

// positionFrames is left alone, so a restarted stream continues its frame numbers, while the
// period schedule starts anew from nowNs.
void SimStream::begin(qint64 nowNs)
{
    running = true;
    runningSinceNs = nowNs;
    firstDueNs = nowNs;
    tickIndex = 0;
    nextDueNs = nowNs + qint64(devicePeriodNs());
    // Must be counted before the test below, which recognises the first start by a count of 1.
    ++stats.starts;
    stats.lastStartNs = captureStats.lastStartNs = nowNs;
    // A render device asks for data as soon as it runs; a capture device signals its first packet.
    if (!capturing())
        signalEvent();
    else if (stats.starts == 1 && endpoint.capture.firstPacketDelayMs != 0)
        firstPacketHeldUntilNs = nowNs + qint64(endpoint.capture.firstPacketDelayMs) * 1000000;
}

qint64 SimStream::firstPacketWaitNs(qint64 nowNs) const
{
    const std::uint32_t waitMs = endpoint.capture.firstPacketWaitMs;
    if (!running || !capturing() || waitMs == 0 || packetIndex != 0)
        return 0;
    return std::max<qint64>(runningSinceNs + qint64(waitMs) * 1000000 - nowNs, 0);
}

void SimStream::halt(qint64 nowNs)
{
    // Taken while running is still true; afterwards positionAt() would return the old position and
    // the frames since the start would be lost.
    positionFrames = positionAt(nowNs);
    running = false;
    // Drops a delayed event, so that it does not fire on a stopped stream.
    lateEventNs = -1;
    ++stats.stops;
}

void SimStream::runPeriod(qint64 nowNs)
{
    ++tickIndex;
    // Computed from the start rather than added to the previous due time, so rounding does not
    // pile up: with 512 frames at 48000 Hz the fourth period is due after 42666666 ns, where
    // adding truncated periods would give 42666664.
    nextDueNs = firstDueNs + qint64(double(tickIndex + 1) * devicePeriodNs());
    if (invalidated)
        return;
    // Cleared before the stall check, so that a stalled period does not offer hearPlayed() the
    // previous period's frames again.
    playedFrames = playedSpan = 0;
    if (nowNs < stallUntilNs) {
        if (capturing())
            loseHeardFrames(nowNs);
        return;
    }
    if (nowNs < firstPacketHeldUntilNs) {
        // Nothing was heard yet, so nothing is lost: the first packet starts where the device wakes.
        cutFrames = heardFrames = heardBy(nowNs);
        return;
    }
    // A burst plays several periods in one tick but signals one event. With 960 frames queued and
    // three periods of 480, two play in full and the third starves by 480: playedFrames is 960,
    // playedSpan 1440.
    const int periods = burstPeriods > 0 ? std::exchange(burstPeriods, 0) : 1;
    if (capturing()) {
        ++stats.periods;
        // An empty event skips the capture but still reaches the signalling below; the heard
        // frames stay uncut for the next period. Without a ready packet the function returns
        // early, which leaves a pending missed or late event for a period that would signal.
        if (emptyEvents > 0)
            --emptyEvents;
        else if (!capturePeriod(nowNs))
            return;
    } else if (emptyEvents > 0) {
        --emptyEvents;
    } else {
        for (int i = 0; i < periods; ++i) {
            ++stats.periods;
            // The exclusive branch leaves playedFrames at 0, so a loopback stream hears nothing of
            // an exclusive stream.
            if (exclusive) {
                if (queuedBuffers > 0) {
                    --queuedBuffers;
                } else {
                    stats.starvedFrames += bufferFrames;
                    ++stats.starvationEvents;
                }
            } else {
                // The queue's first frame is the oldest released one still waiting.
                const std::uint32_t played = std::min(queuedFrames, periodFrames);
                if (playedSpan == 0)
                    playedFrom = keptTotalFrames - queuedFrames;
                if (playedFrames == playedSpan)
                    playedFrames += played;
                playedSpan += periodFrames;
                if (played < periodFrames) {
                    stats.starvedFrames += periodFrames - played;
                    ++stats.starvationEvents;
                }
                queuedFrames -= played;
            }
        }
    }
    // Missed events are used up before a late one, so when both are pending the delay applies to
    // the first event not missed.
    if (missedEvents > 0) {
        --missedEvents;
        return;
    }
    if (lateByNs > 0) {
        lateEventNs = nowNs + std::exchange(lateByNs, 0);
        return;
    }
    signalEvent();
}

std::uint32_t SimStream::nextPacketFrames() const
{
    const SimCaptureSource &source = endpoint.capture;
    const std::uint32_t base = source.packetFrames != 0 ? source.packetFrames : periodFrames;
    // The floor of 1 matters to capturePeriod(), whose cutting loop would not end on packets of 0
    // frames. With jitter the sizes alternate: base 480 and jitter 32 give 512, 448, 512.
    if (source.jitterFrames == 0)
        return std::max<std::uint32_t>(base, 1);
    return packetIndex % 2 == 0 ? base + source.jitterFrames : base - source.jitterFrames;
}

bool SimStream::capturePeriod(qint64 nowNs)
{
    heardFrames = heardBy(nowNs);
    const SimCaptureSource &source = endpoint.capture;
    // A gap only holds delivery back. With gapEvery 100 and gapPeriods 3, ticks 100 to 102 deliver
    // nothing and tick 103 cuts the frames of all four periods, subject to the backlog limit.
    if (source.gapEvery != 0 && source.gapPeriods != 0 && heldPeriods == 0 && tickIndex % source.gapEvery == 0)
        heldPeriods = int(source.gapPeriods);
    if (heldPeriods > 0) {
        --heldPeriods;
        ++captureStats.gaps;
        return false;
    }
    bool ready = false;
    // The size is asked again after each cut because it depends on packetIndex. Frames short of a
    // full packet wait for a later period.
    for (std::uint32_t frames = nextPacketFrames(); heardFrames - cutFrames >= frames; frames = nextPacketFrames()) {
        cutPacket(nowNs, frames);
        ready = true;
    }
    dropBeyondBacklog();
    return ready;
}

void SimStream::loseHeardFrames(qint64 nowNs)
{
    heardFrames = heardBy(nowNs);
    if (heardFrames == cutFrames)
        return;
    captureStats.droppedFrames += heardFrames - cutFrames;
    // Skipping the lost frames leaves a matching jump in the next packet's devicePosition.
    cutFrames = heardFrames;
    discontinuityPending = true;
}

void SimStream::cutPacket(qint64 nowNs, std::uint32_t frames)
{
    SimCapturePacket packet;
    packet.frames = frames;
    packet.devicePosition = cutFrames;
    // The performance-counter time at which the packet's first frame was heard.
    const double ageNs = double(heardFrames - cutFrames) * 1e9 / deviceRate();
    // In units of 100 ns. With 1920 frames heard and 480 cut at 48000 Hz, the first frame is 1440
    // frames or 30 ms old, so the stamp lies 300000 units before now.
    packet.qpc100ns = std::uint64_t(std::max(0.0, double(nowNs) - ageNs) / 100.0);
    if (std::exchange(discontinuityPending, false))
        packet.flags |= AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY;
    if (injectedFlagPackets > 0) {
        --injectedFlagPackets;
        packet.flags |= injectedFlags;
    }
    // A silent-flagged packet keeps the heard samples, so that a reader ignoring the flag shows.
    const std::uint32_t channels = format.channels;
    const std::uint32_t sampleBytes = format.containerBits / 8;
    const double rate = deviceRate();
    const std::size_t ringFrames = heardRing.size() / std::max<std::uint32_t>(channels, 1);
    packet.data.resize(std::size_t(frames) * blockAlign);
    for (std::uint32_t i = 0; i < frames; ++i) {
        for (std::uint32_t c = 0; c < channels; ++c) {
            float value = 0.0f;
            if (!loopback) {
                value = endpoint.capture.sample(cutFrames + i, c, rate);
            } else if (ringFrames > 0) {
                // Each heard slot is handed out once; the ring's next lap starts from silence.
                float &slot = heardRing[std::size_t((cutFrames + i) % ringFrames) * channels + c];
                value = std::exchange(slot, 0.0f);
            }
            encodeSample(value, packet.data.data() + std::size_t(i) * blockAlign + c * sampleBytes, sampleBytes,
                         format.validBits, format.isFloat);
        }
    }
    // Advanced only after the loop, which numbers its samples from the old value.
    cutFrames += frames;
    ++packetIndex;
    queuedCaptureFrames += frames;
    captureStats.capturedFrames += frames;
    packets.push_back(std::move(packet));
}

void SimStream::dropBeyondBacklog()
{
    const std::uint32_t limit = endpoint.capture.backlogFrames != 0 ? endpoint.capture.backlogFrames : bufferFrames;
    // The packet the reader holds stays; the oldest one after it goes.
    const std::size_t firstDroppable = packetHeld ? 1 : 0;
    bool dropped = false;
    // With a limit of 960 and three packets of 480, the first one held, the second is dropped and
    // the third is marked discontinuous. A held packet alone may exceed the limit.
    while (queuedCaptureFrames > limit && packets.size() > firstDroppable) {
        const auto victim = packets.begin() + std::ptrdiff_t(firstDroppable);
        queuedCaptureFrames -= victim->frames;
        captureStats.droppedFrames += victim->frames;
        packets.erase(victim);
        dropped = true;
    }
    if (!dropped)
        return;
    // The mark belongs on the packet right after the hole; if none is left, the next one cut
    // carries it.
    if (packets.size() > firstDroppable)
        packets[firstDroppable].flags |= AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY;
    else
        discontinuityPending = true;
}

void SimStream::signalEvent()
{
    if (event && !invalidated) {
        event->set();
        ++stats.eventsSignalled;
    }
}

void SimStream::keepReleased(const std::uint8_t *data, std::uint32_t frames, bool silent)
{
    const std::uint32_t channels = format.channels;
    const std::uint32_t sampleBytes = format.containerBits / 8;
    const std::size_t keptFrames = kept.size() / std::max<std::uint32_t>(channels, 1);
    float frame[64];
    for (std::uint32_t i = 0; i < frames; ++i) {
        // The source bytes are not read for silent frames. Samples are kept for at most 64
        // channels, the size of the frame array.
        for (std::uint32_t c = 0; c < channels && c < 64; ++c)
            frame[c] = silent ? 0.0f : decodeSample(data + i * blockAlign + c * sampleBytes, sampleBytes, format.isFloat);
        if (keptFrames > 0) {
            const std::size_t slot = std::size_t(keptTotalFrames % keptFrames) * channels;
            std::copy(frame, frame + std::min<std::uint32_t>(channels, 64), kept.begin() + std::ptrdiff_t(slot));
        }
        // Counts even when no ring is kept, because runPeriod() subtracts queuedFrames from this
        // total to number the frames it plays.
        ++keptTotalFrames;
        if (wav)
            wav->write(frame, 1);
    }
}

float SimStream::keptSample(std::uint64_t frame, std::uint32_t channel) const
{
    const std::uint32_t channels = std::max<std::uint32_t>(format.channels, 1);
    const std::size_t capacity = kept.size() / channels;
    // With room for 96000 frames and 100000 released, frames 4000 to 99999 are readable; older
    // ones have been overwritten.
    if (capacity == 0 || channel >= channels || frame >= keptTotalFrames || keptTotalFrames - frame > capacity)
        return 0.0f;
    return kept[std::size_t(frame % capacity) * channels + channel];
}

void SimStream::hearPlayed(const SimStream &render, qint64 nowNs)
{
    const std::uint32_t channels = format.channels;
    const std::size_t ringFrames = heardRing.size() / std::max<std::uint32_t>(channels, 1);
    // Frames are mixed one to one without converting channels, so a render stream with another
    // channel count is not heard.
    if (ringFrames == 0 || render.format.channels != channels)
        return;
    // What a render stream plays now is heard from the loopback's present frame on, whichever of the
    // two device periods the pacer runs first.
    const std::uint64_t first = heardBy(nowNs);
    // Measured in heard frame numbers: 20 ms at 48000 Hz mutes frames 0 to 959. A restart does not
    // begin it again, as begin() keeps the position.
    const std::uint64_t deafFrames = std::uint64_t(endpoint.loopbackDeafMs) * format.rate / 1000;
    for (std::uint32_t i = 0; i < render.playedFrames; ++i) {
        if (first + i < deafFrames)
            continue;
        // Adding lets several render streams share a slot; cutPacket() zeroes slots as it reads
        // them, so the sum starts from silence.
        for (std::uint32_t c = 0; c < channels; ++c)
            heardRing[std::size_t((first + i) % ringFrames) * channels + c] +=
                endpoint.loopbackGain * render.keptSample(render.playedFrom + i, c);
    }
}

std::vector<float> SimStream::keptSamples() const
{
    const std::uint32_t channels = std::max<std::uint32_t>(format.channels, 1);
    const std::size_t capacity = kept.size() / channels;
    if (capacity == 0)
        return {};
    const std::size_t count = std::min<std::uint64_t>(keptTotalFrames, capacity);
    // The ring in at most two stretches: tests poll this under the world's lock while the device
    // thread waits for it, so it is one copy, not one per frame.
    const std::size_t firstSlot = std::size_t((keptTotalFrames - count) % capacity);
    // With a capacity of 96000 and 100000 frames released, the oldest is in slot 4000: 92000
    // frames come from there to the end and 4000 from the front. Before the ring fills, the second
    // stretch is empty.
    const std::size_t headFrames = std::min(count, capacity - firstSlot);
    std::vector<float> result;
    result.reserve(count * channels);
    const auto head = kept.begin() + std::ptrdiff_t(firstSlot * channels);
    result.insert(result.end(), head, head + std::ptrdiff_t(headFrames * channels));
    result.insert(result.end(), kept.begin(), kept.begin() + std::ptrdiff_t((count - headFrames) * channels));
    return result;
}

} // namespace zolv::platform::host
