/*
 * Looks up the latest release through the GitHub API, downloads the one package that fits the
 * platform, proves it by size and SHA-256, and hands its path out by signal. Control is a state
 * machine on m_phase: check() ends in "available", downloadAndInstall() in "ready", and
 * verifyForInstallation() reads the file again and returns to "ready". Replies, the file read loop
 * and the timeout run on the event loop and share the byte count, hash and expected values.
 * resetTransfer() releases what a transfer holds. Since enterPhase() emits a signal, its receivers
 * may call back in, so steps that continue test its result first.
 */
#include "apps/desktop/update/software_update.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>

#include <cmath>

namespace zolv::desktop {

namespace {

// The release service: the web host of repositories and release download links, the root of its
// REST API, and the hosts its asset downloads redirect to.
struct ReleaseServiceHosts
{
    static constexpr char webHost[] = "github.com";
    static constexpr char apiRoot[] = "https://api.github.com/repos/";
    static constexpr const char *assetHosts[] = {"objects.githubusercontent.com", "release-assets.githubusercontent.com",
                                                 "github-releases.githubusercontent.com"};
    // A known asset host is not enough: the path must also begin with this before a download
    // redirect to it is followed.
    static constexpr char assetPathPrefix[] = "/github-production-release-asset/";
};

// The most that is read from a reply or a cached file in one pass of the event loop, so a large
// package does not block it.
constexpr qint64 kChunkBytes = 65536;
// 1 MiB. It bounds the release record and also the body of a download answer whose status is not
// 200.
constexpr qint64 kMaxRecordBytes = 1048576;
constexpr qint64 kMaxPackageBytes = 2147483648LL;
constexpr int kMaxAssets = 256;
constexpr int kMaxRedirects = 5;
// Qt's limit for a transfer on which no bytes move; m_timeout separately bounds the whole check or
// download.
constexpr int kRequestTransferTimeoutMs = 30000;
// Half a percent, so a package causes some 200 progress signals at most instead of one per chunk.
constexpr double kProgressStep = 0.005;
constexpr int kDigestBytes = 32;

// Exactly three numbers without leading zeros: "1.10.0" matches, "1.2" and "1.02.0" do not.
const char kVersionPattern[] = "^(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)$";
const char kNamePartPattern[] = "^[A-Za-z0-9_-][A-Za-z0-9_.-]*$";
// Must keep matching the file names built in startDownload(), or old packages are no longer
// cleaned up. It has no anchors; cleanupCachedUpdates() adds them.
const char kCachedPackagePattern[] = "Zolv-update-([0-9]+\\.[0-9]+\\.[0-9]+)-[0-9a-f]{12}\\.(pkg|exe|msi|deb)";
const char kDigestPattern[] = "^sha256:[0-9A-Fa-f]{64}$";

// Both places marked %1 are filled by one arg() call. For x64, "Zolv-Windows-x64-1.4.0.exe" and
// "Zolv-Setup-1.4.0-dev-12345678-win-x64.exe" both match.
const char kWindowsAssetPattern[] =
    "^(?:Zolv-Windows-%1(?:[-_.][A-Za-z0-9.-]+)?\\.(?:exe|msi)|Zolv-Setup-(?:0|[1-9][0-9]*)\\.(?:0|[1-9][0-9]*)\\.(?:0|[1-9][0-9]*)"
    "(?:-(?:dev|development))?-[0-9]{8}-win-%1\\.exe)$";
const char kMacAssetPattern[] = "^Zolv-macOS-%1(?:[-_.][A-Za-z0-9.-]+)?\\.pkg$";
const char kDebianAssetPattern[] = "^Zolv-Linux-%1(?:[-_.][A-Za-z0-9.-]+)?\\.deb$";
// An empty negative lookahead fails at every position, so no name matches; an empty pattern would
// match every name.
const char kNothingPattern[] = "(?!)";

// A kind without a pattern of its own finds no asset in selectReleaseAsset(), so its check ends in
// an error even when a newer release exists.
QString assetPatternFor(int kind)
{
    switch (kind) {
    case SoftwareUpdate::MacAppleSilicon:
        return QString::fromLatin1(kMacAssetPattern).arg(QLatin1String("arm64"));
    case SoftwareUpdate::MacIntel:
        return QString::fromLatin1(kMacAssetPattern).arg(QLatin1String("x86_64"));
    case SoftwareUpdate::WindowsX64:
        return QString::fromLatin1(kWindowsAssetPattern).arg(QLatin1String("x64"));
    case SoftwareUpdate::WindowsArm:
        return QString::fromLatin1(kWindowsAssetPattern).arg(QLatin1String("arm64"));
    case SoftwareUpdate::DebianX64:
        return QString::fromLatin1(kDebianAssetPattern).arg(QLatin1String("amd64"));
    default:
        return QString::fromLatin1(kNothingPattern);
    }
}

// The package suffixes that a kind's clean-up may delete; none for the kinds that never download.
QStringList cleanedSuffixesFor(int kind)
{
    switch (kind) {
    case SoftwareUpdate::MacAppleSilicon:
    case SoftwareUpdate::MacIntel:
        return {QStringLiteral("pkg")};
    case SoftwareUpdate::WindowsX64:
    case SoftwareUpdate::WindowsArm:
        return {QStringLiteral("exe"), QStringLiteral("msi")};
    case SoftwareUpdate::DebianX64:
        return {QStringLiteral("deb")};
    default:
        return {};
    }
}

// Applied to the configured repository, the asset address and each redirect target. A port of -1
// means that the address names none, which for https is 443.
bool isSecureUpdateUrl(const QUrl &url)
{
    return url.isValid() && url.scheme() == QLatin1String("https") && url.userInfo().isEmpty() && (url.port() == -1 || url.port() == 443)
           && !url.hasFragment();
}

bool isRedirectStatus(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A package size the record may give: a whole, finite, positive number of at most 2 GiB.
qint64 packageSizeOf(const QJsonValue &value)
{
    // A size given as a string is refused too. The -1 then fails the size > 0 test in
    // selectReleaseAsset().
    if (!value.isDouble())
        return -1;
    const double size = value.toDouble();
    // The range is tested before the cast, as converting a double that does not fit qint64 is
    // undefined. 10.5, 0 and -1 are all refused.
    if (!std::isfinite(size) || std::floor(size) != size || size <= 0 || size > double(kMaxPackageBytes))
        return -1;
    return qint64(size);
}

} // namespace

// Gives a null version for anything malformed, which callers must test. "v1.4.0" gives 1.4.0;
// "v1.4.0-dev" does so only with dropDev and is null otherwise.
QVersionNumber parseUpdateVersion(const QString &text, bool dropDev)
{
    QString version = text;
    if (dropDev && version.endsWith(QLatin1String("-dev")))
        version.chop(4);
    if (version.startsWith(QLatin1Char('v')))
        version.remove(0, 1);
    static const QRegularExpression pattern(QString::fromLatin1(kVersionPattern));
    const QRegularExpressionMatch match = pattern.match(version);
    if (!match.hasMatch())
        return {};
    QList<int> segments;
    for (int group = 1; group <= 3; ++group) {
        bool ok = false;
        // The pattern sets no limit on digits, so 3000000000 gets this far; toInt() reports that
        // it does not fit and the version is refused.
        const int segment = match.captured(group).toInt(&ok);
        if (!ok)
            return {};
        segments.append(segment);
    }
    return QVersionNumber(segments);
}

// A manager passed in stays the caller's; without one, a new manager becomes a child of this
// object. A bad repository is not reported here but by the first check().
SoftwareUpdate::SoftwareUpdate(const QString &repository, const QString &currentVersion, const QString &cacheDirectory,
                               QNetworkAccessManager *networkManager, int platformKind, QObject *parent)
    : QObject(parent), m_network(networkManager ? networkManager : new QNetworkAccessManager(this)), m_repositoryUrl(repository),
      m_currentVersion(currentVersion), m_cacheDirectory(cacheDirectory), m_platformKind(platformKind)
{
    m_timeout.setSingleShot(true);
    connect(&m_timeout, &QTimer::timeout, this, [this] { failUpdate(tr("更新连接超时，请重试")); });
    // A zero interval fires once per pass of the event loop, so hashing a file alternates with
    // other events.
    m_readLoop.setInterval(0);
    connect(&m_readLoop, &QTimer::timeout, this, &SoftwareUpdate::readPackageChunk);
    // Must precede the clean-up: m_repositoryValid also vouches that the cache directory is an
    // absolute path.
    validateRepository(currentVersion);
    if (m_platformKind == StoreEdition)
        enterStoreState();
    else if (m_repositoryValid)
        cleanupCachedUpdates();
}

SoftwareUpdate::~SoftwareUpdate()
{
    // The reply may belong to a manager that outlives this object, so it is aborted and scheduled
    // for deletion here.
    resetTransfer();
}

// Only the "website" channel of an x86-64 build gets a package kind here; otherwise the result is
// Unsupported, which matches no asset.
int SoftwareUpdate::platformKindFor(const QString &distributionChannel)
{
#if defined(Q_PROCESSOR_X86_64)
    if (distributionChannel == QLatin1String("website"))
        return DebianX64;
#else
    Q_UNUSED(distributionChannel);
#endif
    return Unsupported;
}

// All or nothing: owner, name and API address are set only after every test has passed, with
// m_repositoryValid last. Until then check() refuses to send a request.
void SoftwareUpdate::validateRepository(const QString &currentVersion)
{
    const QUrl &url = m_repositoryUrl;
    if (!isSecureUpdateUrl(url) || url.host() != QLatin1String(ReleaseServiceHosts::webHost) || url.hasQuery())
        return;
    // "/owner/name" splits into an empty part, the owner and the name. A trailing slash would give
    // a fourth part and is refused.
    const QStringList parts = url.path().split(QLatin1Char('/'));
    if (parts.size() != 3 || !parts[0].isEmpty())
        return;
    static const QRegularExpression namePart(QString::fromLatin1(kNamePartPattern));
    const QString &owner = parts[1];
    const QString &repository = parts[2];
    if (!namePart.match(owner).hasMatch() || !namePart.match(repository).hasMatch() || repository == QLatin1String(".")
        || repository == QLatin1String("..") || repository.endsWith(QLatin1String(".git")))
        return;
    if (parseUpdateVersion(currentVersion, true).isNull() || !QDir::isAbsolutePath(m_cacheDirectory))
        return;
    // The name pattern admits only characters that need no escaping, so both parts can be joined
    // into the address as they are.
    m_owner = owner;
    m_repository = repository;
    m_apiUrl = QUrl(QString::fromLatin1(ReleaseServiceHosts::apiRoot) + owner + QLatin1Char('/') + repository
                    + QStringLiteral("/releases/latest"));
    m_repositoryValid = true;
}

// "ready" is not busy, so check() and downloadAndInstall() test for it separately.
bool SoftwareUpdate::busy() const
{
    return m_phase == QLatin1String("checking") || m_phase == QLatin1String("downloading") || m_phase == QLatin1String("verifying");
}

// Status and phase are both set before the signal, so receivers see a matching pair. A receiver
// may call cancel() or another action directly; false tells the caller that the phase has moved on
// and that it must stop.
bool SoftwareUpdate::enterPhase(const QString &phase, const QString &status)
{
    m_status = status;
    m_phase = phase;
    emit changed();
    return m_phase == phase;
}

void SoftwareUpdate::publishProgress(double progress)
{
    m_progress = progress;
    emit changed();
}

// Bounds the whole operation: neither arriving data nor a redirect restarts it.
void SoftwareUpdate::startTimeout(int milliseconds)
{
    m_timeout.start(milliseconds);
}

void SoftwareUpdate::enterStoreState()
{
    resetTransfer();
    enterPhase(QStringLiteral("store"), tr("请通过 Microsoft Store 检查和安装更新"));
}

void SoftwareUpdate::check(bool userInitiated)
{
    Q_UNUSED(userInitiated);
    if (m_platformKind == StoreEdition) {
        enterStoreState();
        return;
    }
    // A ready package is kept, because the resets below would clear the path, size and digest that
    // verifyForInstallation() compares with.
    if (busy() || m_phase == QLatin1String("ready"))
        return;
    // Results of the last check go before the new one starts, so a failed check leaves nothing
    // that downloadAndInstall() would accept.
    resetTransfer();
    m_availableVersion.clear();
    m_downloadUrl.clear();
    m_assetName.clear();
    m_packagePath.clear();
    m_expectedDigest.clear();
    m_progress = 0;
    m_redirectCount = 0;
    m_expectedSize = 0;
    m_byteCount = 0;
    if (!m_repositoryValid || !m_network) {
        failUpdate(tr("更新地址配置无效"));
        return;
    }
    cleanupCachedUpdates();
    // If a receiver of changed() has cancelled by now, no request goes out.
    if (!enterPhase(QStringLiteral("checking"), tr("正在检查更新…")))
        return;
    startTimeout(m_budgets.checkMs);
    startRequest(m_apiUrl, false);
}

// Sends the first request and each redirected one. Only the per-reply state is reset here;
// redirect count, hash and byte count carry over, so the caller resets them for a new operation.
void SoftwareUpdate::startRequest(const QUrl &url, bool download)
{
    if (!m_network) {
        failUpdate(tr("更新连接不可用"));
        return;
    }
    m_downloadRequest = download;
    m_continuationPending = false;
    m_requestTotal = 0;
    QNetworkRequest request(url);
    // Redirects come back to finishReply, which checks every target itself.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setTransferTimeout(kRequestTransferTimeoutMs);
    request.setRawHeader("User-Agent", "Zolv-Updater");
    request.setRawHeader("Accept", download ? "application/octet-stream" : "application/vnd.github+json");
    // Compressed bodies would not count the package's own bytes.
    request.setRawHeader("Accept-Encoding", "identity");
    request.setRawHeader("X-GitHub-Api-Version", "2022-11-28");
    QNetworkReply *reply = m_network->get(request);
    // Both handlers compare their reply with m_reply, so a late signal from a dropped reply does
    // nothing.
    m_reply = reply;
    // No cap on the reply's own read buffer: with one, Qt 6.4 now and then stops delivering a body
    // part-way. The reads below still take at most one chunk per pass of the event loop.
    connect(reply, &QNetworkReply::readyRead, this, [this, reply] {
        if (reply == m_reply)
            readReplyChunk();
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        if (reply == m_reply)
            finishReply();
    });
}

// Takes one chunk and keeps it only when the status is 200. Other bodies are read and dropped,
// since finishReply() judges the status only once nothing is left to read.
void SoftwareUpdate::readReplyChunk()
{
    QNetworkReply *reply = m_reply;
    if (!reply)
        return;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // A reply that ended in an error is closed and has nothing more to read.
    const QByteArray chunk = reply->isOpen() ? reply->read(kChunkBytes) : QByteArray();
    m_requestTotal += chunk.size();
    // A package body is exempt because the expected size bounds it below.
    if (m_requestTotal > kMaxRecordBytes && !(status == 200 && m_downloadRequest)) {
        failUpdate(tr("更新信息过大"));
        return;
    }
    if (status == 200 && !chunk.isEmpty()) {
        if (m_downloadRequest) {
            // Tested before the write, so the temporary file never grows past the size the record
            // gave.
            if (m_byteCount + chunk.size() > m_expectedSize) {
                failUpdate(tr("安装包大小不符，请重试"));
                return;
            }
            if (!m_saveFile || m_saveFile->write(chunk) < chunk.size()) {
                failUpdate(tr("无法保存更新安装包"));
                return;
            }
            // Hashing along with the writes lets finishReply() judge the package without reading
            // the file again.
            m_hash.addData(chunk);
            m_byteCount += chunk.size();
            const double fraction = double(m_byteCount) / double(m_expectedSize);
            // The last byte is always reported. A 100 MiB package otherwise reports about every
            // 512 KiB. The signal may lead to a cancel, so m_reply is compared again below.
            if (m_byteCount == m_expectedSize || fraction - m_progress >= kProgressStep)
                publishProgress(fraction);
        } else {
            if (m_apiBody.size() + chunk.size() > kMaxRecordBytes) {
                failUpdate(tr("更新信息过大"));
                return;
            }
            m_apiBody.append(chunk);
        }
    }
    // One chunk per pass of the event loop: the rest comes back through a queued continuation.
    if (reply == m_reply && reply->bytesAvailable() > 0 && !m_continuationPending) {
        // Keeps further readyRead signals from queueing a second continuation while one is
        // waiting.
        m_continuationPending = true;
        QTimer::singleShot(0, this, [this, guarded = QPointer<QNetworkReply>(reply)] {
            if (!guarded || guarded != m_reply)
                return;
            m_continuationPending = false;
            // finished() is emitted only once. If it came while bytes were left, the continuation
            // has to bring control back to finishReply().
            if (guarded->isFinished())
                finishReply();
            else
                readReplyChunk();
        });
    }
}

// Reads one more chunk and returns while bytes remain; the queued continuation calls it again
// until the body is drained. The read may also fail the update and drop the reply, hence the
// comparison with m_reply.
void SoftwareUpdate::finishReply()
{
    QNetworkReply *reply = m_reply;
    readReplyChunk();
    if (!reply || reply != m_reply || reply->bytesAvailable() > 0)
        return;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QNetworkReply::NetworkError error = reply->error();
    if (isRedirectStatus(status)) {
        if (error != QNetworkReply::NoError) {
            failUpdate(tr("更新连接验证失败"));
            return;
        }
        const QUrl location = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
        if (location.isEmpty()) {
            failUpdate(tr("更新下载地址无效"));
            return;
        }
        // The target may be relative, so it is resolved against the address that answered.
        const QUrl target = reply->url().resolved(location);
        // The count is compared before it grows: 0 to 4 pass, so five redirects are followed and
        // the sixth fails.
        if (m_redirectCount++ >= kMaxRedirects || !isAllowedAssetUrl(target, m_downloadRequest)) {
            failUpdate(tr("更新下载地址无效"));
            return;
        }
        // The reply is dropped by hand, because resetTransfer() would also cancel the save file,
        // stop the timeout and clear m_downloadRequest.
        m_reply = nullptr;
        reply->disconnect(this);
        reply->deleteLater();
        startRequest(target, m_downloadRequest);
        return;
    }
    // For the release record, 404 means that nothing is published yet; for a package it is a
    // failure. Qt reports this status as ContentNotFoundError, so that error is accepted here.
    if (status == 404 && !m_downloadRequest && (error == QNetworkReply::NoError || error == QNetworkReply::ContentNotFoundError)) {
        resetTransfer();
        enterPhase(QStringLiteral("unpublished"), tr("尚未发布更新"));
        return;
    }
    if (status == 200 && error == QNetworkReply::NoError) {
        if (!m_downloadRequest) {
            // Copied first, because resetTransfer() clears m_apiBody.
            const QByteArray body = m_apiBody;
            resetTransfer();
            selectReleaseAsset(body);
            return;
        }
        if (m_byteCount != m_expectedSize || m_hash.result() != m_expectedDigest || !m_saveFile) {
            failUpdate(tr("安装包校验失败，请重新下载"));
            return;
        }
        // The commit moves the temporary file onto the package path, so it comes only after size
        // and digest have matched.
        if (!m_saveFile->commit()) {
            failUpdate(tr("无法保存更新安装包"));
            return;
        }
        m_saveFile.reset();
        markReadyToInstall();
        return;
    }
    failUpdate(tr("暂时无法连接更新服务，请稍后重试"));
}

// The release record may redirect only to its own address. A package may come from the exact
// address chosen by selectReleaseAsset() or from an asset host under the known path.
bool SoftwareUpdate::isAllowedAssetUrl(const QUrl &url, bool download) const
{
    if (!isSecureUpdateUrl(url))
        return false;
    if (!download)
        return url == m_apiUrl;
    if (isReleaseDownloadUrl(url))
        return url == m_downloadUrl;
    bool knownHost = false;
    for (const char *host : ReleaseServiceHosts::assetHosts)
        knownHost = knownHost || url.host() == QLatin1String(host);
    return knownHost && url.path(QUrl::FullyDecoded).startsWith(QLatin1String(ReleaseServiceHosts::assetPathPrefix));
}

bool SoftwareUpdate::isReleaseDownloadUrl(const QUrl &url) const
{
    if (!isSecureUpdateUrl(url) || url.host() != QLatin1String(ReleaseServiceHosts::webHost) || url.hasQuery())
        return false;
    // "/owner/name/releases/download/v1.4.0/file.deb" gives seven parts, the first one empty.
    // Owner and repository are compared without case, as GitHub treats them.
    const QStringList parts = url.path(QUrl::FullyDecoded).split(QLatin1Char('/'));
    return parts.size() == 7 && parts[0].isEmpty() && parts[1].compare(m_owner, Qt::CaseInsensitive) == 0
           && parts[2].compare(m_repository, Qt::CaseInsensitive) == 0 && parts[3] == QLatin1String("releases")
           && parts[4] == QLatin1String("download") && !parts[5].isEmpty() && !parts[6].isEmpty();
}

void SoftwareUpdate::selectReleaseAsset(const QByteArray &body)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        failUpdate(tr("更新版本信息无效"));
        return;
    }
    const QJsonObject release = document.object();
    const QString tag = release.value(QStringLiteral("tag_name")).toString();
    const QVersionNumber releaseVersion = parseUpdateVersion(tag, false);
    const QJsonValue draft = release.value(QStringLiteral("draft"));
    const QJsonValue prerelease = release.value(QStringLiteral("prerelease"));
    // Both flags must be present as booleans; a missing one counts as invalid, not as false.
    if (releaseVersion.isNull() || !draft.isBool() || draft.toBool() || !prerelease.isBool() || prerelease.toBool()) {
        failUpdate(tr("更新版本信息无效"));
        return;
    }
    // The comparison is by number, so 1.10.0 is newer than 1.9.0. The running version loses its
    // "-dev", so 1.4.0-dev is not offered 1.4.0.
    if (QVersionNumber::compare(releaseVersion.normalized(), parseUpdateVersion(m_currentVersion, true).normalized()) <= 0) {
        enterPhase(QStringLiteral("current"), tr("已是最新版本"));
        return;
    }
    const QJsonValue assetsValue = release.value(QStringLiteral("assets"));
    if (!assetsValue.isArray() || assetsValue.toArray().size() > kMaxAssets) {
        failUpdate(tr("更新安装包信息无效"));
        return;
    }
    const QRegularExpression namePattern(assetPatternFor(m_platformKind));
    // Exactly one asset must fit. Two would leave the choice open, and with none the object stays
    // empty and fails the tests below.
    int matches = 0;
    QJsonObject asset;
    for (const QJsonValue &entry : assetsValue.toArray()) {
        const QJsonObject candidate = entry.toObject();
        if (namePattern.match(candidate.value(QStringLiteral("name")).toString()).hasMatch()) {
            ++matches;
            asset = candidate;
        }
    }
    const QString name = asset.value(QStringLiteral("name")).toString();
    const QString digest = asset.value(QStringLiteral("digest")).toString();
    const qint64 size = packageSizeOf(asset.value(QStringLiteral("size")));
    const QUrl url(asset.value(QStringLiteral("browser_download_url")).toString());
    static const QRegularExpression digestPattern(QString::fromLatin1(kDigestPattern));
    const QStringList segments = url.path(QUrl::FullyDecoded).split(QLatin1Char('/'));
    // The order matters: isReleaseDownloadUrl() ensures seven segments before the last two are
    // used. An empty address has one segment, and the index size - 2 would be out of range. The
    // last two tests tie the address to this asset and this tag.
    const bool accepted = matches == 1 && asset.value(QStringLiteral("state")).toString() == QLatin1String("uploaded") && size > 0
                          && digestPattern.match(digest).hasMatch() && isReleaseDownloadUrl(url) && segments.last() == name
                          && segments.at(segments.size() - 2) == tag;
    if (!accepted) {
        failUpdate(tr("当前平台的更新安装包尚未就绪"));
        return;
    }
    m_availableVersion = releaseVersion.toString();
    m_assetName = name;
    m_downloadUrl = url;
    m_expectedSize = size;
    // Skips the seven characters of "sha256:"; the 64 hex digits become the 32 bytes that the hash
    // result is compared with.
    m_expectedDigest = QByteArray::fromHex(digest.mid(7).toLatin1());
    enterPhase(QStringLiteral("available"), tr("发现新版本 %1").arg(m_availableVersion));
}

