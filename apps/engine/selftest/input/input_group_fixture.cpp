/*
 * Puts one fixture input path with one capture group into an engine's data as its current input
 * plan, so that a test can feed the capture ring by hand and look at what the lanes deliver.
 * build() comes first, since the other methods use the path and group it creates; lanes are added
 * next, then frames are written. The free functions at the end judge the lanes' output.
 */
#include "apps/engine/selftest/input/input_group_fixture.h"

#include "apps/engine/selftest/fixtures/fixture_paths.h"
#include "core/audio/engine/engine_constants.h"
#include "platform/host/vocabulary/wave_format.h"

#include <algorithm>
#include <cmath>

namespace zolv::engine::selftest {

using namespace platform::host;

namespace {

constexpr std::uint64_t kWriteChunkFrames = 4096;

} // namespace

InputGroupFixture::InputGroupFixture(WasapiAudio::Data &data)
    : m_data(data)
{
}

// The plan is a member and dies with the fixture, so the engine's pointer to it must go. A plan
// that someone else has set since then is left alone.
InputGroupFixture::~InputGroupFixture()
{
    if (m_installed && m_data.currentInputPlan == &m_plan)
        m_data.currentInputPlan = nullptr;
}

// Returns false before the plan is installed if no format could be made, so the engine's data is
// untouched in that case.
bool InputGroupFixture::build(const QString &name, const InputGroupShape &shape)
{
    m_shape = shape;
    m_path = makeFixtureInputPath(name);
    WaveFormatPtr format = makeWaveFormat(shape.rate, std::uint16_t(shape.channels), true, 32, 32, false);
    if (!format)
        return false;
    m_path->stream->format = format.release();
    m_path->stream->periodFrames = shape.periodFrames;
    m_path->stream->exclusive = shape.exclusive;
    m_path->running.store(1);
    m_plan.paths.push_back(m_path);
    m_plan.captures.push_back(makeInputCapture(m_path));
    m_data.currentInputPlan = &m_plan;
    // Gathering outside a timer cycle: nothing owed beyond the block, priming at any block.
    m_data.cycleFramesBeforeBlock = 0;
    m_data.cycleFramesAfterBlock = 0;
    m_installed = true;
    return true;
}

InputLane &InputGroupFixture::addLane(std::uint64_t sourceKey, std::int32_t left, std::int32_t right)
{
    return addInputLane(group(), sourceKey, left, right, false);
}

void InputGroupFixture::addLanePerChannel()
{
    // Source keys start at 1: channel 0 becomes key 1 and feeds both sides of its lane.
    for (std::uint32_t c = 0; c < m_shape.channels; ++c)
        addLane(c + 1, std::int32_t(c), std::int32_t(c));
}

void InputGroupFixture::changeRate(std::uint32_t rate, std::uint32_t periodFrames)
{
    m_shape.rate = rate;
    m_shape.periodFrames = periodFrames;
    m_path->stream->format->nSamplesPerSec = rate;
    // Kept in step with the rate: 44100 Hz with 8-byte frames gives 352800.
    m_path->stream->format->nAvgBytesPerSec = rate * m_path->stream->format->nBlockAlign;
    m_path->stream->periodFrames = periodFrames;
    // The lanes' resamplers were set up for the old rate and have to start afresh. Frames already
    // queued stay in the ring.
    for (const auto &lane : group().lanes)
        initSincResampler(lane->resampler, rate, kEngineSampleRate);
}

bool InputGroupFixture::writeConstant(std::uint64_t frames, float value)
{
    const std::size_t frameBytes = std::size_t(m_shape.channels) * sizeof(float);
    // Room for the whole amount is checked first, so a refusal writes nothing.
    if (m_path->captureRing.freeSpace() < frames * frameBytes)
        return false;
    m_scratch.assign(std::size_t(std::min(frames, kWriteChunkFrames)) * m_shape.channels, value);
    // 10000 frames go out as 4096, 4096 and 1808; zero frames succeed without a write.
    for (std::uint64_t done = 0; done < frames;) {
        const std::uint64_t n = std::min(frames - done, kWriteChunkFrames);
        if (!writeFrames(m_scratch.data(), n))
            return false;
        done += n;
    }
    return true;
}

bool InputGroupFixture::writeFrames(const float *frames, std::uint64_t n)
{
    return m_path->captureRing.write(reinterpret_cast<const std::uint8_t *>(frames),
                                     std::size_t(n) * m_shape.channels * sizeof(float));
}

void InputGroupFixture::discard()
{
    // Skips the queued bytes only; priming and resampler history stay as they are.
    m_path->captureRing.readPosition.store(m_path->captureRing.writePosition.load());
}

std::uint64_t InputGroupFixture::queuedFrames() const
{
    return m_path->captureRing.queued() / (std::uint64_t(m_shape.channels) * sizeof(float));
}

std::uint64_t InputGroupFixture::writePosition() const
{
    // The ring's raw position, not divided into frames as in queuedFrames().
    return m_path->captureRing.writePosition.load();
}

// Checks the left side over from up to but excluding to, limits included. The negated test also
// fails on NaN; no lanes or an empty range pass.
bool lanesWithin(const InputCapture &group, std::size_t from, std::size_t to, float low, float high)
{
    for (const auto &lane : group.lanes)
        for (std::size_t i = from; i < to; ++i)
            if (!(laneLeft(*lane, i) >= low && laneLeft(*lane, i) <= high))
                return false;
    return true;
}

// Here the limits themselves are excluded, unlike in lanesWithin.
bool lanesFrameBetween(const InputCapture &group, std::size_t frame, float low, float high)
{
    for (const auto &lane : group.lanes)
        if (!(laneLeft(*lane, frame) > low && laneLeft(*lane, frame) < high))
            return false;
    return true;
}

bool lanesSilentAt(const InputCapture &group, std::size_t frame)
{
    for (const auto &lane : group.lanes)
        if (!(std::fabs(laneLeft(*lane, frame)) < kSilence && std::fabs(laneRight(*lane, frame)) < kSilence))
            return false;
    return true;
}

bool primedWithoutGaps(const InputCapture &group)
{
    return group.primed != 0 && group.supply.underrunFrames.load() == 0 && group.supply.rebufferCount.load() == 0;
}

} // namespace zolv::engine::selftest
