#include "apps/engine/streaming/streaming_services_impl.h"

#include "apps/engine/control/control_reply.h"

namespace zolv::engine {

StreamingServicesImpl::StreamingServicesImpl()
    : StreamingServicesImpl(ObsConnection::Environment())
{
}

StreamingServicesImpl::StreamingServicesImpl(ObsConnection::Environment environment)
    : m_obs(std::make_unique<ObsConnection>(std::move(environment)))
{
    QObject::connect(m_obs.get(), &ObsConnection::changed, m_obs.get(), [this] {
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
    return std::nullopt;
}

void StreamingServicesImpl::addObsStatus(QJsonObject &state) const
{
    state.insert(QStringLiteral("obs"), m_obs->statusJson());
}

} // namespace zolv::engine
