#pragma once

// Where the desktop program's tests keep what a run writes: settings in a throw-away folder, and
// the engine the Backend starts inside the test's own home.

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QStandardPaths>
#include <QString>

#include <sys/stat.h>

// The Backend's and the QML preferences' settings go to `folder`, under the given application name.
// The name carries the process id: the engine socket's name follows the configuration folder, and one
// test binary may run twice at once (offscreen and under Xvfb), whose test peers must not share it.
inline void useThrowAwaySettings(const QString &folder, const QString &application)
{
    QStandardPaths::setTestModeEnabled(true);
    QCoreApplication::setOrganizationName(QStringLiteral("ZolvTest"));
    QCoreApplication::setApplicationName(application + QLatin1Char('-') + QString::number(QCoreApplication::applicationPid()));
    QSettings::setDefaultFormat(QSettings::IniFormat);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, folder);
    QSettings::setPath(QSettings::IniFormat, QSettings::SystemScope, folder);
}

// The engine that the Backend starts inherits this environment: its home, runtime, configuration and
// data folders all lie below `home`.
inline bool useEngineHome(const QString &home)
{
    const QString run = home + QStringLiteral("/run");
    if (!QDir().mkpath(run) || ::chmod(QFile::encodeName(run).constData(), 0700) != 0)
        return false;
    qputenv("HOME", QFile::encodeName(home));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(run));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home + QStringLiteral("/config")));
    qputenv("XDG_DATA_HOME", QFile::encodeName(home + QStringLiteral("/data")));
    qunsetenv("ZOLV_TEST_ROOT");
    QCoreApplication::setOrganizationName(QStringLiteral("Zolv"));
    QCoreApplication::setApplicationName(QStringLiteral("Zolv"));
    return true;
}
