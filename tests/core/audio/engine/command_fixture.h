#pragma once

#include "apps/engine/selftest/fixtures/command_events.h"
#include "core/audio/engine/engine_data.h"
#include "platform/host/timing/event.h"
#include "platform/host/timing/services.h"
#include "platform/host/timing/wait_result.h"

#include <array>
#include <memory>

namespace zolv::engine::testing {

// An engine record with its events, marked running in generation 1, whose commands a test posts
// and applies itself or through a CommandThread.
struct CommandEngine {
    explicit CommandEngine(platform::host::Services &services = platform::host::realServices())
        : data(makeEngineData(&safetyMute, services))
    {
        selftest::giveCommandEvents(*data, 1); // the events a command thread and the submitter use
        data->running = 1;
    }

    // A command as the submitter stamps it.
    ControlCommand stamped(std::uint32_t kind)
    {
        ControlCommand command;
        command.kind = kind;
        command.sequence = data->commandSequence.fetch_add(1) + 1;
        command.epoch = data->appliedGeneration.load();
        return command;
    }
    bool post(const ControlCommand &command) { return data->postCommand(command); }
    bool acknowledged() { return data->ackEvent->tryAcquire(); }

    WasapiAudio handle() { return WasapiAudio::borrow(*data); }

    std::uint8_t safetyMute = 0;
    EngineDataPtr data;
};

// A command-only engine thread: applies commands whenever the command event fires, calls `work`
// between waits, and clears `running` when it ends (at the stop event or a latched failure).
class CommandThread
{
public:
    template <typename Work>
    CommandThread(WasapiAudio::Data &data, Work work, std::uint32_t waitMs = 1000)
        : m_data(data)
    {
        data.services.startThread(data.engineThread, [&data, work, waitMs] {
            platform::host::WaitHandle *handles[] = {data.stopEvent, data.commandEvent.get()};
            for (;;) {
                const quint32 woke = data.services.waitAny(handles, waitMs);
                if (woke == platform::host::kWaitObject0 || data.stopFlag.load())
                    break;
                if (woke == platform::host::kWaitObject0 + 1)
                    data.applyControlCommands();
                if (data.stopFlag.load())
                    break;
                work();
            }
            data.running.store(0);
        });
    }
    explicit CommandThread(WasapiAudio::Data &data)
        : CommandThread(data, [] {})
    {
    }
    ~CommandThread() { m_data.stop(); }

private:
    WasapiAudio::Data &m_data;
};

// Output paths that are not opened: enough for lane counters, owner records and plans.
struct BarePlan {
    explicit BarePlan(std::initializer_list<std::pair<std::uint64_t, bool>> lanes)
        : plan(std::make_shared<OutputPlan>())
    {
        for (const auto &[mixKey, main] : lanes) {
            auto path = std::make_shared<OutputPath>();
            plan->paths.push_back(path);
            plan->lanes.push_back(OutputPlanEntry{path.get(), mixKey, std::uint8_t(main ? 1 : 0), 0});
        }
    }
    OutputPath &path(std::size_t i) { return *plan->paths[i]; }
    std::uint64_t resets(std::size_t i) { return plan->paths[i]->laneResetCounter.load(); }

    std::shared_ptr<OutputPlan> plan;
};

} // namespace zolv::engine::testing