// Also serves as the retry after a cancelled or failed download, since the values found by the
// check survive both.
void SoftwareUpdate::downloadAndInstall()
{
    if (m_platformKind == StoreEdition) {
        enterStoreState();
        return;
    }
    if (busy() || m_phase == QLatin1String("ready") || m_availableVersion.isEmpty() || m_downloadUrl.isEmpty()
        || m_expectedDigest.size() != kDigestBytes || m_expectedSize <= 0)
        return;
    startDownload(true);
}

// useCache is false when a cached file has just failed its check, so the same file is not tried
// again without end.
void SoftwareUpdate::startDownload(bool useCache)
{
    resetTransfer();
    m_byteCount = 0;
    m_redirectCount = 0;
    m_progress = 0;
    m_hash.reset();
    const QFileInfo directory(m_cacheDirectory);
    if (!QDir().mkpath(m_cacheDirectory) || !QFileInfo(m_cacheDirectory).isDir() || directory.isSymLink()) {
        failUpdate(tr("无法创建更新下载目录"));
        return;
    }
    const QString suffix = m_assetName.mid(m_assetName.lastIndexOf(QLatin1Char('.')) + 1);
    // Part of the digest is in the name, so a package republished under the same version gets a
    // path of its own.
    m_packagePath = QDir(m_cacheDirectory).filePath(QStringLiteral("Zolv-update-%1-%2.%3")
                                                        .arg(m_availableVersion, QString::fromLatin1(m_expectedDigest.toHex().left(12)), suffix));
    const QFileInfo package(m_packagePath);
    if (package.isSymLink()) {
        failUpdate(tr("更新缓存路径无效"));
        return;
    }
    // The equal size only makes the file worth reading; the digest decides in readPackageChunk().
    // If it cannot be opened, the download below takes over.
    if (useCache && package.isFile() && package.size() == m_expectedSize) {
        auto file = std::make_unique<QFile>(m_packagePath);
        if (file->open(QIODevice::ReadOnly)) {
            m_readFile = std::move(file);
            if (enterPhase(QStringLiteral("downloading"), tr("正在校验已下载的安装包…"))) {
                startTimeout(m_budgets.transferMs);
                m_readLoop.start();
            }
            return;
        }
    }
    auto saveFile = std::make_unique<QSaveFile>(m_packagePath);
    // The old file stays in place until the new one is proved and committed.
    saveFile->setDirectWriteFallback(false);
    if (!saveFile->open(QIODevice::WriteOnly)) {
        failUpdate(tr("无法创建更新安装包"));
        return;
    }
    m_saveFile = std::move(saveFile);
    if (!enterPhase(QStringLiteral("downloading"), tr("正在下载更新…")))
        return;
    startTimeout(m_budgets.transferMs);
    startRequest(m_downloadUrl, true);
}

