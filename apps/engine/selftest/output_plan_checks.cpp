/*
 * Puts hand-built output plans through the engine's command ring and checks what adoption does to
 * path flags, lane resets and the plan map, then calls the control side's binding entry point with
 * inputs it must refuse. A plan is stored in the engine's map, named by raw pointer in a command,
 * applied at once, and dropped from the map only when the control side collects it. The engine is
 * borrowed from the runner's fixtures and must already exist. A scenario object puts its state
 * back on every exit, because later groups use the same engine.
 */
#include "apps/engine/selftest/check_numbers.h"
#include "apps/engine/selftest/contract_failure.h"
#include "apps/engine/selftest/contract_groups.h"
#include "apps/engine/selftest/ring_fixture_engine.h"
#include "core/audio/engine/block/meter_snapshot.h"
#include "core/audio/engine/engine_data.h"

#include <QByteArray>

#include <memory>
#include <vector>

// Group 28: output plans adopted through the ring on the ring fixture engine (paths connected and
// let go, a kept path not flushed, the replaced plan retired only by the control side), and four
// bindings the control side refuses.

namespace zolv::engine::selftest {

namespace {

constexpr std::uint64_t kFirstPlanKey = 201;
constexpr std::uint64_t kSecondPlanKey = 202;
constexpr std::uint64_t kHeadphoneMix = 3;
constexpr std::uint64_t kLiveMix = 4;

// Equal names give equal ids, so two bindings made from the same name address the same endpoint.
// The duplicate and exclusive refusals below depend on this.
QString endpointIdOf(const char *name)
{
    return QString::fromLatin1(QByteArray(name).toBase64());
}

OutputBinding bindingOf(const char *endpoint, std::uint64_t mix, std::int32_t left, std::int32_t right, bool monitor)
{
    OutputBinding binding;
    binding.endpointId = endpointIdOf(endpoint);
    binding.mixKey = mix;
    binding.left = left;
    binding.right = right;
    binding.mainMonitor = monitor ? 1 : 0;
    return binding;
}

// Everything the scenario gives the engine, taken back on every exit.
struct PlanScenario {
    explicit PlanScenario(RingFixtureEngine &fixture) : engine(fixture), data(fixture.audio->data()) {}
    // Clears the engine's raw plan pointer before the map releases the plans. The applied sequence
    // goes back to 1, so the next scenario on this engine can number its commands from 2.
    ~PlanScenario()
    {
        data.mode.store(0);
        data.running.store(0);
        data.currentOutputPlan = nullptr;
        data.currentOutputPlanKey = 0;
        data.retiredOutputPlans.readIndex.store(data.retiredOutputPlans.writeIndex.load());
        data.outputPlans.clear();
        data.appliedSequence.store(1);
    }
    PlanScenario(const PlanScenario &) = delete;
    PlanScenario &operator=(const PlanScenario &) = delete;

    // The path keeps addresses inside the engine, so it must not outlive it. The mode is read at
    // the time of the call.
    std::shared_ptr<OutputPath> pathFor(const OutputBinding &binding)
    {
        OutputBindingEntry entry;
        entry.endpointId = binding.endpointId;
        entry.left = binding.left;
        entry.right = binding.right;
        entry.mainMonitor = binding.mainMonitor;
        return std::make_shared<OutputPath>(&engine.ownerPrivacy, &data.outputHeld, entry, std::uint32_t(data.mode.load()),
                                            true);
    }
    // Pairs paths and bindings by index, so there must be at least as many bindings as paths. The
    // plan shares ownership of its paths, which keeps the raw lane pointers valid for as long as
    // the plan lives.
    static std::shared_ptr<OutputPlan> planOf(const std::vector<OutputBinding> &bindings,
                                              const std::vector<std::shared_ptr<OutputPath>> &paths)
    {
        auto plan = std::make_shared<OutputPlan>();
        plan->bindings = bindings;
        plan->paths = paths;
        for (std::size_t i = 0; i < paths.size(); ++i)
            plan->lanes.push_back({paths[i].get(), bindings[i].mixKey, bindings[i].mainMonitor, 0});
        return plan;
    }
    // The map entry must exist before the command is posted, since it is what keeps the plan alive
    // behind the raw pointer.
    bool adopt(std::uint64_t key, std::uint64_t sequence, const std::shared_ptr<OutputPlan> &plan)
    {
        data.outputPlans[key] = plan;
        ControlCommand command = ringCommand(CommandOutputBindings, sequence);
        command.outputPlan = plan.get();
        command.targetKey = key;
        return injectCommand(data, command, check::kRingInjection);
    }
    // A refusal needs both a false result and a message. When a word is given the message must
    // contain it, which shows that the intended rule refused the binding and not another one.
    bool refused(const std::vector<OutputBinding> &bindings, const QString &word, int check)
    {
        QString error;
        const bool accepted = engine.audio->applyOutputBindings(bindings, error);
        return expect(!accepted && !error.isEmpty() && (word.isEmpty() || error.contains(word)), check);
    }

