#pragma once

// A real control client of an in-process Runtime: the Runtime listens on a socket of the given name
// the first time, and a client already connected is replaced (a new owner generation).

#include "../control/control_test_client.h"

#include "apps/engine/runtime/runtime.h"
#include "platform/host/local_socket.h"

#include <memory>

namespace fixture {

inline bool connectRuntimeClient(zolv::engine::Runtime &runtime, const QString &name, QString &socketPath,
                                 std::unique_ptr<ControlTestClient> &client)
{
    const quint64 generation = runtime.ownerGeneration();
    if (socketPath.isEmpty()) {
        QString error;
        if (!zolv::platform::host::localSocketPath(name, &socketPath, &error) || !runtime.listenControlSocket(name))
            return false;
    }
    if (client) {
        client.reset();
        if (!ControlTestClient::spinUntil([&] { return !runtime.controlClient(); }))
            return false;
    }
    client = std::make_unique<ControlTestClient>();
    return client->connectTo(socketPath)
        && ControlTestClient::spinUntil([&] { return runtime.ownerGeneration() > generation && runtime.controlClient(); });
}

} // namespace fixture
