#pragma once

#include <atomic>
#include <optional>

#include <sys/types.h>

namespace zolv::platform::host {

// How a worker ended: its exit code, or for a death by signal 128 + the signal and the signal.
struct WorkerEnd {
    int exitCode = 0;
    int signal = 0;
};

// A started worker held through its pidfd (so its pid cannot be reused while held) until it is
// reaped: by this handle, or, when the handle closes before the worker has ended, once it ends. It
// is reaped only by its pidfd: no wait for any child is ever made.
//
// Thread use: ended, waitForEnd and observeEnd from any thread; killGroup and reap by the owner.
class WorkerProcess final
{
public:
    WorkerProcess() = default;
    WorkerProcess(pid_t pid, int pidfd) : m_pid(pid), m_pidfd(pidfd) {}
    ~WorkerProcess();
    WorkerProcess(const WorkerProcess &) = delete;
    WorkerProcess &operator=(const WorkerProcess &) = delete;

    // Takes over a process (closing the one held before).
    void adopt(pid_t pid, int pidfd)
    {
        close();
        m_pid = pid;
        m_pidfd = pidfd;
        m_reaped.store(false);
    }

    bool isValid() const { return m_pidfd >= 0; }
    pid_t pid() const { return m_pid; }
    int pidfd() const { return m_pidfd; }

    // The process has ended (its pidfd is readable); it may still wait to be reaped.
    bool ended() const { return waitForEnd(0); }
    bool waitForEnd(int timeoutMs) const;
    // How it ended, without reaping it; nothing while it runs.
    std::optional<WorkerEnd> observeEnd() const;
    // SIGKILL to the process and to its process group, only while it is not yet reaped (its pid and
    // group id are then still its own).
    void killGroup();
    // Reaps it once it has ended and returns how; nothing while it runs or when already reaped.
    std::optional<WorkerEnd> reap();
    void close();

private:
    pid_t m_pid = -1;
    int m_pidfd = -1;
    std::atomic<bool> m_reaped{false};
};

} // namespace zolv::platform::host
