#pragma once

// One Runtime over the seam fakes with plug-in hosting switched on and a real control client
// connected, for the session patch and source transfer tests: requests go through the dispatcher,
// and acknowledgements that the Runtime holds back are read from the client.

#include "../control/control_test_client.h"
#include "../runtime/runtime_over_fakes.h"

#include "apps/engine/prepared_changes/pending_plugin_transaction.h"
#include "apps/engine/session_graph/session_graph_state.h"
#include "fixtures/session_document_edits.h"
#include "platform/host/local_socket.h"

#include <QJsonArray>

#include <memory>

namespace fixture {

class PatchBench
{
public:
    QTemporaryDir root;
    RuntimeOverFakes world;
    std::unique_ptr<ControlTestClient> client;
    int nextId = 1;

    zolv::engine::Runtime &runtime() { return *world.runtime; }
    SeamFakes &fakes() { return *world.fakes; }
    FakePluginHosting &hosting() { return world.fakes->plugins->hosting; }
    zolv::engine::PluginInstanceMap &instances() { return runtime().sessionGraphState().pluginInstances; }
    FakeIsolatedPlugin &plugin(const QString &id)
    {
        return static_cast<FakeIsolatedPlugin &>(*instances().at(id).plugin);
    }
    const zolv::engine::SessionUndoHistory &history() { return runtime().sessionGraphState().history; }

    bool start(const QJsonObject &document, const QString &socketName)
    {
        world.make(root.path(), {}, [](SeamFakes &fakes) { fakes.plugins->hosting.enabled = true; });
        hosting().current = &instances();
        world.hold(zolv::engine::RuntimeTimer::PeriodicTick);
        QString error;
        if (!runtime().applySessionGraph(document, error)) {
            qWarning("the starting document was refused: %s", qPrintable(error));
            return false;
        }
        QString path;
        if (!zolv::platform::host::localSocketPath(socketName, &path, &error) || !runtime().listenControlSocket(socketName))
            return false;
        client = std::make_unique<ControlTestClient>();
        return client->connectTo(path) && ControlTestClient::spinUntil([&] { return runtime().controlClient() != nullptr; });
    }

    // A request through the dispatcher as the connection's request `id`; a reply that waits for
    // plug-in work is held for that request, as the control channel holds it.
    QJsonObject dispatch(const QString &op, const QJsonObject &args, int id)
    {
        const QJsonObject reply = runtime().dispatchControlCommand(op, args, false);
        runtime().attachPendingPluginReply(reply, runtime().controlClient(), id, runtime().ownerGeneration());
        return reply;
    }
};

// A bench started on `document`, its control socket named `socketName`; fatal when it cannot start.
inline std::unique_ptr<PatchBench> startedPatchBench(const QJsonObject &document, const QString &socketName)
{
    auto bench = std::make_unique<PatchBench>();
    if (!bench->start(document, socketName))
        qFatal("the bench did not start");
    return bench;
}

} // namespace fixture
