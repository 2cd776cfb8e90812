#pragma once

// The release service played by the test: an HTTP proxy on the loopback that answers CONNECT and then
// speaks TLS with a certificate made at test start for the service's hosts, so that the updater's URLs
// keep their https hosts and port 443 and every host rule runs. The certificate is trusted only by the
// test's own network manager.

#include <QByteArray>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QNetworkAccessManager>
#include <QPair>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QString>
#include <QTcpServer>
#include <QTemporaryDir>

class QSslSocket;

// One answer of the service. `stallAfter` >= 0 sends only that many body bytes and keeps the
// connection open; `times` < 0 answers every request, else only that many before the route is spent.
struct ServedAnswer
{
    int status = 200;
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers;
    qint64 stallAfter = -1;
    int times = -1;
};

ServedAnswer served(int status, const QByteArray &body);
ServedAnswer redirectTo(int status, const QString &location, int times = -1);
ServedAnswer stalledAfter(const QByteArray &body, qint64 bytes, int times = -1);

struct SeenRequest
{
    QString tunnelHost;
    QString host;
    QString target;
    QHash<QByteArray, QByteArray> headers; // lower-case names
};

class ReleaseService : public QTcpServer
{
public:
    ReleaseService();
    // Makes the certificate and listens; false with the reason in `error()`.
    bool start();
    QString error() const { return m_error; }

    // Answers for "https://<host><path and query>"; later routes of one URL queue behind earlier ones.
    void route(const QString &url, const ServedAnswer &answer);
    // Forgets the routes and the requests seen so far.
    void reset()
    {
        m_routes.clear();
        m_requests.clear();
    }
    QList<SeenRequest> requests() const { return m_requests; }
    int requestCount(const QString &url) const;

    // A network manager that reaches the service through the proxy and trusts only its certificate.
    QNetworkAccessManager *createNetworkManager(QObject *parent) const;

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    void serve(QSslSocket *socket, QByteArray *buffer, bool *tunnelled, QString *tunnelHost);

    QTemporaryDir m_folder;
    QSslCertificate m_certificate;
    QSslKey m_key;
    QString m_error;
    QHash<QString, QList<ServedAnswer>> m_routes;
    QList<SeenRequest> m_requests;
};

// The repository the updaters under test follow, its latest-release address and the release's tag.
inline const QString kServedRepository = QStringLiteral("https://github.com/zolv-app/zolv");
inline const QString kServedApi = QStringLiteral("https://api.github.com/repos/zolv-app/zolv/releases/latest");
inline const QString kServedTag = QStringLiteral("v1.0.13");

// A release record as the service's latest-release answer gives it.
QByteArray releaseRecord(const QString &tag, const QJsonArray &assets, bool draft = false, const QJsonValue &prerelease = false);
QJsonObject releaseAsset(const QString &name, const QByteArray &content, const QString &tag,
                         const QString &repositoryPath = QStringLiteral("/zolv-app/zolv"));
