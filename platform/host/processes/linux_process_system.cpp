/*
 * Reads processes from /proc and pins single ones with a pidfd. snapshotOf walks the numbered
 * directories and fills an entry from readStat and readImagePath; processes come and go during the
 * walk, so the list is not a picture of one instant. open takes the pidfd first, reads by pid
 * afterwards and then asks the pidfd whether the process still runs, because a pid can pass to a
 * new process once the old one is gone. Start times are in 100 ns units, with 0 for unknown.
 */
#include "platform/host/processes/linux_process_system.h"

#include <QString>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zolv::platform::host {

namespace {

constexpr std::uint64_t kUnitsPerSecond = 10'000'000; // 100 ns units

struct StatFields {
    std::uint32_t parentPid = 0;
    std::uint32_t groupId = 0;
    std::uint32_t sessionId = 0;
    char state = 0;
    std::uint64_t startTicks = 0;
    char command[64] = {};
};

// Reads /proc/<pid>/stat into a stack buffer (no allocation). The command name sits in parentheses
// and may itself hold blanks and parentheses, so the fields after it are found from the last ')'.
bool readStat(std::uint32_t pid, StatFields &fields, const char *root = "/proc")
{
    char path[320];
    std::snprintf(path, sizeof path, "%s/%u/stat", root, pid);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char text[4096];
    const ssize_t length = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (length <= 0)
        return false;
    text[length] = '\0';
    const char *open = std::strchr(text, '(');
    const char *close = std::strrchr(text, ')');
    if (!open || !close || close < open)
        return false;
    // A longer name is cut to 63 bytes, which leaves room for the terminator.
    const std::size_t nameLength = std::min<std::size_t>(std::size_t(close - open - 1), sizeof fields.command - 1);
    std::memcpy(fields.command, open + 1, nameLength);
    fields.command[nameLength] = '\0';
    // After ") ": state (field 3), ppid (4) … starttime (22).
    const char *cursor = close + 1;
    // Counts the fields while stepping over them; those without a branch below are skipped. From
    // "7 (a) b) S 1 7" the command is "a) b", then S is field 3, the parent 1 is field 4 and the
    // group 7 is field 5.
    int field = 2;
    while (*cursor && field < 22) {
        while (*cursor == ' ')
            ++cursor;
        ++field;
        char *end = nullptr;
        if (field == 3)
            fields.state = *cursor;
        else if (field == 4)
            fields.parentPid = std::uint32_t(std::strtoul(cursor, &end, 10));
        else if (field == 5)
            fields.groupId = std::uint32_t(std::strtoul(cursor, &end, 10));
        else if (field == 6)
            fields.sessionId = std::uint32_t(std::strtoul(cursor, &end, 10));
        else if (field == 22)
            fields.startTicks = std::strtoull(cursor, &end, 10);
        while (*cursor && *cursor != ' ')
            ++cursor;
    }
    // A text that ends before field 22 has no start time and counts as unreadable.
    return field == 22;
}

std::uint64_t bootTimeUnits()
{
    // Read once per run, so that two readings of the same process's start time come out equal.
    // Without a btime line the value is 0 and start times count from boot.
    static const std::uint64_t bootTime = [] {
        std::uint64_t seconds = 0;
        if (FILE *file = std::fopen("/proc/stat", "re")) {
            char line[256];
            while (std::fgets(line, sizeof line, file)) {
                if (std::strncmp(line, "btime ", 6) == 0) {
                    seconds = std::strtoull(line + 6, nullptr, 10);
                    break;
                }
            }
            std::fclose(file);
        }
        return seconds * kUnitsPerSecond;
    }();
    return bootTime;
}

// Adds a start time in clock ticks since boot to the boot time. Multiplying before dividing keeps
// fractions of a second: 250 ticks at 100 per second give 25,000,000 units, which is 2.5 s after
// boot.
std::uint64_t creationTimeFromTicks(std::uint64_t ticks)
{
    static const std::uint64_t ticksPerSecond = std::uint64_t(::sysconf(_SC_CLK_TCK));
    if (ticksPerSecond == 0)
        return 0;
    return bootTimeUnits() + ticks * kUnitsPerSecond / ticksPerSecond;
}

bool readImagePath(std::uint32_t pid, std::u16string &path, const char *root = "/proc")
{
    char link[320];
    std::snprintf(link, sizeof link, "%s/%u/exe", root, pid);
    char target[4096];
    const ssize_t length = ::readlink(link, target, sizeof target);
    // readlink adds no terminator and cuts silently, so a result that fills the whole buffer may
    // be incomplete and is refused.
    if (length <= 0 || length >= ssize_t(sizeof target))
        return false;
    path = QString::fromLocal8Bit(target, length).toStdU16String();
    return true;
}

// True while the process behind the pidfd runs: the pidfd becomes readable when it exits.
bool pidfdRunning(int pidfd)
{
    // A time-out of 0 makes this a query without waiting. A poll that fails counts as not running.
    pollfd entry{pidfd, POLLIN, 0};
    return ::poll(&entry, 1, 0) == 0;
}

// Owns the pidfd and closes it at the end. The start time is fixed at construction, while the
// image and the exit state are looked up at each call.
class LinuxOpenedProcess final : public OpenedProcess
{
public:
    LinuxOpenedProcess(std::uint32_t pid, int pidfd, std::uint64_t creationTime)
        : m_pid(pid), m_pidfd(pidfd), m_creationTime(creationTime) {}
    ~LinuxOpenedProcess() override { ::close(m_pidfd); }

