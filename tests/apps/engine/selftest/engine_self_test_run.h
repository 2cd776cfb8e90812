#pragma once

// One run of a self-test option of the ZolvEngine executable in a fresh isolated root, with every
// user folder in a test home, optionally pointed at a private sound server. Tests that use it define
// ZOLV_ENGINE_PATH.

#include "fixtures/isolated_engine.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QStringList>
#include <QTemporaryDir>


namespace fixture {

struct SelfTestRun {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
    bool finished = false;
    // The keys of the engine's settings store in the isolated root once the run ended.
    QStringList storeKeys;
};

inline SelfTestRun runEngineSelfTest(const QString &option, bool withTestRoot, const QString &pulseServer = QString())
{
    SelfTestRun run;
    QTemporaryDir home;
    QTemporaryDir root;
    if (!home.isValid() || !root.isValid())
        return run;
    const QString runtimeFolder = home.filePath(QStringLiteral("run"));
    QDir().mkpath(runtimeFolder);
    QFile::setPermissions(runtimeFolder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QProcessEnvironment env = isolatedEngineEnvironment(home.path(), root.path());
    if (!withTestRoot)
        env.remove(QStringLiteral("ZOLV_TEST_ROOT"));
    if (!pulseServer.isEmpty())
        env.insert(QStringLiteral("PULSE_SERVER"), pulseServer);
    QProcess engine;
    engine.setProcessEnvironment(env);
    engine.start(QStringLiteral(ZOLV_ENGINE_PATH), {option});
    if (!engine.waitForStarted(10000))
        return run;
    engine.waitForFinished(110000);
    run.finished = engine.state() == QProcess::NotRunning && engine.exitStatus() == QProcess::NormalExit;
    run.exitCode = engine.exitCode();
    run.out = engine.readAllStandardOutput();
    run.err = engine.readAllStandardError();
    const QString storeFile = QFileInfo(root.path()).canonicalFilePath() + QStringLiteral("/settings-user/Zolv/Engine.ini");
    run.storeKeys = QSettings(storeFile, QSettings::IniFormat).allKeys();
    return run;
}

// The output without the host's note that it refused the audio threads a real-time class (a run
// without the capability): that line is the host's, not the contract's.
inline QByteArray withoutRealtimeNote(const QByteArray &output)
{
    QByteArray kept;
    for (const QByteArray &line : output.split('\n'))
        if (!line.contains("Real-time scheduling refused") && !line.isEmpty())
            kept += line + '\n';
    return kept;
}

} // namespace fixture
