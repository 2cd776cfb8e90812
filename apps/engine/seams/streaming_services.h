#pragma once

#include <QJsonObject>
#include <QString>

#include <functional>
#include <optional>

namespace zolv::engine {

// The OBS connection and the resource service. Main thread only.
class StreamingServices
{
public:
    virtual ~StreamingServices() = default;
    // Called whenever either service's state changed.
    virtual void setChangedHandler(std::function<void()> changed) = 0;
    // Tells the streaming connection whether the engine's audio is up (running, no emergency mute).
    virtual void setEngineReady(bool ready) { (void)ready; }
    // "obsConnect", "obsDisconnect" and "obsRefresh": the answer, or none without an OBS connection.
    virtual std::optional<QJsonObject> obsCommand(const QString &op, const QJsonObject &args)
    {
        (void)op;
        (void)args;
        return std::nullopt;
    }
    // Puts the OBS check report under "obs" of the state document.
    virtual void addObsStatus(QJsonObject &state) const { (void)state; }
    // "resourceInstall", "resourceRetry", "resourceImport", "resourceRemove" and "resourceCancel":
    // the answer, or none without a resource store.
    virtual std::optional<QJsonObject> resourceCommand(const QString &op, const QJsonObject &args)
    {
        (void)op;
        (void)args;
        return std::nullopt;
    }
    // Puts the resource store's status under "resources" of the state document.
    virtual void addResourceStatus(QJsonObject &state) const { (void)state; }
};

} // namespace zolv::engine
