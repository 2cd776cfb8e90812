/*
 * Serves two kinds of picture to QML by id: icons of processes and artwork of plug-in bundles. A
 * process id is parsed to an executable path, its picture comes from the cache or the icon source,
 * and the result is fitted to the requested box and dimmed last. A bundle path is resolved to its
 * canonical directory, then searched first through desktop.ini and then by well-known file names.
 * Bundle reads pass through resolveBundleFile, which expects that canonical root. The icon cache
 * is the one piece of mutable state that requests share.
 */
#include "apps/desktop/app/image_providers.h"

#include "apps/desktop/app/process_icon_source.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QMutexLocker>
#include <QPainter>
#include <QUrl>

#include <algorithm>
#include <cmath>

namespace zolv::desktop {

namespace {

// Edges are in pixels. A missing or non-positive request becomes 32, while the drawn glyph is
// capped lower than a found icon because it is a 32 pixel drawing that gains nothing from more.
constexpr int kDefaultEdge = 32;
constexpr int kSmallestEdge = 8;
constexpr int kLargestFoundEdge = 512;
constexpr int kLargestFallbackEdge = 128;
// The source is asked for at most 256 pixels; a box up to 512 is reached by scaling that picture
// up.
constexpr int kLargestExtractedEdge = 256;
constexpr double kInactiveChannelScale = 0.68;
constexpr qint64 kArtworkFileBytes = 8388608;
constexpr int kArtworkLargestEdge = 4096;
constexpr int kArtworkEdge = 96;
constexpr qint64 kDesktopIniBytes = 32768;

// An empty executable means that the id named nothing usable, and the request then gets the drawn
// glyph.
struct ProcessIconId {
    bool dimmed = false;
    QString executable;
};

// A process id from 1 to 4294967295, written as the whole text.
bool parseProcessId(const QString &text, quint32 &pid)
{
    // The digit test comes before the conversion because toULongLong would also take a sign or
    // surrounding spaces. Ten characters are enough for 4294967295, and a ten-digit number such as
    // 9999999999 still fits 64 bits, so the range test below can refuse it.
    if (text.isEmpty() || text.size() > 10 || !std::all_of(text.begin(), text.end(), [](QChar c) { return c >= u'0' && c <= u'9'; }))
        return false;
    bool ok = false;
    const qulonglong value = text.toULongLong(&ok);
    if (!ok || value == 0 || value > 4294967295ULL)
        return false;
    pid = static_cast<quint32>(value);
    return true;
}

// The query is cut off before the path is decoded, so a question mark in a file name survives as
// %3F. For example "inactive/path/%2Fusr%2Fbin%2Fa?2" gives dimmed and "/usr/bin/a"; "inactive/42"
// gives dimmed and the executable of process 42.
ProcessIconId parseProcessIconId(const QString &id, const ProcessIconSource &source)
{
    ProcessIconId parsed;
    QString rest = id.section(u'?', 0, 0);
    if (rest.startsWith(QLatin1String("inactive/"))) {
        parsed.dimmed = true;
        rest = rest.mid(9);
    }
    quint32 pid = 0;
    if (rest.startsWith(QLatin1String("path/")))
        parsed.executable = decodeProcessPathId(rest.mid(5));
    else if (parseProcessId(rest, pid))
        parsed.executable = source.executableOfProcess(pid);
    return parsed;
}

// Each side is limited on its own. A request of 0 by 1000 becomes 32 by 512 for a found icon and
// 32 by 128 for the glyph; a side of 1 to 8 becomes 8.
QSize targetBox(const QSize &requested, bool found)
{
    const int largest = found ? kLargestFoundEdge : kLargestFallbackEdge;
    const auto edge = [largest](int wanted) {
        int value = wanted > 0 ? wanted : kDefaultEdge;
        if (value < 9)
            value = kSmallestEdge;
        return std::min(value, largest);
    };
    return QSize(edge(requested.width()), edge(requested.height()));
}

// Every colour channel at 68 %, rounded; alpha kept.
QImage dimmed(const QImage &source)
{
    // ARGB32 holds colours not multiplied by alpha, as qRgba writes them. The first scanLine call
    // detaches the copy, so the source's pixels stay as they were.
    QImage image = source.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const QRgb pixel = line[x];
            // A channel of 200 becomes 136, and 255 becomes 173 (173.4 rounded).
            const auto scaled = [](int channel) { return static_cast<int>(std::lround(channel * kInactiveChannelScale)); };
            line[x] = qRgba(scaled(qRed(pixel)), scaled(qGreen(pixel)), scaled(qBlue(pixel)), qAlpha(pixel));
        }
    }
    return image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

QImage transparentPixel()
{
    QImage image(1, 1, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

// "Name=value" lines of one "[group]" of a small INI file.
QString iniValue(const QByteArray &content, const QString &group, const QString &key)
{
    bool inGroup = false;
    for (const QByteArray &raw : content.split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.startsWith(u'[')) {
            // Each header line switches the state, so keys count only between the wanted header
            // and the next one. The first match wins, and the value runs from the first equals
            // sign to the end of the line.
            inGroup = line.compare(u'[' + group + u']', Qt::CaseInsensitive) == 0;
            continue;
        }
        const qsizetype equals = line.indexOf(u'=');
        if (inGroup && equals > 0 && line.left(equals).trimmed().compare(key, Qt::CaseInsensitive) == 0)
            return line.mid(equals + 1).trimmed();
    }
    return {};
}

QImage desktopIniArtwork(const QString &root)
{
    const QString ini = resolveBundleFile(root, QStringLiteral("desktop.ini"), kDesktopIniBytes);
    if (ini.isEmpty())
        return {};
    QFile file(ini);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray content = file.read(kDesktopIniBytes);
    const QString group = QStringLiteral(".ShellClassInfo");
    // IconResource carries an icon index after a comma: "Resources\plug.ico,0" is cut to
    // "Resources\plug.ico" here and gets forward slashes below. A missing key gives an empty
    // candidate, which resolveBundleFile refuses.
    const QStringList candidates{iniValue(content, group, QStringLiteral("IconResource")).section(u',', 0, 0),
                                 iniValue(content, group, QStringLiteral("IconFile"))};
    for (QString candidate : candidates) {
        candidate = candidate.trimmed().replace(u'\\', u'/');
        const QImage image = loadBundleImage(root, candidate);
        if (!image.isNull())
            return image;
    }
    return {};
}

// Preference runs by folder first, then by name, then by file order. For Foo.vst3, "Foo" in
// Contents/Resources beats "Foo" at the root, and among equal base names Foo.icns comes before
// Foo.png. A file that fails to load is passed over and the search goes on.
QImage namedBundleArtwork(const QString &root)
{
    const QString base = QFileInfo(root).completeBaseName();
    const QStringList wanted{base, base + QStringLiteral("Icon"), base + QStringLiteral("Logo"), QStringLiteral("Plugin"),
                             QStringLiteral("PluginIcon"), QStringLiteral("Icon"), QStringLiteral("Logo")};
    for (const QString &folder : {QStringLiteral("Contents/Resources"), QStringLiteral("Resources"), QStringLiteral(".")}) {
        const QString canonical = QFileInfo(root + u'/' + folder).canonicalFilePath();
        // A resource folder may be a link, so its real location must be the root itself (the "."
        // case) or lie below it.
        if (canonical.isEmpty() || (canonical != root && !canonical.startsWith(root + u'/')))
            continue;
        const QFileInfoList files = QDir(canonical).entryInfoList(QDir::Files | QDir::Readable, QDir::Name);
        for (const QString &name : wanted) {
            for (const QFileInfo &file : files) {
                if (file.completeBaseName().compare(name, Qt::CaseInsensitive) != 0)
                    continue;
                const QString relative = folder == u"." ? file.fileName() : folder + u'/' + file.fileName();
                const QImage image = loadBundleImage(root, relative);
                if (!image.isNull())
                    return image;
            }
        }
    }
    return {};
}

} // namespace

QImage drawFallbackProcessIcon()
{
    QImage image(32, 32, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(QStringLiteral("#7899c4")), 2, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    painter.setBrush(QColor(QStringLiteral("#20334d")));
    painter.drawRoundedRect(QRectF(3, 4, 26, 24), 5, 5, Qt::AbsoluteSize);
    painter.drawLine(QPointF(4, 11), QPointF(28, 11));
    painter.drawPoint(QPointF(8, 8));
    return image;
}

// On Linux an executable is any absolute POSIX path: the drive letter, the ".exe" ending and the
// turn of slashes into backslashes that other systems ask for do not apply.
QString decodeProcessPathId(const QString &encoded)
{
    const QString path = QUrl::fromPercentEncoding(encoded.toUtf8());
    if (!path.startsWith(u'/') || path.contains(QChar(u'\0')))
        return {};
    return path;
}

// Forced asynchronous loading keeps icon lookups and file reads off the GUI thread even when an
// Image item does not ask for it.
ProcessIconProvider::ProcessIconProvider(std::shared_ptr<const ProcessIconSource> source)
    : QQuickImageProvider(QQuickImageProvider::Image, QQmlImageProviderBase::ForceAsynchronousImageLoading),
      m_source(source ? std::move(source) : systemProcessIconSource()), m_cache(kCacheBytes)
{
}

ProcessIconProvider::~ProcessIconProvider()
{
    QMutexLocker lock(&m_cacheMutex);
    m_cache.clear();
}

QImage ProcessIconProvider::requestImage(const QString &id, QSize *size, const QSize &requestedSize)
{
    const ProcessIconId parsed = parseProcessIconId(id, *m_source);
    const bool found = !parsed.executable.isEmpty();
    const QSize box = targetBox(requestedSize, found);
    QImage picture;
    if (found) {
        // The cache key uses the longer side, so requests of 64 by 32 and 32 by 64 share one entry
        // for edge 64 and differ only in the final scaling.
        const int edge = std::max(box.width(), box.height());
        const QString key = parsed.executable + u'|' + QString::number(edge);
        {
            QMutexLocker lock(&m_cacheMutex);
            // Copied while locked, because an insert from another thread may free the cached
            // object. QImage shares its pixels, so the copy is cheap.
            if (const QImage *cached = m_cache.object(key))
                picture = *cached;
        }
        if (picture.isNull()) {
            // Looked up without the lock, so a slow source does not hold up other requests. Two
            // threads may load the same icon at once; the later insert then replaces the earlier
            // one.
            picture = m_source->icon(parsed.executable, std::min(edge, kLargestExtractedEdge));
            if (picture.isNull())
                picture = drawFallbackProcessIcon();
            // The cost is in bytes, like the cache limit: a 256 by 256 picture at four bytes a
            // pixel costs 262144, so 32 of them fill 8388608. The glyph is cached too, which
            // spares repeated lookups for an executable without icon.
            const qsizetype cost = std::max<qsizetype>(1, picture.sizeInBytes());
            QMutexLocker lock(&m_cacheMutex);
            // An entry above the whole limit is refused (and freed) by the cache itself.
            m_cache.insert(key, new QImage(picture), cost);
        }
    } else {
        picture = drawFallbackProcessIcon();
    }
    // Scaling and dimming work on the request's own picture, so the cache keeps full colour and
    // one entry serves both the running and the inactive look.
    QImage image = picture.scaled(box, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    if (parsed.dimmed)
        image = dimmed(image);
    if (size)
        *size = image.size();
    return image;
}

// The root must already be canonical, since the prefix is compared as text. With root "/p/A.vst3",
// "../B.vst3/x.png" resolves to "/p/B.vst3/x.png" and is refused; the slash in the prefix also
// keeps out a sibling such as "/p/A.vst3x".
QString resolveBundleFile(const QString &root, const QString &relative, qint64 limit)
{
    if (relative.isEmpty() || !QDir::isRelativePath(relative) || relative.contains(QChar(u'\0')))
        return {};
    const QFileInfo info(QFileInfo(root + u'/' + relative).canonicalFilePath());
    const QString canonical = info.filePath();
    if (canonical.isEmpty() || !canonical.startsWith(root + u'/') || !info.isFile() || info.size() < 1 || info.size() > limit)
        return {};
    return canonical;
}

QImage readLimitedImage(const QString &path)
{
    const QFileInfo info(path);
    if (!info.isFile() || info.size() < 1 || info.size() > kArtworkFileBytes)
        return {};
    const QByteArray format = info.suffix().toLower().toLatin1();
    if (format != "png" && format != "ico" && format != "icns" && format != "svg" && format != "xpm")
        return {};
    QImageReader reader(path, format);
    // The suffix alone decides the decoder; the reader does not fall back to guessing from the
    // content.
    reader.setAutoDetectImageFormat(false);
    // The declared size is tested before decoding, so an oversized picture is refused without
    // allocating its pixels. A format that declares no size passes here and is measured after the
    // read.
    const QSize declared = reader.size();
    if (declared.width() > kArtworkLargestEdge || declared.height() > kArtworkLargestEdge)
        return {};
    const QImage image = reader.read();
    if (image.isNull() || image.width() > kArtworkLargestEdge || image.height() > kArtworkLargestEdge)
        return {};
    return image;
}

// Narrower than readLimitedImage: SVG and XPM files are refused inside a bundle. Fitting also
// enlarges, so 48 by 24 becomes 96 by 48.
QImage loadBundleImage(const QString &root, const QString &relative)
{
    const QString path = resolveBundleFile(root, relative, kArtworkFileBytes);
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (path.isEmpty() || (suffix != u"png" && suffix != u"ico" && suffix != u"icns"))
        return {};
    const QImage image = readLimitedImage(path);
    if (image.isNull())
        return {};
    return image.scaled(kArtworkEdge, kArtworkEdge, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

// A module file and a bundle's architecture folder hold ELF objects here, which carry no icon, so
// only the bundle's image files count.
QImage findPluginArtwork(const QString &path)
{
    // The suffix is tested on the path as given, before links are followed, so a link named
    // Foo.vst3 may lead to a directory of another name. The name search then uses that directory's
    // own name.
    if (path.contains(QChar(u'\0')) || QDir::isRelativePath(path) || QString(path).replace(u'\\', u'/').startsWith(QLatin1String("//"))
        || QFileInfo(path).suffix().compare(QLatin1String("vst3"), Qt::CaseInsensitive) != 0)
        return {};
    const QFileInfo info(QFileInfo(path).canonicalFilePath());
    if (info.filePath().isEmpty() || !info.isDir())
        return {};
    const QString root = info.filePath();
    QImage image = desktopIniArtwork(root);
    if (image.isNull())
        image = namedBundleArtwork(root);
    return image;
}

PluginArtworkProvider::PluginArtworkProvider()
    : QQuickImageProvider(QQuickImageProvider::Image, QQmlImageProviderBase::ForceAsynchronousImageLoading)
{
}

PluginArtworkProvider::~PluginArtworkProvider() = default;

QImage PluginArtworkProvider::requestImage(const QString &id, QSize *size, const QSize &)
{
    const QString path = QUrl::fromPercentEncoding(id.section(u'?', 0, 0).toUtf8());
    QImage image = findPluginArtwork(path);
    // QML treats a null image as a failed load, so a transparent pixel stands for "no artwork".
    // The requested size is not used.
    if (image.isNull())
        image = transparentPixel();
    if (size)
        *size = image.size();
    return image;
}

} // namespace zolv::desktop
