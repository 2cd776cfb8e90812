#include "apps/desktop/app/image_providers.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QIcon>
#include <QImageReader>
#include <QPainter>
#include <QThread>
#include <QUrl>

namespace zolv::desktop {

namespace {

constexpr int kDefaultIconSize = 64;
constexpr double kInactiveOpacity = 0.45;

QSize wantedSize(const QSize &requested)
{
    return QSize(requested.width() > 0 ? requested.width() : (requested.height() > 0 ? requested.height() : kDefaultIconSize),
                 requested.height() > 0 ? requested.height() : (requested.width() > 0 ? requested.width() : kDefaultIconSize));
}

// A rounded tile with the program's initial, for programs the icon theme does not know.
QImage drawnTile(const QString &name, const QSize &size)
{
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x77, 0x79, 0x81));
    const QRectF area(0, 0, size.width(), size.height());
    painter.drawRoundedRect(area, size.width() * 0.23, size.height() * 0.23);
    const QString initial = name.isEmpty() ? QStringLiteral("?") : name.left(1).toUpper();
    QFont font = painter.font();
    font.setPixelSize(qMax(1, size.height() / 2));
    font.setBold(true);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(area, Qt::AlignCenter, initial);
    return image;
}

QImage dimmed(const QImage &source)
{
    QImage image(source.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setOpacity(kInactiveOpacity);
    painter.drawImage(0, 0, source);
    return image;
}

// The icon theme and pixmaps belong to the GUI thread; an asynchronous load asks it there.
QImage themedIcon(const QString &program, const QSize &size)
{
    QImage result;
    const auto render = [&] {
        QIcon icon = program.isEmpty() ? QIcon() : QIcon::fromTheme(program.toLower());
        if (icon.isNull())
            icon = QIcon::fromTheme(QStringLiteral("application-x-executable"));
        if (!icon.isNull())
            result = icon.pixmap(size).toImage().scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    };
    QCoreApplication *application = QCoreApplication::instance();
    if (!application || QThread::currentThread() == application->thread())
        render();
    else
        QMetaObject::invokeMethod(application, render, Qt::BlockingQueuedConnection);
    return result;
}

} // namespace

ProcessIconProvider::ProcessIconProvider() : QQuickImageProvider(QQuickImageProvider::Image, QQmlImageProviderBase::ForceAsynchronousImageLoading) {}

QImage ProcessIconProvider::requestImage(const QString &id, QSize *size, const QSize &requestedSize)
{
    QString rest = id;
    const bool inactive = rest.startsWith(QLatin1String("inactive/"));
    if (inactive)
        rest = rest.mid(9);
    const QString path = rest.startsWith(QLatin1String("path/")) ? QUrl::fromPercentEncoding(rest.mid(5).toUtf8()) : QString();
    const QSize target = wantedSize(requestedSize);
    const QString program = QFileInfo(path).completeBaseName();
    QImage image = themedIcon(program, target);
    if (image.isNull())
        image = drawnTile(program, target);
    if (inactive)
        image = dimmed(image);
    if (size)
        *size = image.size();
    return image;
}

PluginArtworkProvider::PluginArtworkProvider() : QQuickImageProvider(QQuickImageProvider::Image, QQmlImageProviderBase::ForceAsynchronousImageLoading) {}

QImage PluginArtworkProvider::requestImage(const QString &id, QSize *size, const QSize &requestedSize)
{
    const QString path = QUrl::fromPercentEncoding(id.section(QLatin1Char('?'), 0, 0).toUtf8());
    QImage image;
    if (!path.isEmpty()) {
        QImageReader reader(path);
        if (requestedSize.isValid() && !requestedSize.isEmpty() && reader.size().isValid())
            reader.setScaledSize(reader.size().scaled(requestedSize, Qt::KeepAspectRatio));
        image = reader.read();
    }
    if (image.isNull()) {
        image = QImage(1, 1, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
    }
    if (size)
        *size = image.size();
    return image;
}

} // namespace zolv::desktop