// Runs once per pass for two uses, told apart by m_verifyForInstall: the check of a cached file
// before a download, and the last check before installation.
void SoftwareUpdate::readPackageChunk()
{
    if (!m_readFile || (m_phase != QLatin1String("downloading") && m_phase != QLatin1String("verifying"))) {
        m_readLoop.stop();
        return;
    }
    const QByteArray chunk = m_readFile->read(kChunkBytes);
    // An empty chunk is also normal at the end of the file, so only the file's error state marks a
    // failed read.
    bool overrun = chunk.isEmpty() && m_readFile->error() != QFileDevice::NoError;
    overrun = overrun || m_byteCount + chunk.size() > m_expectedSize;
    bool mismatch = overrun;
    if (!overrun) {
        m_hash.addData(chunk);
        m_byteCount += chunk.size();
        if (!m_readFile->atEnd()) {
            const double fraction = double(m_byteCount) / double(m_expectedSize);
            if (fraction - m_progress >= kProgressStep)
                publishProgress(fraction);
            return;
        }
        mismatch = m_byteCount != m_expectedSize || m_hash.result() != m_expectedDigest;
    }
    if (mismatch) {
        // A bad cached file is simply downloaded again, while a package that fails the last check
        // ends the attempt with a message.
        if (!m_verifyForInstall)
            startDownload(false);
        else if (overrun)
            failUpdate(tr("安装包已变更，未启动安装，请重试"));
        else
            failUpdate(tr("安装包校验失败，未启动安装，请重试"));
        return;
    }
    if (!m_verifyForInstall) {
        markReadyToInstall();
        return;
    }
    // Copied because receivers of the phase change may start other work. The signal goes out only
    // if phase and path are both unchanged.
    const QString path = m_packagePath;
    const QByteArray digest = m_expectedDigest;
    resetTransfer();
    m_progress = 1;
    if (enterPhase(QStringLiteral("ready"), tr("安装包已校验，准备安装")) && m_packagePath == path)
        emit installationVerified(path, digest);
}

