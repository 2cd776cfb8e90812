/*
 * Puts the OBS connection and the resource store behind one command and status interface. Commands
 * go straight to the service concerned and are answered with a JSON result, while the status
 * methods insert each service's state under its own key. Change signals from both services end in
 * the single handler kept in m_changed.
 */
#include "apps/engine/streaming/streaming_services_impl.h"

#include "apps/engine/control/control_reply.h"
#include "apps/engine/storage/isolated_storage.h"
#include "apps/engine/streaming/resources/resource_commands.h"

namespace zolv::engine {

StreamingServicesImpl::StreamingServicesImpl()
    : StreamingServicesImpl(ObsConnection::Environment())
{
}

StreamingServicesImpl::StreamingServicesImpl(ObsConnection::Environment environment)
    : m_obs(std::make_unique<ObsConnection>(std::move(environment)))
    // Nothing in this system supplies trusted resources yet: the store starts with an empty list.
    , m_resources(std::make_unique<ResourceService>(
          writableStorageLocation(QStandardPaths::AppLocalDataLocation) + QStringLiteral("/resources-v1"),
          QList<TrustedResource>()))
{
    // The handler is looked up at each signal, so one set or replaced after construction takes
    // effect without reconnecting, and signals before that are dropped. The sender is also the
    // context object, which ties the connection to its lifetime.
    QObject::connect(m_obs.get(), &ObsConnection::changed, m_obs.get(), [this] {
        if (m_changed)
            m_changed();
    });
    QObject::connect(m_resources.get(), &ResourceService::changed, m_resources.get(), [this] {
        if (m_changed)
            m_changed();
    });
}

void StreamingServicesImpl::setChangedHandler(std::function<void()> changed)
{
    m_changed = std::move(changed);
}

void StreamingServicesImpl::setEngineReady(bool ready)
{
    m_obs->setEngineReady(ready);
}

std::optional<QJsonObject> StreamingServicesImpl::obsCommand(const QString &op, const QJsonObject &args)
{
    if (op == QLatin1String("obsConnect")) {
        QString error;
        const bool started = m_obs->connectToObs(args, error);
        return makeResult(started, error);
    }
    if (op == QLatin1String("obsDisconnect")) {
        // Checked before the connection is touched: a request with any argument changes nothing.
        if (!args.isEmpty())
            return makeResult(false, QStringLiteral("断开 OBS 不接受附加参数"));
        m_obs->disconnectFromObs();
        return makeResult(true, QString());
    }
    if (op == QLatin1String("obsRefresh")) {
        if (!args.isEmpty())
            return makeResult(false, QStringLiteral("刷新 OBS 不接受附加参数"));
        m_obs->refreshInputs();
        return QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("obs"), m_obs->statusJson()}};
    }
    // Tells the caller that the operation is not an OBS one, as distinct from an OBS command that
    // failed.
    return std::nullopt;
}

void StreamingServicesImpl::addObsStatus(QJsonObject &state) const
{
    state.insert(QStringLiteral("obs"), m_obs->statusJson());
}

std::optional<QJsonObject> StreamingServicesImpl::resourceCommand(const QString &op, const QJsonObject &args)
{
    // The leading :: is needed: without it the name would resolve to this two-argument member and
    // the call would not compile.
    return ::resourceCommand(*m_resources, op, args);
}

void StreamingServicesImpl::addResourceStatus(QJsonObject &state) const
{
    state.insert(QStringLiteral("resources"), m_resources->status());
}

} // namespace zolv::engine
