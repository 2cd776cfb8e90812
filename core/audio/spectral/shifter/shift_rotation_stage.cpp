/*
 * Multiplies spectra in place by one complex factor per band, held in the m_rotationReal and
 * m_rotationImaginary tables that configure fills. The previous spectrum of each channel is turned
 * on every call, the output only when previousOnly is false.
 */
#include "core/audio/spectral/shifter/spectral_shift_stages.h"

#include "core/audio/target_clones.h"

namespace zolv::audio {

// The rotation stage: every bin turned by the phase a band's centre advances in one hop.

ZOLV_TARGET_CLONES("arch=x86-64-v3", "default")
void ShiftStages::rotate(bool previousOnly)
{
    const float *rotationReal = m_rotationReal.data();
    const float *rotationImaginary = m_rotationImaginary.data();
    auto turn = [this, rotationReal, rotationImaginary](float *real, float *imaginary) {
        for (int b = 0; b < m_bands; ++b) {
            // Both parts are read before either is written, because the new imaginary part still
            // needs the old real part.
            const float re = real[b];
            const float im = imaginary[b];
            real[b] = re * rotationReal[b] - im * rotationImaginary[b];
            imaginary[b] = re * rotationImaginary[b] + im * rotationReal[b];
        }
    };
    for (int channel = 0; channel < m_channels; ++channel) {
        if (!previousOnly)
            turn(outputReal(channel), outputImaginary(channel));
        turn(previousReal(channel), previousImaginary(channel));
    }
}

} // namespace zolv::audio
