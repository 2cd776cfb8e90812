/*
 * Lists the folders to search and walks them breadth first into canonical module paths. A Walk
 * object holds the state of one walk: visit sorts an entry into the modules or the queue of
 * folders, while run drains that queue as visit extends it. One set of visited keys spans the
 * roots, so overlapping folders and links yield a module once. A cancel or a limit ends the walk
 * early, and the result then holds what was found so far without a mark that it is partial.
 */
#include "plugins/scan/plugin_folders.h"

#include "plugins/scan/scan_checks.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QSet>

#include <sys/stat.h>

namespace zolv::engine {
namespace {

constexpr int kWalkDeadlineMs = 15000;
constexpr qsizetype kModuleLimit = 4096;
constexpr int kEntryLimit = 32767;
constexpr qsizetype kUserFolderLimit = 16;

struct FileKey {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileKey &other) const { return device == other.device && inode == other.inode; }
};
// QSet finds this overload through the key's namespace; the "::" reaches Qt's own, which this one
// hides.
size_t qHash(const FileKey &key, size_t seed = 0) { return ::qHash(quint64(key.inode), seed) ^ quint64(key.device); }

class Walk
{
public:
    explicit Walk(const std::atomic<bool> *cancel) : m_cancel(cancel), m_deadline(kWalkDeadlineMs) {}

    bool stopped() const
    {
        return (m_cancel && m_cancel->load(std::memory_order_acquire)) || m_deadline.hasExpired()
            || m_result.modules.size() >= kModuleLimit;
    }
    // The entry limit applies inside folders only, so it does not count the roots themselves. The
    // count is raised after each visit, so the 32768th entry is still visited and the next is not.
    bool stoppedInFolders() const { return stopped() || m_entries > kEntryLimit; }

    // An empty `parent` marks a root, for which links are followed without the checks below.
    void visit(const QFileInfo &entry, const QString &parent)
    {
        if (!entry.isDir() && !(entry.isFile() && hasVst3Suffix(entry.fileName())))
            return;
        // A dangling link has no canonical path and drops out here.
        const QString canonical = entry.canonicalFilePath();
        if (canonical.isEmpty())
            return;
        struct stat status;
        if (::stat(QFile::encodeName(canonical).constData(), &status) != 0)
            return;
        const FileKey key{status.st_dev, status.st_ino};
        if (m_visited.contains(key))
            return;
        // The suffix is tested on the target: a folder link "x" to "Foo.vst3" counts as a module.
        // A bundle is not queued, so the files inside it are not taken for modules.
        if (hasVst3Suffix(canonical)) {
            m_visited.insert(key);
            m_result.modules << canonical;
            return;
        }
        // A link called "Foo.vst3" whose target lacks the suffix is neither a module nor a folder
        // to walk.
        if (!entry.isDir() || hasVst3Suffix(entry.fileName()))
            return;
        // The added slash keeps "/a" from passing as an ancestor of "/ab".
        if (!parent.isEmpty() && entry.isSymLink()
            && (parent.startsWith(canonical + QLatin1Char('/')) || canonical == QLatin1String("/")
                || isMountPoint(canonical)))
            return;
        // The key is stored only now, so that a folder refused through a link can still be reached
        // by its real path.
        m_visited.insert(key);
        m_pending << canonical;
    }

    PluginFolderWalk run(const QStringList &roots)
    {
        for (const QString &root : roots) {
            if (stopped())
                break;
            if (isPluginScanPath(root))
                visit(QFileInfo(root), QString());
        }
        // visit appends to the list during the loop, so it runs by index and copies the path; an
        // iterator or reference could be left dangling.
        for (qsizetype next = 0; next < m_pending.size(); ++next) {
            if (stoppedInFolders())
                break;
            const QString folder = m_pending.at(next);
            m_result.folders << folder;
            QDirIterator entries(folder, QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot);
            while (entries.hasNext()) {
                if (stoppedInFolders())
                    break;
                entries.next();
                visit(entries.fileInfo(), folder);
                ++m_entries;
            }
        }
        return m_result;
    }

private:
    const std::atomic<bool> *m_cancel;
    QDeadlineTimer m_deadline;
    QSet<FileKey> m_visited;
    QStringList m_pending;
    PluginFolderWalk m_result;
    int m_entries = 0;
};

} // namespace

QStringList standardPluginFolders()
{
    QStringList folders;
    const QString home = QDir::homePath();
    if (!home.isEmpty())
        folders << home + QStringLiteral("/.vst3");
    folders << QStringLiteral("/usr/lib/vst3") << QStringLiteral("/usr/local/lib/vst3");
    return folders;
}

QStringList pluginFolderList(const QStringList &userFolders, const PluginFolderSource &source)
{
    // An empty function stands for no standard folders.
    QStringList folders = source.standardFolders ? source.standardFolders() : QStringList();
    const QString engine = source.engineDirectory.isEmpty() ? QCoreApplication::applicationDirPath() : source.engineDirectory;
    folders << engine + QStringLiteral("/VST3");
    folders << userFolders.mid(0, kUserFolderLimit);
    return folders;
}

QStringList discoverPluginModules(const QStringList &userFolders, const std::atomic<bool> *cancel,
                                  const PluginFolderSource &source)
{
    return walkPluginFolders(pluginFolderList(userFolders, source), cancel);
}

bool isPluginScanPath(const QString &path)
{
    if (path.isEmpty() || path.size() >= 32768 || path.contains(QChar(u'\0')) || path.startsWith(QLatin1Char(':')))
        return false;
    return QDir::fromNativeSeparators(path).startsWith(QLatin1Char('/'));
}

bool isMountPoint(const QString &canonicalPath)
{
    // The root needs its own case, as "/.." is "/" again and the devices would be equal.
    if (canonicalPath == QLatin1String("/"))
        return true;
    struct stat own;
    struct stat parent;
    const QByteArray path = QFile::encodeName(canonicalPath);
    if (::stat(path.constData(), &own) != 0 || ::stat((path + "/..").constData(), &parent) != 0)
        return false;
    return own.st_dev != parent.st_dev;
}

PluginFolderWalk walkPluginFolderTree(const QStringList &roots, const std::atomic<bool> *cancel)
{
    return Walk(cancel).run(roots);
}

QStringList walkPluginFolders(const QStringList &roots, const std::atomic<bool> *cancel)
{
    return walkPluginFolderTree(roots, cancel).modules;
}

} // namespace zolv::engine
