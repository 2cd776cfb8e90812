/*
 * Computes what a simulated capture endpoint hears and reads that description from JSON. A sample
 * depends on nothing but the description, the frame index, the channel and the rate, so the same
 * frame can be asked for again, in whatever order, with the same result. Parsing fills the fields,
 * checks the packet sizes against each other, and loads a recording last, so that sampling itself
 * touches no file.
 */
#include "platform/host/audio/sim_world/sim_capture_source.h"

#include <cmath>
#include <numbers>

namespace zolv::platform::host {

float SimCaptureSource::sample(std::uint64_t frame, std::uint32_t channel, double rate) const
{
    switch (signal) {
    case SimSignal::Silence:
        return 0.0f;
    case SimSignal::Sine: {
        // The phase from the frame index modulo the period keeps long runs exact.
        const double seconds = double(frame) / rate;
        return float(amplitude * std::sin(2.0 * std::numbers::pi * std::fmod(frequency * seconds, 1.0)));
    }
    case SimSignal::Impulse:
        // The zero test also guards the modulo: an interval of 0 gives silence. With 4800, frames
        // 0, 4800 and 9600 carry the peak.
        return impulseInterval != 0 && frame % impulseInterval == 0 ? float(amplitude) : 0.0f;
    case SimSignal::Constant:
        return float(value);
    case SimSignal::Wav: {
        if (!wav || wav->frames() == 0)
            return 0.0f;
        const std::uint64_t frames = wav->frames();
        const std::uint32_t source = channel % wav->channels;
        // The place in the recording, wrapped to its length. A 24000 Hz file heard at 48000 Hz has
        // frame 3 at position 1.5, halfway between its frames 1 and 2.
        const double position = std::fmod(double(frame) * wav->rate / rate, double(frames));
        const auto first = std::uint64_t(position);
        const double fraction = position - double(first);
        const float a = wav->samples[first * wav->channels + source];
        // The wrap makes the last frame blend into frame 0, so the loop has no read past the end.
        const float b = wav->samples[((first + 1) % frames) * wav->channels + source];
        return float(a + (b - a) * fraction);
    }
    }
    return 0.0f;
}

// Absent numbers keep what the source already holds, while an absent signal name means silence. A
// failure after the name was recognised leaves the source partly filled.
bool SimCaptureSource::fromJson(const QJsonObject &object, SimCaptureSource &source, QString *error)
{
    const QString signal = object.value(QStringLiteral("source")).toString(QStringLiteral("silence"));
    if (signal == QLatin1String("silence"))
        source.signal = SimSignal::Silence;
    else if (signal == QLatin1String("sine"))
        source.signal = SimSignal::Sine;
    else if (signal == QLatin1String("impulse"))
        source.signal = SimSignal::Impulse;
    else if (signal == QLatin1String("constant"))
        source.signal = SimSignal::Constant;
    else if (signal == QLatin1String("wav"))
        source.signal = SimSignal::Wav;
    else {
        if (error)
            *error = QStringLiteral("unknown capture source %1").arg(signal);
        return false;
    }
    source.frequency = object.value(QStringLiteral("frequency")).toDouble(source.frequency);
    source.amplitude = object.value(QStringLiteral("amplitude")).toDouble(source.amplitude);
    source.value = object.value(QStringLiteral("value")).toDouble(source.value);
    const auto frames = [&object](const char *key, std::uint32_t &field) {
        // Negative numbers become 0 and fractions are cut: -5 gives 0, 12.9 gives 12.
        field = std::uint32_t(std::max(0.0, object.value(QLatin1String(key)).toDouble(double(field))));
    };
    frames("impulseInterval", source.impulseInterval);
    frames("packetFrames", source.packetFrames);
    frames("jitterFrames", source.jitterFrames);
    frames("gapEvery", source.gapEvery);
    frames("gapPeriods", source.gapPeriods);
    frames("backlogFrames", source.backlogFrames);
    frames("firstPacketDelayMs", source.firstPacketDelayMs);
    frames("firstPacketWaitMs", source.firstPacketWaitMs);
    // Keeps the smaller of the alternating packets at one frame or more: 480 with jitter 479
    // passes, 480 with 480 fails. Jitter without an explicit packet size fails too, as
    // packetFrames is then 0.
    if (source.jitterFrames >= source.packetFrames && source.jitterFrames != 0) {
        if (error)
            *error = QStringLiteral("capture jitter must stay below the packet size");
        return false;
    }
    if (source.signal == SimSignal::Wav) {
        auto wav = std::make_shared<WavSamples>();
        if (!WavSamples::load(object.value(QStringLiteral("wavFile")).toString(), *wav, error))
            return false;
        // Stored only once loading has succeeded; copies of the description then share the one
        // recording.
        source.wav = std::move(wav);
    }
    return true;
}

} // namespace zolv::platform::host
