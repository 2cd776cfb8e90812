#pragma once

#include <QString>

namespace zolv::desktop {

// The settings key that holds the folder of the last file the user chose in a file dialog.
inline constexpr char kLastFileFolderKey[] = "Files/lastFolder";

// The folder a file dialog opens in: the folder of the last file the user chose when it still
// exists, else the user's documents folder (the home folder when there is none).
QString fileDialogFolder(const QString &lastFolder);

// The folder to remember for a chosen file: the one that holds it.
QString folderOfChosenFile(const QString &path);

} // namespace zolv::desktop