// Reached from a finished download and from a good cached file. resetTransfer() leaves path, size
// and digest in place, and verifyForInstallation() needs them.
void SoftwareUpdate::markReadyToInstall()
{
    resetTransfer();
    m_progress = 1.0;
    const QString path = m_packagePath;
    if (enterPhase(QStringLiteral("ready"), tr("正在准备安装…")) && m_packagePath == path)
        emit installRequested(path);
}

void SoftwareUpdate::verifyForInstallation()
{
    if (m_platformKind == StoreEdition) {
        enterStoreState();
        return;
    }
    if (m_phase != QLatin1String("ready"))
        return;
    resetTransfer();
    // Set after resetTransfer(), which clears it, and before the first test, so that failUpdate()
    // treats even a missing file as a failed installation check.
    m_verifyForInstall = true;
    m_byteCount = 0;
    m_progress = 0;
    m_hash.reset();
    const QFileInfo package(m_packagePath);
    if (package.isSymLink() || !package.isFile() || package.size() != m_expectedSize) {
        failUpdate(tr("安装包已变更，未启动安装，请重试"));
        return;
    }
    auto file = std::make_unique<QFile>(m_packagePath);
    if (!file->open(QIODevice::ReadOnly)) {
        failUpdate(tr("无法读取安装包，未启动安装，请重试"));
        return;
    }
    m_readFile = std::move(file);
    if (!enterPhase(QStringLiteral("verifying"), tr("正在复核安装包…")))
        return;
    startTimeout(m_budgets.transferMs);
    m_readLoop.start();
}

