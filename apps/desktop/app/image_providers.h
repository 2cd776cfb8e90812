#pragma once

#include <QQuickImageProvider>

namespace zolv::desktop {

// Icons of processes and applications for the workspace, as "image://process/path/<URL-encoded
// executable path>", or ".../inactive/path/..." for a known application that is not running (drawn
// dimmed). The icon comes from the desktop's icon theme under the program's file name, else the
// theme's generic program icon, else a plain drawn tile, so a request never fails.
//
// Thread use: any thread (the QML engine loads these asynchronously).
class ProcessIconProvider : public QQuickImageProvider
{
public:
    ProcessIconProvider();
    QImage requestImage(const QString &id, QSize *size, const QSize &requestedSize) override;
};

// Plug-in artwork: the part of the id before an optional "?" is percent-decoded and names an image
// file. Anything that cannot be loaded gives a 1 by 1 transparent image, never an error.
//
// Thread use: any thread.
class PluginArtworkProvider : public QQuickImageProvider
{
public:
    PluginArtworkProvider();
    QImage requestImage(const QString &id, QSize *size, const QSize &requestedSize) override;
};

} // namespace zolv::desktop
