/*
 * Answers whether a program exists and runs from a process snapshot that is renewed when it gets
 * too old. A query normalizes the path, renews the snapshot if needed, tries the cached results,
 * resolves the executable and then opens the processes that share its file name. The maps and sets
 * belong to one snapshot and are cleared together, so the age check must come before any of them
 * is used.
 */
#include "apps/desktop/catalog/application_metadata_cache.h"

#include "apps/desktop/catalog/application_entries.h"
#include "platform/host/processes/process_paths.h"
#include "platform/host/processes/process_system.h"

#include <QFileInfo>

#include <vector>

namespace zolv::desktop {
namespace host = platform::host;

ApplicationMetadataCache::ApplicationMetadataCache(const host::ProcessSystem &processes,
                                                   const ApplicationEntrySource &files, Clock clock)
    : m_processes(processes), m_files(files), m_clock(std::move(clock))
{
}

QVariantMap ApplicationMetadataCache::defaultRecord()
{
    return {{QStringLiteral("available"), false}, {QStringLiteral("name"), QString()}, {QStringLiteral("running"), false}};
}

void ApplicationMetadataCache::takeSnapshot()
{
    // Read before the listing starts, so the time the listing takes counts towards the snapshot's
    // age.
    m_snapshotAt = m_clock();
    m_pidsByFile.clear();
    m_collectedFiles.clear();
    m_runningPaths.clear();
    m_results.clear();
    std::vector<host::ProcessEntry> processes;
    const bool ended = m_processes.snapshot(processes);
    const std::size_t kept = std::min<std::size_t>(processes.size(), kMaxProcesses);
    for (std::size_t i = 0; i < kept; ++i) {
        const QString file = QString::fromStdU16String(processes[i].exeFile).toCaseFolded();
        m_pidsByFile[file].append(processes[i].pid);
    }
    // A list that broke off or was cut at the limit could lack the program, so metadata() then
    // answers "not available" instead of "not running".
    m_snapshotComplete = ended && processes.size() <= static_cast<std::size_t>(kMaxProcesses);
}

void ApplicationMetadataCache::collectRunningPaths(const QString &fileKey)
{
    if (m_collectedFiles.contains(fileKey))
        return;
    // Marked even if no process matches, so each name is worked through once per snapshot.
    m_collectedFiles.insert(fileKey);
    for (const quint32 pid : m_pidsByFile.value(fileKey)) {
        const std::unique_ptr<host::OpenedProcess> process = m_processes.open(pid);
        std::u16string image;
        std::uint32_t exitCode = 0;
        // A process that has ended since the snapshot, or cannot be queried, does not count as
        // running.
        if (!process || !process->imagePath(image) || !process->exitCode(exitCode) || exitCode != host::kStillActive)
            continue;
        m_runningPaths.insert(host::normalizeProcessPath(QString::fromStdU16String(image)));
    }
}

QVariantMap ApplicationMetadataCache::metadata(const QString &identity)
{
    if (!host::isAbsoluteProcessPath(identity) || !host::isValidProcessPath(identity))
        return defaultRecord();
    const QString key = host::normalizeProcessPath(identity);
    // -1 means no snapshot yet; an age of 999 ms is still accepted, 1000 is not.
    if (m_snapshotAt < 0 || m_clock() - m_snapshotAt > kSnapshotLifetimeMs)
        takeSnapshot();
    const auto cached = m_results.constFind(key);
    if (cached != m_results.constEnd())
        return cached.value();

    const QString path = executableIdentity(m_files, key);
    // This answer is not cached, so the file is looked up again on the next call.
    if (path.isEmpty())
        return defaultRecord();
    if (m_snapshotComplete)
        collectRunningPaths(QFileInfo(path).fileName().toCaseFolded());
    const QVariantMap result{{QStringLiteral("available"), m_snapshotComplete},
                             {QStringLiteral("name"), QString()},
                             {QStringLiteral("running"), m_snapshotComplete && m_runningPaths.contains(path)}};
    if (m_snapshotComplete && m_results.size() < kMaxCachedResults)
        m_results.insert(key, result);
    return result;
}

} // namespace zolv::desktop
