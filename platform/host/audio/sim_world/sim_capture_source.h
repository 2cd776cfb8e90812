#pragma once

#include "platform/host/audio/codec/wav_reader.h"

#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <memory>

namespace zolv::platform::host {

enum class SimSignal : std::uint8_t { Silence = 0, Sine, Impulse, Constant, Wav };

// What a simulated capture endpoint hears and how it hands it out: the signal, the packet sizes
// (an alternating size gives jitter), delivery gaps and the backlog the device keeps for a reader
// that falls behind. Plain data, part of an endpoint's description.
struct SimCaptureSource {
    SimSignal signal = SimSignal::Silence;
    double frequency = 1000.0;      // sine, Hz
    double amplitude = 0.5;         // sine and impulse peak
    double value = 0.25;            // constant
    std::uint32_t impulseInterval = 4800; // frames between impulses; the first is frame 0
    // The recording a Wav source plays in a loop (resampled linearly to the stream rate; channel c
    // takes the file's channel c modulo its channel count).
    std::shared_ptr<const WavSamples> wav;

    // Frames per packet; 0: one device period. Packets alternate between packetFrames + jitterFrames
    // and packetFrames - jitterFrames.
    std::uint32_t packetFrames = 0;
    std::uint32_t jitterFrames = 0;
    // Every gapEvery-th device period starts a gap of gapPeriods periods in which nothing is handed
    // out and no event is signalled; the frames come afterwards, all at once. 0: no gaps.
    std::uint32_t gapEvery = 0;
    std::uint32_t gapPeriods = 0;
    // Frames the device keeps for its reader; older packets are dropped beyond it and the next
    // packet carries the discontinuity flag. 0: the stream's buffer.
    std::uint32_t backlogFrames = 0;
    // A device that holds its first packet back (a sound server's source over a sink still sleeping
    // through a block it rendered before): after its first start it hears and signals nothing for
    // firstPacketDelayMs. firstPacketWaitMs is what its stream says of that wait: due that long after
    // the start (firstPacketWait100ns counts down from it until the first packet is cut; 0: it says
    // nothing).
    std::uint32_t firstPacketDelayMs = 0;
    std::uint32_t firstPacketWaitMs = 0;

    // The sample of `channel` at device frame `frame` of a device clock of `rate` frames per second
    // (a skewed clock hears the same signal at a slightly different frame rate).
    float sample(std::uint64_t frame, std::uint32_t channel, double rate) const;

    // Fills the description from the "capture" object of an endpoint description; a "wavFile" is
    // loaded at once. False with `error` when a value is malformed or the file unreadable.
    static bool fromJson(const QJsonObject &object, SimCaptureSource &source, QString *error);
};

} // namespace zolv::platform::host
