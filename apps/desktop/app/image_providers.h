#pragma once

#include <QCache>
#include <QImage>
#include <QMutex>
#include <QQuickImageProvider>
#include <QString>

#include <memory>

namespace zolv::desktop {

// What the process icon provider reads of the system: the executable of a running process and the
// picture of an executable. Called on the QML engine's image-loading thread; implementations keep
// no state that two requests share.
class ProcessIconSource
{
public:
    virtual ~ProcessIconSource() = default;
    // The absolute executable path of process `pid`; empty when it cannot be read.
    virtual QString executableOfProcess(quint32 pid) const = 0;
    // The icon of `executable` at about `edge` pixels, as found; null when it has none.
    virtual QImage icon(const QString &executable, int edge) const = 0;
};

// Icons of processes and applications for the workspace. Ids: "path/<percent-encoded absolute
// executable path>", a process id in decimal, either prefixed with "inactive/" for a known
// application that is not running (drawn at 68 % of its colour); everything from the first "?" on is
// ignored. Found icons are cached per executable and edge (8 MiB in all, least recently used out
// first); a request never fails: without an icon it gives a drawn window glyph.
//
// Thread use: any thread (the QML engine loads these asynchronously); the mutex guards only the cache.
class ProcessIconProvider : public QQuickImageProvider
{
public:
    // Without a source, the desktop's own: the process table, the application entries' "Icon=" and
    // the icon theme.
    explicit ProcessIconProvider(std::shared_ptr<const ProcessIconSource> source = {});
    ~ProcessIconProvider() override;
    QImage requestImage(const QString &id, QSize *size, const QSize &requestedSize) override;

    static constexpr qsizetype kCacheBytes = 8388608;

private:
    std::shared_ptr<const ProcessIconSource> m_source;
    QMutex m_cacheMutex;
    QCache<QString, QImage> m_cache;
};

// Plug-in artwork of a VST3 bundle: the part of the id before an optional "?" is the percent-encoded
// bundle path. Only images inside the bundle are read (8 MiB, 4096 px at most), fitted to 96 by 96;
// anything else gives a 1 by 1 transparent image, never an error.
//
// Thread use: any thread; requests share nothing.
class PluginArtworkProvider : public QQuickImageProvider
{
public:
    PluginArtworkProvider();
    ~PluginArtworkProvider() override;
    QImage requestImage(const QString &id, QSize *size, const QSize &requestedSize) override;
};

// The 32 by 32 window glyph shown for a process without icon.
QImage drawFallbackProcessIcon();
// The executable path of a "path/" id's rest: percent-decoded UTF-8, an absolute path without NUL;
// empty otherwise.
QString decodeProcessPathId(const QString &encoded);
// The artwork of the bundle at `path`; null when it has none.
QImage findPluginArtwork(const QString &path);
// `relative` inside the canonical bundle `root`: the canonical path of a regular file of 1 to `limit`
// bytes inside it (links followed, but never out of the bundle); empty otherwise.
QString resolveBundleFile(const QString &root, const QString &relative, qint64 limit);
// A PNG, ICO or ICNS file inside the bundle, under the artwork limits, fitted to 96 by 96; null when
// refused.
QImage loadBundleImage(const QString &root, const QString &relative);
// An image file anywhere under the artwork limits (8 MiB, 4096 px, the format named by its suffix
// among "png", "ico", "icns", "svg", "xpm"), unscaled; null when refused.
QImage readLimitedImage(const QString &path);

} // namespace zolv::desktop
