#pragma once

#include "core/audio/target_clones.h"

namespace zolv::audio::band_recursions {

// The smoothing's and the formant envelope's four passes (runTwoAcrossBands downwards and upwards
// with the decaying maximum, then both ways with the growing minimum), with the values held
// lane-major: value i·L + j of a row (L = count / 8) at 8·j + i, so that step j of all eight lanes is
// one vector operation and a lane's join one operation per step as well. The rows are turned into
// that order and back by 8 × 8 transposes, so count must be a multiple of 64. AVX2 without fused
// multiply-adds: every value takes the operations of the plain laned recursion, rounded alike.
struct EnvelopePasses {
    int count;
    float *smoothed;
    float *envelope;
    float slew;
    const float *smoothingPowers;
    float decay;
    const float *holdPowers;
    float growth;
    const float *erodePowers;
    float *laneMajorSmoothed; // count floats each
    float *laneMajorEnvelope;
};

// Both versions are declared, so that a caller in another file calls through the resolver that
// picks one for the processor.
#if ZOLV_TARGET_VERSIONS
__attribute__((target("default"))) bool laneMajorPasses(const EnvelopePasses &passes);
__attribute__((target("avx2"))) bool laneMajorPasses(const EnvelopePasses &passes);
#else
bool laneMajorPasses(const EnvelopePasses &passes);
#endif

} // namespace zolv::audio::band_recursions
