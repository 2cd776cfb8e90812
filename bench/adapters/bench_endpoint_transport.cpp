// What the endpoint transport costs: the engine thread's writeSlots of five 256-frame slots into the
// pipe rings (on virtual time, the transfer thread emptying the rings between measured stretches),
// and one pass of the transfer thread on the real clock against an in-process stand-in service: the
// thread's own CPU time from its timer's wake to its next timer wait (five slot rings read and
// converted, the request stamped and written, the reply read and checked), the waits for the reply
// left out.
#include "platform/adapters/transport/endpoint_transport.h"
#include "platform/host/timing/event.h"
#include "platform/host/timing/virtual_services.h"

#include "platform/adapters/transport/stand_in_endpoint_service.h"
#include "platform/adapters/transport/virtual_endpoint_machine.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <ctime>
#include <thread>
#include <vector>

namespace {

using namespace zolv::platform;
using zolv::testing::StandInEndpointService;
using zolv::testing::VirtualEndpointMachine;

constexpr std::uint32_t kBlockFrames = 256;
constexpr std::uint32_t kPeriodFrames = 480;

// A tone for every slot.
struct SlotTone {
    std::vector<float> tone;
    const float *slotBuffers[5] = {};

    explicit SlotTone(std::uint32_t frames)
        : tone(2 * frames)
    {
        for (std::uint32_t i = 0; i < frames; ++i)
            tone[2 * i] = tone[2 * i + 1] = float(0.5 * std::sin(2 * M_PI * 1000.0 * i / 48000.0));
        for (const float *&buffer : slotBuffers)
            buffer = tone.data();
    }
};

void startOrDie(EndpointTransport &transport)
{
    QString error;
    if (!transport.start(1, &error))
        qFatal("endpoint transport did not start: %s", qPrintable(error));
}

// A started transport on virtual time, its service answering at once.
struct VirtualRun : SlotTone {
    VirtualEndpointMachine machine;
    host::VirtualServices services{host::VirtualServices::Stepping::Automatic, 1'000'000'000};
    host::VirtualServices::Participant participant{services};
    StandInEndpointService service{{}, services};
    std::atomic<std::uint8_t> latch{0};
    EndpointTransport transport{&latch, nullptr, services};

    explicit VirtualRun(std::uint32_t frames)
        : SlotTone(frames)
    {
        startOrDie(transport);
        pass(5);
    }
    void pass(int ms)
    {
        host::Event never(host::EventReset::Manual);
        services.waitOne(never, quint32(ms));
    }
};

std::int64_t threadCpuNanoseconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Real services that add up the CPU time a thread started through them spends between its waits,
// and count its waits of two handles (the transfer loop's stop event and timer; a pipe wait has one
// or two, but never with the loop's 100 ms limit).
class CpuWatchingServices final : public host::Services
{
public:
    host::Clock &clock() override { return host::realServices().clock(); }
    std::unique_ptr<host::Timer> createTimer() override { return host::realServices().createTimer(); }
    host::Timer *threadTimer() override { return host::realServices().threadTimer(); }
    quint32 waitAny(std::span<host::WaitHandle *const> handles, quint32 timeoutMs) override
    {
        if (t_from >= 0)
            busyNanoseconds.fetch_add(threadCpuNanoseconds() - t_from);
        if (t_from >= 0 && handles.size() == 2 && timeoutMs == 100)
            passes.fetch_add(1);
        const quint32 woke = host::realServices().waitAny(handles, timeoutMs);
        if (t_watched)
            t_from = threadCpuNanoseconds();
        return woke;
    }
    bool startThread(host::Thread &thread, std::function<void()> body, const host::ThreadOptions &options) override
    {
        return host::realServices().startThread(
            thread,
            [body = std::move(body)] {
                t_watched = true;
                body();
                t_watched = false;
                t_from = -1;
            },
            options);
    }

    std::atomic<std::int64_t> busyNanoseconds{0};
    std::atomic<std::int64_t> passes{0};

private:
    static thread_local bool t_watched;
    static thread_local std::int64_t t_from;
};
thread_local bool CpuWatchingServices::t_watched = false;
thread_local std::int64_t CpuWatchingServices::t_from = -1;

void BM_WriteFiveSlots(benchmark::State &state)
{
    VirtualRun run(kBlockFrames);
    int queued = 0;
    for (auto _ : state) {
        if (!run.transport.writeSlots(run.slotBuffers, run.tone.data(), kBlockFrames))
            state.SkipWithError("write refused");
        // The rings hold 4096 frames: let the transfer thread take them away now and then.
        if (++queued == 8) {
            state.PauseTiming();
            run.pass(50);
            queued = 0;
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteFiveSlots);

void BM_TransferPass(benchmark::State &state)
{
    SlotTone tone(kPeriodFrames);
    VirtualEndpointMachine machine;
    CpuWatchingServices services;
    StandInEndpointService service({});
    std::atomic<std::uint8_t> latch{0};
    EndpointTransport transport(&latch, nullptr, services);
    // True once a pass after `passes` has ended; false when the link ended first.
    const auto passEnded = [&](std::int64_t passes) {
        while (services.passes.load() == passes && transport.isRunning())
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        return services.passes.load() != passes;
    };
    // The first pass after a start is measured only from its first wait on: it is left out.
    const auto start = [&] {
        startOrDie(transport);
        passEnded(services.passes.load());
    };
    start();
    int restarts = 0;
    for (auto _ : state) {
        // On a loaded machine the link may fall behind its grid and end (1460): it is started again
        // and the pass measured on the new link.
        for (;;) {
            const std::int64_t passes = services.passes.load();
            const std::int64_t busy = services.busyNanoseconds.load();
            transport.writeSlots(tone.slotBuffers, tone.tone.data(), kPeriodFrames);
            if (passEnded(passes)) {
                state.SetIterationTime(double(services.busyNanoseconds.load() - busy) / 1e9);
                break;
            }
            ++restarts;
            start();
        }
    }
    state.counters["restarts"] = restarts;
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TransferPass)->UseManualTime()->Iterations(300);

} // namespace

BENCHMARK_MAIN();
