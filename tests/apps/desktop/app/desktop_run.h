#pragma once

// Runs the desktop program offscreen with its home, configuration and runtime folders inside a
// test's own temporary folder, so runs never touch the user's settings or lock.

#include "apps/engine/program/engine_run.h"

#include <QHash>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

// The exit code (-1 after a crash or a time-out) and what the run wrote.
using DesktopRunResult = fixture::EngineRun;

// Creates the private runtime folder below `home`; call once before the first run.
bool prepareDesktopHome(const QString &home);

// The run's environment: offscreen, its folders below `home`; `environment` adds to or replaces variables.
QProcessEnvironment desktopEnvironment(const QString &home, const QHash<QString, QString> &environment = {});

// `environment` adds to or replaces variables of the run's environment.
DesktopRunResult runDesktopProgram(const QString &program, const QString &home, const QStringList &arguments, int timeoutMs,
                                   const QHash<QString, QString> &environment = {});
