#pragma once

#include "apps/engine/devices/discovery_sources/qt_audio_device_list.h"
#include "apps/engine/devices/discovery_sources/server_device_sources.h"
#include "apps/engine/devices/discovery_sources/server_endpoint_slots.h"
#include "apps/engine/devices/discovery_sources/simulated_device_sources.h"
#include "apps/engine/seams/device_discovery.h"

#include <memory>

// The engine's own device discovery behind the Runtime's discovery seam. Every entry point applies
// the regression guard first: under the isolated self-tests' fixture discovery it touches no device
// and yields the empty inventory. Otherwise it reads one of two worlds, chosen once at construction:
// - ZOLV_AUDIO_WORLD names a world description file: the simulated audio world described there
//   (device lists, native facts and the virtual endpoint service);
// - an isolated server run without it: an empty simulated world;
// - on the desktop's sound server: the server's own device lists and the platform adapters' facts of
//   it, the own virtual endpoint slots found in its catalog, with its device events as the change
//   notifications;
// - otherwise Qt Multimedia's device lists, without native facts or endpoint service.
// The ownership file is looked for under the program's folder.
//
// Thread use: discoverDevices and readCaptureJacks on any thread (the world is immutable once
// chosen); watchDeviceChanges on the main thread.

namespace zolv::engine {

class ProductDeviceDiscovery final : public DeviceDiscovery
{
public:
    // The world of this process: the one ZOLV_AUDIO_WORLD names, else in an isolated run an empty
    // simulated world (the user's own devices stay out of it) unless the engine runs on the sound
    // server, else the sound server the program chose, else Qt's device lists. An unusable world
    // description is logged and read as an empty world.
    static std::shared_ptr<ProductDeviceDiscovery> forThisProcess(bool isolatedRun);

    // The simulated world given, else the sound server given, else Qt's device lists; the program
    // folder. The server's devices must outlive this discovery.
    ProductDeviceDiscovery(std::unique_ptr<SimulatedDeviceSources> world, QString programFolder,
                           platform::host::PulseEndpointDevices *server = nullptr);

    QJsonObject discoverDevices(const std::optional<EndpointRoles> &facts = std::nullopt) override;
    JackWatch readCaptureJacks(const JackWatch &watched) override;
    std::unique_ptr<QObject> watchDeviceChanges(std::function<void()> changed) override;

    bool simulated() const { return m_world != nullptr; }

private:
    DeviceDiscoverySources sources() const;

    std::unique_ptr<SimulatedDeviceSources> m_world;
    platform::host::PulseEndpointDevices *m_server = nullptr;
    std::unique_ptr<ServerDeviceSources> m_serverSources;
    ServerEndpointSlots m_serverSlots;
    QtAudioDeviceList m_qtDevices;
    QString m_programFolder;
};

// Reads the world description file named by ZOLV_AUDIO_WORLD and installs the same machine as the
// process's host system (a description without "processes" keeps the real processes). Null world
// and empty error when the variable is unset; null world and the reason when the file cannot be used.
std::unique_ptr<SimulatedDeviceSources> simulatedWorldFromEnvironment(QString *error);

} // namespace zolv::engine
