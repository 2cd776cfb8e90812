/*
 * Scans /proc and sends SIGKILL to processes whose environment block contains one exact entry. The
 * sweep repeats that scan, pausing in between, until one signals nothing. No state is kept between
 * scans, so the returned count alone decides whether to go on.
 */
#include "tagged_process_sweep.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zolv::testing {

namespace {

// Goes into tv_nsec, so it must stay below 1'000'000'000.
constexpr long kPassPauseNs = 20'000'000;

// Returns a descriptor the caller must close, or -1 when the process cannot be opened.
int openProcess(pid_t pid)
{
    return int(::syscall(SYS_pidfd_open, pid, 0));
}

// The whole environment block of a process (entries ended by NUL); empty when unreadable.
std::string environmentOf(pid_t pid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/environ";
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return {};
    std::string block;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(file, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        block.append(buffer, std::size_t(got));
    }
    ::close(file);
    return block;
}

// Compares whole entries, so "TAG=1" matches neither "TAG=12" nor "MYTAG=1".
bool holdsEntry(const std::string &block, const std::string &entry)
{
    for (std::size_t start = 0; start < block.size();) {
        const std::size_t end = block.find('\0', start);
        const std::size_t length = (end == std::string::npos ? block.size() : end) - start;
        if (length == entry.size() && block.compare(start, length, entry) == 0)
            return true;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return false;
}

} // namespace

int killTaggedProcesses(const std::string &entry)
{
    DIR *processes = ::opendir("/proc");
    if (!processes)
        return 0;
    const pid_t self = ::getpid();
    int signalled = 0;
    while (const dirent *item = ::readdir(processes)) {
        char *end = nullptr;
        const long pid = std::strtol(item->d_name, &end, 10);
        // Names such as "self" parse to 0, and "12ab" leaves `end` on the 'a'; both are skipped.
        if (pid <= 0 || *end != '\0' || pid == self)
            continue;
        // The handle is taken before the environment is read, so that the signal reaches the
        // process that was read even if the number has been given to another one since.
        const int handle = openProcess(pid_t(pid));
        if (handle < 0)
            continue;
        // A process that has already exited makes the send fail and is not counted.
        if (holdsEntry(environmentOf(pid_t(pid)), entry)
            && ::syscall(SYS_pidfd_send_signal, handle, SIGKILL, nullptr, 0) == 0)
            ++signalled;
        ::close(handle);
    }
    ::closedir(processes);
    return signalled;
}

bool sweepTaggedProcesses(const std::string &entry, int passes)
{
    for (int pass = 0; pass < passes; ++pass) {
        if (killTaggedProcesses(entry) == 0)
            return true;
        const timespec pause{0, kPassPauseNs};
        ::nanosleep(&pause, nullptr);
    }
    // One scan beyond `passes`: with 3 passes, up to four run. It kills too, yet any process it
    // signals still makes the result false.
    return killTaggedProcesses(entry) == 0;
}

} // namespace zolv::testing
