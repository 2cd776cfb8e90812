#pragma once

// What the tests of prepared session changes share: a session with hosted plug-ins, and a driver
// that starts changes on a Runtime over the seam fakes (its plug-in hosting faked) the way a client
// request would, holds the reply for a real control connection and runs the change on a virtual
// steady clock.

#include "../control/control_test_client.h"
#include "../runtime/runtime_over_fakes.h"

#include "apps/engine/prepared_changes/pending_plugin_transaction.h"
#include "apps/engine/session_graph/session_graph_state.h"
#include "core/session/document/default_session_document.h"
#include "core/session/document/session_operations.h"
#include "fixtures/session_document_edits.h"
#include "platform/host/local_socket.h"

#include <QJsonArray>
#include <QTest>

#include <memory>

namespace fixture {

inline const QString kRemoval = QStringLiteral("sessionRemoval");
inline const QString kChangedMeanwhile = QStringLiteral("转移期间连接、配置或安全状态已更改，未应用旧结果");
inline const QString kDeadlineReached = QStringLiteral("音源转移准备超时，原配置保持不变");
inline const QString kLivePluginMoved = QStringLiteral("准备期间插件实例、参数或安全状态已改变，原配置保持不变：plug-live");
// An inline state: the component and controller streams in base64.
inline const QJsonValue kCapturedState(QStringLiteral("{\"component\":\"c3RhdGU=\",\"controller\":\"\"}"));
inline const QJsonObject kCapturedValues{{"5", 0.25}, {"9", 1.0}};

inline void addPlugin(QJsonObject &document, const char *array, const QString &ownerId, const QString &effectId)
{
    appendEffect(document, array, ownerId, pluginEffect(effectId));
}

// The default session with a plug-in on the live mix (affected when the system channel goes) and one
// on the music channel (not affected). Neither lies on the way from the microphone to the monitor.
inline QJsonObject pluginDocument()
{
    QJsonObject document = zolv::session::defaultSessionDocument();
    addPlugin(document, "mixes", "mix-live", "plug-live");
    addPlugin(document, "channels", "channel-music", "plug-music");
    return document;
}

inline QJsonObject effectParameters(const QJsonObject &document, const QString &effectId)
{
    for (const char *list : {"channels", "sends", "mixes"}) {
        for (const QJsonValue &owner : document.value(QLatin1String(list)).toArray()) {
            for (const QJsonValue &effect : owner.toObject().value("effects").toArray()) {
                if (effect.toObject().value("id").toString() == effectId)
                    return effect.toObject().value("parameters").toObject();
            }
        }
    }
    return {};
}

// Starts prepared changes on the Runtime of `attach` as client requests would, with a connected
// control client to receive the held acknowledgement and a virtual steady clock (`now`).
class PreparedChangeDriver
{
public:
    std::unique_ptr<ControlTestClient> client;
    QString socketPath;
    std::int64_t now = 1'000'000'000;

    // The Runtime to drive, once made: reuses its instances in graph applications and reads the
    // virtual clock.
    void attach(RuntimeOverFakes &world)
    {
        m_world = &world;
        hosting().current = &instances();
        runtime().setPreparedChangeClock([this] { return now; });
    }

    zolv::engine::Runtime &runtime() { return *m_world->runtime; }
    SeamFakes &fakes() { return *m_world->fakes; }
    FakePluginHosting &hosting() { return m_world->fakes->plugins->hosting; }
    zolv::engine::PluginInstanceMap &instances() { return runtime().sessionGraphState().pluginInstances; }
    FakeIsolatedPlugin &plugin(const QString &id) { return static_cast<FakeIsolatedPlugin &>(*instances().at(id).plugin); }
    const zolv::engine::PreparedChangeState &prepared() { return runtime().preparedChanges(); }
    std::shared_ptr<PluginJob> job(const QString &id) { return prepared().transaction->jobs.at(id); }

    // Listens on a fresh socket the first time, then connects a new client (dropping the last one).
    // A sanitizer build with an engine running beside it may take seconds to answer.
    bool connectClient()
    {
        constexpr int kPatienceMs = 30000;
        const quint64 generation = runtime().ownerGeneration();
        if (socketPath.isEmpty()) {
            static int sockets = 0;
            const QString name = QStringLiteral("prepared-%1").arg(++sockets);
            QString error;
            if (!zolv::platform::host::localSocketPath(name, &socketPath, &error) || !runtime().listenControlSocket(name))
                return false;
        }
        if (client) {
            client.reset();
            if (!ControlTestClient::spinUntil([&] { return !runtime().controlClient(); }, kPatienceMs))
                return false;
        }
        client = std::make_unique<ControlTestClient>();
        return client->connectTo(socketPath, kPatienceMs)
            && ControlTestClient::spinUntil([&] { return runtime().ownerGeneration() > generation && runtime().controlClient(); },
                                            kPatienceMs);
    }

    // A change as a client request would start it: the reply is held for request 41 when pending.
    QJsonObject request(const QJsonObject &candidate, const QJsonObject &arguments, const QString &reason = kRemoval)
    {
        const QJsonObject reply = runtime().prepareSessionChange(candidate, arguments, reason);
        if (reply.contains("pendingPluginCapture"))
            runtime().attachPendingPluginReply(reply, runtime().controlClient(), 41, runtime().ownerGeneration());
        return reply;
    }

    // Removes the system channel (its sends reach the live mix, whose plug-in is affected).
    QJsonObject removeSystemChannel()
    {
        QJsonObject candidate = runtime().sessionDocument();
        QString error;
        if (!zolv::session::applySessionOperation(candidate, "channel.remove", QJsonObject{{"id", "channel-system"}}, error))
            qWarning("channel.remove refused: %s", qPrintable(error));
        return request(candidate, QJsonObject{{"action", "channel.remove"}, {"id", "channel-system"}});
    }

    void poll() { m_world->fire(zolv::engine::RuntimeTimer::PluginCapturePoll); }

    // Acknowledgements that arrive within the time, state pushes passed over: for a check that none
    // came, or to pass over what a step sent.
    QList<QJsonObject> acks(int quietMs = 300) { return client->acks(quietMs); }
    // The acknowledgements of a held reply that must come: the first is waited for as long as any
    // reply (a loaded machine may take longer than the quiet time to send it), then those after it.
    QList<QJsonObject> answers() { return client->acksFromFirst(); }

    // The change ended with the document, revision and history as they were, both records gone
    // and one refusing acknowledgement to request 41 carrying `message`.
    void verifyRefused(const QJsonObject &document, quint64 revision, const QString &message)
    {
        QVERIFY(!prepared().capture);
        QVERIFY(!prepared().transaction);
        QCOMPARE(runtime().sessionDocument(), document);
        QCOMPARE(runtime().sessionRevision(), revision);
        QVERIFY(!runtime().sessionGraphState().history.canUndo());
        QCOMPARE(runtime().errorText(), message);
        // The forced push just before the acknowledgement; later pushes may follow while reading.
        const quint64 committed = runtime().stateRevision();
        const QList<QJsonObject> received = client->acksFromFirst();
        QCOMPARE(received.size(), 1);
        QCOMPARE(received.first().value("ok"), QJsonValue(false));
        QCOMPARE(received.first().value("error").toString(), message);
        QCOMPARE(received.first().value("id"), QJsonValue(41));
        QCOMPARE(received.first().value("committedRevision").toDouble(), double(committed));
    }

private:
    RuntimeOverFakes *m_world = nullptr;
};

} // namespace fixture
