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

// The engine's log without the one notice a machine without a system bus adds at start (no sleep
// announcements there), so that tests read the same log on every machine.
inline QByteArray withoutPowerNotice(QByteArray log)
{
    const QByteArray notice = "No system sleep announcements";
    const qsizetype at = log.indexOf(notice);
    if (at >= 0 && (at == 0 || log.at(at - 1) == '\n')) {
        const qsizetype end = log.indexOf('\n', at);
        log.remove(at, end < 0 ? log.size() - at : end - at + 1);
    }
    return log;
}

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
    result.err = withoutPowerNotice(process.readAllStandardError());
    return result;
}

} // namespace fixture