    std::uint32_t pid() const override { return m_pid; }

    // The image is read by pid, so it only counts when the pinned process still ran afterwards.
    bool imagePath(std::u16string &path) const override
    {
        // Read into a local string, so the caller's path stays untouched on failure.
        std::u16string read;
        if (!readImagePath(m_pid, read) || !pidfdRunning(m_pidfd))
            return false;
        path = std::move(read);
        return true;
    }

    bool creationTime(std::uint64_t &time) const override
    {
        if (m_creationTime == 0)
            return false;
        time = m_creationTime;
        return true;
    }

    // Returns true for running and ended processes alike; the caller tells them apart by
    // kStillActive.
    bool exitCode(std::uint32_t &code) const override
    {
        if (pidfdRunning(m_pidfd)) {
            code = kStillActive;
            return true;
        }
        // Only a child's exit status can be read; any other ended process reports 0.
        siginfo_t info{};
        // WNOWAIT leaves the child to be reaped by whoever waits for it. A child ended by a signal
        // is not CLD_EXITED, so it keeps the 0 set here.
        code = 0;
        if (::waitid(idtype_t(P_PIDFD), id_t(m_pidfd), &info, WEXITED | WNOHANG | WNOWAIT) == 0
            && info.si_code == CLD_EXITED)
            code = std::uint32_t(info.si_status);
        return true;
    }

private:
    std::uint32_t m_pid;
    int m_pidfd;
    std::uint64_t m_creationTime;
};

} // namespace

std::uint32_t LinuxProcessSystem::currentPid() const
{
    return std::uint32_t(::getpid());
}

bool LinuxProcessSystem::snapshot(std::vector<ProcessEntry> &processes) const
{
    return snapshotOf("/proc", processes);
}

bool LinuxProcessSystem::snapshotOf(const char *root, std::vector<ProcessEntry> &processes)
{
    // The list is emptied even when the directory cannot be opened; after a failure in the middle
    // it holds the entries found so far.
    processes.clear();
    DIR *directory = ::opendir(root);
    if (!directory)
        return false;
    for (;;) {
        // Only readdir's own error counts: a process that ended while we looked sets errno too.
        errno = 0;
        const dirent *entry = ::readdir(directory);
        if (!entry)
            break;
        char *end = nullptr;
        const unsigned long pid = std::strtoul(entry->d_name, &end, 10);
        // Only names that are a number throughout are processes; "self" or "." stops strtoul at
        // its first character.
        if (*end != '\0' || pid == 0)
            continue;
        StatFields fields;
        if (!readStat(std::uint32_t(pid), fields, root))
            continue; // ended while we looked
        ProcessEntry process;
        process.pid = std::uint32_t(pid);
        process.parentPid = fields.parentPid;
        process.groupId = fields.groupId;
        process.sessionId = fields.sessionId;
        process.zombie = fields.state == 'Z' || fields.state == 'X';
        std::u16string image;
        // The image path is preferred because the command name may be shortened. For
        // "/usr/bin/foo" the last "/" is at 8, so the name starts at 9; without a "/", npos + 1
        // wraps to 0 and the whole text is kept.
        if (readImagePath(process.pid, image, root))
            process.exeFile = image.substr(image.rfind(u'/') + 1);
        else
            process.exeFile = QString::fromLocal8Bit(fields.command).toStdU16String();
        processes.push_back(std::move(process));
    }
    // Taken before closedir, which may change errno.
    const bool complete = errno == 0;
    ::closedir(directory);
    return complete;
}

std::unique_ptr<OpenedProcess> LinuxProcessSystem::open(std::uint32_t pid) const
{
    if (pid == 0)
        return nullptr;
    const int pidfd = int(::syscall(SYS_pidfd_open, pid_t(pid), 0));
    if (pidfd < 0)
        return nullptr;
    ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    // The start time read by pid belongs to the pinned process only when it still ran afterwards.
    StatFields fields;
    // A process that has ended but is not yet reaped fails here too, since its pidfd is already
    // readable.
    if (!readStat(pid, fields) || !pidfdRunning(pidfd)) {
        ::close(pidfd);
        return nullptr;
    }
    return std::make_unique<LinuxOpenedProcess>(pid, pidfd, creationTimeFromTicks(fields.startTicks));
}

// Takes no pidfd, so the answer belongs to whichever process has the pid at the moment of reading.
// It is 0 for pid 0 and for a process that cannot be read.
std::uint64_t LinuxProcessSystem::creationTimeOf(std::uint32_t pid) const
{
    StatFields fields;
    return pid != 0 && readStat(pid, fields) ? creationTimeFromTicks(fields.startTicks) : 0;
}

} // namespace zolv::platform::host
