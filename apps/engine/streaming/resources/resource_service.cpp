/*
 * Keeps the table of trusted resources and lets one operation at a time work on it. The
 * constructor vets the list and starts the scan of installed files; afterwards beginOperation
 * claims the service, the download or verification runs, and finishOperation records the outcome,
 * releases the claim and emits the signals. Removal is done at once instead, under the lock. An
 * error found during construction stays and refuses installs, imports and removals, while the
 * status can still be read.
 */
#include "apps/engine/streaming/resources/resource_service.h"

#include "apps/engine/streaming/resources/resource_messages.h"
#include "apps/engine/streaming/resources/resource_paths.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QMutexLocker>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QRegularExpression>

#include <algorithm>

namespace {

// The first failed check's message, or an empty text for an acceptable entry.
QString entryProblem(const TrustedResource &resource)
{
    static const QRegularExpression hexDigest(QStringLiteral("^[a-fA-F0-9]{64}$"));
    // Id and version become directory names in resourcePath, so a name like "../x" must not get
    // through.
    if (!isSafeResourceName(resource.id) || !isSafeResourceName(resource.version))
        return QStringLiteral("Invalid resource id or version");
    if (resource.kind != QLatin1String("model") && resource.kind != QLatin1String("ir") && resource.kind != QLatin1String("data"))
        return QStringLiteral("Invalid resource kind");
    // A size of 0 would also make install take a newly created, empty download file for a complete
    // one.
    if (resource.bytes < 1 || resource.bytes > resource_limits::kLargestResourceBytes)
        return QStringLiteral("Resource size must be within 1 byte and 8 GiB");
    if (!hexDigest.match(QString::fromLatin1(resource.sha256)).hasMatch())
        return QStringLiteral("Invalid SHA-256");
    if (resource.license.trimmed().isEmpty())
        return QStringLiteral("Resource license is required");
    // An empty mirror list is accepted: install then refuses every index, and the resource can
    // only be imported.
    for (const QString &mirror : resource.mirrors) {
        const QUrl url(mirror, QUrl::TolerantMode);
        if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host(QUrl::FullyDecoded).isEmpty()
            || !url.userInfo().isEmpty())
            return QStringLiteral("Resource URL must be HTTPS without credentials");
    }
    return QString();
}

} // namespace

// The root is made absolute once, so a later change of the working directory does not move the
// store. The cancel flag has to exist before startScan hands it to the pool.
ResourceService::ResourceService(QString root, QList<TrustedResource> resources, QObject *parent, QSslConfiguration tls)
    : QObject(parent)
    , m_root(QDir::cleanPath(QFileInfo(root).absoluteFilePath()))
    , m_network(new QNetworkAccessManager(this))
    , m_tls(std::move(tls))
    , m_cancelFlag(std::make_shared<std::atomic_bool>(false))
{
    // No system or environment proxy stands between the service and its mirrors.
    m_network->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));

    // The given text is tested as well as m_root, because a root of blanks would turn into a path
    // below the current directory. Links are looked for before mkpath, which would follow them.
    if (root.trimmed().isEmpty() || QDir(m_root).isRoot())
        m_serviceError = QStringLiteral("A dedicated resource root is required");
    else if (QString error; !ensureNoReparsePoints(m_root, &error))
        m_serviceError = error;
    else if (!QDir().mkpath(m_root))
        m_serviceError = QStringLiteral("Cannot create resource root");

    // Each failure replaces the one before it: the last one stands.
    for (TrustedResource &resource : resources) {
        // One bad entry is left out of the table and also disables the whole service through
        // m_serviceError; the good ones still show in the status.
        const QString problem = entryProblem(resource);
        if (!problem.isEmpty()) {
            m_serviceError = problem;
            continue;
        }
        // The first entry of an id is kept, the later one dropped.
        if (m_table.contains(resource.id)) {
            m_serviceError = QStringLiteral("Duplicate resource id");
            continue;
        }
        ResourceEntry entry;
        // Only the trusted part is assigned; the run-time fields keep their defaults. The digest
        // may come in either letter case and is stored in lower case.
        static_cast<TrustedResource &>(entry) = std::move(resource);
        entry.sha256 = entry.sha256.toLower();
        m_table.insert(entry.id, entry);
    }

    // Busy is set before the scan starts, so no operation changes files while they are being
    // checked. onScanFinished clears it, which is why it is not set when there is nothing to scan.
    if (m_serviceError.isEmpty() && !m_table.isEmpty()) {
        m_busy = true;
        startScan();
    }
}

ResourceService::~ResourceService()
{
    // Pool tasks share ownership of this flag, so they can still read it after the service is
    // gone. The reply is disconnected before the abort so that its signals no longer reach an
    // object being destroyed.
    m_cancelFlag->store(true);
    if (m_reply) {
        disconnect(m_reply, nullptr, this, nullptr);
        m_reply->abort();
    }
    // The download file closes with the object and stays for a later resume; running tasks finish
    // on their own copies and their watchers go with the service.
}

// With root "/srv/store", id "voice-a" and version "1.2" this gives
// "/srv/store/voice-a/1.2/resource"; the unfinished download lies beside it as "resource.partial".
QString ResourceService::resourcePath(const ResourceEntry &entry, const QString &root)
{
    return root + QLatin1Char('/') + entry.id + QLatin1Char('/') + entry.version + QStringLiteral("/resource");
}

