/*
 * Sets up an external source whose ring a check can fill by hand, gives a plain converter's output
 * to compare with it, and reports a failed check. The constructor attaches once, so writeConstant
 * has a ring to write to from the start.
 */
#include "apps/engine/selftest/input/source_fixture.h"

#include <QJsonObject>

#include <algorithm>
#include <memory>
#include <cstdio>
#include <vector>

namespace zolv::engine::selftest {

SourceFixture::SourceFixture()
    : m_source(std::make_unique<ExternalMusic>(m_services))
{
    attach();
}

SourceFixture::~SourceFixture() = default;

void SourceFixture::attach()
{
    platform::LoopbackCapture::Target target;
    target.processCapture = true;
    target.processId = 100;
    m_source->prepareDelivery(target, QJsonObject{{QStringLiteral("mode"), QStringLiteral("process")}}, false);
}

bool SourceFixture::writeConstant(std::uint64_t frames, float value, std::uint64_t chunk)
{
    // One buffer of the largest write serves every pass: 1000 frames with a chunk of 480 go out as
    // 480, 480 and 40. The chunk must be above zero, or frames would never shrink.
    std::vector<float> samples(std::size_t(std::min(frames, chunk)) * 2, value);
    RingBufferStereo &ring = *m_source->ring();
    while (frames > 0) {
        const std::uint64_t n = std::min(frames, chunk);
        if (ring.write(samples.data(), n) != n)
            return false;
        frames -= n;
    }
    return true;
}

void referenceFrames(float *out, std::uint64_t n, double ratio)
{
    auto converter = std::make_unique<SincResampler>();
    initSincResampler(*converter, ExternalMusic::kSampleRate, ExternalMusic::kSampleRate);
    runSincResampler(
        *converter,
        [](float &left, float &right) {
            left = 0.1f;
            right = 0.1f;
            return true;
        },
        out, n, ratio);
}

bool sourceFailedAt(int check)
{
    std::fflush(stdout);
    std::fprintf(stderr, "source backlog contract failed at %d\n", check);
    std::fflush(stderr);
    return false;
}

} // namespace zolv::engine::selftest
