/*
 * Runs the worker for one module on a detached thread and hands the outcome to the blocked caller
 * through a promise. runScanProcess takes the one admission slot, then scanThread and ownScan
 * spawn the worker, wait in short slices, and reap its group before the result file is read. If
 * reaping cannot be confirmed in time, the caller gets its answer early while the thread goes on
 * reaping and keeps the slot taken.
 */
#include "plugins/scan/scan_process.h"

#include "plugins/scan/scan_checks.h"
#include "plugins/scan/scan_result.h"
#include "platform/host/processes/linux_process_system.h"
#include "platform/host/processes/worker_process.h"
#include "platform/host/processes/worker_spawn.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <signal.h>
#include <unistd.h>

namespace zolv::engine {
namespace {

using platform::host::ProcessEntry;
using platform::host::ProcessSystem;
using platform::host::WorkerEnd;
using platform::host::WorkerProcess;

// 1 while a scan process is admitted.
std::atomic<int> g_admission{0};

// The destructor gives the slot back on every way out of a scan. An object that lost the exchange
// keeps owns false, so it cannot clear a flag held by another scan.
struct ScanAdmission {
    bool owns = false;
    ~ScanAdmission()
    {
        if (owns)
            g_admission.store(0, std::memory_order_release);
    }
};

// The cancel flag and a substituted process table are borrowed. Cancel is not read after the
// result is handed over, but a late cleanup still uses the table, which must outlive it.
struct ScanThreadArguments {
    QString modulePath;
    QString workerPath;
    QDeadlineTimer deadline;
    const std::atomic<bool> *cancel = nullptr;
    std::shared_ptr<ScanAdmission> admission;
    std::promise<QJsonObject> promise;
    ScanProcessSettings settings;
};

// Length of one wait, short enough to notice a cancel soon: 2000 ms left gives 50, 20 gives 20,
// and an expired deadline gives 1.
int sliceOf(QDeadlineTimer deadline) { return int(std::clamp<qint64>(deadline.remainingTime(), 1, 50)); }

const ProcessSystem &processTable(const ScanProcessSettings &settings)
{
    static const platform::host::LinuxProcessSystem machine;
    return settings.processes ? *settings.processes : machine;
}

// The live processes of the worker's session or group, the worker itself excluded; false when the
// process table cannot be read.
bool groupMembers(const ProcessSystem &processes, pid_t worker, std::vector<ProcessEntry> &members)
{
    std::vector<ProcessEntry> all;
    members.clear();
    if (!processes.snapshot(all))
        return false;
    // A child can leave the worker's group yet stay in its session, so either match counts.
    // Zombies have already ended and must not delay the confirmation.
    for (const ProcessEntry &entry : all)
        if (!entry.zombie && entry.pid != std::uint32_t(worker)
            && (entry.groupId == std::uint32_t(worker) || entry.sessionId == std::uint32_t(worker)))
            members.push_back(entry);
    return true;
}

// Kills the worker's group and session. The worker stays unreaped until the end, so its pid (the
// group's and the session's id) cannot be taken by another process meanwhile.
void terminateGroup(WorkerProcess &worker, const std::vector<ProcessEntry> &members)
{
    worker.killGroup();
    for (const ProcessEntry &member : members)
        if (member.groupId != std::uint32_t(worker.pid()))
            ::kill(pid_t(member.pid), SIGKILL);
}

// True when the worker and every process of its session and group are gone within the time-out;
// the worker is then reaped and `end` says how it ended.
bool reapScanProcess(WorkerProcess &worker, const ProcessSystem &processes, int timeoutMs, std::optional<WorkerEnd> &end)
{
    const QDeadlineTimer deadline(timeoutMs);
    std::vector<ProcessEntry> members;
    const auto confirmed = [&] {
        // An unreadable process table counts as not confirmed. Reaping comes last because it frees
        // the pid by which the members are matched.
        if (!worker.ended() || !groupMembers(processes, worker.pid(), members) || !members.empty())
            return false;
        end = worker.reap();
        return true;
    };
    for (;;) {
        // Comes before the deadline test and any kill, so a worker that ended without leftovers is
        // reaped unsignalled, even with a time-out of 0.
        if (confirmed())
            return true;
        if (deadline.hasExpired())
            return false;
        terminateGroup(worker, members);
        if (!worker.ended())
            worker.waitForEnd(sliceOf(deadline));
        else
            ::usleep(1000);
    }
}

QString startErrorText(int error)
{
    return QStringLiteral("Process failed to start: %1").arg(QString::fromLocal8Bit(std::strerror(error)));
}

QJsonObject ownScan(ScanThreadArguments &arguments, bool &promiseSatisfied)
{
    const QTemporaryDir directory;
    if (!directory.isValid())
        return scanFailure("temporary", QStringLiteral("无法创建扫描结果目录"));
    const QString resultPath = directory.filePath(QStringLiteral("scan.json"));
    if (scanCancelled(arguments.cancel))
        return scanFailure("cancelled", QStringLiteral("插件扫描已取消"));

    platform::host::WorkerSpawnRequest request;
    request.program = QFile::encodeName(arguments.workerPath);
    request.arguments = {QByteArrayLiteral("--scan"), QFile::encodeName(arguments.modulePath),
                         QByteArrayLiteral("--result"), QFile::encodeName(resultPath)};
    const platform::host::SpawnedWorker spawned = platform::host::spawnWorker(request);
    if (spawned.failure != platform::host::WorkerSpawnFailure::None)
        return scanFailure("start", startErrorText(spawned.error));
    WorkerProcess worker(spawned.pid, spawned.pidfd);

    const QDeadlineTimer deadline = arguments.deadline;
    while (!worker.ended() && !deadline.hasExpired() && !scanCancelled(arguments.cancel))
        worker.waitForEnd(sliceOf(deadline));
    // Both reasons are fixed before reaping, which may take up to reapTimeoutMs, so a slow cleanup
    // does not turn a finished scan into a timeout here.
    const bool cancelledWhileWaiting = scanCancelled(arguments.cancel);
    const bool timedOut = deadline.hasExpired();

    const ProcessSystem &processes = processTable(arguments.settings);
    std::optional<WorkerEnd> end;
    if (!reapScanProcess(worker, processes, arguments.settings.reapTimeoutMs, end)) {
        // Handed over now; the admission stays held until the group is gone.
        arguments.promise.set_value(
            scanFailure("cleanup", QStringLiteral("插件扫描进程退出未确认，结果未采用")));
        // Keeps scanThread from setting the promise a second time, which would throw in the
        // detached thread. The empty object returned below is discarded.
        promiseSatisfied = true;
        while (!reapScanProcess(worker, processes, arguments.settings.reapTimeoutMs, end))
            ::usleep(50000);
        return {};
    }
    // Tested before the exit status, because a worker killed after a cancel or time-out ends by
    // signal and would pass for a crash.
    if (cancelledWhileWaiting)
        return scanFailure("cancelled", QStringLiteral("插件扫描已取消"));
    if (timedOut)
        return scanFailure("timeout", QStringLiteral("插件扫描超时，已终止工作进程"));
    if (!end || end->signal != 0 || end->exitCode != 0) {
        QJsonObject crash = scanFailure("crash", QStringLiteral("插件扫描进程异常退出"));
        crash.insert(QStringLiteral("exitCode"), end ? end->exitCode : -1);
        return crash;
    }
    return readScanResult(resultPath, deadline, arguments.cancel);
}

void scanThread(std::unique_ptr<ScanThreadArguments> arguments)
{
    bool promiseSatisfied = false;
    QJsonObject result = ownScan(*arguments, promiseSatisfied);
    // Released before the promise is set, so a caller that starts its next scan on receiving this
    // result is not answered with busy.
    arguments->admission.reset();
    if (!promiseSatisfied)
        arguments->promise.set_value(result);
}

} // namespace

bool scanProcessAdmitted() { return g_admission.load(std::memory_order_acquire) != 0; }

QJsonObject runScanProcess(const QString &modulePath, const QString &workerPath, int timeoutMs,
                           const std::atomic<bool> *cancel, const ScanProcessSettings &settings)
{
    auto admission = std::make_shared<ScanAdmission>();
    admission->owns = g_admission.exchange(1, std::memory_order_acq_rel) == 0;
    if (!admission->owns)
        return scanFailure("busy", QStringLiteral("插件扫描进程仍在准备或退出，请稍后重试"));
    auto arguments = std::make_unique<ScanThreadArguments>();
    arguments->modulePath = modulePath;
    arguments->workerPath = workerPath;
    // The clock starts before the thread, so spawning counts against the time-out. The lower bound
    // matters because QDeadlineTimer takes -1 as never expiring.
    arguments->deadline = QDeadlineTimer(std::max(timeoutMs, 1));
    arguments->cancel = cancel;
    arguments->admission = admission;
    arguments->settings = settings;
    // Must be taken before the move below, which leaves arguments null.
    std::future<QJsonObject> result = arguments->promise.get_future();
    try {
        std::thread(scanThread, std::move(arguments)).detach();
    } catch (const std::system_error &) {
        return scanFailure("start", QStringLiteral("无法建立插件扫描进程回收线程"));
    }
    admission.reset();
    return result.get();
}

} // namespace zolv::engine
