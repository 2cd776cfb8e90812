// The updater against a release service the test plays over TLS: versions and assets of the release
// record, the transport rules (redirects, sizes, statuses, time-outs), the download into the cache,
// the cache's own checks and clean-up, and the re-verification before an installer runs.

#include "apps/desktop/update/software_update.h"
#include "release_service.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace test_software_update {

using zolv::desktop::SoftwareUpdate;

namespace {

const QString &kRepository = kServedRepository;
const QString &kApi = kServedApi;
const QString &kTag = kServedTag;
const QString kAssetName = QStringLiteral("Zolv-Linux-amd64.deb");
// Has to equal the address releaseAsset() builds from kTag and kAssetName, because routes are
// looked up by the exact string. A new tag or asset name must be changed here too, or the download
// gets the service's 404.
const QString kDownload = QStringLiteral("https://github.com/zolv-app/zolv/releases/download/v1.0.13/Zolv-Linux-amd64.deb");
const QString kAssetHostUrl = QStringLiteral("https://objects.githubusercontent.com/github-production-release-asset/42/package");
// The updater's status texts are compared word for word, so a reworded message there needs the
// same change here.
const QString kNotReady = QStringLiteral("当前平台的更新安装包尚未就绪");
const QString kInvalidVersion = QStringLiteral("更新版本信息无效");
const QString kBadUrl = QStringLiteral("更新下载地址无效");
// Upper limit of one wait. It must stay well above the shortened budgets of 800 and 2000 ms that
// the time-out tests set.
constexpr int kWaitMs = 15000;

// Repeatable content: byte i is seed + (i * 31) % 251, so for 'z' (122) byte 9 is 122 + 28 = 150.
// Two seeds give the same size with other bytes at each position. The pattern repeats after 251
// bytes, which does not divide 32768, so neighbouring pieces of the service differ and a swapped
// one would show.
QByteArray packageBytes(qsizetype size, char seed = 'z')
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype index = 0; index < size; ++index)
        bytes[index] = char(seed + index * 31 % 251);
    return bytes;
}

