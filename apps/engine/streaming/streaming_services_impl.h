#pragma once

#include "apps/engine/seams/streaming_services.h"
#include "apps/engine/streaming/obs/obs_connection.h"
#include "apps/engine/streaming/resources/resource_service.h"

#include <memory>

namespace zolv::engine {

// The engine's streaming services: the OBS connection and the resource store (under the per-user
// application data's "resources-v1", with the engine's empty trusted list). Main thread only.
class StreamingServicesImpl final : public StreamingServices
{
public:
    StreamingServicesImpl();
    explicit StreamingServicesImpl(ObsConnection::Environment environment);

    void setChangedHandler(std::function<void()> changed) override;
    void setEngineReady(bool ready) override;
    std::optional<QJsonObject> obsCommand(const QString &op, const QJsonObject &args) override;
    void addObsStatus(QJsonObject &state) const override;
    std::optional<QJsonObject> resourceCommand(const QString &op, const QJsonObject &args) override;
    void addResourceStatus(QJsonObject &state) const override;

    ObsConnection &obs() { return *m_obs; }
    ResourceService &resources() { return *m_resources; }

private:
    std::unique_ptr<ObsConnection> m_obs;
    std::unique_ptr<ResourceService> m_resources;
    std::function<void()> m_changed;
};

} // namespace zolv::engine
