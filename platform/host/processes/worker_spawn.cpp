/*
 * Starts worker programs by fork and exec, with every fork made on one long-lived thread.
 * spawnWorker hands its request to that thread and blocks until the result is back, one caller at
 * a time. The child sets up its session, limits and descriptors and then execs. A close-on-exec
 * pipe carries the outcome: a record names the failed step, and end of file is taken as success,
 * after which the parent opens a pidfd for the child.
 */
#include "platform/host/processes/worker_spawn.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <cerrno>
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace zolv::platform::host {
namespace {

std::atomic<quint64> g_spawnCount{0};

// What the child reports through its close-on-exec pipe before it dies.
struct ChildFailure {
    int step = 0; // 1 confinement, 2 exec
    int error = 0;
};

// Call it directly after the failing call, since it reads errno. _exit skips the exit handlers and
// stdio buffers that the fork copied from the parent.
[[noreturn]] void failInChild(int pipe, int step)
{
    const ChildFailure failure{step, errno};
    [[maybe_unused]] const ssize_t written = write(pipe, &failure, sizeof failure);
    _exit(127);
}

// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void becomeWorker(pid_t parent, int reportPipe, const char *program, char *const *argv,
                               char *const *envp, const int kept[2])
{
    // The new session also makes the child leader of a process group whose id is its pid, the
    // group that WorkerProcess::killGroup signals.
    if (setsid() < 0)
        failInChild(reportPipe, 1);
    // The kernel ties this signal to the thread that forked, not to the whole process, so the
    // forking thread has to live on. A parent that ended before this call would trigger no signal,
    // hence the getppid check that follows.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
        failInChild(reportPipe, 1);
    if (getppid() != parent)
        _exit(127); // the owner already ended
    const rlimit noCore{0, 0};
    if (setrlimit(RLIMIT_CORE, &noCore) != 0)
        failInChild(reportPipe, 1);
    const int null = open("/dev/null", O_RDWR);
    // Descriptors made by dup2 carry no close-on-exec flag, so these three survive the exec.
    if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0)
        failInChild(reportPipe, 2);
    // Marks everything from 3 up instead of closing it, so the report pipe stays writable until
    // the exec. The kept descriptors are unmarked afterwards; in the other order they would be
    // marked again.
    if (syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0)
        failInChild(reportPipe, 2);
    for (int i = 0; i < 2; ++i)
        if (kept[i] >= 0 && fcntl(kept[i], F_SETFD, 0) != 0)
            failInChild(reportPipe, 2);
    if (chdir("/") != 0)
        failInChild(reportPipe, 2);
    execve(program, argv, envp);
    failInChild(reportPipe, 2);
}

SpawnedWorker spawnNow(const WorkerSpawnRequest &request)
{
    SpawnedWorker result;
    // Everything the child needs is made before the fork.
    QList<QByteArray> arguments;
    arguments << request.program << request.arguments;
    std::vector<char *> argv;
    // The pointers lead into the byte arrays of the local list, so the list must not change before
    // the fork.
    for (QByteArray &argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    QList<QByteArray> environment = workerEnvironment();
    std::vector<char *> envp;
    for (QByteArray &entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        result.failure = WorkerSpawnFailure::Start;
        result.error = errno;
        return result;
    }
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child < 0) {
        result.failure = WorkerSpawnFailure::Start;
        result.error = errno;
        close(report[0]);
        close(report[1]);
        return result;
    }
    if (child == 0)
        becomeWorker(parent, report[1], request.program.constData(), argv.data(), envp.data(),
                     request.keptDescriptors);
    // As long as this process held a write end itself, the read below would never reach end of
    // file.
    close(report[1]);
    ChildFailure failure;
    ssize_t got;
    do {
        got = read(report[0], &failure, sizeof failure);
    } while (got < 0 && errno == EINTR);
    close(report[0]);
    if (got > 0) {
        // The child never reached the program: reap it here, it is ours alone.
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        // Step 1 covers the session, the death signal and the core limit; every other step counts
        // as a failed start.
        result.failure = failure.step == 1 ? WorkerSpawnFailure::Confinement : WorkerSpawnFailure::Start;
        result.error = failure.error;
        return result;
    }
    result.pid = child;
    result.pidfd = int(syscall(SYS_pidfd_open, child, 0));
    if (result.pidfd < 0) {
        // Saved before kill and waitpid, which may overwrite errno. Without a pidfd the caller
        // could not hold the worker, so it is killed and reaped here.
        result.error = errno;
        kill(child, SIGKILL);
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        result.pid = -1;
        result.failure = WorkerSpawnFailure::Start;
        return result;
    }
    fcntl(result.pidfd, F_SETFD, FD_CLOEXEC);
    return result;
}

