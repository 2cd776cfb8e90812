#include "platform/route_guardian/journal/route_journal.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSaveFile>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace zolv::platform::route_guardian {

namespace {

const QString kFactsKey = QStringLiteral("facts");

// Makes a committed file durable: the file's own data, then the directory entry that the rename
// changed, since the rename reaches the disk only with its directory.
bool syncCommittedFile(const QString &path, QString *error)
{
    const QByteArray encoded = QFile::encodeName(path);
    const int file = ::open(encoded.constData(), O_WRONLY | O_CLOEXEC);
    if (file < 0) {
        if (error)
            *error = QStringLiteral("journal.reopen Win32=%1").arg(errno);
        return false;
    }
    int syncError = ::fsync(file) == 0 ? 0 : errno;
    ::close(file);
    if (syncError == 0) {
        const QByteArray folder = QFile::encodeName(QFileInfo(path).absolutePath());
        const int directory = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (directory < 0) {
            syncError = errno;
        } else {
            syncError = ::fsync(directory) == 0 ? 0 : errno;
            ::close(directory);
        }
    }
    if (syncError != 0) {
        if (error)
            *error = QStringLiteral("journal.sync Win32=%1").arg(syncError);
        return false;
    }
    return true;
}

bool isLink(const QString &path)
{
    return QFileInfo(path).isSymLink();
}

} // namespace

QString routeJournalPath(const QString &directory)
{
    return QDir(directory).filePath(QLatin1String(kRouteJournalFileName));
}

QString routeLockPath(const QString &directory)
{
    return QDir(directory).filePath(QLatin1String(kRouteLockFileName));
}

void journalStepError(QString *error, const QFileDevice &file, const char *step)
{
    if (error)
        *error = QLatin1String(step) + QStringLiteral(": ") + file.errorString();
}

QString longPathForm(const QString &nativeAbsolutePath)
{
    const QString extended = QStringLiteral("\\\\?\\");
    if (nativeAbsolutePath.startsWith(extended))
        return nativeAbsolutePath;
    if (nativeAbsolutePath.startsWith(QStringLiteral("\\\\")))
        return QStringLiteral("\\\\?\\UNC\\") + nativeAbsolutePath.mid(2);
    return extended + nativeAbsolutePath;
}

bool writeRouteJournal(const QString &directory, QJsonObject journal, const RouteOwnershipFacts &facts, QString *error)
{
    const QString path = routeJournalPath(directory);
    journal.insert(kFactsKey, routeOwnershipFactsJson(facts));
    QSaveFile file(path);
    // The journal is replaced whole or not at all: never written in place.
    file.setDirectWriteFallback(false);
    if (!file.open(QIODevice::WriteOnly)) {
        journalStepError(error, file, "journal.open");
        return false;
    }
    const QByteArray bytes = QJsonDocument(journal).toJson(QJsonDocument::Compact);
    if (file.write(bytes) != bytes.size()) {
        journalStepError(error, file, "journal.write");
        return false;
    }
    if (!file.flush()) {
        journalStepError(error, file, "journal.flush");
        return false;
    }
    if (!file.commit()) {
        journalStepError(error, file, "journal.commit");
        return false;
    }
    if (!syncCommittedFile(QFileInfo(path).absoluteFilePath(), error))
        return false;
    if (error)
        error->clear();
    return true;
}

bool readRouteJournal(const QString &directory, QJsonObject &journal, RouteOwnershipFacts &facts, QString &error)
{
    QFile file(routeJournalPath(directory));
    QByteArray bytes;
    if (file.open(QIODevice::ReadOnly))
        bytes = file.read(kRouteJournalMaximumBytes + 1);
    if (bytes.isEmpty() || bytes.size() > kRouteJournalMaximumBytes) {
        error = QStringLiteral("Cannot read bounded route rollback journal");
        return false;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        error = QStringLiteral("Invalid route rollback journal");
        return false;
    }
    journal = document.object();
    const QJsonValue nonce = journal.value(QStringLiteral("nonce"));
    RouteOwnershipFacts parsed;
    if (journal.value(QStringLiteral("schema")).toInt(0) != kRouteJournalSchema || !nonce.isString()
        || nonce.toString().size() != kRouteNonceLength
        || !parseRouteOwnershipFacts(journal.value(kFactsKey).toObject(), parsed)) {
        error = QStringLiteral("Invalid route rollback ownership facts");
        return false;
    }
    facts = parsed;
    return true;
}

bool prepareRouteJournalDirectory(const QString &directory, QString &canonicalPath, QString &error)
{
    if (directory.isEmpty() || QDir::isRelativePath(directory)) {
        error = QStringLiteral("Route journal directory must be absolute");
        return false;
    }
    // Something already at the path is judged below, not recreated.
    const QFileInfo existing(directory);
    if (!existing.exists() && !existing.isSymLink() && !QDir().mkpath(directory)) {
        error = QStringLiteral("Cannot create route journal directory");
        return false;
    }
    const QFileInfo info(directory);
    if (!info.isDir() || info.isSymLink()) {
        error = QStringLiteral("Route journal directory is not an ordinary directory");
        return false;
    }
    canonicalPath = info.canonicalFilePath();
    if (isLink(routeJournalPath(canonicalPath)) || isLink(routeLockPath(canonicalPath))) {
        error = QStringLiteral("Route journal/lock may not be a link");
        return false;
    }
    return !canonicalPath.isEmpty();
}

} // namespace zolv::platform::route_guardian
