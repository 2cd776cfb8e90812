#include "apps/engine/runtime/runtime.h"

#include "apps/engine/control/control_reply.h"
#include "platform/host/discovery_selection.h"
#include "apps/engine/runtime/engine_limits.h"
#include "platform/host/local_server.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QLocalSocket>
#include <QTimer>
#include <QUuid>

namespace zolv::engine {

Runtime::Runtime(QObject *parent, bool nonIsolated)
    : QObject(parent)
    , m_nonIsolated(nonIsolated)
    , m_productDiscoverySelected(!platform::host::regressionDiscoveryInstalled())
    , m_engineInstance(QUuid::createUuid().toString(QUuid::WithoutBraces).remove(QLatin1Char('-')).toLower())
    , m_controlServer(std::make_unique<platform::host::LocalServer>())
    , m_externalSources(emptyExternalSourceInventory())
    , m_audioOwnershipWord(kInitialAudioOwnershipWord)
    , m_quit([](int code) { QCoreApplication::exit(code); })
{
    connectControlServer();
}

Runtime::~Runtime()
{
    // Sockets die with the server; none of their signals may reach a half-destroyed Runtime.
    const auto sockets = m_controlServer->findChildren<QLocalSocket *>();
    for (QLocalSocket *socket : sockets)
        socket->disconnect(this);
    m_controlServer->disconnect(this);
    m_controlServer.reset();
}

std::unique_ptr<Runtime> createRuntime(bool nonIsolated)
{
    return std::make_unique<Runtime>(nullptr, nonIsolated);
}

QJsonObject Runtime::dispatchControlCommand(const QString &op, const QJsonObject &args, bool internal)
{
    Q_UNUSED(args);
    Q_UNUSED(internal);
    if (op == QLatin1String("shutdown")) {
        quitInOrder();
        return makeResult(true, QString());
    }
    return makeResult(false, QStringLiteral("不支持的操作：") + op);
}

void Runtime::quitInOrder()
{
    if (m_quitScheduled)
        return;
    m_quitScheduled = true;
    // Nothing is held yet that would need saving or stopping before the drain.
    QTimer::singleShot(0, this, [this] { drainAndQuit(QDateTime::currentMSecsSinceEpoch() + kQuitDrainDeadlineMs); });
}

void Runtime::latchExhaustedOwnership()
{
    quint64 word = m_audioOwnershipWord.load();
    while (!m_audioOwnershipWord.compare_exchange_weak(word, word | kOwnershipLatchedFlag | kOwnershipGenerationMask)) {
    }
}

QString Runtime::engineInstance() const
{
    return m_engineInstance;
}

quint64 Runtime::ownerGeneration() const
{
    return m_ownerGeneration;
}

quint32 Runtime::faultEpoch() const
{
    return quint32(m_audioOwnershipWord.load() >> kOwnershipGenerationShift);
}

quint64 Runtime::stateRevision() const
{
    return m_stateRevision;
}

QString Runtime::errorText() const
{
    return m_errorText;
}

bool Runtime::safetyStopSet() const
{
    return m_safetyStop.load() != 0;
}

bool Runtime::isDrainingForQuit() const
{
    return m_drainingForQuit;
}

QLocalSocket *Runtime::controlClient() const
{
    return m_connection ? m_connection->socket.data() : nullptr;
}

QLocalSocket *Runtime::connectedControlClient() const
{
    QLocalSocket *client = controlClient();
    return client && client->state() == QLocalSocket::ConnectedState ? client : nullptr;
}

void Runtime::setQuitHandler(std::function<void(int)> quit)
{
    m_quit = std::move(quit);
}

void Runtime::startOwnerGenerationAt(quint64 generation)
{
    if (!m_connection)
        m_ownerGeneration = generation;
}

} // namespace zolv::engine