// The one thread that forks. It is never joined: it ends with the process.
class SpawnerThread
{
public:
    static SpawnerThread &instance()
    {
        // The detached thread keeps using this object, so no destructor may run for it at exit.
        static SpawnerThread *thread = new SpawnerThread; // never destroyed
        return *thread;
    }

    SpawnedWorker spawn(const WorkerSpawnRequest &request)
    {
        // Held for the whole exchange, because there is one request slot and one result. m_lock
        // alone would not keep a second caller out, as the wait below releases it.
        std::unique_lock<std::mutex> callers(m_callerLock);
        std::unique_lock<std::mutex> lock(m_lock);
        m_request = &request;
        m_done = false;
        m_wake.notify_all();
        m_finished.wait(lock, [this] { return m_done; });
        m_request = nullptr;
        return m_result;
    }

private:
    SpawnerThread()
    {
        std::thread([this] { run(); }).detach();
    }

    void run()
    {
        std::unique_lock<std::mutex> lock(m_lock);
        for (;;) {
            // The request stays set until the caller wakes and clears it; without the m_done test
            // the loop could start the same worker twice.
            m_wake.wait(lock, [this] { return m_request != nullptr && !m_done; });
            m_result = spawnNow(*m_request);
            m_done = true;
            m_finished.notify_all();
        }
    }

    std::mutex m_callerLock;
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::condition_variable m_finished;
    const WorkerSpawnRequest *m_request = nullptr;
    SpawnedWorker m_result;
    bool m_done = false;
};

} // namespace

bool isWorkerEnvironmentName(const QByteArray &name)
{
    static const char *const exact[] = {"HOME", "USER", "PATH", "LANG", "DISPLAY", "XAUTHORITY",
                                        "DBUS_SESSION_BUS_ADDRESS"};
    for (const char *allowed : exact)
        if (name == allowed)
            return true;
    // The size test asks for something before the suffix: "ASAN_OPTIONS" has 12 characters against
    // 11 and passes, the bare "SAN_OPTIONS" does not.
    return name.startsWith("LC_") || name.startsWith("XDG_") || name.startsWith("ZOLV_TEST_")
        || (name.endsWith("SAN_OPTIONS") && name.size() > int(sizeof "SAN_OPTIONS" - 1));
}

QList<QByteArray> workerEnvironment()
{
    QList<QByteArray> entries;
    for (char **entry = environ; entry && *entry; ++entry) {
        const QByteArray text(*entry);
        const qsizetype equals = text.indexOf('=');
        // Skips entries without "=" or with an empty name; "LANG=C" gives position 4 and the name
        // "LANG".
        if (equals > 0 && isWorkerEnvironmentName(text.left(equals)))
            entries << text;
    }
    return entries;
}

SpawnedWorker spawnWorker(const WorkerSpawnRequest &request)
{
    // Counts attempts, failed ones included. Relaxed order is enough because no other data depends
    // on the counter.
    g_spawnCount.fetch_add(1, std::memory_order_relaxed);
    return SpawnerThread::instance().spawn(request);
}

quint64 workerSpawnCount() { return g_spawnCount.load(std::memory_order_relaxed); }

} // namespace zolv::platform::host
