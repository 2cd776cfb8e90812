/*
 * Moves a control value towards its target in equal steps on a perceptual scale. The constructor
 * picks the scale from the port's metadata, retarget sets a new goal, and each advance converts
 * both ends with toScale, moves at most one step and converts back with fromScale. The value is
 * sliding for as long as heard_ differs from target_.
 */
#include "lib/dsp-modules/port_glide.h"

#include "lib/dsp-modules/lsp_constants.h"

#include <algorithm>
#include <cmath>

namespace zolv::lsp {

namespace {

PortGlide::Scale scaleOf(const PortMetadata &port)
{
    // Integer ports are ruled out before the unit is looked at, since values between two steps
    // mean nothing to them.
    if (port.role != kRoleControl || (port.flags & kFlagInteger) != 0)
        return PortGlide::Scale::None;
    const bool logarithmic = (port.flags & kFlagLogarithmic) != 0;
    switch (port.unit) {
    case kUnitDecibel:
        return PortGlide::Scale::Decibels;
    case kUnitAmplitudeGain:
        return PortGlide::Scale::AmplitudeDb;
    case kUnitPowerGain:
        return PortGlide::Scale::PowerDb;
    case kUnitHertz:
    case kUnitKilohertz:
        // Octaves need a logarithm, so a frequency port whose range reaches 0 jumps instead.
        return port.minimum > 0.0f ? PortGlide::Scale::Octaves : PortGlide::Scale::None;
    case kUnitNone:
        // Ratios: logarithmic and above zero.
        return logarithmic && port.minimum > 0.0f ? PortGlide::Scale::Octaves : PortGlide::Scale::None;
    default:
        return PortGlide::Scale::None;
    }
}

} // namespace

PortGlide::PortGlide(const PortMetadata &port, float value)
    : scale_(scaleOf(port)), heard_(value), target_(value)
{
}

// heard_ normally stays put, so a new target in mid-slide continues from the current value without
// a step. A non-finite heard_ has no usable position on the scale and is replaced at once.
void PortGlide::retarget(float value)
{
    target_ = value;
    if (scale_ == Scale::None || !std::isfinite(heard_))
        heard_ = value;
}

double PortGlide::toScale(float value) const
{
    const double magnitude = std::fabs(static_cast<double>(value));
    switch (scale_) {
    case Scale::Decibels:
        return value;
    case Scale::AmplitudeDb:
        // An amplitude of 0.5 gives about -6.02 dB; 0 has no logarithm and takes the floor. The
        // sign is lost here, and advance puts it back.
        return magnitude > 0.0 ? std::max(20.0 * std::log10(magnitude), kGlideFloorDb) : kGlideFloorDb;
    case Scale::PowerDb:
        return magnitude > 0.0 ? std::max(10.0 * std::log10(magnitude), kGlideFloorDb) : kGlideFloorDb;
    case Scale::Octaves:
        return std::log2(std::max(magnitude, 1e-9));
    case Scale::None:
        break;
    }
    return value;
}

float PortGlide::fromScale(double position) const
{
    switch (scale_) {
    case Scale::AmplitudeDb:
        return static_cast<float>(std::pow(10.0, position / 20.0));
    case Scale::PowerDb:
        return static_cast<float>(std::pow(10.0, position / 10.0));
    case Scale::Octaves:
        return static_cast<float>(std::exp2(position));
    case Scale::Decibels:
    case Scale::None:
        break;
    }
    return static_cast<float>(position);
}

void PortGlide::advance(std::uint32_t frames, double sampleRate)
{
    if (!sliding())
        return;
    const double perMs = scale_ == Scale::Octaves ? kGlideOctavesPerMs : kGlideDecibelsPerMs;
    // With 16 frames at 48000 Hz a level may move 0.333 dB, so amplitude 1.0 heading for 0.5 is
    // first heard as about 0.962.
    const double reach = perMs * 1000.0 * frames / sampleRate;
    const double from = toScale(heard_);
    const double to = toScale(target_);
    // A gain that changes polarity cannot pass through 0 gently; it takes the new value at once.
    const bool signed_ = scale_ == Scale::AmplitudeDb || scale_ == Scale::PowerDb;
    const bool flips = signed_ && heard_ != 0.0f && target_ != 0.0f && (heard_ < 0.0f) != (target_ < 0.0f);
    // Copying the target, rather than converting it back, makes the two floats equal and ends the
    // slide; it is also how a fade reaches exactly 0 from the floor.
    if (flips || std::fabs(to - from) <= reach) {
        heard_ = target_;
        return;
    }
    const double next = from + std::copysign(reach, to - from);
    // Decibel values carry their own sign and octave values come out positive, so neither needs a
    // sign restored.
    if (!signed_) {
        heard_ = fromScale(next);
        return;
    }
    // A slide out of silence starts at the floor level, with the target's sign.
    const bool negative = heard_ != 0.0f ? heard_ < 0.0f : target_ < 0.0f;
    heard_ = negative ? -fromScale(next) : fromScale(next);
}

} // namespace zolv::lsp