void SoftwareUpdate::cancel()
{
    if (m_platformKind == StoreEdition) {
        enterStoreState();
        return;
    }
    if (!busy())
        return;
    if (m_verifyForInstall) {
        // Goes through failUpdate() so that installationVerificationFailed is emitted and whoever
        // waits for the result gets an answer.
        failUpdate(tr("已取消更新"));
        return;
    }
    resetTransfer();
    m_progress = 0;
    // check() clears the version, so a cancelled check returns to "idle" and a cancelled download
    // to "available".
    enterPhase(m_availableVersion.isEmpty() ? QStringLiteral("idle") : QStringLiteral("available"), tr("已取消更新"));
}

// Only a ready package can fail to install. Back in "available", a new downloadAndInstall() can
// reuse the cached file if it still passes its check.
void SoftwareUpdate::installationFailed(const QString &message)
{
    if (m_platformKind == StoreEdition) {
        enterStoreState();
        return;
    }
    if (m_phase != QLatin1String("ready"))
        return;
    enterPhase(QStringLiteral("available"), message.isEmpty() ? tr("安装未完成，可重试") : message);
}

void SoftwareUpdate::failUpdate(const QString &message)
{
    // Read before resetTransfer() clears it. A failed installation check returns to "available" so
    // the user can try again; other failures end in "error".
    const bool reverifying = m_verifyForInstall;
    resetTransfer();
    enterPhase(reverifying ? QStringLiteral("available") : QStringLiteral("error"), message);
    if (reverifying)
        emit installationVerificationFailed(message);
}

