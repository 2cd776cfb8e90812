#pragma once

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace zolv::desktop {

// How the installer script is run: the program that opens the package in the desktop's installer for
// Debian packages, the program started again when nothing was opened, the process to wait for and
// how long.
struct UpdateInstallerRun
{
    static constexpr int kParentWaitMs = 20000;

    QString opener;
    QString application;
    qint64 parentPid = 0;
    int parentWaitMs = kParentWaitMs;
};

// The detached script's command: `/bin/sh -c <script> zolv-update <wait budget>` with the package, its
// digest, the parent, the program and the opener in the environment.
struct UpdateInstallerCommand
{
    QString program;
    QStringList arguments;
    QProcessEnvironment environment;
};

// The run of this program: the desktop's opener found on PATH (empty when there is none), this
// program's own executable and process id.
UpdateInstallerRun updateInstallerRunOfThisProgram();

// Whether `package` may go to the installer: an existing regular file, not a link, with the suffix
// "deb", and `digest` 32 bytes.
bool isInstallablePackage(const QString &package, const QByteArray &digest);

UpdateInstallerCommand updateInstallerCommand(const QString &package, const QByteArray &digest, const UpdateInstallerRun &run);

// Starts the script that waits for this program to exit, proves the package once more and opens it
// in the desktop's package installer, which asks for the authorization to install. Nothing here
// installs as root or runs the package. True when the script process was started.
bool launchUpdateInstaller(const QString &package, const QByteArray &digest);
bool launchUpdateInstaller(const QString &package, const QByteArray &digest, const UpdateInstallerRun &run);

} // namespace zolv::desktop
