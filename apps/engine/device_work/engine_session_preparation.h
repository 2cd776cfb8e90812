#pragma once

#include "apps/engine/device_work/session_preparation.h"
#include "core/audio/engine/ownership/ownership_word.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace zolv::platform::host {
class EndpointDevices;
class Services;
}

namespace zolv::engine {

class SessionTransport;

// The production steps: module building, the native engine over the host's audio services and the
// virtual endpoint transport that `makeTransport` builds (none when it gives nothing).
class EngineSessionPreparation final : public SessionPreparation
{
public:
    // Makes a session's transport from the lease's halt flag and the start's ownership word.
    using TransportFactory =
        std::function<std::unique_ptr<SessionTransport>(std::uint8_t *haltFlag, std::shared_ptr<AudioOwnershipWord>)>;

    // Engines run on `services` and open their devices on `devices`.
    EngineSessionPreparation(platform::host::Services &services, platform::host::EndpointDevices *devices,
                             TransportFactory makeTransport);

    bool buildModules(AudioDeviceRequest &request, AudioSessionLease &lease, QString &error) override;
    void createSession(AudioDeviceRequest &request, AudioSessionLease &lease) override;
    bool beginSession(AudioDeviceRequest &request, AudioSessionLease &lease, QString &error) override;
    bool prepareInitialAudio(AudioDeviceRequest &request, AudioSessionLease &lease, QString &error) override;
    InitialBindingError bindingError(const AudioSessionLease &lease) const override;
    bool lastStartFailed(const AudioSessionLease &lease) const override;

private:
    platform::host::Services &m_services;
    platform::host::EndpointDevices *m_devices;
    TransportFactory m_makeTransport;
};

} // namespace zolv::engine
