#pragma once

// A Runtime of this process listening on a socket of its own, and the one test client connected to
// it; reconnecting drops the old client first, so the Runtime sees a new connection generation.

#include "apps/engine/runtime/runtime.h"
#include "control_test_client.h"
#include "platform/host/local_socket.h"

#include <memory>

class RuntimeControlLink
{
public:
    std::unique_ptr<ControlTestClient> client;
    QString socketPath;

    // Listens under `name` (unique in the test run); false when the socket cannot be made.
    bool listen(zolv::engine::Runtime &runtime, const QString &name)
    {
        QString error;
        return zolv::platform::host::localSocketPath(name, &socketPath, &error) && runtime.listenControlSocket(name);
    }

    // Connects a fresh client and waits until the Runtime has taken it.
    bool reconnect(zolv::engine::Runtime &runtime)
    {
        const quint64 generation = runtime.ownerGeneration();
        if (client) {
            client.reset();
            if (!ControlTestClient::spinUntil([&] { return !runtime.controlClient(); }))
                return false;
        }
        client = std::make_unique<ControlTestClient>();
        return client->connectTo(socketPath)
            && ControlTestClient::spinUntil([&] { return runtime.ownerGeneration() > generation && runtime.controlClient(); });
    }
};
