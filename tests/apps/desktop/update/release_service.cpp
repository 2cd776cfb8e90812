/*
 * Answers an updater's HTTPS requests from a queue of prepared answers, without leaving the
 * loopback. start() has openssl make a key and a certificate and opens the port;
 * createNetworkManager() copies that certificate and port, so it has to come after a successful
 * start(). A connection passes through incomingConnection() into serve(), which first accepts a
 * CONNECT in plain text, then reads the encrypted request, records it and takes the front answer
 * that route() queued for its URL. The free functions build such answers and the JSON of a
 * release.
 */
#include "release_service.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkProxy>
#include <QNetworkRequest>
#include <QProcess>
#include <QSslSocket>
#include <QUrl>

#include <memory>

namespace {

// The subjectAltName of the certificate: a host missing here fails the client's TLS name check
// before any request is seen. example.org is listed, so when a test sees it refused, the
// certificate is not the cause.
const char kServiceHosts[] = "DNS:github.com,DNS:api.github.com,DNS:objects.githubusercontent.com,"
                             "DNS:release-assets.githubusercontent.com,DNS:github-releases.githubusercontent.com,DNS:example.org";

// Trusts only the service's certificate, for every request the updater makes.
class TrustingNetworkManager : public QNetworkAccessManager
{
public:
    TrustingNetworkManager(const QSslCertificate &certificate, QObject *parent) : QNetworkAccessManager(parent)
    {
        // Starts from the default configuration, then replaces the whole CA list, so system roots
        // do not count and a real host's certificate is refused.
        m_ssl = QSslConfiguration::defaultConfiguration();
        m_ssl.setCaCertificates({certificate});
    }

protected:
    QNetworkReply *createRequest(Operation operation, const QNetworkRequest &request, QIODevice *data) override
    {
        QNetworkRequest trusted(request);
        trusted.setSslConfiguration(m_ssl);
        return QNetworkAccessManager::createRequest(operation, trusted, data);
    }

private:
    QSslConfiguration m_ssl;
};

} // namespace

ReleaseService::ReleaseService() = default;

bool ReleaseService::start()
{
    const QString certificatePath = m_folder.filePath(QStringLiteral("service.pem"));
    const QString keyPath = m_folder.filePath(QStringLiteral("service.key"));
    QProcess openssl;
    // -nodes leaves the key without a passphrase, which lets QSslKey read it below with none
    // given.
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                   QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"), QStringLiteral("-days"), QStringLiteral("2"),
                   QStringLiteral("-subj"), QStringLiteral("/CN=github.com"), QStringLiteral("-addext"),
                   QStringLiteral("subjectAltName=") + QString::fromLatin1(kServiceHosts), QStringLiteral("-keyout"), keyPath,
                   QStringLiteral("-out"), certificatePath});
    // waitForFinished() is also false when openssl cannot be started; the message then has nothing
    // after its colon.
    if (!openssl.waitForFinished(30000) || openssl.exitCode() != 0) {
        m_error = QStringLiteral("openssl req failed: ") + QString::fromLocal8Bit(openssl.readAllStandardError());
        return false;
    }
    QFile certificate(certificatePath);
    QFile key(keyPath);
    if (!certificate.open(QIODevice::ReadOnly) || !key.open(QIODevice::ReadOnly)) {
        m_error = QStringLiteral("certificate files missing");
        return false;
    }
    m_certificate = QSslCertificate(&certificate, QSsl::Pem);
    m_key = QSslKey(&key, QSsl::Ec, QSsl::Pem);
    if (m_certificate.isNull() || m_key.isNull()) {
        m_error = QStringLiteral("certificate unreadable");
        return false;
    }
    // With no port given the system picks a free one, which serverPort() reports from here on.
    if (!listen(QHostAddress::LocalHost)) {
        m_error = errorString();
        return false;
    }
    return true;
}

void ReleaseService::route(const QString &url, const ServedAnswer &answer)
{
    m_routes[url].append(answer);
}

int ReleaseService::requestCount(const QString &url) const
{
    // Host header and target are joined without a port, as Qt leaves 443 out of the header.
    // CONNECT requests are not in m_requests and do not count.
    const QUrl wanted(url);
    int count = 0;
    for (const SeenRequest &request : m_requests)
        count += QStringLiteral("https://") + request.host + request.target == wanted.toString(QUrl::FullyEncoded) ? 1 : 0;
    return count;
}

QNetworkAccessManager *ReleaseService::createNetworkManager(QObject *parent) const
{
    auto *network = new TrustingNetworkManager(m_certificate, parent);
    // For an https URL Qt asks an HTTP proxy for a CONNECT to host:443, so the host name is not
    // looked up and the real host is not reached.
    network->setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), serverPort()));
    return network;
}

void ReleaseService::incomingConnection(qintptr descriptor)
{
    auto *socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    socket->setLocalCertificate(m_certificate);
    socket->setPrivateKey(m_key);
    socket->setPeerVerifyMode(QSslSocket::VerifyNone);
    // readyRead may fire several times for one head, so what was read, the tunnel state and its
    // host live as long as the connection's lambda.
    auto buffer = std::make_shared<QByteArray>();
    auto tunnelled = std::make_shared<bool>(false);
    auto tunnelHost = std::make_shared<QString>();
    connect(socket, &QSslSocket::readyRead, socket,
            [this, socket, buffer, tunnelled, tunnelHost] { serve(socket, buffer.get(), tunnelled.get(), tunnelHost.get()); });
    connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
}