// Tests and claims under one lock. After true, the caller owes a finishOperation, directly or
// through verifyAndInstall; after false nothing was claimed.
bool ResourceService::beginOperation(const QString &id, QString *error)
{
    // Stays empty when the operation is accepted. The link check writes its message straight into
    // it, so its branch below has nothing left to do.
    QString refusal;
    {
        QMutexLocker lock(&m_mutex);
        const auto entry = m_table.find(id);
        if (!m_serviceError.isEmpty())
            refusal = m_serviceError;
        else if (m_busy)
            refusal = QStringLiteral("Another resource operation is running");
        else if (entry == m_table.end())
            refusal = resource_messages::unknownResource();
        else if (entry->useCount > 0)
            refusal = QStringLiteral("Resource is in use");
        else if (!ensureNoReparsePoints(resourcePath(*entry), &refusal)) {
        } else {
            m_activeId = id;
            m_busy = true;
            // A new flag instead of a reset one: whoever still holds the old pointer keeps seeing
            // a cancel that was meant for it.
            m_cancelFlag = std::make_shared<std::atomic_bool>(false);
            m_transferError.clear();
            entry->error.clear();
        }
    }
    if (error)
        *error = refusal;
    return refusal.isEmpty();
}

// The common end of installs and imports. A cancel is passed with an error text too, so
// `cancelled` is looked at first: the entry becomes "paused", not "failed".
void ResourceService::finishOperation(const QString &id, const QString &error, bool cancelled)
{
    {
        QMutexLocker lock(&m_mutex);
        const auto entry = m_table.find(id);
        if (entry != m_table.end()) {
            entry->state = cancelled ? QStringLiteral("paused") : !error.isEmpty() ? QStringLiteral("failed") : QStringLiteral("installed");
            entry->error = error;
        }
        m_activeId.clear();
        m_busy = false;
    }
    // Emitted after the lock is released and busy is cleared, so a receiver can read the status or
    // start the next operation from its slot.
    emit changed();
    emit finished(id, error.isEmpty(), error);
}

// Returns false so that install can pass it straight on. The failure reaches the caller through
// `error` and the listeners through the finished signal.
bool ResourceService::failPreparation(const QString &id, const QString &message, QString *error)
{
    finishOperation(id, message, false);
    if (error)
        *error = message;
    return false;
}

// True means that the verification started. The given file is not deleted afterwards as a download
// would be: onVerifyFinished removes the source only when it is the store's own ".partial" path.
bool ResourceService::importFile(const QString &id, const QString &path, QString *error)
{
    if (!beginOperation(id, error))
        return false;
    verifyAndInstall(id, path);
    return true;
}

// Only asks for the stop: the service stays busy until the running work has noticed and ended. The
// start-up scan counts as running too.
bool ResourceService::cancel()
{
    if (!m_busy)
        return false;
    // Set before the abort, so that the reply's handlers already see the cancel and end as paused,
    // not failed.
    m_cancelFlag->store(true);
    if (m_reply)
        m_reply->abort();
    return true;
}

// Deletes both files and resets the entry under one lock, so a status never shows the step
// between. An absent file is no error: removing a resource that was never installed succeeds.
bool ResourceService::remove(const QString &id, QString *error)
{
    QString refusal;
    {
        QMutexLocker lock(&m_mutex);
        const auto entry = m_table.find(id);
        if (!m_serviceError.isEmpty())
            refusal = m_serviceError;
        else if (entry == m_table.end())
            refusal = resource_messages::unknownResource();
        else if (m_busy || id == m_activeId)
            refusal = QStringLiteral("A resource operation is running");
        else if (entry->useCount > 0)
            refusal = QStringLiteral("Resource is in use");
        else {
            const QString file = resourcePath(*entry);
            const QString download = file + QStringLiteral(".partial");
            // Both paths are checked before either file is deleted. The partial download goes
            // first; if that fails, the installed file is untouched and the entry keeps its state.
            if (ensureNoReparsePoints(file, &refusal) && ensureNoReparsePoints(download, &refusal)) {
                for (const QString &path : {download, file}) {
                    if (QFileInfo(path).exists() && !QFile::remove(path)) {
                        refusal = QStringLiteral("Cannot remove resource file: ") + path;
                        break;
                    }
                }
            }
            if (refusal.isEmpty()) {
                entry->installedPath.clear();
                entry->error.clear();
                entry->state = QStringLiteral("missing");
                entry->received = 0;
            }
        }
    }
    if (error)
        *error = refusal;
    if (!refusal.isEmpty())
        return false;
    emit changed();
    return true;
}

// Builds the report under the lock, sorted by id so that its order does not hang on the table's.
// Byte counts go out as doubles, which are exact far beyond the largest size accepted.
QJsonObject ResourceService::status() const
{
    QMutexLocker lock(&m_mutex);
    QStringList ids = m_table.keys();
    std::sort(ids.begin(), ids.end());
    QJsonArray resources;
    for (const QString &id : ids) {
        const ResourceEntry &entry = *m_table.constFind(id);
        // No digest, mirror or path: the root is the only path the report names.
        resources.append(QJsonObject{
            {QStringLiteral("id"), entry.id},
            {QStringLiteral("version"), entry.version},
            {QStringLiteral("kind"), entry.kind},
            {QStringLiteral("license"), entry.license},
            {QStringLiteral("bytes"), double(entry.bytes)},
            {QStringLiteral("received"), double(entry.received)},
            {QStringLiteral("state"), entry.state},
            {QStringLiteral("error"), entry.error},
            {QStringLiteral("installed"), !entry.installedPath.isEmpty()},
            {QStringLiteral("inUse"), entry.useCount > 0},
            {QStringLiteral("mirrorCount"), entry.mirrors.size()},
        });
    }
    return QJsonObject{{QStringLiteral("root"), m_root},
                       {QStringLiteral("busy"), m_busy},
                       {QStringLiteral("error"), m_serviceError},
                       {QStringLiteral("resources"), resources}};
}
