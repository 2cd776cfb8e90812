#pragma once

#include "core/audio/engine/engine_data.h"
#include "core/audio/engine/paths/input/input_capture.h"
#include "core/audio/engine/paths/input/input_path.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

// The input group fixture of the input groups: a bare input path (never started, no device) with a
// hand-made float stream format, running, in an input plan of one capture that is the engine's
// current input plan while the fixture lives. The check fills the path's capture ring as the
// capture thread would and runs the engine's gathering on its own thread.

namespace zolv::engine::selftest {

struct InputGroupShape {
    std::uint32_t rate = 48000;
    std::uint32_t channels = 2;
    std::uint32_t periodFrames = 240;
    bool exclusive = false;
};

class InputGroupFixture {
public:
    explicit InputGroupFixture(WasapiAudio::Data &data);
    ~InputGroupFixture(); // detaches the plan from the engine
    InputGroupFixture(const InputGroupFixture &) = delete;
    InputGroupFixture &operator=(const InputGroupFixture &) = delete;

    // Makes the path `name` with `shape`, its capture and installs the plan; false when the format
    // could not be allocated (nothing installed then).
    bool build(const QString &name, const InputGroupShape &shape);
    // A lane for `sourceKey` taking device channels `left` and `right`, converting to the engine rate.
    InputLane &addLane(std::uint64_t sourceKey, std::int32_t left, std::int32_t right);
    // Lane k takes device channel k on both its sides, for every device channel.
    void addLanePerChannel();
    // Moves the device to `rate` with `periodFrames`, the converters of every lane following.
    void changeRate(std::uint32_t rate, std::uint32_t periodFrames);

    // n frames into the capture ring, every channel `value` (all or nothing, as the ring writes).
    bool writeConstant(std::uint64_t frames, float value);
    // n interleaved frames of all device channels.
    bool writeFrames(const float *frames, std::uint64_t n);
    // The ring discarded: its read position set to its write position.
    void discard();
    std::uint64_t queuedFrames() const;
    std::uint64_t writePosition() const;

    void gather(std::uint32_t frames) { m_data.gatherInputs(frames); }

    WasapiAudio::Data &data() { return m_data; }
    InputPath &path() { return *m_path; }
    InputCapture &group() { return *m_plan.captures.front(); }
    InputLane &lane(std::size_t index) { return *group().lanes[index]; }
    const InputGroupShape &shape() const { return m_shape; }

private:
    WasapiAudio::Data &m_data;
    InputGroupShape m_shape;
    std::shared_ptr<InputPath> m_path;
    InputPlan m_plan;
    bool m_installed = false;
    std::vector<float> m_scratch;
};

// Frame `frame` of a lane's output block, left side.
inline float laneLeft(const InputLane &lane, std::size_t frame)
{
    return lane.block[2 * frame];
}

inline float laneRight(const InputLane &lane, std::size_t frame)
{
    return lane.block[2 * frame + 1];
}

// Whether the left side of frames [from, to) of every lane lies within [low, high].
bool lanesWithin(const InputCapture &group, std::size_t from, std::size_t to, float low, float high);
// Whether frame `frame` of every lane lies strictly between low and high.
bool lanesFrameBetween(const InputCapture &group, std::size_t frame, float low, float high);
// Whether frame `frame` of every lane is silent (|x| < 2e-5, both sides).
bool lanesSilentAt(const InputCapture &group, std::size_t frame);
// The group counted no underrun and no rebuffer and is primed.
bool primedWithoutGaps(const InputCapture &group);

inline constexpr float kSilence = 0.00002f;

} // namespace zolv::engine::selftest
