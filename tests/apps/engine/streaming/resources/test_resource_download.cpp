// Downloads of trusted resources from a local HTTPS mirror that this test starts (a Python
// http.server over ssl, with a certificate made for this run and trusted by the service under test
// only): the complete path to "installed", resume with a range request, every response the trusted
// entry refuses, redirects, an untrusted certificate, cancel and resume, and a full disk.

#include "resource_test_support.h"

#include "apps/engine/streaming/resources/resource_commands.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkInterface>
#include <QSslCertificate>
#include <QTemporaryDir>

#include <cstring>

namespace test_resource_download {

using namespace resource_test;

namespace {

QJsonObject reply(bool ok, const QString &error)
{
    return QJsonObject{{QStringLiteral("ok"), ok}, {QStringLiteral("error"), error}};
}

bool run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    return process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

} // namespace

class TestResourceDownload : public QObject
{
    Q_OBJECT

    QTemporaryDir m_folder;
    QString m_files;
    QProcess m_mirror;
    int m_httpsPort = 0;
    int m_httpPort = 0;
    QSslConfiguration m_tls;
    QByteArray m_content;
    QByteArray m_digest;
    int m_serial = 0;
    QString m_root;
    // An address of this machine that is not a loopback one, when it has one: proxies named by the
    // environment are skipped for loopback hosts anyway.
    QString m_outerAddress;

    static constexpr qint64 kSize = 40000;

    QString url(const QString &mode, const QString &name = QStringLiteral("file-a"), const QString &host = QStringLiteral("localhost")) const
    {
        return QStringLiteral("https://%1:%2/%3/%4").arg(host).arg(m_httpsPort).arg(mode, name);
    }

    // Every request the two servers saw, in order.
    QList<QJsonObject> requests() const
    {
        QList<QJsonObject> seen;
        for (const QByteArray &line : readFile(m_folder.filePath("mirror.log")).split('\n')) {
            if (!line.isEmpty())
                seen.append(QJsonDocument::fromJson(line).object());
        }
        return seen;
    }

    // A service with one resource "model-a" on the given mirrors, its start-up scan over.
    std::unique_ptr<ResourceService> service(const QStringList &mirrors, bool trusted = true, QByteArray digest = {},
                                             qint64 bytes = kSize, QString root = {})
    {
        m_root = root.isEmpty() ? m_folder.filePath(QStringLiteral("store-%1/resources-v1").arg(++m_serial)) : root;
        auto created = std::make_unique<ResourceService>(
            m_root, QList<TrustedResource>{entry("model-a", digest.isEmpty() ? m_digest : digest, bytes, mirrors)}, nullptr,
            trusted ? m_tls : QSslConfiguration::defaultConfiguration());
        if (!scanEnded(*created))
            return nullptr;
        return created;
    }

    QString resourceFile() const { return m_root + QStringLiteral("/model-a/1.0/resource"); }
    QString downloadFile() const { return resourceFile() + QStringLiteral(".partial"); }
    qint64 downloadSize() const { return QFileInfo(downloadFile()).size(); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_folder.isValid());
        m_files = m_folder.filePath("files");
        QVERIFY(QDir().mkpath(m_files));
        for (const QHostAddress &address : QNetworkInterface::allAddresses()) {
            if (address.protocol() == QAbstractSocket::IPv4Protocol && !address.isLoopback() && !address.isLinkLocal()) {
                m_outerAddress = address.toString();
                break;
            }
        }
        const QString cert = m_folder.filePath("mirror.crt");
        const QString key = m_folder.filePath("mirror.key");
        QVERIFY(run("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                                "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=localhost",
                                "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1" + (m_outerAddress.isEmpty() ? QString() : ",IP:" + m_outerAddress)}));
        m_tls = QSslConfiguration::defaultConfiguration();
        m_tls.addCaCertificates(QSslCertificate::fromPath(cert));
        QCOMPARE(m_tls.caCertificates().isEmpty(), false);

        m_content = randomBytes(kSize, 11);
        QVERIFY(writeFile(m_files + "/file-a", m_content));
        m_digest = sha256sumOf(m_files + "/file-a");
        QCOMPARE(m_digest.size(), 64);

