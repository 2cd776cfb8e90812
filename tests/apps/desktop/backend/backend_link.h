#pragma once

// Fixtures of the Backend tests: one Backend connected to one test-side engine peer with every
// commandFinished recorded, and a stand-in process for the engine.

#include "apps/desktop/backend/backend.h"
#include "fake_engine_peer.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <sys/stat.h>

// The private runtime folder (where the control socket lives) and the configuration inside `home`.
inline bool prepareBackendHome(const QTemporaryDir &home)
{
    const QString run = home.filePath(QStringLiteral("run"));
    if (!home.isValid() || !QDir().mkpath(run) || ::chmod(QFile::encodeName(run).constData(), 0700) != 0)
        return false;
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(run));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.filePath(QStringLiteral("config"))));
    QCoreApplication::setOrganizationName(QStringLiteral("Zolv"));
    QCoreApplication::setApplicationName(QStringLiteral("Zolv"));
    return true;
}

struct Finished
{
    quint64 id = 0;
    QString op;
    bool ok = false;
    QString error;
};

// One Backend connected to one peer.
struct Link
{
    zolv::desktop::Backend backend;
    FakeEnginePeer peer;
    QList<Finished> finished;

    Link()
    {
        QObject::connect(&backend, &zolv::desktop::Backend::commandFinished, &backend,
                         [this](quint64 id, const QString &op, bool ok, const QString &error, const QVariantMap &) {
                             finished.append({id, op, ok, error});
                         });
    }

    // Connects and applies a first stopped state of revision 1.
    bool connect(const QJsonObject &extra = QJsonObject())
    {
        if (!peer.listen(backend.engineSocketName()))
            return false;
        backend.connectToEngine(false);
        if (!peer.accept())
            return false;
        peer.pushState(1, FakeEnginePeer::stateDocument(FakeEnginePeer::stoppedSafety(), extra));
        return QTest::qWaitFor([this] { return backend.stateReady(); }, FakeEnginePeer::kConnectWaitMs) && answerListRefresh();
    }

    // The first state of a connection asks for the device and application lists again.
    bool answerListRefresh()
    {
        for (const char *op : {"devices", "externalSources"}) {
            const QJsonObject request = peer.readRequest();
            if (request.value(QStringLiteral("op")).toString() != QLatin1String(op))
                return false;
            peer.acknowledge(request);
        }
        return QTest::qWaitFor([this] { return finished.size() >= 2; }, FakeEnginePeer::kWaitMs) && (finished.clear(), true);
    }

    int finishedCount(quint64 id) const
    {
        return int(std::count_if(finished.cbegin(), finished.cend(), [id](const Finished &f) { return f.id == id; }));
    }
};

// A long-running stand-in for the engine process.
struct StandIn
{
    QProcess process;
    QString program = QStandardPaths::findExecutable(QStringLiteral("sleep"));

    bool start()
    {
        process.start(program, {QStringLiteral("60")});
        return process.waitForStarted();
    }
    qint64 pid() const { return process.processId(); }
    void end()
    {
        process.kill();
        process.waitForFinished();
    }
    ~StandIn() { end(); }
};
