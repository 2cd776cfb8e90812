#pragma once

#include "core/audio/spectral/fft/real_fft_core.h"

#include <complex>
#include <cstddef>

namespace zolv::audio {

// Plain forward transform of a real signal of even length N through a complex PlannedFft of
// length N/2, for spectrum analysis: slots 1 … N/2 - 1 hold X[k] = Σ x[n]·exp(-2πi·k·n/N); slot 0
// carries the DC value in its real part and the Nyquist value in its imaginary part. There is no
// inverse. Built in resize; the steps allocate nothing. Thread: owned by one processor.
class PlainRealFft {
public:
    void resize(std::size_t length);

    std::size_t length() const { return m_core.length(); }
    std::size_t stepCount() const { return m_core.stepCount(); }

    void forwardStep(std::size_t step, const float *signal, std::complex<float> *spectrum);
    void forward(const float *signal, std::complex<float> *spectrum);

private:
    RealFftCore m_core;
};

} // namespace zolv::audio
