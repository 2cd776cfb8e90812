/*
 * Builds and starts a detached shell script that outlives this program. The script polls until the
 * parent process has ended, compares the package's SHA-256 with the expected digest and hands the
 * package to the opener; if the digest differs or the opener fails, it starts the application
 * again. The C++ side checks the package and opener first and passes the paths, digest and process
 * id through the environment.
 */
#include "apps/desktop/update/update_installer.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

namespace zolv::desktop {

namespace {

// The raw length of a SHA-256 digest; its hex form in the script has 64 characters.
constexpr int kPackageDigestBytes = 32;
const char kShell[] = "/bin/sh";
const char kScriptName[] = "zolv-update";
const char kOpenerName[] = "xdg-open";

// $1 is the wait budget in milliseconds. The package stays in the update cache: the desktop's
// installer works on its own, and a later check removes the package once it is no longer newer.
const char kInstallerScript[] = R"sh(
budget_ms=$1
parent=$ZOLV_UPDATE_PARENT
package=$ZOLV_UPDATE_PACKAGE

start_application() {
    "$ZOLV_UPDATE_APP" </dev/null >/dev/null 2>&1 &
}

parent_running() {
    [ -n "$parent" ] || return 1
    stat_line=$(cat "/proc/$parent/stat" 2>/dev/null) || return 1
    state=${stat_line##*) }
    state=${state%% *}
    [ "$state" != "Z" ] && [ "$state" != "X" ]
}

waited_ms=0
while parent_running; do
    if [ "$waited_ms" -ge "$budget_ms" ]; then
        exit 1
    fi
    sleep 0.1
    waited_ms=$((waited_ms + 100))
done

actual=$(sha256sum -b -- "$package" 2>/dev/null | cut -d ' ' -f 1 | tr 'A-F' 'a-f')
expected=$(printf '%s' "$ZOLV_UPDATE_DIGEST" | tr 'A-F' 'a-f')
if [ -z "$actual" ] || [ "$actual" != "$expected" ]; then
    echo "Update package changed" >&2
    start_application
    exit 1
fi

if ! "$ZOLV_UPDATE_OPENER" "$package" </dev/null; then
    echo "Update package not opened" >&2
    start_application
    exit 1
fi
exit 0
)sh";

} // namespace

UpdateInstallerRun updateInstallerRunOfThisProgram()
{
    UpdateInstallerRun run;
    run.opener = QStandardPaths::findExecutable(QString::fromLatin1(kOpenerName));
    run.application = QCoreApplication::applicationFilePath();
    run.parentPid = QCoreApplication::applicationPid();
    return run;
}

// A link is refused explicitly because `isFile()` follows links. The suffix comparison is
// case-sensitive, so "a.deb" passes and "a.DEB" does not.
bool isInstallablePackage(const QString &package, const QByteArray &digest)
{
    const QFileInfo file(package);
    return file.exists() && file.isFile() && !file.isSymLink() && digest.size() == kPackageDigestBytes && file.suffix() == QLatin1String("deb");
}

UpdateInstallerCommand updateInstallerCommand(const QString &package, const QByteArray &digest, const UpdateInstallerRun &run)
{
    UpdateInstallerCommand command;
    command.program = QString::fromLatin1(kShell);
    // With `sh -c`, the first word after the script becomes `$0` and the next one `$1`. The script
    // adds 100 ms per poll, so a budget of 20000 allows 200 sleeps; after that it exits without
    // opening the package or starting a second copy beside the running parent.
    command.arguments = {QStringLiteral("-c"), QString::fromLatin1(kInstallerScript), QString::fromLatin1(kScriptName),
                         QString::number(run.parentWaitMs)};
    // Paths travel as variables that the script expands in quotes, so spaces or shell characters
    // in them need no escaping. The inherited environment stays, since the script finds
    // `sha256sum`, `cut` and `tr` through PATH.
    command.environment = QProcessEnvironment::systemEnvironment();
    command.environment.insert(QStringLiteral("ZOLV_UPDATE_PARENT"), QString::number(run.parentPid));
    command.environment.insert(QStringLiteral("ZOLV_UPDATE_PACKAGE"), QDir::toNativeSeparators(QFileInfo(package).absoluteFilePath()));
    command.environment.insert(QStringLiteral("ZOLV_UPDATE_DIGEST"), QString::fromLatin1(digest.toHex()));
    command.environment.insert(QStringLiteral("ZOLV_UPDATE_APP"), QDir::toNativeSeparators(run.application));
    command.environment.insert(QStringLiteral("ZOLV_UPDATE_OPENER"), QDir::toNativeSeparators(run.opener));
    return command;
}

bool launchUpdateInstaller(const QString &package, const QByteArray &digest)
{
    return launchUpdateInstaller(package, digest, updateInstallerRunOfThisProgram());
}

bool launchUpdateInstaller(const QString &package, const QByteArray &digest, const UpdateInstallerRun &run)
{
    if (!isInstallablePackage(package, digest) || run.opener.isEmpty())
        return false;
    const UpdateInstallerCommand command = updateInstallerCommand(package, digest, run);
    QProcess process;
    process.setProgram(command.program);
    process.setArguments(command.arguments);
    process.setProcessEnvironment(command.environment);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.setStandardInputFile(QProcess::nullDevice());
    // True tells only that the process started. A later digest mismatch or opener failure is known
    // to the script alone, and its messages go to the null device.
    return process.startDetached();
}

} // namespace zolv::desktop
