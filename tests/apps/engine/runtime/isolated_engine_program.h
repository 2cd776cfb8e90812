#pragma once

// The ZolvEngine executable started in fresh isolated test storage over a simulated world, with a
// control client connected to its socket. Home holds "run" (the socket folder) and the world file.

#include "apps/engine/control/control_test_client.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <sys/stat.h>

namespace fixture {

// The endpoint id the engine's inventory lists for a simulated endpoint.
inline QString simulatedEndpointId(const char *id)
{
    return QString::fromLatin1(QByteArray(id).toBase64());
}

// A render or capture endpoint of the world file at 48 kHz stereo; `extra` adds members.
inline QJsonObject worldEndpoint(const QString &id, const QString &flow, const QJsonObject &extra = {})
{
    QJsonObject endpoint{{QStringLiteral("id"), id},
                         {QStringLiteral("name"), id},
                         {QStringLiteral("flow"), flow},
                         {QStringLiteral("mixFormat"),
                          QJsonObject{{QStringLiteral("rate"), 48000}, {QStringLiteral("channels"), 2}}}};
    for (auto it = extra.begin(); it != extra.end(); ++it)
        endpoint.insert(it.key(), it.value());
    return endpoint;
}

class IsolatedEngineProgram
{
public:
    ~IsolatedEngineProgram()
    {
        if (m_engine.state() != QProcess::NotRunning) {
            m_engine.kill();
            m_engine.waitForFinished();
        }
    }

    // Prepares the home folder (a private "run" folder and the world file); false when it cannot.
    static bool prepareHome(const QTemporaryDir &home, const QJsonArray &endpoints)
    {
        if (!QDir().mkpath(home.filePath(QStringLiteral("run")))
            || ::chmod(QFile::encodeName(home.filePath(QStringLiteral("run"))).constData(), 0700) != 0)
            return false;
        QFile file(home.filePath(QStringLiteral("world.json")));
        return file.open(QIODevice::WriteOnly)
            && file.write(QJsonDocument(QJsonObject{{QStringLiteral("endpoints"), endpoints}}).toJson()) > 0;
    }

    // Starts the engine and connects the client (which reads the first state push); false with the
    // engine's standard error in `failure`.
    bool start(const QString &enginePath, const QTemporaryDir &home, ControlTestClient &client, QByteArray &failure)
    {
        if (!QDir().mkpath(m_root.filePath(QStringLiteral("ui"))))
            return false;
        const QString canonicalRoot = QFileInfo(m_root.path()).canonicalFilePath();
        const QString name = QStringLiteral("Zolv.Engine.v1.")
                           + QString::fromLatin1(QCryptographicHash::hash(
                                 (canonicalRoot + QStringLiteral("/ui/location-18")).toUtf8(),
                                 QCryptographicHash::Sha256).toHex().left(16));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.filePath(QStringLiteral("run")));
        env.insert(QStringLiteral("ZOLV_TEST_ROOT"), canonicalRoot);
        env.insert(QStringLiteral("ZOLV_AUDIO_WORLD"), home.filePath(QStringLiteral("world.json")));
        m_engine.setProcessEnvironment(env);
        m_engine.start(enginePath, {QStringLiteral("--isolated-test-settings"), QStringLiteral("--socket"), name});
        if (!m_engine.waitForStarted(5000))
            return false;
        const QString socketPath = home.filePath(QStringLiteral("run/zolv/")) + name;
        if (ControlTestClient::spinUntil([&] { return QFileInfo::exists(socketPath) && client.connectTo(socketPath); },
                                         10000))
            return true;
        failure = m_engine.readAllStandardError();
        return false;
    }

    QProcess &process() { return m_engine; }

private:
    QTemporaryDir m_root;
    QProcess m_engine;
};

} // namespace fixture
