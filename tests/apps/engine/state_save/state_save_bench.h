#pragma once

// A Runtime over the seam fakes with plug-in hosting on, a real control client, isolated settings
// and a virtual steady clock, for the state-save tests. Requests go over the socket, so the held
// acknowledgement is attached by the dispatcher as in the program.

#include "../control/runtime_control_link.h"
#include "../runtime/runtime_over_fakes.h"

#include "apps/engine/prepared_changes/pending_plugin_transaction.h"
#include "apps/engine/session_graph/session_graph_state.h"
#include "apps/engine/state_save/state_save_state.h"
#include "core/session/document/default_session_document.h"
#include "fixtures/session_document_edits.h"

#include <QJsonArray>
#include <QSettings>

namespace fixture {

using namespace zolv::engine;

// A hosted plug-in effect as the session document holds it.
inline QJsonObject hostedEffect(const QString &id)
{
    return QJsonObject{{"id", id},
                       {"type", "vst3"},
                       {"enabled", true},
                       {"parameters", QJsonObject{{"modulePath", "/plug-ins/Comp.vst3"},
                                                  {"classId", "FEDCBA9876543210FEDCBA9876543210"},
                                                  {"name", "Comp"},
                                                  {"latencyFrames", 0},
                                                  {"tailFrames", 0},
                                                  {"values", QJsonObject()},
                                                  {"state", ""},
                                                  {"sidechainChannelId", ""}}}};
}

// The default session with these plug-ins appended to the effects of `ownerId` in `array`.
inline void appendPlugins(QJsonObject &document, const char *array, const QString &ownerId, const QStringList &ids)
{
    editEntry(document, array, ownerId, [&](QJsonObject &owner) {
        QJsonArray effects = owner.value("effects").toArray();
        for (const QString &id : ids)
            effects.append(hostedEffect(id));
        owner.insert("effects", effects);
    });
}

// The parameters of the effect with this id; empty when the document has none.
inline QJsonObject parametersOf(const QJsonObject &document, const QString &effectId)
{
    for (const char *list : {"channels", "sends", "mixes"})
        for (const QJsonValue &owner : document.value(QLatin1String(list)).toArray())
            for (const QJsonValue &effect : owner.toObject().value("effects").toArray())
                if (effect.toObject().value("id").toString() == effectId)
                    return effect.toObject().value("parameters").toObject();
    return {};
}

class StateSaveBench
{
public:
    QTemporaryDir root;
    RuntimeOverFakes world;
    RuntimeControlLink link;
    std::unique_ptr<ControlTestClient> &client = link.client;
    std::int64_t now = 5'000'000'000;
    inline static int sockets = 0;

    Runtime &runtime() { return *world.runtime; }
    SeamFakes &fakes() { return *world.fakes; }
    FakePluginHosting &hosting() { return world.fakes->plugins->hosting; }
    PluginInstanceMap &instances() { return runtime().sessionGraphState().pluginInstances; }
    std::shared_ptr<PluginCapture> capture() { return runtime().preparedChanges().capture; }
    StateSaveState &saves() { return runtime().stateSaves(); }

    // The document applied with plug-in hosting on, the periodic tick held and a client connected.
    bool start(const QJsonObject &document)
    {
        world.make(root.path(), {}, [](SeamFakes &fakes) { fakes.plugins->hosting.enabled = true; });
        hosting().current = &instances();
        runtime().setPreparedChangeClock([this] { return now; });
        world.hold(RuntimeTimer::PeriodicTick);
        QString error;
        if (!runtime().applySessionGraph(document, error))
            qWarning("the starting document was refused: %s", qPrintable(error));
        return error.isEmpty() && link.listen(runtime(), QStringLiteral("state-save-%1").arg(++sockets))
            && link.reconnect(runtime());
    }

    // Sends the request and waits until the Runtime has read it (a capture of that number is held,
    // or its acknowledgement came back at once, which is returned).
    QJsonObject send(int id, const QString &op, const QJsonObject &args = {})
    {
        const std::uint64_t before = fakes().plugins->operationCounter;
        client->write(client->requestLine(id, op, args));
        QJsonObject answered;
        ControlTestClient::spinUntil([&] {
            if (capture() && capture()->ownerGeneration != 0 && capture()->number > before)
                return true;
            const QJsonObject message = client->readMessage(20);
            if (message.value("type") == QJsonValue("ack") && message.value("id") == QJsonValue(id))
                answered = message;
            return !answered.isEmpty();
        }, 20000);
        return answered;
    }

    // The capture job now in flight, finished by its control thread with these values and state.
    void finishCapture(const QJsonObject &values, const QJsonValue &state, bool withReadOnly = true)
    {
        const std::shared_ptr<PluginJob> job = capture()->activeJob;
        FakePluginHosting::completeCapture(*job, values, state, 64, 480);
        if (withReadOnly) {
            QJsonArray parameters = job->result.value("parameters").toArray();
            parameters.append(QJsonObject{{"id", 99}, {"readOnly", true}, {"valueValid", true}, {"value", 0.5}});
            job->result.insert("parameters", parameters);
        }
        world.fire(RuntimeTimer::PluginCapturePoll);
    }

    // Acknowledgements of `id` within the quiet time; state pushes and other ids passed over.
    QList<QJsonObject> acksOf(int id, int quietMs = 300)
    {
        QList<QJsonObject> received;
        for (;;) {
            const QJsonObject message = client->readMessage(quietMs);
            if (message.isEmpty())
                return received;
            if (message.value("type") == QJsonValue("ack") && message.value("id") == QJsonValue(id))
                received.append(message);
        }
    }

    // The first acknowledgement of `id`, waited for with the patience of a loaded machine.
    QJsonObject awaitAck(int id)
    {
        QJsonObject ack;
        ControlTestClient::spinUntil([&] {
            const QJsonObject message = client->readMessage(20);
            if (message.value("type") == QJsonValue("ack") && message.value("id") == QJsonValue(id))
                ack = message;
            return !ack.isEmpty();
        }, 20000);
        return ack;
    }

    // A key of the isolated settings as another reader of the file sees it.
    static QVariant stored(const QString &key)
    {
        QSettings settings(QSettings::IniFormat, QSettings::UserScope, "Zolv", "Engine");
        return settings.value(key);
    }
    static bool storedHas(const QString &key)
    {
        QSettings settings(QSettings::IniFormat, QSettings::UserScope, "Zolv", "Engine");
        return settings.contains(key);
    }
};

} // namespace fixture
