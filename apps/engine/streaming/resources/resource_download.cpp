// The HTTPS transfer of one trusted resource into its download file (".partial" beside the resource
// path), resumed from the bytes kept there; every response whose status, range, length or redirect
// does not fit the trusted entry is refused. The complete file goes to verification.

#include "apps/engine/streaming/resources/resource_service.h"

#include "apps/engine/streaming/resources/resource_messages.h"
#include "apps/engine/streaming/resources/resource_paths.h"

#include <QDir>
#include <QFileInfo>
#include <QMutexLocker>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>

// Returns true once the transfer or the verification has started; the outcome comes later through
// the finished signal. The entry is copied under the lock, so the long preparation below works
// without holding it.
bool ResourceService::install(const QString &id, int mirror, QString *error)
{
    // These two answer even while the service is busy or disabled.
    ResourceEntry entry;
    {
        QMutexLocker lock(&m_mutex);
        const auto found = m_table.constFind(id);
        if (found == m_table.cend()) {
            if (error)
                *error = resource_messages::unknownResource();
            return false;
        }
        entry = *found;
    }
    if (mirror < 0 || mirror >= entry.mirrors.size()) {
        if (error)
            *error = QStringLiteral("No trusted download URL at that mirror index");
        return false;
    }
    if (!beginOperation(id, error))
        return false;

    // The service is now claimed as busy. Every failure from here on has to go through
    // failPreparation, which releases it; a plain return would leave all later operations refused.
    const QString downloadPath = resourcePath(entry) + QStringLiteral(".partial");
    QString message;
    if (!ensureNoReparsePoints(downloadPath, &message))
        return failPreparation(id, message, error);
    if (!QDir().mkpath(QFileInfo(downloadPath).absolutePath()))
        return failPreparation(id, resource_messages::cannotCreateDirectory(), error);
    // Walked again because mkpath lies between the first check and the open: a link that appeared
    // in the meantime is refused before the file is touched.
    if (!ensureNoReparsePoints(downloadPath, &message))
        return failPreparation(id, message, error);

    // Unbuffered: a write that the disk refuses shows at once, and nothing waits in memory.
    m_downloadFile.setFileName(downloadPath);
    // ReadWrite creates an absent file but does not truncate an existing one, which is what keeps
    // the earlier bytes for resuming.
    if (!m_downloadFile.open(QIODevice::ReadWrite | QIODevice::Unbuffered))
        return failPreparation(id, m_downloadFile.errorString(), error);
    // The error text is copied before close(), which clears it.
    const auto closeAndFail = [&] {
        const QString text = m_downloadFile.errorString();
        m_downloadFile.close();
        return failPreparation(id, text, error);
    };
    m_resumeOffset = m_downloadFile.size();
    // A file longer than the trusted size cannot be the beginning of the resource, so it is
    // emptied and the transfer starts from byte 0.
    if (m_resumeOffset > entry.bytes) {
        if (!m_downloadFile.resize(0))
            return closeAndFail();
        m_resumeOffset = 0;
    }
    // All bytes are already here, for instance when an earlier verification was cancelled. No
    // request is made; a range starting at the end of the resource would have nothing to return.
    // The file is closed before the pool task reads it.
    if (m_resumeOffset == entry.bytes) {
        m_downloadFile.close();
        verifyAndInstall(id, downloadPath);
        return true;
    }
    if (!m_downloadFile.seek(m_resumeOffset))
        return closeAndFail();

    {
        // `received` starts at the kept bytes, since onReadyRead adds to it and onReplyFinished
        // compares the sum with the whole size.
        QMutexLocker lock(&m_mutex);
        ResourceEntry &active = m_table[id];
        active.state = QStringLiteral("downloading");
        active.received = m_resumeOffset;
    }
    m_responseChecked = false;

    QNetworkRequest request(QUrl(entry.mirrors.at(mirror), QUrl::TolerantMode));
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    // A compressed body would make the lengths and ranges differ from the trusted byte count, on
    // which all the checks of the response rest.
    request.setRawHeader("Accept-Encoding", "identity");
    // With 400 of 1000 bytes kept this asks for "bytes=400-", the rest of the file with an open
    // end.
    if (m_resumeOffset > 0)
        request.setRawHeader("Range", "bytes=" + QByteArray::number(qlonglong(m_resumeOffset)) + '-');
    request.setSslConfiguration(m_tls);
    m_reply = m_network->get(request);
    // Bounds what the reply holds in memory when the disk is slower than the network.
    m_reply->setReadBufferSize(resource_limits::kReplyBufferBytes);
    connect(m_reply, &QNetworkReply::readyRead, this, &ResourceService::onReadyRead);
    connect(m_reply, &QNetworkReply::redirected, this, &ResourceService::onRedirected);
    // Queued: it runs after this reply's readyRead and redirected handlers, and drains it once more.
    connect(m_reply, &QNetworkReply::finished, this, [this, id, downloadPath] { onReplyFinished(id, downloadPath); },
            Qt::QueuedConnection);
    emit changed();
    return true;
}

std::int64_t ResourceService::trustedBytesOfActive() const
{
    QMutexLocker lock(&m_mutex);
    return m_table.value(m_activeId).bytes;
}

