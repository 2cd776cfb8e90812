#pragma once

#include <QHash>
#include <QSet>
#include <QString>
#include <QVariantMap>

#include <functional>

namespace zolv::platform::host {
class ProcessSystem;
}

namespace zolv::desktop {

class ApplicationEntrySource;

// Whether an application source's program still exists and runs, answered from a process snapshot
// that is at most a second old. Only processes with the asked program's file name are opened, and
// answers are cached until the next snapshot, so polling every source once a second stays cheap.
// GUI thread only.
class ApplicationMetadataCache
{
public:
    using Clock = std::function<qint64()>; // monotonic milliseconds

    static constexpr qint64 kSnapshotLifetimeMs = 999;
    static constexpr int kMaxProcesses = 16384;
    static constexpr int kMaxCachedResults = 256;

    ApplicationMetadataCache(const platform::host::ProcessSystem &processes, const ApplicationEntrySource &files,
                             Clock clock);

    // {available, name (empty; the catalog fills it), running}.
    QVariantMap metadata(const QString &identity);

    static QVariantMap defaultRecord();

private:
    void takeSnapshot();
    void collectRunningPaths(const QString &fileKey);

    const platform::host::ProcessSystem &m_processes;
    const ApplicationEntrySource &m_files;
    Clock m_clock;
    qint64 m_snapshotAt = -1;
    bool m_snapshotComplete = false;
    QHash<QString, QList<quint32>> m_pidsByFile;
    QSet<QString> m_collectedFiles;
    QSet<QString> m_runningPaths;
    QHash<QString, QVariantMap> m_results;
};

} // namespace zolv::desktop
