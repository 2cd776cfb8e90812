#pragma once

#include "apps/engine/seams/streaming_services.h"
#include "apps/engine/streaming/obs/obs_connection.h"

#include <memory>

namespace zolv::engine {

// The engine's streaming services: the OBS connection. The resource half answers as an absent
// service does. Main thread only.
class StreamingServicesImpl final : public StreamingServices
{
public:
    StreamingServicesImpl();
    explicit StreamingServicesImpl(ObsConnection::Environment environment);

    void setChangedHandler(std::function<void()> changed) override;
    void setEngineReady(bool ready) override;
    std::optional<QJsonObject> obsCommand(const QString &op, const QJsonObject &args) override;
    void addObsStatus(QJsonObject &state) const override;

    ObsConnection &obs() { return *m_obs; }

private:
    std::unique_ptr<ObsConnection> m_obs;
    std::function<void()> m_changed;
};

} // namespace zolv::engine
