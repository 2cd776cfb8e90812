#pragma once

#include <QString>

namespace zolv::desktop {

// The folder that holds the program's packaged resources: the program's own folder, or the
// "Contents/Resources" of the application bundle the program runs from.
QString resourceDirectory(const QString &applicationDirectory);

} // namespace zolv::desktop
