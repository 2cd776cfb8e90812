#pragma once

#include <QStandardPaths>
#include <QString>

namespace zolv::desktop {

// Where the desktop program keeps its files. Diagnostic runs and tests install a storage root once;
// every location then lies inside it as "location-<type number>", away from the user's own files.
void installDesktopStorageRoot(const QString &root);
QString desktopStorageRoot();
QString writableStorageLocation(QStandardPaths::StandardLocation type);

// The control socket name of the engine that serves this configuration directory: one user
// configuration maps to one engine.
QString engineSocketName(const QString &configurationDirectory);

} // namespace zolv::desktop
