#pragma once

#include "apps/engine/streaming/resources/resource_verification.h"
#include "apps/engine/streaming/resources/trusted_resource.h"

#include <QFile>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>

class QNetworkAccessManager;
class QNetworkReply;

// The store of trusted resources under one root: installs a resource's file only once its byte
// count and SHA-256 equal the trusted entry, whether downloaded over HTTPS (with resume) or imported
// from a local file. One operation at a time, cancellable; the outcome arrives through `changed`
// and `finished`, the state through `status`.
//
// Threads: everything runs on the thread that created the service (the engine's main thread);
// verification and the start-up scan run on the process-wide pool on copies, sharing only the
// cancel flag, and report back through future watchers.
//
// Files: resource_service.cpp (construction, operations, status), resource_download.cpp (the HTTPS
// transfer), resource_installation.cpp (verification, installation and the start-up scan).
class ResourceService : public QObject
{
    Q_OBJECT

public:
    // Never fails: a root or entry that cannot be accepted is kept in the status's "error" and
    // disables install, import and remove. `tls` is the configuration of every download (the system
    // CA store unless the caller adds to it).
    ResourceService(QString root, QList<TrustedResource> resources, QObject *parent = nullptr,
                    QSslConfiguration tls = QSslConfiguration::defaultConfiguration());
    ~ResourceService() override;

    static QString resourcePath(const ResourceEntry &entry, const QString &root);
    QString resourcePath(const ResourceEntry &entry) const { return resourcePath(entry, m_root); }

    // Starts or resumes the download from the mirror at `mirror`; true when the request went out or
    // the complete download file went to verification.
    bool install(const QString &id, int mirror, QString *error = nullptr);
    // Verifies the file at `path` and installs a copy of it; the file itself is only read.
    bool importFile(const QString &id, const QString &path, QString *error = nullptr);
    // Asks the running operation or the start-up scan to stop; returns whether anything ran.
    bool cancel();
    bool remove(const QString &id, QString *error = nullptr);
    QJsonObject status() const;

signals:
    void changed();
    void finished(QString id, bool success, QString error);

private:
    bool beginOperation(const QString &id, QString *error);
    void finishOperation(const QString &id, const QString &error, bool cancelled);
    // Ends an admitted install that failed before its request: "failed", `finished`, and false.
    bool failPreparation(const QString &id, const QString &message, QString *error);

    // resource_download.cpp
    bool checkResponse();
    void onReadyRead();
    void onRedirected(const QUrl &url);
    void onReplyFinished(const QString &id, const QString &downloadPath);
    std::int64_t trustedBytesOfActive() const;

    // resource_installation.cpp
    void verifyAndInstall(const QString &id, const QString &sourcePath);
    void onVerifyFinished(const QString &id, const QString &target, const QString &source, const QString &message);
    void startScan();
    void onScanFinished(const QList<ResourceScanItem> &items, const QHash<QString, QString> &results);

    QString m_root;
    QString m_serviceError;
    QString m_activeId;
    QString m_transferError;
    mutable QMutex m_mutex;
    QHash<QString, ResourceEntry> m_table;
    QNetworkAccessManager *m_network = nullptr;
    QSslConfiguration m_tls;
    QPointer<QNetworkReply> m_reply;
    QFile m_downloadFile;
    ResourceCancelFlag m_cancelFlag;
    bool m_busy = false;
    bool m_responseChecked = false;
    std::int64_t m_resumeOffset = 0;
};
