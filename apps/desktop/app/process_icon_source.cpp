/*
 * Finds a picture for a running process in two separate steps: a pid is turned into the path of
 * its executable through the host's process table, and an executable path is turned into an image.
 * The image step asks the application entries for an icon, searches the theme folders when that
 * icon is a bare name, and falls back to the executable's own file name when no image results. The
 * factory at the end collects folders and themes once; the lookups only read these lists and go to
 * the disk on each call.
 */
#include "apps/desktop/app/process_icon_source.h"

#include "apps/desktop/catalog/application_entries.h"
#include "platform/host/host_system.h"
#include "platform/host/processes/linux_process_system.h"
#include "platform/host/processes/process_system.h"

#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QImageReader>
#include <QStandardPaths>

#include <algorithm>

namespace zolv::desktop {

namespace {

// The order is a preference: at equal size within a theme, and in the pixmaps folder, the first
// suffix that exists wins.
const QStringList kIconSuffixes{QStringLiteral("png"), QStringLiteral("svg"), QStringLiteral("xpm")};

// A theme icon file: SVGs are drawn at the wanted edge, other files read as they are.
QImage readIconFile(const QString &path, int edge)
{
    if (QFileInfo(path).suffix().compare(QLatin1String("svg"), Qt::CaseInsensitive) != 0)
        return readLimitedImage(path);
    const QFileInfo info(path);
    if (!info.isFile() || info.size() < 1 || info.size() > 8388608)
        return {};
    QImageReader reader(path, "svg");
    reader.setAutoDetectImageFormat(false);
    // Set before reading, so that the drawing is rendered at the wanted size instead of being
    // scaled from its own.
    reader.setScaledSize(QSize(edge, edge));
    return reader.read();
}

// The fixed size of a theme folder named "48x48" or "48x48@2", 0 for any other name.
int folderEdge(const QString &name)
{
    // "48x48@2" is cut to "48x48" and then to "48", giving 48; the scale after the @ is not
    // multiplied in. "scalable" holds no x and gives 0.
    const QString size = name.section(u'@', 0, 0);
    const qsizetype x = size.indexOf(u'x');
    bool ok = false;
    const int edge = x > 0 ? size.left(x).toInt(&ok) : 0;
    return ok ? edge : 0;
}

} // namespace

// Only a reference to the entries is kept, so they must outlive this object.
DesktopProcessIconSource::DesktopProcessIconSource(const ApplicationEntrySource &entries, QStringList iconFolders, QStringList themes)
    : m_entries(entries), m_iconFolders(std::move(iconFolders)), m_themes(std::move(themes))
{
}

QString DesktopProcessIconSource::executableOfProcess(quint32 pid) const
{
    const platform::host::HostSystem host = platform::host::installedHostSystem();
    static const platform::host::LinuxProcessSystem ownProcesses;
    const platform::host::ProcessSystem &processes = host.processes ? *host.processes : ownProcesses;
    const std::unique_ptr<platform::host::OpenedProcess> process = processes.open(pid);
    std::u16string path;
    if (!process || !process->imagePath(path))
        return {};
    return QString::fromStdU16String(path);
}

QString DesktopProcessIconSource::themeIconFile(const QString &name, int edge) const
{
    // The name becomes part of a file path, where a slash would lead into another folder.
    if (name.isEmpty() || name.contains(u'/') || name.contains(QChar(u'\0')))
        return {};
    // An earlier theme wins even when a later one has a better size; within one theme all base
    // folders compete together.
    for (const QString &theme : m_themes) {
        QString above, scalable, below;
        int aboveEdge = 0, belowEdge = 0;
        for (const QString &base : m_iconFolders) {
            const QDir themeDir(base + u'/' + theme);
            if (!themeDir.exists())
                continue;
            for (const QString &sizeFolder : themeDir.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
                for (const QString &suffix : kIconSuffixes) {
                    const QString file = themeDir.filePath(sizeFolder + QStringLiteral("/apps/") + name + u'.' + suffix);
                    if (!QFileInfo(file).isFile())
                        continue;
                    const int fixed = folderEdge(sizeFolder);
                    // With edge 40 and the folders 32x32, 48x48 and 64x64, below becomes 32, above
                    // becomes 48, and 64 is passed over because it is not smaller than 48.
                    if (fixed == 0 && suffix == u"svg" && scalable.isEmpty())
                        scalable = file;
                    else if (fixed >= edge && (above.isEmpty() || fixed < aboveEdge))
                        above = file, aboveEdge = fixed;
                    else if (fixed > 0 && fixed < edge && fixed > belowEdge)
                        below = file, belowEdge = fixed;
                }
            }
        }
        for (const QString &file : {above, scalable, below}) {
            if (!file.isEmpty())
                return file;
        }
    }
    for (const QString &base : m_iconFolders) {
        // The pixmaps folder is a sibling of the base folder: /usr/share/icons leads to
        // /usr/share/pixmaps.
        const QString pixmaps = QFileInfo(base).dir().filePath(QStringLiteral("pixmaps"));
        for (const QString &suffix : kIconSuffixes) {
            const QString file = pixmaps + u'/' + name + u'.' + suffix;
            if (QFileInfo(file).isFile())
                return file;
        }
    }
    return {};
}

QImage DesktopProcessIconSource::icon(const QString &executable, int edge) const
{
    const QString named = entryIcon(m_entries, executable);
    if (named.startsWith(u'/')) {
        const QImage image = readIconFile(named, edge);
        // A null image is no final answer here; it falls through to the lookup by file name below.
        if (!image.isNull())
            return image;
    } else if (!named.isEmpty()) {
        const QImage image = readIconFile(themeIconFile(named, edge), edge);
        if (!image.isNull())
            return image;
    }
    return readIconFile(themeIconFile(QFileInfo(executable).fileName(), edge), edge);
}

std::shared_ptr<const ProcessIconSource> systemProcessIconSource()
{
    QStringList folders;
    for (const QString &folder : QIcon::themeSearchPaths()) {
        // A leading colon marks a path inside Qt's compiled-in resources, not a folder on disk.
        if (!folder.startsWith(u':'))
            folders.append(folder);
    }
    for (const QString &data : QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation)) {
        const QString icons = data + QStringLiteral("/icons");
        if (!folders.contains(icons))
            folders.append(icons);
    }
    QStringList themes;
    if (!QIcon::themeName().isEmpty())
        themes.append(QIcon::themeName());
    if (!QIcon::fallbackThemeName().isEmpty() && !themes.contains(QIcon::fallbackThemeName()))
        themes.append(QIcon::fallbackThemeName());
    // The common fallback theme of Linux desktops goes last, so the configured themes are
    // preferred.
    if (!themes.contains(QStringLiteral("hicolor")))
        themes.append(QStringLiteral("hicolor"));
    return std::make_shared<DesktopProcessIconSource>(ApplicationEntrySource::system(), folders, themes);
}

} // namespace zolv::desktop
