/*
 * Maps the program's folder to its resource folder, recognising a macOS bundle by its layout.
 */
#include "apps/desktop/app/resource_directory.h"

#include <QDir>
#include <QFileInfo>

namespace zolv::desktop {

QString resourceDirectory(const QString &applicationDirectory)
{
    QDir directory(applicationDirectory);
    // cdUp moves the directory itself, so from "X.app/Contents/MacOS" both paths below start at
    // "X.app/Contents".
    if (directory.dirName() == QLatin1String("MacOS") && directory.cdUp() && directory.dirName() == QLatin1String("Contents")
        && QFileInfo(directory.filePath(QStringLiteral("Info.plist"))).isFile())
        return directory.filePath(QStringLiteral("Resources"));
    return applicationDirectory;
}

} // namespace zolv::desktop