// Hidden files are listed as well, so a leftover partial file with a dot name is noticed. A
// directory that does not exist gives an empty list too.
QStringList cacheFiles(const QString &directory)
{
    return QDir(directory).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

// The name the updater is expected to give a package: version, the first 12 lower-case hex digits
// of its SHA-256, and the suffix, as in Zolv-update-1.0.13-0123456789ab.deb.
QString cachedName(const QString &version, const QByteArray &content, const QString &suffix = QStringLiteral("deb"))
{
    return QStringLiteral("Zolv-update-%1-%2.%3")
        .arg(version, QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex().left(12)), suffix);
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    // WriteOnly truncates, so an existing package is replaced as a whole. The file is closed on
    // return, before the updater looks at it.
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace

// One service lasts for the whole run, since starting it means running openssl, while the cache
// and the network manager are made anew for each data row. The updaters are locals of the test
// functions, so they are gone before cleanup() deletes the manager they were given.
class TestSoftwareUpdate : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<ReleaseService> m_service;
    std::unique_ptr<QTemporaryDir> m_cache;
    std::unique_ptr<QNetworkAccessManager> m_network;

    // A subfolder that does not exist at first: tests that plant files must create it. Files put
    // directly into m_cache stay out of cacheFiles().
    QString cacheDirectory() const { return m_cache->filePath(QStringLiteral("updates")); }

    // By default an older development build, so the release in kTag counts as an update. The fixed
    // kind makes the tests expect the Debian package whatever system they run on. The manager is
    // passed as a plain pointer and stays owned by m_network.
    std::unique_ptr<SoftwareUpdate> updater(const QString &version = QStringLiteral("1.0.12-dev"), const QString &repository = kRepository,
                                            int kind = SoftwareUpdate::DebianX64)
    {
        return std::make_unique<SoftwareUpdate>(repository, version, cacheDirectory(), m_network.get(), kind);
    }

    // Checks and waits until the check ends.
    static void checkAndWait(SoftwareUpdate &update)
    {
        update.check(true);
        // The wait runs the event loop, which the service needs as well because it lives on this
        // thread. A time-out marks the test as failed but returns from this helper only; the
        // caller still goes on to its comparisons.
        QTRY_VERIFY_WITH_TIMEOUT(!update.busy(), kWaitMs);
    }

    // Needs a check that found a release. The wait ends after a failure just as after a success,
    // so callers compare the phase or status themselves.
    static void downloadAndWait(SoftwareUpdate &update)
    {
        update.downloadAndInstall();
        QTRY_VERIFY_WITH_TIMEOUT(!update.busy(), kWaitMs);
    }

    // Routes the record only. The package itself has to be routed under kDownload by the test,
    // otherwise its request ends in a 404.
    void serveRelease(const QByteArray &content, const QString &name = kAssetName)
    {
        m_service->route(kApi, served(200, releaseRecord(kTag, QJsonArray{releaseAsset(name, content, kTag)})));
    }

private slots:
    void initTestCase()
    {
        m_service = std::make_unique<ReleaseService>();
        // When this fails Qt Test runs none of the test functions, so a missing openssl shows up
        // once, with its reason.
        QVERIFY2(m_service->start(), qPrintable(m_service->error()));
    }

    void init()
    {
        m_service->reset();
        m_cache = std::make_unique<QTemporaryDir>();
        QVERIFY(m_cache->isValid());
        // A fresh manager per test: no connection of one test serves the next.
        m_network.reset(m_service->createNetworkManager(nullptr));
    }

    void versionsOfTheRelease_data()
    {
        QTest::addColumn<QString>("current");
        QTest::addColumn<QString>("tag");
        QTest::addColumn<bool>("draft");
        // A QJsonValue column lets a row pass a boolean, a text or Undefined; with Undefined
        // releaseRecord() leaves the key out.
        QTest::addColumn<QJsonValue>("prerelease");
        QTest::addColumn<QString>("phase");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("available");
        const QString found = QStringLiteral("发现新版本 1.0.13");
        QTest::newRow("dev build, newer tag") << "1.0.12-dev" << "v1.0.13" << false << QJsonValue(false) << "available" << found << "1.0.13";
        QTest::newRow("tag without v") << "1.0.12" << "1.0.13" << false << QJsonValue(false) << "available" << found << "1.0.13";
        QTest::newRow("equal versions") << "1.0.12" << "1.0.12" << false << QJsonValue(false) << "current" << "已是最新版本" << "";
        QTest::newRow("older release") << "1.0.12" << "v1.0.11" << false << QJsonValue(false) << "current" << "已是最新版本" << "";
        QTest::newRow("newer by the middle number") << "1.0.12" << "v1.1.0" << false << QJsonValue(false) << "available"
                                                    << "发现新版本 1.1.0" << "1.1.0";
        // From here on each row breaks one rule for a usable release: three numbers, no leading
        // zero, no suffix, no draft, and a prerelease that is present and the boolean false.
        QTest::newRow("two numbers") << "1.0.12" << "1.0" << false << QJsonValue(false) << "error" << kInvalidVersion << "";
        QTest::newRow("leading zero") << "1.0.12" << "01.0.13" << false << QJsonValue(false) << "error" << kInvalidVersion << "";
        QTest::newRow("dev tag") << "1.0.12" << "v1.0.13-dev" << false << QJsonValue(false) << "error" << kInvalidVersion << "";
        QTest::newRow("draft") << "1.0.12" << "v1.0.13" << true << QJsonValue(false) << "error" << kInvalidVersion << "";
        QTest::newRow("prerelease") << "1.0.12" << "v1.0.13" << false << QJsonValue(true) << "error" << kInvalidVersion << "";
        QTest::newRow("prerelease as text") << "1.0.12" << "v1.0.13" << false << QJsonValue(QStringLiteral("false")) << "error"
                                            << kInvalidVersion << "";
        QTest::newRow("prerelease missing") << "1.0.12" << "v1.0.13" << false << QJsonValue(QJsonValue::Undefined) << "error"
                                            << kInvalidVersion << "";
    }

    void versionsOfTheRelease()
    {
        QFETCH(QString, current);
        QFETCH(QString, tag);
        QFETCH(bool, draft);
        QFETCH(QJsonValue, prerelease);
        QFETCH(QString, phase);
        QFETCH(QString, status);
        QFETCH(QString, available);
        const QByteArray content = packageBytes(1000);
        // The asset's address is built from the row's own tag. A row therefore cannot fail because
        // tag and download path disagree, only because of the version or the flags.
        m_service->route(kApi, served(200, releaseRecord(tag, QJsonArray{releaseAsset(kAssetName, content, tag)}, draft, prerelease)));
        auto update = updater(current);
        checkAndWait(*update);
        QCOMPARE(update->status(), status);
        QCOMPARE(update->phase(), phase);
        QCOMPARE(update->availableVersion(), available);
        // An empty version and "no update" have to go together, in the error rows as well as in
        // the current ones.
        QCOMPARE(update->updateAvailable(), !available.isEmpty());
    }

    void assetsOfTheRelease_data()
    {
        QTest::addColumn<QJsonArray>("assets");
        QTest::addColumn<QString>("status");
        const QByteArray content = packageBytes(1000);
        const QJsonObject good = releaseAsset(kAssetName, content, kTag);
        // Copies the valid asset and replaces one field, so a refused row has a single cause.
        auto with = [&good](const QString &key, const QJsonValue &value) {
            QJsonObject changed = good;
            changed.insert(key, value);
            return changed;
        };
        const QString found = QStringLiteral("发现新版本 1.0.13");
        QTest::newRow("one match among others") << QJsonArray{releaseAsset(QStringLiteral("Zolv-Windows-x64.exe"), content, kTag), good,
                                                              releaseAsset(QStringLiteral("Zolv-Linux-arm64.deb"), content, kTag)}
                                                << found;
        // Extra text between the platform part and the extension is accepted, and the address
        // follows the longer name.
        QTest::newRow("suffixed name") << QJsonArray{releaseAsset(QStringLiteral("Zolv-Linux-amd64_1.0.13.deb"), content, kTag)} << found;
        // 2147483648 is 2 GiB exactly and still allowed; the row with one more byte is refused.
        // The tiny real content does not matter, since this test stops after the check.
        QTest::newRow("largest size") << QJsonArray{with(QStringLiteral("size"), 2147483648.0)} << found;
        // toUpper() also changes the prefix, so "SHA256" is turned back and only the hex digits
        // stay in upper case.
        QTest::newRow("upper-case digest") << QJsonArray{with(QStringLiteral("digest"), good.value(QStringLiteral("digest")).toString().toUpper().replace(QStringLiteral("SHA256"), QStringLiteral("sha256")))}
                                           << found;
        // Both names fit the platform. The updater must not pick one of them, so an ambiguous
        // release counts as not ready.
        QTest::newRow("two matches") << QJsonArray{good, releaseAsset(QStringLiteral("Zolv-Linux-amd64-full.deb"), content, kTag)} << kNotReady;
        QTest::newRow("no match") << QJsonArray{releaseAsset(QStringLiteral("Zolv-Windows-x64.msi"), content, kTag)} << kNotReady;
        QTest::newRow("name case differs") << QJsonArray{releaseAsset(QStringLiteral("zolv-linux-amd64.deb"), content, kTag)} << kNotReady;
        QTest::newRow("not uploaded") << QJsonArray{with(QStringLiteral("state"), QStringLiteral("starter"))} << kNotReady;
        QTest::newRow("size 0") << QJsonArray{with(QStringLiteral("size"), 0)} << kNotReady;
        QTest::newRow("size above 2 GiB") << QJsonArray{with(QStringLiteral("size"), 2147483649.0)} << kNotReady;
        QTest::newRow("fractional size") << QJsonArray{with(QStringLiteral("size"), 10.5)} << kNotReady;
        QTest::newRow("size as text") << QJsonArray{with(QStringLiteral("size"), QStringLiteral("1000"))} << kNotReady;
        // Has the 64 digits of a SHA-256 value, so only the prefix is wrong; the next row keeps
        // the prefix and is one digit short.
        QTest::newRow("another digest form") << QJsonArray{with(QStringLiteral("digest"), QStringLiteral("sha512:") + QString(64, QLatin1Char('a')))}
                                             << kNotReady;
        QTest::newRow("short digest") << QJsonArray{with(QStringLiteral("digest"), QStringLiteral("sha256:") + QString(63, QLatin1Char('a')))}
                                      << kNotReady;
        QTest::newRow("another repository") << QJsonArray{releaseAsset(kAssetName, content, kTag, QStringLiteral("/zolv-app/other"))} << kNotReady;
        QTest::newRow("url with a query") << QJsonArray{with(QStringLiteral("browser_download_url"), kDownload + QStringLiteral("?x=1"))}
                                          << kNotReady;
        // The name field stays right in this row and the next, which shows that tag and file name
        // inside the address are compared as well. The copy is needed because replace() changes
        // the string in place.
        QTest::newRow("another tag segment")
            << QJsonArray{with(QStringLiteral("browser_download_url"), QString(kDownload).replace(QStringLiteral("v1.0.13"), QStringLiteral("v1.0.14")))}
            << kNotReady;
        QTest::newRow("another file segment")
            << QJsonArray{with(QStringLiteral("browser_download_url"), QString(kDownload).replace(QStringLiteral("amd64.deb"), QStringLiteral("amd64x.deb")))}
            << kNotReady;
        QTest::newRow("plain http url")
            << QJsonArray{with(QStringLiteral("browser_download_url"), QString(kDownload).replace(QStringLiteral("https"), QStringLiteral("http")))}
            << kNotReady;
        QJsonArray many;
        for (int index = 0; index < 256; ++index)
            many.append(releaseAsset(QStringLiteral("other-%1.zip").arg(index), content, kTag));
        // Copied while all 256 entries are still foreign, so adding the good one later makes 257.
        QJsonArray tooMany = many;
        // The match takes the last place, index 255, so the row passes only if the search reaches
        // the end of the longest allowed list.
        many.replace(255, good);
        QTest::newRow("256 assets") << many << found;
        // The limit counts all assets, not the matching ones, and going over it gives a different
        // text from a missing package.
        tooMany.append(good);
        QTest::newRow("257 assets") << tooMany << QStringLiteral("更新安装包信息无效");
    }

    void assetsOfTheRelease()
    {
        QFETCH(QJsonArray, assets);
        QFETCH(QString, status);
        m_service->route(kApi, served(200, releaseRecord(kTag, assets)));
        auto update = updater();
        checkAndWait(*update);
        QCOMPARE(update->status(), status);
        // The expected flag is read from the text: only a status starting with "发现" ("found")
        // means an update.
        QCOMPARE(update->updateAvailable(), status.startsWith(QStringLiteral("发现")));
    }

    void recordWithoutAssetsArrayIsInvalid()
    {
        // The tag is valid and assets is an object instead of an array, so the complaint has to be
        // about the package information.
        m_service->route(kApi, served(200, R"({"tag_name":"v1.0.13","draft":false,"prerelease":false,"assets":{}})"));
        auto update = updater();
        checkAndWait(*update);
        QCOMPARE(update->status(), QStringLiteral("更新安装包信息无效"));
        // Without the reset the first route, which answers without limit, would stay in front and
        // the second record would never be served.
        m_service->reset();
        // Valid JSON but no object, so there is no tag to read and the version is reported. The
        // same updater is used on purpose: a failed check must not block the next one.
        m_service->route(kApi, served(200, "[1, 2]"));
        checkAndWait(*update);
        QCOMPARE(update->status(), kInvalidVersion);
    }

    void repositoryRules_data()
    {
        QTest::addColumn<QString>("repository");
        QTest::addColumn<QString>("version");
        QTest::addColumn<bool>("valid");
        QTest::newRow("plain") << kRepository << "1.0.12" << true;
        QTest::newRow(".git suffix") << kRepository + ".git" << "1.0.12" << false;
        QTest::newRow("query") << kRepository + "?tab=readme" << "1.0.12" << false;
        QTest::newRow("fourth path part") << kRepository + "/releases" << "1.0.12" << false;
        QTest::newRow("trailing slash") << kRepository + "/" << "1.0.12" << false;
        QTest::newRow("another host") << "https://example.org/zolv-app/zolv" << "1.0.12" << false;
        QTest::newRow("plain http") << "http://github.com/zolv-app/zolv" << "1.0.12" << false;
        QTest::newRow("another port") << "https://github.com:8443/zolv-app/zolv" << "1.0.12" << false;
        QTest::newRow("user info") << "https://me@github.com/zolv-app/zolv" << "1.0.12" << false;
        QTest::newRow("dot repository") << "https://github.com/zolv-app/.." << "1.0.12" << false;
        // The repository is fine here; an unusable current version alone makes repositoryValid()
        // false.
        QTest::newRow("bad current version") << kRepository << "1.0" << false;
    }

    void repositoryRules()
    {
        QFETCH(QString, repository);
        QFETCH(QString, version);
        QFETCH(bool, valid);
        // A good release is served for the invalid rows too. If the updater asked for it, the
        // check would succeed, so the refusal has to come from the rules.
        serveRelease(packageBytes(100));
        auto update = updater(version, repository);
        QCOMPARE(update->repositoryValid(), valid);
        checkAndWait(*update);
        if (valid) {
            QCOMPARE(update->phase(), QStringLiteral("available"));
            QCOMPARE(update->apiUrl().toString(), kApi);
            return;
        }
        QCOMPARE(update->status(), QStringLiteral("更新地址配置无效"));
        QCOMPARE(update->phase(), QStringLiteral("error"));
        // The refusal comes before the network: not a single request may have reached the service.
        QCOMPARE(m_service->requests().size(), 0);
    }

    // The request itself: the headers the service sees, and no range, also on a second attempt.
    void downloadReachesReadyWithTheProvedPackage()
    {
        // 2097169 bytes: the service sends 64 pieces of 32768 and a last one of 17, so the
        // transfer does not end on a piece boundary.
        const QByteArray content = packageBytes(2 * 1024 * 1024 + 17);
        serveRelease(content);
        m_service->route(kDownload, served(200, content));
        auto update = updater();
        QSignalSpy requested(update.get(), &SoftwareUpdate::installRequested);
        QList<double> progress;
        // changed is emitted for more than progress, so equal values in a row are dropped;
        // otherwise the step check below would meet steps of 0.
        connect(update.get(), &SoftwareUpdate::changed, this, [&] {
            if (progress.isEmpty() || progress.last() != update->progress())
                progress.append(update->progress());
        });
        checkAndWait(*update);
        QCOMPARE(update->phase(), QStringLiteral("available"));
        // Values from the check are thrown away, so the list covers the download alone.
        progress.clear();
        downloadAndWait(*update);
        QCOMPARE(update->status(), QStringLiteral("正在准备安装…"));
        QCOMPARE(update->phase(), QStringLiteral("ready"));
        const QString path = QDir(cacheDirectory()).filePath(cachedName(QStringLiteral("1.0.13"), content));
        QCOMPARE(requested.count(), 1);
        QCOMPARE(requested.first().first().toString(), path);
        QCOMPARE(update->packagePath(), path);
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(file.readAll() == content);
        // The finished package is the only file, so the partial file of the download must be gone
        // as well.
        QCOMPARE(cacheFiles(cacheDirectory()), QStringList{cachedName(QStringLiteral("1.0.13"), content)});
        // Progress rises in steps of at least half a percent up to the whole.
        QVERIFY(progress.size() >= 2);
        QCOMPARE(progress.last(), 1.0);
        // Half a percent is about 10486 bytes here. Only the final step to 1.0 may be smaller,
        // since the remainder can be any size.
        for (qsizetype index = 1; index < progress.size(); ++index)
            QVERIFY2(progress[index] - progress[index - 1] >= 0.005 || progress[index] == 1.0, qPrintable(QString::number(progress[index])));

        const QList<SeenRequest> seen = m_service->requests();
        // One request for the record, then one for the package; the indexes below rely on that
        // order.
        QCOMPARE(seen.size(), 2);
        // Taken from the CONNECT line, so it shows the host and port the updater really asked for,
        // whatever the Host header says.
        QCOMPARE(seen[0].tunnelHost, QStringLiteral("api.github.com:443"));
        QCOMPARE(seen[0].headers.value("accept"), QByteArray("application/vnd.github+json"));
        QCOMPARE(seen[1].tunnelHost, QStringLiteral("github.com:443"));
        QCOMPARE(seen[1].headers.value("accept"), QByteArray("application/octet-stream"));
        for (const SeenRequest &request : seen) {
            QCOMPARE(request.headers.value("user-agent"), QByteArray("Zolv-Updater"));
            QCOMPARE(request.headers.value("accept-encoding"), QByteArray("identity"));
            QCOMPARE(request.headers.value("x-github-api-version"), QByteArray("2022-11-28"));
            // No range means the package is asked for from its first byte.
            QVERIFY(!request.headers.contains("range"));
        }
        // In "ready" neither a check nor a download starts anything.
        update->check(true);
        update->downloadAndInstall();
        QCOMPARE(update->phase(), QStringLiteral("ready"));
        QCOMPARE(m_service->requests().size(), 2);
    }

    void transportRules_data()
    {
        // An empty downloadTarget serves the package at kDownload itself, otherwise kDownload
        // redirects there. sizeOffset adds or removes a byte against the size in the record, and
        // wrongContent keeps the size but changes the bytes.
        QTest::addColumn<QString>("recordTarget");
        QTest::addColumn<int>("recordRedirects");
        QTest::addColumn<QString>("downloadTarget");
        QTest::addColumn<int>("downloadStatus");
        QTest::addColumn<int>("sizeOffset");
        QTest::addColumn<bool>("wrongContent");
        QTest::addColumn<QString>("status");
        const QString ready = QStringLiteral("正在准备安装…");
        const QString failed = QStringLiteral("暂时无法连接更新服务，请稍后重试");
        // kApi redirects to itself: requests one to five get the 301 and the sixth gets the
        // record. In the next row the sixth answer is a redirect again, which is one too many.
        QTest::newRow("five record redirects") << kApi << 5 << "" << 200 << 0 << false << ready;
        QTest::newRow("sixth record redirect") << kApi << 6 << "" << 200 << 0 << false << kBadUrl;
        QTest::newRow("record redirect elsewhere") << "https://api.github.com/repos/zolv-app/other/releases/latest" << 1 << "" << 200 << 0 << false
                                                   << kBadUrl;
        QTest::newRow("download to an asset host") << "" << 0 << kAssetHostUrl << 200 << 0 << false << ready;
        // The host is an accepted one, so this row shows that the path is checked as well.
        QTest::newRow("download to another asset path") << "" << 0 << "https://objects.githubusercontent.com/other/42" << 200 << 0 << false
                                                        << kBadUrl;
        QTest::newRow("download to plain http") << "" << 0 << QString(kAssetHostUrl).replace("https", "http") << 200 << 0 << false << kBadUrl;
        QTest::newRow("download to another host") << "" << 0 << "https://example.org/github-production-release-asset/42" << 200 << 0 << false
                                                  << kBadUrl;
        // A fragment is not sent in an HTTP request, so the updater has to find it in the Location
        // value.
        QTest::newRow("download with a fragment") << "" << 0 << kAssetHostUrl + "#part" << 200 << 0 << false << kBadUrl;
        QTest::newRow("download to another port") << "" << 0 << "https://objects.githubusercontent.com:8443/github-production-release-asset/42"
                                                  << 200 << 0 << false << kBadUrl;
        QTest::newRow("download 404") << "" << 0 << "" << 404 << 0 << false << failed;
        QTest::newRow("download 500") << "" << 0 << "" << 500 << 0 << false << failed;
        QTest::newRow("one byte too many") << "" << 0 << "" << 200 << 1 << false << QStringLiteral("安装包大小不符，请重试");
        // A short body reads as a failed verification, while a long one is reported as a wrong
        // size. Both bodies carry their own Content-Length, so the transfer itself ends normally.
        QTest::newRow("one byte short") << "" << 0 << "" << 200 << -1 << false << QStringLiteral("安装包校验失败，请重新下载");
        QTest::newRow("wrong digest") << "" << 0 << "" << 200 << 0 << true << QStringLiteral("安装包校验失败，请重新下载");
    }

    void transportRules()
    {
        QFETCH(QString, recordTarget);
        QFETCH(int, recordRedirects);
        QFETCH(QString, downloadTarget);
        QFETCH(int, downloadStatus);
        QFETCH(int, sizeOffset);
        QFETCH(bool, wrongContent);
        QFETCH(QString, status);
        const QByteArray content = packageBytes(300000);
        // The redirects must be routed before the record: answers of one URL are used in the order
        // they were added, and the record's turn comes once the redirects are spent.
        if (recordRedirects > 0)
            m_service->route(kApi, redirectTo(301, recordTarget, recordRedirects));
        serveRelease(content);
        // Same length, other seed, so only the digest can tell the two apart.
        QByteArray body = wrongContent ? packageBytes(content.size(), 'q') : content;
        if (sizeOffset > 0)
            body.append('x');
        else if (sizeOffset < 0)
            body.chop(1);
        if (downloadTarget.isEmpty()) {
            m_service->route(kDownload, served(downloadStatus, body));
        } else {
            m_service->route(kDownload, redirectTo(302, downloadTarget));
            m_service->route(downloadTarget, served(downloadStatus, body));
        }
        auto update = updater();
        checkAndWait(*update);
        // A refused record redirect leaves no release to download, so these rows end with the
        // check.
        if (recordRedirects > 0 && status != ready()) {
            QCOMPARE(update->status(), status);
            QCOMPARE(update->phase(), QStringLiteral("error"));
            return;
        }
        QCOMPARE(update->phase(), QStringLiteral("available"));
        downloadAndWait(*update);
        QCOMPARE(update->status(), status);
        if (status == ready()) {
            QCOMPARE(update->phase(), QStringLiteral("ready"));
            return;
        }
        // A failed download keeps the release and leaves nothing in the cache.
        QCOMPARE(update->phase(), QStringLiteral("error"));
        // The release is still known after the failure, so a retry needs no new check.
        QVERIFY(update->updateAvailable());
        QCOMPARE(cacheFiles(cacheDirectory()), QStringList());
    }

    void recordSizeAndStatuses_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("bodySize");
        QTest::addColumn<QString>("phase");
        QTest::addColumn<QString>("text");
        // 1048577 is 1 MiB plus one byte.
        QTest::newRow("record of 1048577 bytes") << 200 << 1048577 << "error" << "更新信息过大";
        // The size text wins over the status text: an oversized error page is reported as too
        // large, not as a failed connection.
        QTest::newRow("error page of 1048577 bytes") << 500 << 1048577 << "error" << "更新信息过大";
        QTest::newRow("404") << 404 << 10 << "unpublished" << "尚未发布更新";
        QTest::newRow("403") << 403 << 10 << "error" << "暂时无法连接更新服务，请稍后重试";
    }

    void recordSizeAndStatuses()
    {
        QFETCH(int, status);
        QFETCH(int, bodySize);
        QFETCH(QString, phase);
        QFETCH(QString, text);
        QByteArray body = releaseRecord(kTag, {});
        // Spaces after the record keep the JSON valid, so only its length can be refused. For a
        // bodySize of 10 the count is negative, which gives an empty QByteArray, and the record
        // goes out at its own length.
        body.append(QByteArray(bodySize - body.size(), ' '));
        m_service->route(kApi, served(status, body));
        auto update = updater();
        checkAndWait(*update);
        QCOMPARE(update->status(), text);
        QCOMPARE(update->phase(), phase);
    }

    // A cancel or a time-out mid-download leaves no partial file, and the next attempt starts over.
    void interruptedDownloadLeavesNothing_data()
    {
        QTest::addColumn<bool>("timeout");
        QTest::newRow("cancel") << false;
        QTest::newRow("time-out") << true;
    }

    void interruptedDownloadLeavesNothing()
    {
        QFETCH(bool, timeout);
        const QByteArray content = packageBytes(400000);
        serveRelease(content);
        // Used once, then spent, so the second attempt gets the full answer routed next. 150000 of
        // 400000 bytes is a progress of at most 0.375.
        m_service->route(kDownload, stalledAfter(content, 150000, 1));
        m_service->route(kDownload, served(200, content));
        auto update = updater();
        checkAndWait(*update);
        // The second budget limits the download. It is lowered after the check, and 2 s against a
        // stalled body is well within the test's own wait.
        if (timeout)
            update->setBudgets({30000, 2000});
        update->downloadAndInstall();
        if (!timeout) {
            // 0.2 stands for 80000 bytes, which the stalled answer does deliver. The cancel
            // therefore hits a running transfer with data already received.
            QTRY_VERIFY_WITH_TIMEOUT(update->progress() > 0.2, kWaitMs);
            QVERIFY(update->busy());
            update->cancel();
        }
        QTRY_VERIFY_WITH_TIMEOUT(!update->busy(), kWaitMs);
        QCOMPARE(update->status(), timeout ? QStringLiteral("更新连接超时，请重试") : QStringLiteral("已取消更新"));
        // A cancel goes back to "available", a time-out ends in "error"; from both the download
        // below starts again without another check.
        QCOMPARE(update->phase(), timeout ? QStringLiteral("error") : QStringLiteral("available"));
        QCOMPARE(cacheFiles(cacheDirectory()), QStringList());
        // Outside a transfer a cancel does nothing.
        QSignalSpy changes(update.get(), &SoftwareUpdate::changed);
        update->cancel();
        QCOMPARE(changes.count(), 0);

        // Default budgets again, so the 2 s limit cannot end the full download.
        update->setBudgets({});
        downloadAndWait(*update);
        QCOMPARE(update->phase(), QStringLiteral("ready"));
        // One stalled request and one complete one: the retry went to the network instead of using
        // what had arrived.
        QCOMPARE(m_service->requestCount(kDownload), 2);
        for (const SeenRequest &request : m_service->requests())
            QVERIFY(!request.headers.contains("range"));
    }

    void checkTimesOut()
    {
        // Five bytes arrive, then nothing, while Content-Length promises the whole record, so the
        // check cannot end by itself.
        m_service->route(kApi, stalledAfter(releaseRecord(kTag, {}), 5));
        auto update = updater();
        // The first budget limits the check. The second is far beyond the wait, so it cannot be
        // the one that fires.
        update->setBudgets({800, 600000});
        checkAndWait(*update);
        QCOMPARE(update->status(), QStringLiteral("更新连接超时，请重试"));
        QCOMPARE(update->phase(), QStringLiteral("error"));
    }

    // A cached copy of the right size is proved before use: the right one goes to "ready" without the
    // network, a wrong one is fetched again without a word about it.
    void cachedPackageIsProvedFirst_data()
    {
        QTest::addColumn<bool>("cachedRight");
        QTest::newRow("right content") << true;
        QTest::newRow("wrong content of the right size") << false;
    }

    void cachedPackageIsProvedFirst()
    {
        QFETCH(bool, cachedRight);
        const QByteArray content = packageBytes(700000);
        serveRelease(content);
        m_service->route(kDownload, served(200, content));
        QVERIFY(QDir().mkpath(cacheDirectory()));
        // The name is derived from the right content in both rows. A wrong file thus has the
        // expected name and size, and only hashing it can reveal the difference.
        const QString path = QDir(cacheDirectory()).filePath(cachedName(QStringLiteral("1.0.13"), content));
        QVERIFY(writeFile(path, cachedRight ? content : packageBytes(content.size(), 'k')));
        auto update = updater();
        checkAndWait(*update);
        QStringList statuses;
        // Connected after the check, so the list holds the statuses of the download step alone,
        // each change once.
        connect(update.get(), &SoftwareUpdate::changed, this, [&] {
            if (statuses.isEmpty() || statuses.last() != update->status())
                statuses.append(update->status());
        });
        QSignalSpy requested(update.get(), &SoftwareUpdate::installRequested);
        downloadAndWait(*update);
        QCOMPARE(update->phase(), QStringLiteral("ready"));
        QCOMPARE(requested.count(), 1);
        QCOMPARE(m_service->requestCount(kDownload), cachedRight ? 0 : 1);
        // The wrong copy goes straight from checking to downloading, with no error status in
        // between.
        const QStringList expected = cachedRight ? QStringList{QStringLiteral("正在校验已下载的安装包…"), QStringLiteral("正在准备安装…")}
                                                 : QStringList{QStringLiteral("正在校验已下载的安装包…"), QStringLiteral("正在下载更新…"),
                                                               QStringLiteral("正在准备安装…")};
        QCOMPARE(statuses, expected);
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // In the second row this proves that the wrong file was replaced under the same name.
        QVERIFY(file.readAll() == content);
    }

    void cleanupKeepsNewerPackages_data()
    {
        QTest::addColumn<QString>("current");
        QTest::addColumn<QStringList>("kept");
        // The test function holds the same list, and the indexes below point into it, so both must
        // be changed together.
        const QStringList all{QStringLiteral("Zolv-update-1.0.11-0123456789ab.deb"), QStringLiteral("Zolv-update-1.0.12-0123456789ab.deb"),
                              QStringLiteral("Zolv-update-1.0.13-0123456789ab.deb"), QStringLiteral("Zolv-update-1.0.9-0123456789ab.exe"),
                              QStringLiteral("Zolv-update-1.0.9-0123456789AB.deb"), QStringLiteral("Zolv-update-notes.txt")};
        // Removed are 1.0.11 and 1.0.12, the version that is running. Kept are the newer 1.0.13,
        // the .exe, the name with upper-case digits and the text file: the last three do not have
        // the form of this updater's own packages, however old their number.
        QTest::newRow("release build") << "1.0.12"
                                       << QStringList{all[2], all[3], all[4], all[5]};
        QTest::newRow("dev build cleans nothing") << "1.0.12-dev" << all;
    }

    void cleanupKeepsNewerPackages()
    {
        QFETCH(QString, current);
        QFETCH(QStringList, kept);
        QVERIFY(QDir().mkpath(cacheDirectory()));
        const QStringList all{QStringLiteral("Zolv-update-1.0.11-0123456789ab.deb"), QStringLiteral("Zolv-update-1.0.12-0123456789ab.deb"),
                              QStringLiteral("Zolv-update-1.0.13-0123456789ab.deb"), QStringLiteral("Zolv-update-1.0.9-0123456789ab.exe"),
                              QStringLiteral("Zolv-update-1.0.9-0123456789AB.deb"), QStringLiteral("Zolv-update-notes.txt")};
        for (const QString &name : all)
            QVERIFY(writeFile(QDir(cacheDirectory()).filePath(name), "x"));
        // Creating the updater already cleans, so the files must be in place before, and the
        // comparison follows without any check or wait.
        auto update = updater(current);
        // cacheFiles() sorts by name, so the expected list has to be in the same order.
        QStringList expected = kept;
        expected.sort();
        QCOMPARE(cacheFiles(cacheDirectory()), expected);
        // Every check cleans again.
        QVERIFY(writeFile(QDir(cacheDirectory()).filePath(all[0]), "x"));
        serveRelease(packageBytes(10));
        checkAndWait(*update);
        QCOMPARE(cacheFiles(cacheDirectory()), expected);
    }

    // Right before the installer runs the package is read and hashed again.
    void reverificationBeforeInstalling_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("status");
        QTest::newRow("unchanged") << "" << QStringLiteral("安装包已校验，准备安装");
        // Size and file type still fit, so this is caught by the hash and has its own text. The
        // rows for a longer, missing or linked file share another one.
        QTest::newRow("same size, other bytes") << "content" << QStringLiteral("安装包校验失败，未启动安装，请重试");
        QTest::newRow("longer") << "longer" << QStringLiteral("安装包已变更，未启动安装，请重试");
        QTest::newRow("removed") << "removed" << QStringLiteral("安装包已变更，未启动安装，请重试");
        // The link leads to a file with the right bytes. It is refused nevertheless, so matching
        // content alone is not enough.
        QTest::newRow("replaced by a link") << "link" << QStringLiteral("安装包已变更，未启动安装，请重试");
        QTest::newRow("cancelled") << "cancel" << QStringLiteral("已取消更新");
    }

    void reverificationBeforeInstalling()
    {
        QFETCH(QString, change);
        QFETCH(QString, status);
        const QByteArray content = packageBytes(900000);
        serveRelease(content);
        m_service->route(kDownload, served(200, content));
        auto update = updater();
        checkAndWait(*update);
        downloadAndWait(*update);
        QCOMPARE(update->phase(), QStringLiteral("ready"));
        const QString path = update->packagePath();
        if (change == QLatin1String("content"))
            QVERIFY(writeFile(path, packageBytes(content.size(), 'm')));
        else if (change == QLatin1String("longer"))
            QVERIFY(writeFile(path, content + "x"));
        else if (change == QLatin1String("removed"))
            QVERIFY(QFile::remove(path));
        else if (change == QLatin1String("link")) {
            // Outside the cache directory, and renamed rather than copied, so the old path is free
            // for the link.
            const QString copy = m_cache->filePath(QStringLiteral("copy.deb"));
            QVERIFY(QFile::rename(path, copy));
            QVERIFY(QFile::link(copy, path));
        }
        // Both spies start after the download, so they count the signals of this verification
        // only.
        QSignalSpy verified(update.get(), &SoftwareUpdate::installationVerified);
        QSignalSpy failed(update.get(), &SoftwareUpdate::installationVerificationFailed);
        update->verifyForInstallation();
        if (change == QLatin1String("cancel")) {
            // The phase changes before verifyForInstallation() returns, which gives the cancel a
            // running verification to stop.
            QCOMPARE(update->phase(), QStringLiteral("verifying"));
            update->cancel();
        }
        QTRY_VERIFY_WITH_TIMEOUT(!update->busy(), kWaitMs);
        QCOMPARE(update->status(), status);
        if (change.isEmpty()) {
            QCOMPARE(update->phase(), QStringLiteral("ready"));
            QCOMPARE(verified.count(), 1);
            QCOMPARE(verified.first().at(0).toString(), path);
            // The signal carries the raw 32 bytes of the digest, not its hex form.
            QCOMPARE(verified.first().at(1).toByteArray(), QCryptographicHash::hash(content, QCryptographicHash::Sha256));
            QCOMPARE(failed.count(), 0);
            return;
        }
        // A failed or cancelled verification falls back to "available", not "error", so the user
        // can start over.
        QCOMPARE(update->phase(), QStringLiteral("available"));
        QCOMPARE(verified.count(), 0);
        QCOMPARE(failed.count(), 1);
        // A cancel is reported through the failure signal as well, with the same text as the
        // status.
        QCOMPARE(failed.first().first().toString(), status);
    }

    // A slot on `changed` may act before the emission returns: the updater then does not go on with
    // the step it was in.
    void slotOnChangedMayStopTheStep()
    {
        const QByteArray content = packageBytes(5000);
        serveRelease(content);
        m_service->route(kDownload, served(200, content));
        auto update = updater();
        checkAndWait(*update);
        // Cancels from inside the emission that announces the download. The phase test keeps the
        // slot from acting on the other emissions.
        connect(update.get(), &SoftwareUpdate::changed, this, [&update] {
            if (update->phase() == QLatin1String("downloading"))
                update->cancel();
        });
        update->downloadAndInstall();
        // Compared without a wait: the cancel has to have taken effect by the time
        // downloadAndInstall() returns.
        QCOMPARE(update->phase(), QStringLiteral("available"));
        // Gives the event loop time to deliver a request that was started anyway; only then does a
        // count of 0 mean something.
        QTest::qWait(300);
        QCOMPARE(m_service->requestCount(kDownload), 0);
        QCOMPARE(update->phase(), QStringLiteral("available"));
    }

    void installationFailedActsOnlyWhenReady()
    {
        const QByteArray content = packageBytes(5000);
        serveRelease(content);
        m_service->route(kDownload, served(200, content));
        auto update = updater();
        checkAndWait(*update);
        // The phase is still "available", so the call must be ignored and its text must not show
        // up.
        update->installationFailed(QStringLiteral("不该出现"));
        QCOMPARE(update->status(), QStringLiteral("发现新版本 1.0.13"));
        downloadAndWait(*update);
        // An empty reason gives the updater's general text instead of an empty status.
        update->installationFailed(QString());
        QCOMPARE(update->status(), QStringLiteral("安装未完成，可重试"));
        QCOMPARE(update->phase(), QStringLiteral("available"));
        // The proved package stays on disk after a failed installation, ready for another attempt.
        QVERIFY(QFile::exists(update->packagePath()));
    }

    void storeEditionOnlyPointsToTheStore()
    {
        // The phase is "store" right after construction. Nothing is routed, because neither a
        // check nor a download may reach the service.
        auto update = updater(QStringLiteral("1.0.12"), kRepository, SoftwareUpdate::StoreEdition);
        QCOMPARE(update->phase(), QStringLiteral("store"));
        update->check(true);
        update->downloadAndInstall();
        QCOMPARE(update->phase(), QStringLiteral("store"));
        QCOMPARE(update->status(), QStringLiteral("请通过 Microsoft Store 检查和安装更新"));
        QCOMPARE(m_service->requests().size(), 0);
    }

    // Qt Test calls this after each data row, also after a failed one, so what a row leaves behind
    // cannot reach the next.
    void cleanup()
    {
        m_service->reset();
        m_network.reset();
        m_cache.reset();
    }

    void cleanupTestCase()
    {
        // Destroying the service also removes its temporary folder with the key and the
        // certificate.
        m_service.reset();
    }

private:
    // Outside the slots section, so Qt Test does not run it as a test. transportRules() tells its
    // successful rows by this text, which must stay equal to `ready` in transportRules_data().
    static QString ready() { return QStringLiteral("正在准备安装…"); }
};

} // namespace test_software_update

// Uses a QCoreApplication, so no display is needed. The .moc include below belongs to the Q_OBJECT
// class defined in this source file.
QTEST_GUILESS_MAIN(test_software_update::TestSoftwareUpdate)
#include "test_software_update.moc"