    RingFixtureEngine &engine;
    WasapiAudio::Data &data;
};

bool connected(const OutputPath &path)
{
    return path.startFlag.load() != 0;
}

bool active(const OutputPath &path)
{
    return path.running.load() != 0;
}

} // namespace

bool runOutputPlanChecks(RunnerFixtures &fixtures)
{
    PlanScenario scenario(*fixtures.ringEngine);
    const OutputBinding headphones = bindingOf("headphones", kHeadphoneMix, 0, 1, true);
    const OutputBinding live = bindingOf("live", kLiveMix, 0, 1, false);

    std::shared_ptr<OutputPath> headphonePath = scenario.pathFor(headphones);
    std::shared_ptr<OutputPath> livePath = scenario.pathFor(live);
    // Sequence 2 follows the 1 that the previous scenario on this engine left behind.
    if (!scenario.adopt(kFirstPlanKey, 2, PlanScenario::planOf({headphones, live}, {headphonePath, livePath})))
        return false;
    // Adoption raises only the start flag; the running flag stays down.
    if (!expect(connected(*headphonePath) && connected(*livePath) && !active(*headphonePath) && !active(*livePath),
                check::kFirstPlan))
        return false;
    // Taken after the first adoption, so a reset made while connecting is not counted against the
    // second.
    const std::uint64_t liveResets = livePath->laneResetCounter.load();

    // A new path object for the same headphone binding, while the live path object is shared by
    // both plans. The second adoption must therefore swap one path and keep the other.
    std::shared_ptr<OutputPath> newHeadphonePath = scenario.pathFor(headphones);
    if (!scenario.adopt(kSecondPlanKey, 3, PlanScenario::planOf({headphones, live}, {newHeadphonePath, livePath})))
        return false;
    // Both plans are still in the map: applying a command replaces the current plan but does not
    // free the old one.
    if (!expect(!connected(*headphonePath) && connected(*newHeadphonePath) && connected(*livePath)
                    && scenario.data.outputPlans.size() == 2,
                check::kSecondPlan))
        return false;
    if (!expect(livePath->laneResetCounter.load() == liveResets, check::kKeptPathNotFlushed))
        return false;

    auto meters = std::make_unique<MeterSnapshot>();
    // The control side's collection is what removes plan 201, leaving only 202.
    scenario.engine.audio->collectRetiredAndMeters(WasapiAudio::Data::resetMeterSnapshot(*meters));
    if (!expect(scenario.data.outputPlans.size() == 1 && scenario.data.outputPlans.count(kSecondPlanKey) == 1,
                check::kRetiredPlan))
        return false;

    scenario.data.running.store(1);
    // Same endpoint and same channels 0 and 1; the different mix does not make the pair distinct.
    if (!scenario.refused({headphones, bindingOf("headphones", kLiveMix, 0, 1, false)}, QStringLiteral("声道"),
                          check::kDuplicatePairRefused))
        return false;
    // Two different endpoints, so the second main monitor flag is the only conflict.
    if (!scenario.refused({headphones, bindingOf("live", kHeadphoneMix, 0, 1, true)}, QStringLiteral("主监听"),
                          check::kTwoMainMonitorsRefused))
        return false;
    // A single binding, so neither a duplicate nor a second monitor can be the cause; right
    // channel 32 is out of range.
    if (!scenario.refused({bindingOf("headphones", kHeadphoneMix, 0, 32, true)}, QString(), check::kChannelRangeRefused))
        return false;
    scenario.data.mode.store(1);
    // Pairs 0/1 and 2/3 do not overlap, yet with mode 1 set a second pair on the same endpoint is
    // refused.
    return scenario.refused({headphones, bindingOf("headphones", kHeadphoneMix, 2, 3, false)}, QStringLiteral("独占"),
                            check::kExclusivePairRefused);
}

} // namespace zolv::engine::selftest
