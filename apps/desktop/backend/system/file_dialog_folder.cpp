/*
 * Picks the folder a file dialog starts in, falling from the remembered folder to the documents
 * folder and then to home, and derives the folder to remember from a chosen path.
 */
#include "apps/desktop/backend/system/file_dialog_folder.h"

#include "apps/desktop/backend/system/desktop_storage.h"

#include <QDir>
#include <QFileInfo>

namespace zolv::desktop {

QString fileDialogFolder(const QString &lastFolder)
{
    if (!lastFolder.isEmpty() && QFileInfo(lastFolder).isDir())
        return QDir::cleanPath(lastFolder);
    const QString documents = writableStorageLocation(QStandardPaths::DocumentsLocation);
    // A missing documents folder is created here; home is used only when that fails or no location
    // is known.
    if (!documents.isEmpty() && (QFileInfo(documents).isDir() || QDir().mkpath(documents)))
        return QDir::cleanPath(documents);
    return QDir::homePath();
}

QString folderOfChosenFile(const QString &path)
{
    return path.isEmpty() ? QString() : QFileInfo(path).absolutePath();
}

} // namespace zolv::desktop
