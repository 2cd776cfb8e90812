// Backend: the support, notice and about pages. All of it only reads the program's own files and
// opens them with the desktop; failures go to the error line.

#include "apps/desktop/backend/backend.h"

#include "apps/desktop/backend/product_files/product_file.h"
#include "apps/desktop/backend/product_files/third_party_notices.h"
#include "apps/desktop/backend/system/desktop_storage.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QUrl>

namespace zolv::desktop {

namespace {

constexpr char kSupportPageResource[] = ":/assets/author-support.html";
constexpr char kSupportPageFile[] = "zolv-author-support.html";

} // namespace

// An empty m_productDirectory stands for the folder of the running executable. The product file,
// the license documents and the device-control program are all looked up from this one result.
QString Backend::productDirectory() const
{
    return m_productDirectory.isEmpty() ? QCoreApplication::applicationDirPath() : m_productDirectory;
}

// Gives an empty string for anything but a strictly valid https address with a host and no user
// info. An http address, an address with a name before the host, or a key that holds a number all
// end up empty, so a caller only has to test for emptiness.
QString Backend::supportUrl() const
{
    const QJsonValue value = readProductFile(productDirectory()).value(QStringLiteral("supportUrl"));
    const QUrl url(value.toString(), QUrl::StrictMode);
    if (!value.isString() || !url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty()
        || !url.userInfo().isEmpty())
        return {};
    return url.toString();
}

QString Backend::thirdPartyNoticesText()
{
    // The error text, not an empty result, is the sign of failure here; whatever text came back is
    // still returned.
    QString error;
    const QString text = third_party_notices::noticesText(productDirectory(), &error);
    if (!error.isEmpty())
        setError(error);
    return text;
}

QVariantMap Backend::thirdPartyLicensePage(int page)
{
    // A failed page is reported twice: on the error line and inside the returned map, which is
    // handed back either way.
    const third_party_notices::LicensePage result = third_party_notices::licensePage(productDirectory(), page);
    if (!result.ok)
        setError(result.error);
    return result.toVariant();
}

bool Backend::openThirdPartyNotices()
{
    QString error;
    const QString target = third_party_notices::documentToOpen(productDirectory(), &error);
    // An empty path means there is nothing to open, and the reason is then in error.
    if (target.isEmpty()) {
        setError(error);
        return false;
    }
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(target))) {
        setError(QStringLiteral("Unable to open the local third-party license document."));
        return false;
    }
    return true;
}

// The page is compiled into the program as a Qt resource, which an outside browser cannot read. It
// is therefore copied to the cache folder on each call and opened from there as a local file.
bool Backend::openAuthorSupport()
{
    QFile resource(QString::fromLatin1(kSupportPageResource));
    if (!resource.open(QIODevice::ReadOnly)) {
        setError(tr("支持作者页面暂不可用，请使用完整安装包。"));
        return false;
    }
    const QByteArray page = resource.readAll();
    const QString cache = writableStorageLocation(QStandardPaths::CacheLocation);
    // mkpath also succeeds when the folder already exists, so only a folder that cannot be made
    // fails here. An empty resource counts as a failure too, so a blank page is never written.
    if (page.isEmpty() || cache.isEmpty() || !QDir().mkpath(cache)) {
        setError(tr("无法准备支持作者页面，请检查缓存目录。"));
        return false;
    }
    const QString path = QDir(cache).filePath(QString::fromLatin1(kSupportPageFile));
    QSaveFile file(path);
    // Without the fallback, QSaveFile fails when it cannot create its temporary file instead of
    // writing over the target in place. An earlier copy of the page stays whole until commit()
    // replaces it.
    file.setDirectWriteFallback(false);
    // The order matters: a short write stops the chain before commit(), and the unfinished file
    // never takes the target's name.
    if (!file.open(QIODevice::WriteOnly) || file.write(page) != page.size() || !file.commit()) {
        setError(tr("无法保存支持作者页面，请检查缓存目录。"));
        return false;
    }
    QUrl url = QUrl::fromLocalFile(path);
    // The fragment is set on the finished URL, because fromLocalFile would treat a "#" in the path
    // as part of the file name.
    url.setFragment(QStringLiteral("support-qr"));
    if (!QDesktopServices::openUrl(url)) {
        setError(tr("无法打开支持作者页面，请检查默认浏览器。"));
        return false;
    }
    return true;
}

// There is no uninstall tool of the program's own on this system.
bool Backend::openUninstaller()
{
    // The message goes to the uninstaller status rather than the error line, and false tells the
    // caller that nothing was opened.
    m_uninstallerStatus = tr("此卸载工具仅适用于 Mac。");
    emit uninstallerStatusChanged();
    return false;
}

} // namespace zolv::desktop
