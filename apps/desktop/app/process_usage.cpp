/*
 * Samples the processor time and memory of this program and its engine on a timer and publishes
 * the sums in a property map for QML. Processor load is a difference between two samples, so each
 * refresh leaves its total and time as the baseline for the next, and the primed flag tells
 * whether that baseline may be used. Clock, process readings and machine facts come in through a
 * set of replaceable functions and values. A lost connection drops the baseline and the held
 * engine process.
 */
#include "apps/desktop/app/process_usage.h"

#include "apps/desktop/backend/backend.h"
#include "platform/host/processes/linux_process_system.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QQmlContext>
#include <QQmlEngine>

#include <unistd.h>

#include <algorithm>
#include <memory>

namespace zolv::desktop {

namespace {

constexpr int kRefreshMs = 2000;
constexpr double kBytesPerMiB = 1048576.0;
// The largest 32-bit value: opening a process narrows the pid to 32 bits, so a larger one would be
// cut to some other pid.
constexpr std::uint64_t kLargestPid = 4294967295ULL;

// A "Name:   value kB" line of /proc/<pid>/status, in bytes.
std::uint64_t statusBytes(const QByteArray &status, const QByteArray &name)
{
    // The caller puts a newline before the text, so the first line is found like the others, and a
    // name cannot match in the middle of a longer one. A missing line counts as 0.
    const qsizetype at = status.indexOf('\n' + name + ':');
    if (at < 0)
        return 0;
    const QByteArray line = status.mid(at + name.size() + 2, status.indexOf('\n', at + 1) - at - name.size() - 2).trimmed();
    // "2048 kB" is split at the blank, and 2048 * 1024 gives 2097152 bytes.
    return line.split(' ').value(0).toULongLong() * 1024;
}

std::optional<ProcessUsage::Reading> readProcess(std::uint64_t pid)
{
    QFile statFile(QStringLiteral("/proc/%1/stat").arg(pid));
    QFile statusFile(QStringLiteral("/proc/%1/status").arg(pid));
    if (!statFile.open(QIODevice::ReadOnly) || !statusFile.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray stat = statFile.readAll();
    const QByteArray status = '\n' + statusFile.readAll();
    // The fields after the command name, which may hold blanks and parentheses itself.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    // Field 0 is the state, where Z and X mean an ended process; fields 11 and 12 are user and
    // kernel time in clock ticks, hence at least 13 fields.
    if (fields.size() < 13 || fields[0] == "Z" || fields[0] == "X")
        return std::nullopt;
    const long ticksPerSecond = sysconf(_SC_CLK_TCK);
    const std::uint64_t ticks = fields[11].toULongLong() + fields[12].toULongLong();
    ProcessUsage::Reading reading;
    // 250 ticks at 100 per second are 2.5 s, or 25000000 units of 100 ns. Multiplying before
    // dividing keeps the fractions of a second.
    reading.processorTime100ns = ticksPerSecond > 0 ? ticks * 10000000ULL / static_cast<std::uint64_t>(ticksPerSecond) : 0;
    reading.workingSetBytes = statusBytes(status, "VmRSS");
    // Memory only this process holds: its anonymous pages, in memory or swapped out.
    reading.privateBytes = statusBytes(status, "RssAnon") + statusBytes(status, "VmSwap");
    return reading;
}

} // namespace

ProcessUsage::Sources ProcessUsage::systemSources()
{
    // Shared with the function below, which keeps the clock alive for as long as any copy of the
    // sources exists.
    auto clock = std::make_shared<QElapsedTimer>();
    clock->start();
    Sources sources;
    sources.read = readProcess;
    sources.open = [](std::uint64_t pid) { return platform::host::LinuxProcessSystem().open(static_cast<std::uint32_t>(pid)); };
    sources.nowNs = [clock] { return clock->nsecsElapsed(); };
    // sysconf may answer -1; the count is a divisor later and must be at least 1.
    sources.processors = static_cast<unsigned>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    sources.physicalMemoryBytes = pages > 0 && pageSize > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize) : 0;
    sources.ownPid = static_cast<std::uint64_t>(QCoreApplication::applicationPid());
    return sources;
}

ProcessUsage::ProcessUsage(std::function<std::uint64_t()> enginePid, std::function<bool()> connected, Sources sources, QObject *parent)
    : QObject(parent), m_enginePid(std::move(enginePid)), m_connected(std::move(connected)), m_sources(std::move(sources))
{
    // Every key exists from the start, so bindings have a value before the first sample. Left to
    // the timer alone, the first tick primes and the second one, after about 4 s, brings numbers.
    m_map.setObjectName(QStringLiteral("processUsage"));
    m_map.insert(QStringLiteral("available"), false);
    m_map.insert(QStringLiteral("cpuPercent"), 0.0);
    m_map.insert(QStringLiteral("memoryMB"), 0.0);
    m_map.insert(QStringLiteral("workingSetMB"), 0.0);
    m_map.insert(QStringLiteral("memoryPercent"), 0.0);
    m_map.insert(QStringLiteral("memoryMetric"), QStringLiteral("Private Bytes"));
    m_timer.setInterval(kRefreshMs);
    connect(&m_timer, &QTimer::timeout, this, &ProcessUsage::refresh);
    m_timer.start();
}

void ProcessUsage::unprime()
{
    // The numbers themselves stay in the map; the next successful refresh only sets a new
    // baseline.
    m_map.insert(QStringLiteral("available"), false);
    m_primed = false;
}

void ProcessUsage::onConnectionChanged()
{
    if (m_connected())
        return;
    unprime();
    // Forgetting the pid and the handle makes the next refresh open the engine afresh, even if it
    // reports the same pid.
    m_samplePid = 0;
    m_engine.reset();
}

bool ProcessUsage::engineRuns() const
{
    // False as well when the engine could not be opened or its exit code cannot be read.
    std::uint32_t code = 0;
    return m_engine && m_engine->exitCode(code) && code == platform::host::kStillActive;
}

void ProcessUsage::refresh()
{
    const std::uint64_t pid = m_enginePid();
    // Pid 0 means no engine is known; an engine pid equal to our own would count this program
    // twice.
    if (pid == 0 || pid > kLargestPid || !m_connected() || pid == m_sources.ownPid) {
        unprime();
        return;
    }
    // A failed open leaves no handle, so it is tried again on each refresh. The old baseline holds
    // another process's time and must not be compared with the new one.
    if (pid != m_samplePid || !m_engine) {
        m_samplePid = pid;
        m_primed = false;
        m_engine = m_sources.open(pid);
    }
    // Asked before and after the readings: procfs answers by pid, whoever holds it now.
    const bool ranBefore = engineRuns();
    const std::optional<Reading> own = ranBefore ? m_sources.read(m_sources.ownPid) : std::nullopt;
    const std::optional<Reading> engine = own ? m_sources.read(pid) : std::nullopt;
    if (!own || !engine || !engineRuns()) {
        unprime();
        return;
    }
    const std::uint64_t processorTime = own->processorTime100ns + engine->processorTime100ns;
    const std::int64_t elapsedNs = m_sources.nowNs();
    // Guards the unsigned subtraction against wrapping and the division against a zero interval.
    if (m_primed && processorTime >= m_previousProcessorTime && elapsedNs > m_previousElapsedNs) {
        // The factor 10000 is 100 ns per unit times 100 percent. With 1 s of processor time in 2 s
        // on 4 processors this gives 12.5, a share of the whole machine.
        const double cpu = static_cast<double>(processorTime - m_previousProcessorTime) * 10000.0
                           / static_cast<double>(elapsedNs - m_previousElapsedNs) / std::max(1U, m_sources.processors);
        const double workingSet = static_cast<double>(own->workingSetBytes + engine->workingSetBytes);
        m_map.insert(QStringLiteral("cpuPercent"), std::clamp(cpu, 0.0, 100.0));
        m_map.insert(QStringLiteral("memoryMB"), static_cast<double>(own->privateBytes + engine->privateBytes) / kBytesPerMiB);
        m_map.insert(QStringLiteral("available"), true);
        m_map.insert(QStringLiteral("workingSetMB"), workingSet / kBytesPerMiB);
        m_map.insert(QStringLiteral("memoryPercent"),
                     m_sources.physicalMemoryBytes > 0
                         ? std::clamp(workingSet * 100.0 / static_cast<double>(m_sources.physicalMemoryBytes), 0.0, 100.0)
                         : 0.0);
    } else {
        m_map.insert(QStringLiteral("available"), false);
    }
    // Stored even when no numbers were shown, so the next refresh can measure from here.
    m_previousProcessorTime = processorTime;
    m_previousElapsedNs = elapsedNs;
    m_primed = true;
}

ProcessUsage *installProcessUsage(QQmlEngine *engine, Backend *backend)
{
    // The QML engine becomes the parent and deletes the object. Both functions hold the plain
    // Backend pointer, which must stay valid while the timer runs.
    auto *usage = new ProcessUsage(
        [backend] { return backend->state().value(QStringLiteral("enginePid")).toULongLong(); },
        [backend] { return backend->connected(); }, ProcessUsage::systemSources(), engine);
    QObject::connect(backend, &Backend::connectedChanged, usage, &ProcessUsage::onConnectionChanged);
    engine->rootContext()->setContextProperty(QStringLiteral("processUsage"), usage->map());
    return usage;
}

} // namespace zolv::desktop
