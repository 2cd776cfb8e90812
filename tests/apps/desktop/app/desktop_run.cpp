/*
 * Starts a program through the engine runner with an environment whose home, configuration, data
 * and runtime folders lie below one given folder.
 */
#include "apps/desktop/app/desktop_run.h"

#include <QDir>
#include <QFile>

bool prepareDesktopHome(const QString &home)
{
    const QString runtime = home + QStringLiteral("/run");
    // mkpath also succeeds when the folder exists; the permissions are then reset to owner-only.
    return QDir().mkpath(runtime) && QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

QProcessEnvironment desktopEnvironment(const QString &home, const QHash<QString, QString> &environment)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home + QStringLiteral("/run"));
    // Applied last, so that a caller's entry wins over the system's value and over those set
    // above, HOME included.
    for (auto it = environment.cbegin(); it != environment.cend(); ++it)
        env.insert(it.key(), it.value());
    return env;
}

DesktopRunResult runDesktopProgram(const QString &program, const QString &home, const QStringList &arguments, int timeoutMs,
                                   const QHash<QString, QString> &environment)
{
    return fixture::runEngine(program, arguments, desktopEnvironment(home, environment), timeoutMs);
}
