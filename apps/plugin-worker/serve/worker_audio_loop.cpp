#include "apps/plugin-worker/serve/worker_audio_loop.h"

#include "apps/plugin-worker/serve/serve_clock.h"
#include "apps/plugin-worker/serve/serve_session.h"
#include "platform/host/timing/audio_thread_setup.h"

#include <cmath>
#include <cstring>
#include <ctime>

namespace zolv::plugin {

using namespace plugins;

namespace {

template <typename T>
T readField(const unsigned char *slot, quint32 offset)
{
    T value;
    std::memcpy(&value, slot + offset, sizeof(T));
    return value;
}

template <typename T>
void writeField(unsigned char *slot, quint32 offset, T value)
{
    std::memcpy(slot + offset, &value, sizeof(T));
}

bool allFinite(const unsigned char *area, quint32 values)
{
    const auto *samples = reinterpret_cast<const float *>(area);
    for (quint32 i = 0; i < values; ++i) {
        if (!std::isfinite(samples[i]))
            return false;
    }
    return true;
}

} // namespace

WorkerAudioLoop::WorkerAudioLoop(ServeSession &session) : session_(session) {}

void WorkerAudioLoop::fault()
{
    session_.block.exchangeState(WorkerState::Faulted);
    session_.block.exchange(block_offset::pauseRequest, 1);
}

WorkerAudioLoop::Pass WorkerAudioLoop::runPass()
{
    const WorkerBlock &block = session_.block;
    if (!block.headerValid()) {
        block.exchangeState(WorkerState::Faulted);
        return Pass::Leave;
    }
    if (block.load(block_offset::pauseRequest) != 0) {
        const quint64 epoch = session_.pauseEpoch.load(std::memory_order_acquire);
        if (epoch != session_.epochSeen.load(std::memory_order_relaxed)) {
            session_.flushFailed.store(!session_.plugin()->flushParameters(), std::memory_order_release);
            session_.epochSeen.store(epoch, std::memory_order_release);
        }
        block.store(block_offset::pausedAck, 1);
        expected_ = 1;
        return Pass::Sleep;
    }
    block.store(block_offset::pausedAck, 0);

    const quint32 inputRead = block.word(block_offset::inputRead).load(std::memory_order_relaxed);
    const quint32 inputWrite = block.load(block_offset::inputWrite);
    const quint32 inputFill = ringFill(inputWrite, inputRead);
    if (inputFill > kWorkerRingSlots) {
        fault();
        return Pass::Processed;
    }
    if (inputFill == 0)
        return Pass::Sleep;
    std::memcpy(input_, block.inputSlot(inputRead), kWorkerSlotSize);
    block.store(block_offset::inputRead, inputRead + 1);

    const quint32 quantum = block.load(block_offset::quantum);
    if (readField<quint64>(input_, slot_offset::sequence) != expected_ || quantum < 1 || quantum > kWorkerMaxQuantum
        || readField<quint32>(input_, slot_offset::frames) != quantum
        || readField<quint32>(input_, slot_offset::flags) != 0) {
        fault();
        return Pass::Processed;
    }
    writeField<quint64>(output_, slot_offset::sequence, expected_);
    writeField<quint32>(output_, slot_offset::frames, quantum);
    writeField<quint32>(output_, slot_offset::flags, 0);

    WorkerPlugin &plugin = *session_.plugin();
    if (!plugin.process(reinterpret_cast<const float *>(input_ + slot_offset::main),
                        reinterpret_cast<const float *>(input_ + slot_offset::sidechain),
                        reinterpret_cast<float *>(output_ + slot_offset::main), int(quantum))) {
        // Only a refusal while the plug-in waits for a new bus or latency negotiation is a restart;
        // every other failure (a fault of the plug-in's own) ends this worker's audio.
        const quint32 flags = plugin.restartFlags();
        block.exchange(block_offset::restartFlags, flags);
        const bool restartPending = (flags & (WorkerPlugin::kIoChanged | WorkerPlugin::kLatencyChanged)) != 0;
        if (restartPending && !plugin.fault()) {
            if (block.state() != WorkerState::Faulted)
                block.swapState(WorkerState::Running, WorkerState::RestartRequired);
        } else {
            block.exchangeState(WorkerState::Faulted);
        }
        block.exchange(block_offset::pauseRequest, 1);
        return Pass::Processed;
    }

    const quint32 frames = readField<quint32>(output_, slot_offset::frames);
    if (frames < 1 || frames > kWorkerMaxQuantum || !allFinite(output_ + slot_offset::main, 2 * frames)
        || !allFinite(output_ + slot_offset::sidechain, 2 * frames)) {
        fault();
        return Pass::Processed;
    }

    const quint32 outputRead = block.load(block_offset::outputRead);
    const quint32 outputWrite = block.word(block_offset::outputWrite).load(std::memory_order_relaxed);
    const quint32 outputFill = ringFill(outputWrite, outputRead);
    if (outputFill > kWorkerRingSlots) {
        fault();
        return Pass::Processed;
    }
    if (outputFill == kWorkerRingSlots) {
        // A full ring is the engine holding its transport: the block is dropped while a pause is on
        // its way, and a fault without one.
        if (block.load(block_offset::pauseRequest) == 0) {
            fault();
            return Pass::Processed;
        }
    } else {
        std::memcpy(block.outputSlot(outputWrite), output_, kWorkerSlotSize);
        block.store(block_offset::outputWrite, outputWrite + 1);
    }

    block.word(block_offset::tailFrames).store(plugin.tailSamples(), std::memory_order_relaxed);
    ++expected_;
    block.wide(block_offset::processedBlocks).fetch_add(1, std::memory_order_acq_rel);
    return Pass::Processed;
}

void WorkerAudioLoop::run()
{
    // A step below the engine's audio threads: a plug-in that hangs spins here, and the engine's
    // threads must keep their processors to play on (silent for this plug-in) and to show the
    // engine's watch the missed blocks by which it takes this worker out.
    platform::host::ProAudioRegistration registration = platform::host::joinBelowProAudio();
    while (session_.block.load(block_offset::stopRequest) == 0) {
        const Pass pass = runPass();
        if (pass == Pass::Leave)
            break;
        if (pass == Pass::Sleep)
            sleepOneMillisecond();
    }
    session_.block.store(block_offset::pausedAck, 1);
    registration.revert();
}

void workerAudioThread(ServeSession &session)
{
    // The loop keeps two slot copies; it lives on this thread's stack.
    WorkerAudioLoop loop(session);
    loop.run();
}

} // namespace zolv::plugin