void ReleaseService::serve(QSslSocket *socket, QByteArray *buffer, bool *tunnelled, QString *tunnelHost)
{
    buffer->append(socket->readAll());
    // A head may arrive in parts; the bytes stay in the buffer until the blank line has come.
    const qsizetype headEnd = buffer->indexOf("\r\n\r\n");
    if (headEnd < 0)
        return;
    const QList<QByteArray> lines = buffer->left(headEnd).split('\n');
    buffer->remove(0, headEnd + 4);
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    if (!*tunnelled) {
        // The proxy's part: open the tunnel, then the same connection speaks TLS.
        if (requestLine.value(0) != "CONNECT") {
            socket->write("HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            socket->disconnectFromHost();
            return;
        }
        *tunnelHost = QString::fromLatin1(requestLine.value(1));
        *tunnelled = true;
        // This reply must leave in plain text. The client begins its handshake after reading it,
        // so no TLS bytes were swallowed by readAll() above.
        socket->write("HTTP/1.1 200 Connection Established\r\n\r\n");
        socket->startServerEncryption();
        return;
    }
    SeenRequest seen;
    seen.tunnelHost = *tunnelHost;
    seen.target = QString::fromLatin1(requestLine.value(1));
    for (qsizetype index = 1; index < lines.size(); ++index) {
        const QByteArray line = lines[index].trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon > 0)
            seen.headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
    }
    seen.host = QString::fromLatin1(seen.headers.value("host"));
    m_requests.append(seen);

    const QString url = QStringLiteral("https://") + seen.host + seen.target;
    ServedAnswer answer;
    answer.status = 404;
    auto found = m_routes.find(url);
    if (found != m_routes.end() && !found->isEmpty()) {
        // Copied before the queue changes. With times = 1 the counter drops to 0 and the entry
        // goes, so the next request gets the answer queued behind it.
        answer = found->first();
        if (found->first().times > 0 && --found->first().times == 0)
            found->removeFirst();
    }
    // Content-Length counts the whole body even when stallAfter cuts it, which keeps the client
    // waiting for the rest.
    QByteArray head = "HTTP/1.1 " + QByteArray::number(answer.status) + " Answer\r\nContent-Length: "
                      + QByteArray::number(answer.body.size()) + "\r\nConnection: close\r\n";
    for (const auto &header : std::as_const(answer.headers))
        head += header.first + ": " + header.second + "\r\n";
    socket->write(head + "\r\n");
    // The body goes out a piece at a time as the client takes it: a whole package handed to the
    // socket at once can sit in its TLS buffers. The client closes after Content-Length bytes.
    auto rest = std::make_shared<QByteArray>(answer.stallAfter >= 0 ? answer.body.left(answer.stallAfter) : answer.body);
    auto pump = [socket, rest] {
        constexpr qsizetype kPiece = 32768;
        // A body of 300000 bytes goes out as nine pieces of 32768 and one of 5088. When the rest
        // is empty, later signals do nothing.
        while (!rest->isEmpty() && socket->bytesToWrite() + socket->encryptedBytesToWrite() < kPiece) {
            socket->write(rest->left(kPiece));
            rest->remove(0, std::min(kPiece, rest->size()));
        }
    };
    connect(socket, &QSslSocket::encryptedBytesWritten, socket, pump);
    pump();
}

ServedAnswer served(int status, const QByteArray &body)
{
    ServedAnswer answer;
    answer.status = status;
    answer.body = body;
    return answer;
}

ServedAnswer redirectTo(int status, const QString &location, int times)
{
    ServedAnswer answer;
    answer.status = status;
    answer.headers.append({QByteArrayLiteral("Location"), location.toLatin1()});
    answer.times = times;
    return answer;
}

ServedAnswer stalledAfter(const QByteArray &body, qint64 bytes, int times)
{
    ServedAnswer answer = served(200, body);
    answer.stallAfter = bytes;
    answer.times = times;
    return answer;
}

QByteArray releaseRecord(const QString &tag, const QJsonArray &assets, bool draft, const QJsonValue &prerelease)
{
    QJsonObject record{{QStringLiteral("tag_name"), tag}, {QStringLiteral("draft"), draft}, {QStringLiteral("assets"), assets}};
    // An undefined value leaves the key out, so a test can serve a record that lacks it.
    if (!prerelease.isUndefined())
        record.insert(QStringLiteral("prerelease"), prerelease);
    return QJsonDocument(record).toJson(QJsonDocument::Compact);
}

QJsonObject releaseAsset(const QString &name, const QByteArray &content, const QString &tag, const QString &repositoryPath)
{
    return QJsonObject{
        {QStringLiteral("name"), name},
        {QStringLiteral("state"), QStringLiteral("uploaded")},
        {QStringLiteral("size"), double(content.size())},
        {QStringLiteral("digest"), QStringLiteral("sha256:") + QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex())},
        {QStringLiteral("browser_download_url"),
         QStringLiteral("https://github.com") + repositoryPath + QStringLiteral("/releases/download/") + tag + QLatin1Char('/') + name},
    };
}
