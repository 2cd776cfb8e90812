/*
 * Answers searches over the installed programs from a list kept in memory and refreshes that list
 * on a separate thread. A search may start a scan but is answered at once from the present
 * records; installScan() later swaps in the new list and emits revisionChanged(), the cue to
 * search again. Metadata lookups go through a cache made on first use, with the name taken from
 * the records when one matches.
 */
#include "apps/desktop/catalog/application_catalog.h"

#include "apps/desktop/catalog/application_entries.h"
#include "apps/desktop/catalog/application_metadata_cache.h"
#include "platform/host/host_system.h"
#include "platform/host/processes/linux_process_system.h"
#include "platform/host/processes/process_paths.h"

#include <QElapsedTimer>
#include <QThread>

namespace zolv::desktop {
namespace {

const QString kIdentity = QStringLiteral("identity");
const QString kName = QStringLiteral("name");

ApplicationCatalog::Clock steadyClock()
{
    return [] {
        // The timer is shared by all callers and starts on the first call, so only differences
        // between readings mean anything.
        static QElapsedTimer started = [] {
            QElapsedTimer timer;
            timer.start();
            return timer;
        }();
        return started.elapsed();
    };
}

const platform::host::ProcessSystem &machineProcesses()
{
    static const platform::host::LinuxProcessSystem processes;
    return processes;
}

} // namespace

ApplicationCatalog::ApplicationCatalog(const ApplicationEntrySource &source, const platform::host::ProcessSystem *processes,
                                       Clock clock, QObject *parent)
    : QObject(parent), m_source(source), m_processes(processes), m_clock(clock ? std::move(clock) : steadyClock())
{
}

ApplicationCatalog::~ApplicationCatalog()
{
    if (m_scanThread) {
        // Drops the pending installScan() call first, then waits, because the running scan still
        // reads m_source. The entry source must therefore outlive the catalog.
        disconnect(m_scanThread, nullptr, this, nullptr);
        m_scanThread->wait();
        delete m_scanThread;
    }
}

QVariantList ApplicationCatalog::installedApplications(const QString &query)
{
    const QString text = query.trimmed().left(kMaxQueryLength);
    if (text.isEmpty())
        return {};
    // -1 means no scan has started yet. Spacing counts from start to start: after one at 10000 ms,
    // the next can begin at 70000 ms, as 60000 is the first difference above 59999.
    if (!m_scanThread && (m_lastScanStart < 0 || m_clock() - m_lastScanStart > kScanSpacingMs))
        startScan();
    QVariantList matches;
    for (const QVariant &record : std::as_const(m_records)) {
        const QVariantMap fields = record.toMap();
        if (fields.value(kName).toString().contains(text, Qt::CaseInsensitive)
            || fields.value(kIdentity).toString().contains(text, Qt::CaseInsensitive))
            matches.append(record);
    }
    return matches;
}

void ApplicationCatalog::startScan()
{
    m_lastScanStart = m_clock();
    // Shared by the thread's function and the finished handler, so the list lives until the later
    // of them is done with it.
    auto result = std::make_shared<QVariantList>();
    const ApplicationEntrySource *source = &m_source;
    // The thread touches only its own result list; the catalog takes it over on the GUI thread.
    QThread *thread = QThread::create([source, result] { *result = scanApplicationEntries(*source); });
    m_scanThread = thread;
    connect(thread, &QThread::finished, this, [this, thread, result] { installScan(thread, result); }, Qt::QueuedConnection);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start(QThread::InheritPriority);
}

void ApplicationCatalog::installScan(QThread *thread, const std::shared_ptr<QVariantList> &result)
{
    // Only the scan now on record may replace the list.
    if (thread != m_scanThread)
        return;
    m_scanThread = nullptr;
    m_records = *result;
    ++m_revision;
    emit revisionChanged();
}

QVariantMap ApplicationCatalog::applicationMetadata(const QString &identity)
{
    if (!m_metadata) {
        // The process source is chosen once, on the first lookup: the one given to the
        // constructor, else the installed host's, else the machine's own. A host installed after
        // that has no effect here.
        const platform::host::ProcessSystem *processes = m_processes ? m_processes : platform::host::installedHostSystem().processes;
        m_metadata = std::make_unique<ApplicationMetadataCache>(processes ? *processes : machineProcesses(), m_source, m_clock);
    }
    QVariantMap result = m_metadata->metadata(identity);
    if (identity.isEmpty())
        return result;
    // Records are compared exactly with the normalized path, so a record matches only if its
    // identity is in that same form. Without a match the cache's result stands unchanged.
    const QString key = platform::host::normalizeProcessPath(identity);
    for (const QVariant &record : std::as_const(m_records)) {
        const QVariantMap fields = record.toMap();
        if (fields.value(kIdentity).toString() == key) {
            result.insert(kName, fields.value(kName));
            break;
        }
    }
    return result;
}

} // namespace zolv::desktop
