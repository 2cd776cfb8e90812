/*
 * Models a stream's device side on times the caller passes in: begin sets the time base, each
 * runPeriod takes one step of queued data and normally signals the event, and halt freezes the
 * position. Scripted counters make a step stall, burst, stay empty or signal late or not at all.
 * Separately, keepReleased records released frames in a ring that keptSamples reads back.
 */
#include "platform/host/audio/sim_stream.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zolv::platform::host {

namespace {

// A sample of `bytes` bytes at `data` as a float in -1..1.
float decodeSample(const std::uint8_t *data, std::uint32_t bytes, bool isFloat)
{
    if (isFloat && bytes == 4) {
        float value;
        std::memcpy(&value, data, 4);
        return value;
    }
    // Bytes are joined lowest first, then sign-extended by hand. The 16-bit bytes 00 C0 give
    // 49152; the sign bit 32768 is set, so 65536 comes off, and -16384 / 32768 is -0.5.
    std::int64_t value = 0;
    for (std::uint32_t i = 0; i < bytes; ++i)
        value |= std::int64_t(data[i]) << (8 * i);
    const std::int64_t signBit = std::int64_t(1) << (8 * bytes - 1);
    if (value & signBit)
        value -= signBit << 1;
    return float(double(value) / double(signBit));
}

} // namespace

double SimStream::deviceRate() const
{
    // At 48000 Hz, a skew of 100 ppm gives 48004.8 frames a second.
    return double(format.rate) * (1.0 + endpoint.clockSkewPpm / 1e6);
}

double SimStream::devicePeriodNs() const
{
    const std::uint32_t frames = exclusive ? bufferFrames : periodFrames;
    return double(frames) * 1e9 / deviceRate();
}

double SimStream::positionAt(qint64 nowNs) const
{
    if (!running)
        return positionFrames;
    return positionFrames + double(nowNs - runningSinceNs) * deviceRate() / 1e9;
}

std::uint32_t SimStream::freeFrames() const
{
    // An exclusive stream takes whole buffers, at most two queued at a time.
    if (exclusive)
        return queuedBuffers < 2 ? bufferFrames : 0;
    return bufferFrames - std::min(queuedFrames, bufferFrames);
}

void SimStream::begin(qint64 nowNs)
{
    running = true;
    runningSinceNs = nowNs;
    firstDueNs = nowNs;
    tickIndex = 0;
    nextDueNs = nowNs + qint64(devicePeriodNs());
    ++stats.starts;
    // The device asks for data as soon as it runs.
    signalEvent();
}

void SimStream::halt(qint64 nowNs)
{
    // Must come before running is cleared, or positionAt would leave out the time since begin.
    positionFrames = positionAt(nowNs);
    running = false;
    lateEventNs = -1;
    ++stats.stops;
}

void SimStream::runPeriod(qint64 nowNs)
{
    ++tickIndex;
    // Counted from firstDueNs rather than from the last due time, so that cutting to whole
    // nanoseconds does not add up to drift.
    nextDueNs = firstDueNs + qint64(double(tickIndex + 1) * devicePeriodNs());
    // A stalled stream keeps its schedule but consumes nothing and signals nothing.
    if (invalidated || nowNs < stallUntilNs)
        return;
    const int periods = burstPeriods > 0 ? std::exchange(burstPeriods, 0) : 1;
    if (emptyEvents > 0) {
        --emptyEvents;
    } else {
        for (int i = 0; i < periods; ++i) {
            ++stats.periods;
            if (exclusive) {
                if (queuedBuffers > 0) {
                    --queuedBuffers;
                } else {
                    stats.starvedFrames += bufferFrames;
                    ++stats.starvationEvents;
                }
            } else if (queuedFrames >= periodFrames) {
                queuedFrames -= periodFrames;
            } else {
                // With 480 frames due and 200 queued, 280 count as starved and the queue ends
                // empty.
                stats.starvedFrames += periodFrames - queuedFrames;
                ++stats.starvationEvents;
                queuedFrames = 0;
            }
        }
    }
    // The data is already consumed here; only the signal is dropped. A pending lateByNs waits for
    // a later period.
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
        for (std::uint32_t c = 0; c < channels && c < 64; ++c)
            frame[c] = silent ? 0.0f : decodeSample(data + i * blockAlign + c * sampleBytes, sampleBytes, format.isFloat);
        if (keptFrames > 0) {
            // keptTotalFrames counts every frame released, so the remainder is the oldest slot
            // once the ring is full.
            const std::size_t slot = std::size_t(keptTotalFrames % keptFrames) * channels;
            std::copy(frame, frame + std::min<std::uint32_t>(channels, 64), kept.begin() + std::ptrdiff_t(slot));
        }
        ++keptTotalFrames;
        if (wav)
            wav->write(frame, 1);
    }
}

std::vector<float> SimStream::keptSamples() const
{
    const std::uint32_t channels = std::max<std::uint32_t>(format.channels, 1);
    const std::size_t capacity = kept.size() / channels;
    if (capacity == 0)
        return {};
    const std::size_t count = std::min<std::uint64_t>(keptTotalFrames, capacity);
    std::vector<float> result;
    result.reserve(count * channels);
    // Oldest first: with room for 4 frames and 6 released, frames 2 to 5 are read from slots 2, 3,
    // 0 and 1.
    const std::uint64_t first = keptTotalFrames - count;
    for (std::uint64_t i = first; i < keptTotalFrames; ++i) {
        const std::size_t slot = std::size_t(i % capacity) * channels;
        result.insert(result.end(), kept.begin() + std::ptrdiff_t(slot), kept.begin() + std::ptrdiff_t(slot + channels));
    }
    return result;
}

} // namespace zolv::platform::host
