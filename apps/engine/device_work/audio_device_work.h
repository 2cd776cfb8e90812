#pragma once

#include "apps/engine/device_work/audio_device_request.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

namespace zolv::engine {

class AudioSessionLease;
class SessionPreparation;

// The two slow halves of an audio session, off the control thread: a preparation thread builds new
// sessions (modules, engine, transport, first devices) and a retirement thread tears old ones down.
// Everything a session owns lives in an AudioSessionLease held in one of four lease slots (slot 0:
// the session of a start; 1 to 3: auxiliary leases that park objects for retirement). Dropping a
// lease's last reference only hands it to its slot; the retirement thread destroys it.
//
// One work per process: the first start() makes it, every later call gives nothing.
//
// Thread use: the control thread calls every member; the two threads run on their own and hold the
// shared state until both have left, so the handle may go first.
class AudioDeviceWork
{
public:
    struct State;

    struct Status {
        std::uint32_t workers = 0;
        std::uint32_t preparing = 0;
        std::uint32_t result = 0;
        std::uint32_t reserved = 0;
        std::uint32_t retiring = 0;
        std::uint32_t reservedInputs = 0;
        std::uint32_t reservedOutputs = 0;
        std::uint32_t reservedEndpoints = 0;
        std::uint64_t submitted = 0;
        std::uint64_t completed = 0;
        std::uint64_t destroyed = 0;

        bool operator==(const Status &) const = default;
    };

    // Starts a thread; false (with the system's reason) when none could be made.
    using ThreadLauncher = std::function<bool(std::function<void()> body, QString &error)>;

    // Makes the one work of the process with its two threads. Empty when a work was started before,
    // or with `error` set when a thread could not be made (the next call may try again).
    static std::shared_ptr<AudioDeviceWork> start(std::shared_ptr<SessionPreparation> preparation,
                                                  QString *error = nullptr);
    // Destroying the handle closes the work: both threads leave once their work is done.
    ~AudioDeviceWork();
    AudioDeviceWork(const AudioDeviceWork &) = delete;
    AudioDeviceWork &operator=(const AudioDeviceWork &) = delete;

    // Queues one start for the preparation thread. Refused while anything of an earlier start or any
    // parked lease is still in the slots, and for a malformed request; a refusal drops the request.
    bool submit(AudioDeviceRequest request, QString &error);
    // An empty lease in slot 1, 2 or 3 for `count` parked items (0 to 64; 128 over all auxiliary
    // leases). Empty with `error` on refusal.
    std::shared_ptr<AudioSessionLease> reserveAuxiliaryRetirement(unsigned count, QString &error);
    // The same for 1 to 64 application sources.
    std::shared_ptr<AudioSessionLease> reserveSourceRetirement(unsigned count, QString &error);
    // The finished start, or null; its lease keeps slot 0 until dropped.
    std::unique_ptr<PreparationJob> takeCompleted();

    // Some lease was dropped and waits for, or is in, its teardown.
    bool isRetiring() const;
    // No job queued, running or waiting, and every slot free.
    bool isIdle() const;
    Status status() const;

    // Waits up to `ms` for the threads of every work of the process to leave; true when they have.
    static bool waitForPendingWork(int ms);

    // Tests: the thread launcher (std::thread unless replaced), and a fresh process-wide start.
    static void setThreadLauncher(ThreadLauncher launcher);
    static void resetStartedOnceForTesting();

private:
    explicit AudioDeviceWork(std::shared_ptr<State> state);
    std::shared_ptr<AudioSessionLease> makeSlotLease(std::size_t slot, std::unique_ptr<AudioSessionLease> lease);

    std::shared_ptr<State> m_state;
};

} // namespace zolv::engine
