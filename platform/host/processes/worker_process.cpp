#include "platform/host/processes/worker_process.h"

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <system_error>
#include <thread>

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace zolv::platform::host {
namespace {

std::optional<WorkerEnd> waitEnd(int pidfd, int options)
{
    siginfo_t info{};
    int result;
    do {
        result = waitid(idtype_t(P_PIDFD), id_t(pidfd), &info, WEXITED | WNOHANG | options);
    } while (result < 0 && errno == EINTR);
    if (result != 0 || info.si_pid == 0)
        return std::nullopt;
    WorkerEnd end;
    if (info.si_code == CLD_EXITED) {
        end.exitCode = info.si_status;
    } else {
        end.signal = info.si_status;
        end.exitCode = 128 + info.si_status;
    }
    return end;
}

// A worker that has not ended when its handle closes (still running, or killed a moment before and
// not yet gone) is reaped once it ends, on a thread of its own, so that the caller never waits for
// it and it stays no zombie for as long as this process runs. Without a thread to spare it is left
// to the parent-death signal.
void reapOnceEnded(int pidfd)
{
    try {
        std::thread([pidfd] {
            pollfd entry{pidfd, POLLIN, 0};
            while (poll(&entry, 1, -1) < 0 && errno == EINTR) {
            }
            siginfo_t info{};
            while (waitid(idtype_t(P_PIDFD), id_t(pidfd), &info, WEXITED) < 0 && errno == EINTR) {
            }
            ::close(pidfd);
        }).detach();
    } catch (const std::system_error &) {
        ::close(pidfd);
    }
}

} // namespace

WorkerProcess::~WorkerProcess() { close(); }

bool WorkerProcess::waitForEnd(int timeoutMs) const
{
    if (m_pidfd < 0)
        return true;
    pollfd entry{m_pidfd, POLLIN, 0};
    int result;
    do {
        result = poll(&entry, 1, timeoutMs);
    } while (result < 0 && errno == EINTR);
    return result > 0;
}

std::optional<WorkerEnd> WorkerProcess::observeEnd() const
{
    if (m_pidfd < 0 || m_reaped)
        return std::nullopt;
    return waitEnd(m_pidfd, WNOWAIT);
}

void WorkerProcess::killGroup()
{
    if (m_pidfd < 0 || m_reaped)
        return;
    syscall(SYS_pidfd_send_signal, m_pidfd, SIGKILL, nullptr, 0);
    // The worker leads its own session and group; what it started goes with it.
    kill(-m_pid, SIGKILL);
}

std::optional<WorkerEnd> WorkerProcess::reap()
{
    if (m_pidfd < 0 || m_reaped)
        return std::nullopt;
    std::optional<WorkerEnd> end = waitEnd(m_pidfd, 0);
    if (end)
        m_reaped.store(true);
    return end;
}

void WorkerProcess::close()
{
    if (m_pidfd >= 0) {
        if (!m_reaped && waitForEnd(0))
            reap();
        if (m_reaped)
            ::close(m_pidfd);
        else
            reapOnceEnded(m_pidfd);
    }
    m_pidfd = -1;
    m_pid = -1;
}

} // namespace zolv::platform::host
