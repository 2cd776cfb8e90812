// Control command round trip: from submitControlCommand to its return, through the engine's own
// thread body (Data::run of a session-only engine): it renders a 240-frame cycle of a stand-in graph
// on each wake of its one-shot timer and applies commands when the command event wakes it. On the
// real timer the figures are wall time; on the virtual clock they are virtual time (the engine
// answers without any clock advancing) and the wall time of the machinery itself.
// Reported: median and 99th percentile in microseconds.
#include "core/audio/engine/engine_data.h"
#include "core/audio/engine/fixture_hooks.h"
#include "platform/host/discovery_selection.h"
#include "platform/host/timing/virtual_services.h"
#include "tests/core/audio/engine/fake_session_graph.h"

#include <benchmark/benchmark.h>

#include <QString>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

namespace {

using namespace zolv::engine;
using namespace zolv::platform::host;
using zolv::engine::testing::FakeSessionGraph;

constexpr std::uint64_t kMicrophone = 1;
constexpr std::uint64_t kMix = 30;

// A prepared session-only engine whose thread installs a stand-in graph and empty plans on its first
// wake (through the tick hook, so only the engine thread touches them), so that every later wake
// renders a cycle.
class RunningEngine
{
public:
    explicit RunningEngine(Services &services)
        : m_data(makeEngineData(&m_latch, services))
    {
        static const bool isolated = [] {
            processDiscoverySelection().beginRegressionInstall();
            processDiscoverySelection().completeRegressionInstall();
            return true;
        }();
        (void)isolated;
        m_graph.spec.sources = {{kMicrophone, true}};
        m_graph.spec.mixes.resize(1);
        m_graph.spec.mixes[0].id = kMix;
        m_hooks.context = this;
        m_hooks.tick = [](WasapiAudio::Data &data, void *context) {
            auto &engine = *static_cast<RunningEngine *>(context);
            if (!data.installedGraph) {
                data.graphBlock = &zolv::engine::testing::fakeGraphOperations();
                data.installedGraph = engine.m_graph.asSessionGraph();
                data.microphoneSourceKey = kMicrophone;
                data.monitorMixKey = data.liveMixKey = kMix;
                data.currentOutputPlan = &engine.m_outputs;
                data.currentInputPlan = &engine.m_inputs;
            }
            return true;
        };
        m_data->fixtureHooks = &m_hooks;
        m_data->fixtureMode.store(1);
        QString error;
        m_prepared = WasapiAudio::borrow(*m_data).prepareNativeSessionDefault(zolv::engine::testing::openMixSettings(),
                                                                           error, 0);
    }
    ~RunningEngine() { m_data->stop(); }

    bool prepared() const { return m_prepared; }
    WasapiAudio::Data &data() { return *m_data; }

private:
    std::uint8_t m_latch = 0;
    EngineDataPtr m_data;
    FixtureHooks m_hooks;
    FakeSessionGraph m_graph;
    OutputPlan m_outputs;
    InputPlan m_inputs;
    bool m_prepared = false;
};

void reportPercentiles(benchmark::State &state, std::vector<double> &samplesUs)
{
    if (samplesUs.empty())
        return;
    std::sort(samplesUs.begin(), samplesUs.end());
    state.counters["median_us"] = samplesUs[samplesUs.size() / 2];
    state.counters["p99_us"] = samplesUs[std::min(samplesUs.size() - 1, samplesUs.size() * 99 / 100)];
}

template <typename Elapsed>
void roundTrips(benchmark::State &state, Services &services, Elapsed elapsedUs)
{
    RunningEngine engine(services);
    if (!engine.prepared()) {
        state.SkipWithError("the session could not be prepared");
        return;
    }
    WasapiAudio handle = WasapiAudio::borrow(engine.data());
    std::vector<double> samples;
    samples.reserve(100000);
    QString error;
    for (auto _ : state) {
        ControlCommand command;
        command.kind = CommandEffectAudition;
        command.targetKey = samples.size() % 3;
        const auto measure = elapsedUs();
        if (!handle.submitControlCommand(command, error)) {
            state.SkipWithError(qPrintable(error));
            break;
        }
        samples.push_back(measure());
    }
    reportPercentiles(state, samples);
    state.counters["cycles"] = double(engine.data().processedFrames.load() / kNominalBlockFrames);
}

void BM_CommandRoundTripRealTimer(benchmark::State &state)
{
    roundTrips(state, realServices(), [] {
        const auto start = std::chrono::steady_clock::now();
        return [start] {
            return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
        };
    });
}

void BM_CommandRoundTripVirtualClock(benchmark::State &state)
{
    VirtualServices services(VirtualServices::Stepping::Automatic);
    // The submitting thread takes part: time does not jump to the next timer wake while it works
    // between its waits, only while every thread waits.
    VirtualServices::Participant submitter(services);
    roundTrips(state, services, [&services] {
        const qint64 start = services.clock().qpc();
        return [&services, start] {
            return double(services.clock().qpc() - start) * 1e6 / double(services.clock().qpcFrequency());
        };
    });
}

} // namespace

BENCHMARK(BM_CommandRoundTripRealTimer)->UseRealTime()->Iterations(20000);
BENCHMARK(BM_CommandRoundTripVirtualClock)->UseRealTime()->Iterations(20000);