        m_mirror.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_mirror.start("python3", {QStringLiteral(ZOLV_TRUSTED_MIRROR_SCRIPT), cert, key, m_files, m_folder.filePath("mirror.log")});
        QVERIFY(m_mirror.waitForStarted());
        QVERIFY(QTest::qWaitFor([&] { return m_mirror.canReadLine() || m_mirror.state() != QProcess::Running; }, 20000));
        const QList<QByteArray> ports = m_mirror.readLine().trimmed().split(' ');
        QCOMPARE(ports.value(0), QByteArray("ports"));
        m_httpsPort = ports.value(1).toInt();
        m_httpPort = ports.value(2).toInt();
        QVERIFY(m_httpsPort > 0 && m_httpPort > 0);
    }

    void cleanupTestCase()
    {
        m_mirror.closeWriteChannel();
        if (!m_mirror.waitForFinished(5000)) {
            m_mirror.kill();
            m_mirror.waitForFinished();
        }
    }

    // A proxy named by the environment on a dead port changes nothing: the service uses none.
    void aFullDownloadInstalls()
    {
        qputenv("https_proxy", "http://127.0.0.1:9");
        qputenv("HTTPS_PROXY", "http://127.0.0.1:9");
        auto resources = service({url("full", "file-a", m_outerAddress.isEmpty() ? QStringLiteral("localhost") : m_outerAddress)});
        QVERIFY(resources);
        FinishedWatch finished(*resources);
        QStringList states;
        connect(resources.get(), &ResourceService::changed, this,
                [&] { states.append(resourceStatus(*resources, "model-a").value("state").toString()); });
        const qsizetype before = requests().size();
        QCOMPARE(resourceCommand(*resources, "resourceInstall", {{"id", "model-a"}}), reply(true, ""));
        const QList<QVariant> outcome = finished.next();
        qunsetenv("https_proxy");
        qunsetenv("HTTPS_PROXY");
        QCOMPARE(outcome, (QList<QVariant>{"model-a", true, ""}));
        QCOMPARE(states.first(), QStringLiteral("downloading"));
        QVERIFY2(states.contains("verifying"), qPrintable(states.join(',')));
        QCOMPARE(states.last(), QStringLiteral("installed"));
        QCOMPARE(readFile(resourceFile()), m_content);
        QVERIFY(!QFileInfo::exists(downloadFile()));
        const QList<QJsonObject> seen = requests().mid(before);
        QCOMPARE(seen.size(), 1);
        QCOMPARE(seen.first().value("range"), QJsonValue());
        // The report names the root, but no digest, mirror or other path.
        const QJsonObject status = resources->status();
        const QString text = QString::fromUtf8(QJsonDocument(status).toJson());
        QCOMPARE(status.value("root").toString(), m_root);
        for (const QString &hidden : {QString::fromLatin1(m_digest), QStringLiteral("https:"), QStringLiteral("/model-a/")})
            QVERIFY2(!text.contains(hidden), qPrintable(hidden));
        QCOMPARE(resourceStatus(*resources, "model-a").value("received"), QJsonValue(kSize));
    }

    void aRetryResumesWithARange_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("error");
        QTest::newRow("fitting 206") << "full" << "";
        QTest::newRow("200 restarts from 0") << "whole" << "";
        const QString badRange = QStringLiteral("Invalid Content-Range for trusted resource");
        QTest::newRow("wrong start") << "range-start" << badRange;
        QTest::newRow("wrong end") << "range-end" << badRange;
        QTest::newRow("wrong total") << "range-total" << badRange;
        QTest::newRow("no Content-Range") << "range-none" << badRange;
    }

    void aRetryResumesWithARange()
    {
        QFETCH(QString, mode);
        QFETCH(QString, error);
        auto resources = service({url("half"), url(mode)});
        QVERIFY(resources);
        FinishedWatch finished(*resources);
        QVERIFY(resources->install("model-a", 0));
        QCOMPARE(finished.nextError(), QStringLiteral("Incomplete resource response"));
        const QJsonObject failed = resourceStatus(*resources, "model-a");
        QCOMPARE(failed.value("state"), QJsonValue("failed"));
        QCOMPARE(failed.value("received"), QJsonValue(kSize / 2));
        QCOMPARE(downloadSize(), kSize / 2);

        const qsizetype before = requests().size();
        QCOMPARE(resourceCommand(*resources, "resourceRetry", {{"id", "model-a"}, {"mirror", 1}}), reply(true, ""));
        QCOMPARE(finished.nextError(), error);
        const QList<QJsonObject> seen = requests().mid(before);
        QCOMPARE(seen.size(), 1);
        QCOMPARE(seen.first().value("range"), QJsonValue("bytes=20000-"));
        if (error.isEmpty()) {
            QCOMPARE(readFile(resourceFile()), m_content);
            QVERIFY(!QFileInfo::exists(downloadFile()));
        } else {
            QCOMPARE(resourceStatus(*resources, "model-a").value("state"), QJsonValue("failed"));
            QCOMPARE(downloadSize(), kSize / 2);
            QVERIFY(!QFileInfo::exists(resourceFile()));
        }
    }

    void responsesThatDoNotFitAreRefused_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("error");
        const QString badLength = QStringLiteral("Response length does not match trusted resource");
        QTest::newRow("wrong Content-Length") << "length-wrong" << badLength;
        QTest::newRow("Content-Length not a number") << "length-nan" << badLength;
        QTest::newRow("no Content-Length") << "length-none" << "";
        QTest::newRow("longer body") << "longer" << "Response exceeds trusted byte count";
        QTest::newRow("404") << "missing" << "Unexpected HTTP status: 404";
    }

    void responsesThatDoNotFitAreRefused()
    {
        QFETCH(QString, mode);
        QFETCH(QString, error);
        auto resources = service({url(mode)});
        QVERIFY(resources);
        FinishedWatch finished(*resources);
        QVERIFY(resources->install("model-a", 0));
        QCOMPARE(finished.nextError(), error);
        QCOMPARE(resourceStatus(*resources, "model-a").value("state"), QJsonValue(error.isEmpty() ? "installed" : "failed"));
        if (error.isEmpty())
            QCOMPARE(readFile(resourceFile()), m_content);
        else
            QVERIFY2(downloadSize() <= kSize, qPrintable(QString::number(downloadSize())));
    }

    // A download file longer than the trusted size is not a resume point: it starts again from 0.
    void anOversizedDownloadFileStartsAgain()
    {
        auto resources = service({url("full")});
        QVERIFY(resources);
        QVERIFY(QDir().mkpath(QFileInfo(downloadFile()).path()));
        QVERIFY(writeFile(downloadFile(), m_content + "left over"));
        FinishedWatch finished(*resources);
        const qsizetype before = requests().size();
        QVERIFY(resources->install("model-a", 0));
        QCOMPARE(finished.nextError(), QString());
        QCOMPARE(requests().mid(before).value(0).value("range"), QJsonValue());
        QCOMPARE(readFile(resourceFile()), m_content);
    }

    void aWrongDigestDeletesTheDownload()
    {
        QByteArray other = m_digest;
        other[0] = other[0] == 'a' ? 'b' : 'a';
        auto resources = service({url("full")}, true, other);
        QVERIFY(resources);
        FinishedWatch finished(*resources);
        QVERIFY(resources->install("model-a", 0));
        QCOMPARE(finished.nextError(), QStringLiteral("Resource SHA-256 does not match trusted manifest"));
        QVERIFY(!QFileInfo::exists(downloadFile()));
        QVERIFY(!QFileInfo::exists(resourceFile()));
        const qsizetype before = requests().size();
        QVERIFY(resources->install("model-a", 0));
        QCOMPARE(finished.nextError(), QStringLiteral("Resource SHA-256 does not match trusted manifest"));
        QCOMPARE(requests().mid(before).value(0).value("range"), QJsonValue());
    }

    void redirectsAndCertificates_data()
    {
        QTest::addColumn<QString>("mirror");
        QTest::addColumn<bool>("trusted");
        QTest::addColumn<bool>("installs");
        QTest::newRow("to HTTPS on the other name") << url("redirect-https") << true << true;
        QTest::newRow("to plain HTTP") << url("redirect-http") << true << false;
        QTest::newRow("untrusted certificate") << url("full") << false << false;
    }

    void redirectsAndCertificates()
    {
        QFETCH(QString, mirror);
        QFETCH(bool, trusted);
        QFETCH(bool, installs);
        auto resources = service({mirror}, trusted);
        QVERIFY(resources);
        FinishedWatch finished(*resources);
        const qsizetype before = requests().size();
        QVERIFY(resources->install("model-a", 0));
        const QString error = finished.nextError();
        const QList<QJsonObject> seen = requests().mid(before);
        for (const QJsonObject &request : seen)
            QCOMPARE(request.value("server"), QJsonValue("https"));
        if (installs) {
            QCOMPARE(error, QString());
            QCOMPARE(seen.size(), 2);
            QCOMPARE(seen.last().value("path"), QJsonValue("/full/file-a"));
            QCOMPARE(readFile(resourceFile()), m_content);
            return;
        }
        QVERIFY2(!error.isEmpty() && error != "<none>", qPrintable(error));
        QCOMPARE(resourceStatus(*resources, "model-a").value("state"), QJsonValue("failed"));
        QCOMPARE(downloadSize(), 0);
        if (!trusted) {
            // Refused in the handshake: no request reached the handler.
            QVERIFY2(error.contains("SSL", Qt::CaseInsensitive) || error.contains("certificate", Qt::CaseInsensitive), qPrintable(error));
            QCOMPARE(seen.size(), 0);
        }
    }

    // One byte every 100 ms: progress shows in the pushes, a cancel pauses and keeps what came, and
    // a retry resumes from there.
    void aCancelledDownloadPausesAndResumes()
    {
        auto resources = service({url("drip"), url("full")});
        QVERIFY(resources);
        FinishedWatch finished(*resources);
        QList<qint64> received;
        connect(resources.get(), &ResourceService::changed, this, [&] {
            const qint64 now = resourceStatus(*resources, "model-a").value("received").toInteger();
            if (received.isEmpty() || received.last() != now)
                received.append(now);
        });
        QVERIFY(resources->install("model-a", 0));
        QTRY_VERIFY_WITH_TIMEOUT(received.size() >= 4, 20000);
        QVERIFY(std::is_sorted(received.cbegin(), received.cend()));
        QString error;
        QVERIFY(!resources->install("model-a", 1, &error));
        QCOMPARE(error, QStringLiteral("Another resource operation is running"));
        QVERIFY(!resources->remove("model-a", &error));
        QCOMPARE(error, QStringLiteral("A resource operation is running"));
        QCOMPARE(resourceCommand(*resources, "resourceCancel", {}), reply(true, ""));
        QCOMPARE(finished.next(), (QList<QVariant>{"model-a", false, "Cancelled"}));
        const QJsonObject paused = resourceStatus(*resources, "model-a");
        QCOMPARE(paused.value("state"), QJsonValue("paused"));
        QCOMPARE(paused.value("error"), QJsonValue("Cancelled"));
        const qint64 kept = paused.value("received").toInteger();
        QVERIFY(kept >= 3 && kept < kSize);
        QCOMPARE(downloadSize(), kept);
        QCOMPARE(readFile(downloadFile()), m_content.left(kept));

        const qsizetype before = requests().size();
        QCOMPARE(resourceCommand(*resources, "resourceRetry", {{"id", "model-a"}, {"mirror", 1}}), reply(true, ""));
        QCOMPARE(finished.nextError(), QString());
        QCOMPARE(requests().mid(before).value(0).value("range"), QJsonValue(QStringLiteral("bytes=%1-").arg(kept)));
        QCOMPARE(readFile(resourceFile()), m_content);
    }

    // The store on a 1 MiB tmpfs: a download that does not fit fails with the file's own text and
    // keeps what it wrote; an installation that cannot be committed leaves the earlier file.
    void aFullDiskKeepsWhatWasThere()
    {
        const QString mountPoint = m_folder.filePath("small-disk");
        QVERIFY(QDir().mkpath(mountPoint));
        if (!run("mount", {"-t", "tmpfs", "-o", "size=1m", "tmpfs", mountPoint}))
            QSKIP("a tmpfs cannot be mounted here (it needs root)");
        const auto unmount = qScopeGuard([&] { run("umount", {mountPoint}); });
        const QString diskFull = QString::fromLocal8Bit(std::strerror(ENOSPC));

        const qint64 big = 2 * 1048576;
        QVERIFY(writeFile(m_files + "/file-big", randomBytes(big, 12)));
        auto resources = service({url("full", "file-big")}, true, sha256sumOf(m_files + "/file-big"), big,
                                 mountPoint + "/resources-v1");
        QVERIFY(resources);
        FinishedWatch finished(*resources);
        QVERIFY(resources->install("model-a", 0));
        const QString error = finished.nextError();
        QVERIFY2(error.contains(diskFull), qPrintable(error));
        QCOMPARE(resourceStatus(*resources, "model-a").value("state"), QJsonValue("failed"));
        QVERIFY(downloadSize() > 0 && downloadSize() < big);
        QVERIFY(resources->remove("model-a"));
        resources.reset();

        // An earlier file of 600 KiB in place; the copy of a verified 600 KiB file cannot fit beside it.
        const qint64 size = 600 * 1024;
        const QString source = m_folder.filePath("fits-once");
        QVERIFY(writeFile(source, randomBytes(size, 13)));
        QVERIFY(QDir().mkpath(mountPoint + "/resources-v1/model-a/1.0"));
        const QByteArray earlier = randomBytes(size, 14);
        QVERIFY(writeFile(mountPoint + "/resources-v1/model-a/1.0/resource", earlier));
        resources = service({}, true, sha256sumOf(source), size, mountPoint + "/resources-v1");
        QVERIFY(resources);
        FinishedWatch imported(*resources);
        QVERIFY(resources->importFile("model-a", source));
        const QString importError = imported.nextError();
        QVERIFY2(importError.contains(diskFull), qPrintable(importError));
        QCOMPARE(readFile(resourceFile()), earlier);
        QCOMPARE(QDir(mountPoint + "/resources-v1/model-a/1.0").entryList(QDir::Files), QStringList{"resource"});
    }
};

} // namespace test_resource_download

QTEST_GUILESS_MAIN(test_resource_download::TestResourceDownload)
#include "test_resource_download.moc"
