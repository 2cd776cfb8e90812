#pragma once

#include "../control/control_test_client.h"
#include "apps/engine/runtime/runtime.h"
#include "platform/host/local_socket.h"

#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

// What the system route tests share around a Runtime with a control client.

namespace fixture {

// The control sockets and the engine's data folders go below the test's own folder.
inline void keepRuntimeFoldersIn(const QTemporaryDir &directory)
{
    QVERIFY(directory.isValid());
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(directory.path()));
    QStandardPaths::setTestModeEnabled(true);
}

// The Runtime listens on `socketName` and `client` becomes its connected control client; fails the
// test when not.
inline void connectControlClient(zolv::engine::Runtime &runtime, const QString &socketName,
                                 std::unique_ptr<ControlTestClient> &client)
{
    QString path, error;
    QVERIFY2(zolv::platform::host::localSocketPath(socketName, &path, &error), qPrintable(error));
    QVERIFY(runtime.listenControlSocket(socketName));
    client = std::make_unique<ControlTestClient>();
    QVERIFY(client->connectTo(path));
    QVERIFY(ControlTestClient::spinUntil([&] { return runtime.controlClient() != nullptr; }));
}

} // namespace fixture