// Can be called in any phase and with nothing running. It emits nothing and leaves progress, hash,
// byte count and the release found untouched; callers reset what they need.
void SoftwareUpdate::resetTransfer()
{
    m_timeout.stop();
    m_readLoop.stop();
    m_readFile.reset();
    m_continuationPending = false;
    if (QNetworkReply *reply = m_reply) {
        // Cleared and disconnected before abort(), which emits finished() at once and would
        // otherwise run finishReply() in the middle of the reset.
        m_reply = nullptr;
        reply->disconnect(this);
        if (!reply->isFinished())
            reply->abort();
        reply->deleteLater();
    }
    if (m_saveFile) {
        // Only the temporary file goes; a package already at the path stays.
        m_saveFile->cancelWriting();
        m_saveFile.reset();
    }
    m_apiBody.clear();
    m_downloadRequest = false;
    m_verifyForInstall = false;
}

void SoftwareUpdate::cleanupCachedUpdates()
{
    // A "-dev" version is null here, so such a build deletes no packages.
    const QVersionNumber current = parseUpdateVersion(m_currentVersion, false);
    const QStringList suffixes = cleanedSuffixesFor(m_platformKind);
    const QFileInfo directory(m_cacheDirectory);
    if (current.isNull() || suffixes.isEmpty() || !directory.isDir() || directory.isSymLink())
        return;
    static const QRegularExpression cachedPackage(QRegularExpression::anchoredPattern(QString::fromLatin1(kCachedPackagePattern)));
    const QDir cache(m_cacheDirectory);
    const QStringList names =
        cache.entryList({QStringLiteral("Zolv-update-*")}, QDir::Files | QDir::NoSymLinks | QDir::Hidden, QDir::Unsorted);
    for (const QString &name : names) {
        const QRegularExpressionMatch match = cachedPackage.match(name);
        if (!match.hasMatch() || !suffixes.contains(match.captured(2)))
            continue;
        const QVersionNumber version = parseUpdateVersion(match.captured(1), false);
        // Running 1.4.0 removes the packages of 1.3.2 and 1.4.0 but keeps 1.5.0, which
        // startDownload() may still reuse.
        if (!version.isNull() && QVersionNumber::compare(version.normalized(), current.normalized()) <= 0)
            QFile::remove(cache.filePath(name));
    }
}

} // namespace zolv::desktop
