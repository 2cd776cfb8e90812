// Control command round trip: from submitControlCommand to its return, with an engine thread that
// renders a 240-frame cycle on a one-shot timer and applies commands when the command event wakes
// it. On the real timer the figures are wall time; on the virtual clock they are virtual time (the
// engine answers without any clock advancing) and the wall time of the machinery itself.
// Reported: median and 99th percentile in microseconds.
#include "core/audio/engine/engine_data.h"
#include "platform/host/timing/event.h"
#include "platform/host/timing/virtual_services.h"
#include "platform/host/timing/wait_result.h"

#include <benchmark/benchmark.h>

#include <QString>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

namespace {

using namespace zolv::engine;
using namespace zolv::platform::host;

constexpr qint64 kCycle100ns = qint64(kNominalBlockFrames) * 10000000 / kEngineSampleRate; // 5 ms

// An engine record with its events and an engine thread that paces 240-frame cycles.
class PacedEngine
{
public:
    explicit PacedEngine(Services &services)
        : m_latch(0)
        , m_data(makeEngineData(&m_latch, services))
    {
        Data &data = *m_data;
        data.ownedStopEvent = std::make_unique<Event>(EventReset::Manual);
        data.stopEvent = data.ownedStopEvent.get();
        data.commandEvent = std::make_unique<Event>(EventReset::Automatic);
        data.ackEvent = std::make_unique<Event>(EventReset::Automatic);
        data.timer = services.createTimer();
        data.appliedGeneration = 1;
        data.running = 1;
        services.startThread(data.engineThread, [&data] {
            data.timer->armRelative(kCycle100ns);
            WaitHandle *handles[] = {data.stopEvent, data.commandEvent.get(), &data.timer->handle()};
            for (;;) {
                const quint32 woke = data.services.waitAny(handles, 1000);
                if (woke == kWaitObject0 || data.stopFlag.load())
                    break;
                if (woke == kWaitObject0 + 1)
                    data.applyControlCommands();
                if (woke == kWaitObject0 + 2) {
                    data.renderEffectSlots(kNominalBlockFrames);
                    data.timer->armRelative(kCycle100ns);
                }
            }
            data.running = 0;
        });
    }
    ~PacedEngine() { m_data->stop(); }

    using Data = WasapiAudio::Data;
    Data &data() { return *m_data; }

private:
    std::uint8_t m_latch;
    EngineDataPtr m_data;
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
    PacedEngine engine(services);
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