// Judges the status and headers once per reply, before the first byte is written; later calls only
// repeat the verdict from m_transferError. False with an empty m_transferError means that there is
// no reply or no HTTP status yet, so nothing has been decided.
bool ResourceService::checkResponse()
{
    if (m_responseChecked)
        return m_transferError.isEmpty();
    if (!m_reply)
        return false;
    const QVariant statusCode = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!statusCode.isValid())
        return false;
    m_responseChecked = true;
    const std::int64_t bytes = trustedBytesOfActive();
    const int code = statusCode.toInt();
    // The range must be exactly the missing tail. With 400 of 1000 bytes kept, only "bytes
    // 400-999/1000" passes; another start would leave a gap or an overlap in the file.
    if (code == 206) {
        static const QRegularExpression contentRange(QStringLiteral("^bytes ([0-9]+)-([0-9]+)/([0-9]+)$"));
        const QRegularExpressionMatch match = contentRange.match(QString::fromLatin1(m_reply->rawHeader("Content-Range")));
        bool firstOk = false, lastOk = false, totalOk = false;
        const qlonglong first = match.hasMatch() ? match.captured(1).toLongLong(&firstOk) : 0;
        const qlonglong last = match.hasMatch() ? match.captured(2).toLongLong(&lastOk) : 0;
        const qlonglong total = match.hasMatch() ? match.captured(3).toLongLong(&totalOk) : 0;
        if (!firstOk || !lastOk || !totalOk || first != m_resumeOffset || last != bytes - 1 || total != bytes)
            m_transferError = QStringLiteral("Invalid Content-Range for trusted resource");
    } else if (code == 200) {
        // The whole file despite the range: start again from byte 0.
        if (m_resumeOffset > 0 && (!m_downloadFile.resize(0) || !m_downloadFile.seek(0)))
            m_transferError = m_downloadFile.errorString();
        // The offset and `received` go back to 0 together with the file: the length check below
        // then expects the full size, and the byte count matches what is on disk.
        m_resumeOffset = 0;
        QMutexLocker lock(&m_mutex);
        m_table[m_activeId].received = 0;
    } else {
        m_transferError = QStringLiteral("Unexpected HTTP status: ") + QString::number(code);
    }
    // The header is optional; without it the count in onReadyRead and onReplyFinished still
    // decides. With 400 of 1000 bytes kept it must say 600, after a 200 answer 1000.
    if (m_transferError.isEmpty() && m_reply->hasRawHeader("Content-Length")) {
        bool parsed = false;
        const qlonglong length = m_reply->rawHeader("Content-Length").toLongLong(&parsed);
        if (!parsed || length != bytes - m_resumeOffset)
            m_transferError = QStringLiteral("Response length does not match trusted resource");
    }
    if (m_transferError.isEmpty())
        return true;
    // The abort leads to the queued onReplyFinished, which reports m_transferError and releases
    // the service.
    m_reply->abort();
    return false;
}

// Moves what has arrived into the download file. Also called by onReplyFinished for the last
// bytes, so it must cope with nothing being available.
void ResourceService::onReadyRead()
{
    if (!m_reply || m_cancelFlag->load() || !checkResponse())
        return;
    while (m_reply->bytesAvailable() > 0) {
        const QByteArray chunk = m_reply->read(resource_limits::kNetworkReadBytes);
        if (chunk.isEmpty())
            break;
        {
            // The size is tested before the write, so the file does not grow past the trusted
            // count: at 990 of 1000 bytes a chunk of 20 is refused whole. After a failed write
            // `received` may lag behind the file; the next install takes its offset from the
            // file's size instead.
            QMutexLocker lock(&m_mutex);
            ResourceEntry &entry = m_table[m_activeId];
            if (entry.received + chunk.size() > entry.bytes)
                m_transferError = QStringLiteral("Response exceeds trusted byte count");
            else if (writeWhole(m_downloadFile, chunk))
                entry.received += chunk.size();
            else
                m_transferError = m_downloadFile.errorString();
        }
        if (!m_transferError.isEmpty()) {
            m_reply->abort();
            return;
        }
    }
    emit changed();
}

// A second barrier beside the request's redirect policy. The text set here takes precedence over
// the reply's own abort message in onReplyFinished.
void ResourceService::onRedirected(const QUrl &url)
{
    if (url.scheme() == QLatin1String("https"))
        return;
    m_transferError = QStringLiteral("HTTPS downgrade redirect rejected");
    if (m_reply)
        m_reply->abort();
}

void ResourceService::onReplyFinished(const QString &id, const QString &downloadPath)
{
    // Drains the rest first. A refusal noted in m_transferError then wins over the reply's error,
    // which after our own abort would only say that the operation was cancelled.
    onReadyRead();
    QString message = m_transferError;
    if (message.isEmpty() && m_reply && m_reply->error() != QNetworkReply::NoError)
        message = m_reply->errorString();
    if (message.isEmpty() && !checkResponse())
        message = m_transferError;
    {
        // Catches a connection that ended early without an error, and a reply that never had an
        // HTTP status: `received` is then still below the full size.
        QMutexLocker lock(&m_mutex);
        const ResourceEntry &entry = m_table[id];
        if (message.isEmpty() && entry.received != entry.bytes)
            message = QStringLiteral("Incomplete resource response");
    }
    if (message.isEmpty() && !m_downloadFile.flush())
        message = m_downloadFile.errorString();
    // File and reply are let go before any of the endings below: finishOperation emits signals
    // whose receivers may start the next operation, which uses both members again.
    m_downloadFile.close();
    if (m_reply)
        m_reply->deleteLater();
    m_reply.clear();

    // A cancel ends paused whatever the abort left behind.
    if (m_cancelFlag->load())
        finishOperation(id, resource_messages::cancelled(), true);
    else if (!message.isEmpty())
        finishOperation(id, message, false);
    else
        verifyAndInstall(id, downloadPath);
}
