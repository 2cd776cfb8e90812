#pragma once

// The VST3 folders of a scan and the walk that turns them into module paths (files and bundle
// folders with the suffix "vst3").
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>

namespace zolv::engine {

// The standard folders, in order: $HOME/.vst3, /usr/lib/vst3, /usr/local/lib/vst3.
QStringList standardPluginFolders();

// Where the folder list comes from; tests replace the standard folders so that no installed
// plug-in enters them.
struct PluginFolderSource {
    std::function<QStringList()> standardFolders = standardPluginFolders;
    QString engineDirectory; // empty: the directory of this program
};

// The standard folders, the engine's "VST3" folder and the first 16 user folders.
QStringList pluginFolderList(const QStringList &userFolders, const PluginFolderSource &source = {});
// The canonical paths of every module in those folders; `cancel` may be null.
QStringList discoverPluginModules(const QStringList &userFolders, const std::atomic<bool> *cancel,
                                  const PluginFolderSource &source = {});

// A plug-in folder path: not empty, under 32768 units, no U+0000, not a Qt resource (":"), absolute.
bool isPluginScanPath(const QString &path);

// What one walk found: the modules and the folders it walked, in order.
struct PluginFolderWalk {
    QStringList modules;
    QStringList folders;
};
// The breadth-first walk: within 15000 ms, 4096 modules and 32768 entries; entries are told apart by
// device and inode, hidden entries are skipped, and a link below a root to an ancestor, to "/" or to
// a mount point is not followed.
PluginFolderWalk walkPluginFolderTree(const QStringList &roots, const std::atomic<bool> *cancel);
QStringList walkPluginFolders(const QStringList &roots, const std::atomic<bool> *cancel);

// Whether the folder is "/" or lies on another device than its parent.
bool isMountPoint(const QString &canonicalPath);

} // namespace zolv::engine
