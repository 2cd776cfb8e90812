// Runs a test in this very process (exec) after starting a watcher that outlives it. When the test
// ends, however it ends (CTest's time-out kill included), the watcher ends every process still
// carrying the test's tag: what the test started as its children, and what it started detached
// (the engine the desktop program launches), which no kill of the test's own reaches.
//   zolv_test_guard PROGRAM [ARGUMENT...]

#include "tagged_process_sweep.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace zolv::testing;

// A process forking as fast as it is killed still ends within this many passes (20 ms apart).
constexpr int kSweepPasses = 500;
constexpr int kExitCannotWatch = 125;
constexpr int kExitCannotRun = 127;

// Unique across runs side by side and across builds: the test's pid and 64 random bits.
std::string tagFor(pid_t test)
{
    unsigned long long random = 0;
    if (::getrandom(&random, sizeof random, 0) != ssize_t(sizeof random))
        random = (unsigned long long)(::time(nullptr)) ^ (unsigned long long)(::getpid());
    char tag[64];
    std::snprintf(tag, sizeof tag, "%d-%016llx", int(test), random);
    return tag;
}

void detachFromTest()
{
    // The test's output pipes stay the test's alone: CTest reads them until every holder closes.
    const int nothing = ::open("/dev/null", O_RDWR);
    if (nothing >= 0) {
        ::dup2(nothing, STDIN_FILENO);
        ::dup2(nothing, STDOUT_FILENO);
        ::dup2(nothing, STDERR_FILENO);
        if (nothing > STDERR_FILENO)
            ::close(nothing);
    }
    if (::chdir("/") != 0) {
        // Only keeps the build folder free; the watch works from anywhere.
    }
}

// The watcher, in its own session: it tells the guard whether it holds a handle on the test, then
// waits for the test to end and sweeps. Never returns.
[[noreturn]] void watch(pid_t test, const std::string &entry, int readyPipe)
{
    const int handle = int(::syscall(SYS_pidfd_open, test, 0));
    const char answer = handle >= 0 ? 1 : 0;
    if (::write(readyPipe, &answer, 1) != 1 || handle < 0)
        ::_exit(1);
    ::close(readyPipe);
    detachFromTest();
    pollfd ended{handle, POLLIN, 0};
    while (::poll(&ended, 1, -1) < 0 && errno == EINTR) {
    }
    ::_exit(sweepTaggedProcesses(entry, kSweepPasses) ? 0 : 1);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: zolv_test_guard PROGRAM [ARGUMENT...]\n");
        return 2;
    }
    const pid_t test = ::getpid();
    const std::string tag = tagFor(test);
    const std::string entry = std::string(kGuardTagVariable) + "=" + tag;
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        std::perror("zolv_test_guard: pipe");
        return kExitCannotWatch;
    }
    const pid_t first = ::fork();
    if (first < 0) {
        std::perror("zolv_test_guard: fork");
        return kExitCannotWatch;
    }
    if (first == 0) {
        // Twice forked, in a session of its own: neither the test's parent nor a kill of the
        // test's process group reaches the watcher.
        ::close(ready[0]);
        ::setsid();
        const pid_t watcher = ::fork();
        if (watcher != 0)
            ::_exit(watcher < 0 ? 1 : 0);
        watch(test, entry, ready[1]);
    }
    ::close(ready[1]);
    int status = 0;
    while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
    }
    char answer = 0;
    ssize_t got = 0;
    do {
        got = ::read(ready[0], &answer, 1);
    } while (got < 0 && errno == EINTR);
    ::close(ready[0]);
    if (got != 1 || answer != 1) {
        std::fprintf(stderr, "zolv_test_guard: no watcher could be started for the test\n");
        return kExitCannotWatch;
    }
    ::setenv(kGuardTagVariable, tag.c_str(), 1);
    ::execvp(argv[1], argv + 1);
    std::fprintf(stderr, "zolv_test_guard: cannot run %s: %s\n", argv[1], std::strerror(errno));
    return kExitCannotRun;
}
