#pragma once

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

// Runs the engine program once to its end and keeps what it wrote.

namespace fixture {

struct EngineRun
{
    int exitCode = -1; // -1 when it crashed or did not end in time (it is then killed)
    QByteArray out;
    QByteArray err;
};

inline EngineRun runEngine(const QString &program, const QStringList &arguments, const QProcessEnvironment &env,
                           int timeoutMs = 30000)
{
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(program, arguments);
    EngineRun result;
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished();
        return result;
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

} // namespace fixture
