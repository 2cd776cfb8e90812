/*
 * Filters stereo frames through a chain of second-order sections and blends between two banks of
 * them when the design changes. A configure call validates the settings and stores the new design
 * as pending; starting a crossfade copies it into the bank that is not heard. Each processed frame
 * then runs both banks and counts the fade down, after which the banks swap roles and a waiting
 * change starts its own fade. Filter memory lives inside the sections, so copying a bank copies
 * its state too.
 */
#include "effects/free/free_equalizer8.h"

#include "core/audio/voice/biquad_design.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>

namespace zolv::freefx {

namespace {

// Exact comparison is enough, since a missed match only costs a redesign.
bool sameBand(const FreeEqualizerBand &a, const FreeEqualizerBand &b)
{
    return a.enabled == b.enabled && a.type == b.type && a.frequency == b.frequency
           && a.gain == b.gain && a.q == b.q && a.slope == b.slope;
}

FreeBiquadSection designSection(std::int32_t type, double frequency, double q, double gain, int sampleRate)
{
    audio::BiquadCoefficients c{};
    audio::designBiquad(c, static_cast<std::uint32_t>(type), frequency, q, gain, sampleRate);
    FreeBiquadSection section;
    // The denominator's leading coefficient is taken as 1 and not stored; runBank and
    // bankMagnitude rely on that. The memory of a new section is zero.
    section.b0 = c[0];
    section.b1 = c[1];
    section.b2 = c[2];
    section.a1 = c[3];
    section.a2 = c[4];
    return section;
}

// Complex division by Smith's method, which avoids overflow in the intermediate products.
std::complex<double> smithDivide(std::complex<double> n, std::complex<double> d)
{
    const double a = n.real(), b = n.imag(), c = d.real(), e = d.imag();
    if (std::isnan(c) || std::isnan(e))
        return {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN()};
    // Dividing by the larger part keeps the ratio within -1..1. For 1 / 2i the second branch runs:
    // r = 0, den = 2, and the result is -0.5i.
    if (std::fabs(c) >= std::fabs(e)) {
        const double r = e / c;
        const double den = c + e * r;
        return {(a + b * r) / den, (b - a * r) / den};
    }
    const double r = c / e;
    const double den = c * r + e;
    return {(a * r + b) / den, (b * r - a) / den};
}

} // namespace

bool FreeBiquadSection::sameCoefficients(const FreeBiquadSection &other) const
{
    return b0 == other.b0 && b1 == other.b1 && b2 == other.b2 && a1 == other.a1 && a2 == other.a2;
}

// The length truncates: 44100 Hz gives 352 frames, 48000 gives 384 and 96000 gives 768. All
// section counts start at 0, so sound passes unfiltered until a design arrives.
FreeEqualizer8::FreeEqualizer8(int sampleRate)
    : m_sampleRate(sampleRate), m_crossfadeLength(sampleRate / kCrossfadeDivisor)
{
    requireSupportedRate(sampleRate);
    m_settings.enabled = true;
}

std::unique_ptr<FreeEqualizer8> FreeEqualizer8::create(int sampleRate)
{
    return std::make_unique<FreeEqualizer8>(sampleRate);
}

bool FreeEqualizer8::sameSettings(const FreeEqualizer8Settings &a, const FreeEqualizer8Settings &b)
{
    if (a.enabled != b.enabled)
        return false;
    for (int band = 0; band < kEqualizerBandCount; ++band) {
        if (!sameBand(a.bands[band], b.bands[band]))
            return false;
    }
    return true;
}

bool FreeEqualizer8::bandValid(const FreeEqualizerBand &band) const
{
    // Same limit as in equalizerValid; the two have to agree, or a vector accepted there could be
    // refused here.
    const double maxHz = std::min(kMaxFrequencyShare * m_sampleRate, kEqualizerMaxHz);
    return band.type >= 0 && band.type <= kEqualizerMaxType && std::isfinite(band.frequency)
           && band.frequency >= kEqualizerMinHz && band.frequency <= maxHz && std::isfinite(band.gain)
           && std::fabs(band.gain) <= kEqualizerMaxGainDb && std::isfinite(band.q)
           && band.q >= kEqualizerMinQ && band.q <= kEqualizerMaxQ && isAllowedSlope(band.slope);
}

void FreeEqualizer8::design(const FreeEqualizer8Settings &settings, FilterBank &bank) const
{
    // An empty bank passes its input through, so switching the equaliser off is an ordinary
    // crossfade to bypass.
    bank = FilterBank{};
    if (!settings.enabled)
        return;
    for (int b = 0; b < kEqualizerBandCount; ++b) {
        const FreeEqualizerBand &band = settings.bands[b];
        if (!band.enabled)
            continue;
        if (band.type == audio::BiquadHighPass || band.type == audio::BiquadLowPass) {
            // Butterworth of order 2N as N sections with the pole pairs' quality factors.
            const int sections = band.slope / kSlopePerSection;
            // A slope of 24 gives two sections with q of about 0.541 and 1.307; a slope of 12
            // gives one with 0.707. The slope must already be validated, because 48 fills all four
            // places of the band.
            for (int k = 0; k < sections; ++k) {
                const double q = 1.0 / (2.0 * std::cos((2 * k + 1) * std::numbers::pi / (4.0 * sections)));
                bank.sections[b][k] = designSection(band.type, band.frequency, q, band.gain, m_sampleRate);
            }
            bank.counts[b] = sections;
        } else {
            bank.sections[b][0] = designSection(band.type, band.frequency, band.q, band.gain, m_sampleRate);
            bank.counts[b] = 1;
        }
    }
}

bool FreeEqualizer8::configure(const FreeEqualizer8Settings &settings)
{
    // All bands are checked before any member is written, so a refusal leaves settings and sound
    // untouched.
    for (const FreeEqualizerBand &band : settings.bands) {
        if (!bandValid(band))
            return false;
    }
    if (sameSettings(settings, m_settings))
        return true;

    FilterBank designed;
    design(settings, designed);
    // The comparison is with the latest requested design, which may still be waiting or fading in,
    // not with the bank being heard.
    bool sameDesign = designed.counts == m_pending.counts;
    for (int b = 0; sameDesign && b < kEqualizerBandCount; ++b) {
        for (int s = 0; s < designed.counts[b]; ++s) {
            if (!designed.sections[b][s].sameCoefficients(m_pending.sections[b][s])) {
                sameDesign = false;
                break;
            }
        }
    }
    m_settings = settings;
    // Some settings do not reach the filters, such as the slope of a bell or any field of a
    // disabled band. They are stored, but no crossfade is started.
    if (sameDesign)
        return true;

    m_pending = designed;
    m_pendingChange = true;
    // During a running fade the flag alone is set. Further changes overwrite the pending design,
    // so only the newest one fades in afterwards.
    if (m_crossfadeRemaining == 0)
        beginCrossfade();
    return true;
}

void FreeEqualizer8::beginCrossfade()
{
    // Must run only when no fade is in progress, because it overwrites the bank that a fade would
    // be blending in.
    const FilterBank &heard = m_banks[m_activeBank];
    FilterBank &next = m_banks[1 - m_activeBank];
    // The pending design is never run, so its memory is zero and changed sections start from
    // silence.
    next = m_pending;
    // Sections that did not change carry their memory over, so they continue without a jump.
    for (int b = 0; b < kEqualizerBandCount; ++b) {
        if (next.counts[b] != heard.counts[b])
            continue;
        for (int s = 0; s < next.counts[b]; ++s) {
            if (next.sections[b][s].sameCoefficients(heard.sections[b][s])) {
                next.sections[b][s].z1 = heard.sections[b][s].z1;
                next.sections[b][s].z2 = heard.sections[b][s].z2;
            }
        }
    }
    m_pendingChange = false;
    m_crossfadeRemaining = m_crossfadeLength;
}

void FreeEqualizer8::reset()
{
    // Copying the pending design into both banks clears all filter memory and makes a waiting or
    // half-faded change take effect at once.
    m_banks[0] = m_pending;
    m_banks[1] = m_pending;
    m_activeBank = 0;
    m_crossfadeRemaining = 0;
    m_pendingChange = false;
}

double FreeEqualizer8::runBank(FilterBank &bank, double x, int channel)
{
    for (int b = 0; b < kEqualizerBandCount; ++b) {
        for (int s = 0; s < bank.counts[b]; ++s) {
            FreeBiquadSection &section = bank.sections[b][s];
            double &z1 = section.z1[channel];
            double &z2 = section.z2[channel];
            const double y = section.b0 * x + z1;
            const double next1 = section.b1 * x - section.a1 * y + z2;
            const double next2 = section.b2 * x - section.a2 * y;
            // A section that blows up is cleared and passes 0 on, so the bad value does not reach
            // later sections or the next frame.
            if (!std::isfinite(y) || !std::isfinite(next1) || !std::isfinite(next2)) {
                z1 = 0.0;
                z2 = 0.0;
                x = 0.0;
                continue;
            }
            // Flushing stops a decaying tail from sinking into subnormal numbers, which can be
            // slow to compute.
            z1 = std::fabs(next1) < kFlushLevel ? 0.0 : next1;
            z2 = std::fabs(next2) < kFlushLevel ? 0.0 : next2;
            x = y;
        }
    }
    return x;
}

void FreeEqualizer8::processFrame(float &left, float &right)
{
    const bool fading = m_crossfadeRemaining > 0;
    // With 384 frames the weight runs from 0 on the first frame to 383/384 on the last; the swap
    // below completes the step to 1.
    const double w = fading ? 1.0 - static_cast<double>(m_crossfadeRemaining) / m_crossfadeLength : 0.0;
    FilterBank &heard = m_banks[m_activeBank];
    FilterBank &other = m_banks[1 - m_activeBank];
    float *samples[2] = {&left, &right};
    for (int channel = 0; channel < 2; ++channel) {
        const float in = *samples[channel];
        const double x = std::isfinite(in) ? static_cast<double>(in) : 0.0;
        double out = runBank(heard, x, channel);
        if (fading) {
            // Both banks get the same input, so the incoming one builds up its own memory while it
            // is still quiet.
            const double faded = runBank(other, x, channel);
            out += (faded - out) * w;
        }
        *samples[channel] = toFiniteFloat(out);
    }
    // The swap waits until both channels are done. It precedes beginCrossfade, which must take the
    // newly heard bank as its starting point.
    if (fading && --m_crossfadeRemaining == 0) {
        m_activeBank = 1 - m_activeBank;
        if (m_pendingChange)
            beginCrossfade();
    }
}

double FreeEqualizer8::bankMagnitude(const FilterBank &bank, double hz) const
{
    const double omega = 2.0 * std::numbers::pi * hz / m_sampleRate;
    // These are the unit delays at this frequency: 12000 Hz at a rate of 48000 gives omega = pi/2
    // and z1 = -i.
    const std::complex<double> z1 = std::polar(1.0, -omega);
    const std::complex<double> z2 = std::polar(1.0, -2.0 * omega);
    // Responses of chained sections multiply, so an empty bank yields exactly 1.
    std::complex<double> product = 1.0;
    for (int b = 0; b < kEqualizerBandCount; ++b) {
        for (int s = 0; s < bank.counts[b]; ++s) {
            const FreeBiquadSection &section = bank.sections[b][s];
            const std::complex<double> numerator = section.b0 + section.b1 * z1 + section.b2 * z2;
            const std::complex<double> denominator = 1.0 + section.a1 * z1 + section.a2 * z2;
            product *= smithDivide(numerator, denominator);
        }
    }
    return std::hypot(product.real(), product.imag());
}

double FreeEqualizer8::magnitudeAt(double hz) const
{
    const bool inRange = hz == 0.0 || (std::isfinite(hz) && hz > 0.0 && hz <= 0.5 * m_sampleRate);
    // During a crossfade this still reports the outgoing bank, until the swap.
    return inRange ? bankMagnitude(m_banks[m_activeBank], hz) : 0.0;
}

} // namespace zolv::freefx
