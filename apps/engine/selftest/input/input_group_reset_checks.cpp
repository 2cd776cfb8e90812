#include "apps/engine/selftest/contract_failure.h"
#include "apps/engine/selftest/contract_groups.h"
#include "apps/engine/selftest/fixtures/fixture_paths.h"
#include "core/audio/engine/engine_data.h"
#include "core/audio/engine/paths/engine_plans.h"
#include "core/audio/engine/paths/input/input_capture.h"

#include <memory>

// Group 3: the two resets of an input group, through the engine's own input gathering on a group
// whose path is marked running but holds no stream: a block clears its frames (and only those) of
// every lane with the lane's peaks; a moved resynchronisation mark restarts the group, clearing the
// whole block, and the group adopts the path's mark as the one it has seen, still unprimed.

namespace zolv::engine::selftest {

namespace input_group_reset {

constexpr int kBlockCleared = 301;
constexpr int kResynchronised = 302;
constexpr int kResynchronisedAgain = 303;
constexpr std::uint32_t kClearedFrames = 256;

void fill(InputLane &lane)
{
    lane.block.fill(0.25f);
    lane.peakLeft.store(0.25f);
    lane.peakRight.store(0.125f);
}

bool peaksClear(const InputLane &lane)
{
    return lane.peakLeft.load() == 0.0f && lane.peakRight.load() == 0.0f;
}

// The group in the engine's input plan; taken out again, its path no longer marked running, on
// every exit.
struct ResetScenario {
    ResetScenario()
    {
        auto group = std::make_unique<InputCapture>();
        group->path = makeFixtureInputPath(QStringLiteral("input-group-reset"));
        group->lanes.push_back(std::make_unique<InputLane>());
        group->primed = 0;
        group->ratio = 1.0;
        group->wasRunning = 1;
        group->path->running.store(1);
        plan.captures.push_back(std::move(group));
        data->currentInputPlan = &plan;
    }
    ~ResetScenario()
    {
        data->currentInputPlan = nullptr;
        capture().path->running.store(0);
    }
    ResetScenario(const ResetScenario &) = delete;
    ResetScenario &operator=(const ResetScenario &) = delete;

    InputCapture &capture() { return *plan.captures.front(); }
    InputLane &lane() { return *capture().lanes.front(); }

    std::uint8_t privacy = 0;
    EngineDataPtr data = makeEngineData(&privacy);
    InputPlan plan;
};

} // namespace input_group_reset

bool runInputGroupReset(RunnerFixtures &)
{
    using namespace input_group_reset;
    ResetScenario s;
    fill(s.lane());
    s.data->gatherInputs(kClearedFrames);
    const auto &block = s.lane().block;
    if (!expect(peaksClear(s.lane()) && block[0] == 0.0f && block[2 * kClearedFrames - 1] == 0.0f
                    && block[2 * kClearedFrames] == 0.25f,
                kBlockCleared))
        return false;

    fill(s.lane());
    s.capture().path->resyncMark.store(23);
    s.data->gatherInputs(kClearedFrames);
    if (!expect(s.capture().seenResyncMark == 23 && s.capture().primed == 0 && peaksClear(s.lane())
                    && block[block.size() - 1] == 0.0f,
                kResynchronised))
        return false;

    fill(s.lane());
    s.capture().path->resyncMark.store(24);
    s.data->gatherInputs(kClearedFrames);
    return expect(s.capture().seenResyncMark == 24 && s.capture().primed == 0 && block[block.size() - 1] == 0.0f,
                  kResynchronisedAgain);
}

} // namespace zolv::engine::selftest
