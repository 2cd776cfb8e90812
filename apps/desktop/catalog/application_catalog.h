#pragma once

#include <QObject>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <memory>

class QThread;

namespace zolv::platform::host {
class ProcessSystem;
}

namespace zolv::desktop {

class ApplicationEntrySource;
class ApplicationMetadataCache;

// The installed programs the source picker offers before they run, and what is known of an
// application source's program. The entry scan runs on a one-shot thread, at most once a minute
// and only when a search asks; its result replaces the catalog whole and raises the revision.
// Everything here but the scan runs on the GUI thread.
class ApplicationCatalog : public QObject
{
    Q_OBJECT
public:
    using Clock = std::function<qint64()>; // monotonic milliseconds

    static constexpr int kMaxQueryLength = 128;
    static constexpr qint64 kScanSpacingMs = 59999;

    // `clock` empty: the system's monotonic clock. `processes` null: the installed host's.
    explicit ApplicationCatalog(const ApplicationEntrySource &source, const platform::host::ProcessSystem *processes = nullptr,
                                Clock clock = {}, QObject *parent = nullptr);
    ~ApplicationCatalog() override;

    // The catalog records whose name or identity contains the trimmed query (its first 128
    // characters, any case). A blank query answers nothing and starts nothing; any other may start
    // a scan, so the first one answers from the empty catalog.
    QVariantList installedApplications(const QString &query);
    // {available, name, running} of an application identity; the name from the catalog.
    QVariantMap applicationMetadata(const QString &identity);

    int revision() const { return m_revision; }
    bool scanning() const { return m_scanThread != nullptr; }
    QVariantList records() const { return m_records; }

signals:
    void revisionChanged();

private:
    void startScan();
    void installScan(QThread *thread, const std::shared_ptr<QVariantList> &result);

    const ApplicationEntrySource &m_source;
    const platform::host::ProcessSystem *m_processes;
    Clock m_clock;
    QVariantList m_records;
    int m_revision = 0;
    QThread *m_scanThread = nullptr;
    qint64 m_lastScanStart = -1;
    std::unique_ptr<ApplicationMetadataCache> m_metadata;
};

} // namespace zolv::desktop
