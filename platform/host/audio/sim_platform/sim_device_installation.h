#pragma once

#include "platform/host/audio/sim_platform/sim_platform_facts.h"
#include "platform/host/devices/device_installation.h"
#include "platform/host/devices/device_setup.h"

#include <QHash>
#include <QJsonArray>

#include <functional>

namespace zolv::platform::host {

class Clock;
class SimSystemRegistry;

// What the simulated installer reads of a driver package, from the party that parses INF files:
// the catalog's file name, how many drivers of the INF fit a node's hardware ids, the driver version.
struct SimDriverPackages {
    std::function<QString(const QString &infPath)> catalogName;
    std::function<int(const QString &infPath, const QStringList &hardwareIds)> compatibleDrivers;
    std::function<QString(const QString &infPath)> driverVersion;
};

// The machine-wide behaviour of a simulated installer: its INF folder (the driver store's
// published "oemN.inf" files), calls that fail with a code ("listDevices", "createNode",
// "copyOemInf", "installDriver", "uninstallDriver", "uninstallOemInf"), the calls of a node made
// this run that fail ("newNodeFailCalls", as a node's "failCalls"), the script of such a node
// ("newNode": "startsAfterMs", "failedStartUntilPropertyChange", "asksForRestart"), the instance id
// it gives a node asked for by its id ("assignsInstanceId"), whether package removal of newer
// systems exists ("hasUninstallDriver") and the machine calls that ask for a restart.
struct SimInstallerBehaviour {
    QString infFolder;
    QHash<QString, std::uint32_t> failCalls;
    std::vector<std::pair<QString, std::uint32_t>> newNodeFailCalls;
    QJsonObject newNode;
    QString assignsInstanceId;
    bool hasUninstallDriver = true;
    QStringList asksForRestart;
    std::uint32_t enumerationFailure = 0;
    std::size_t enumerationFailureAt = 0;

    static SimInstallerBehaviour fromJson(const QJsonObject &description);
};

// The device installer of a simulated machine: its device nodes in description order (the present
// list leaves out those not present and not registered), each call failable per node through its
// "failCalls" ("open", "instanceId", "setupClass", "hardwareIds", "status", "driverInf",
// "driverVersion", "containerId", "setHardwareIds", "register", "remove", "propertyChangeParams",
// "propertyChange", "installParams", "setInstallParams", "driverList", "installDevice",
// "uninstallDevice", "driverKey"; "enable" and "friendlyName" with a CONFIGRET). Its changes reach
// the endpoints of the machine's facts (a device that starts, restarts or goes) and, on the
// installer clock, the starts a node's script delays. A node of an endpoint ("SWD\MMDEVAPI\" and the
// endpoint id) is found while the endpoint is not "not present", of the AudioEndpoint class.
//
// Thread use: the thread that runs the device command.
class SimDeviceInstallation final : public DeviceInstallation, public DeviceSetup
{
public:
    SimDeviceInstallation(std::vector<SimDeviceNode> nodes, SimInstallerBehaviour behaviour, Clock &clock,
                          SimPlatformFacts *facts = nullptr, SimSystemRegistry *registry = nullptr,
                          SimDriverPackages packages = {});

    // The nodes as a description's "deviceNodes" (removed ones left out, delayed starts done).
    QJsonArray nodesJson() const;

    std::uint32_t listDevices(bool presentOnly, std::vector<DeviceElement> &devices) const override;
    std::uint32_t openDevice(const QString &instanceId, DeviceElement &device) const override;
    std::uint32_t instanceId(DeviceElement device, QString &id) const override;
    std::uint32_t setupClass(DeviceElement device, QUuid &setupClass) const override;
    std::uint32_t hardwareIds(DeviceElement device, std::uint32_t capacity, std::uint32_t &type,
                              QByteArray &bytes) const override;
    std::uint32_t status(DeviceElement device, std::uint32_t &flags, std::uint32_t &problem) const override;
    std::uint32_t property(DeviceElement device, DeviceInstallProperty key, std::uint32_t capacity, std::uint32_t &type,
                           QByteArray &bytes, std::uint32_t &required) const override;

    std::uint32_t createNode(const QString &name, bool generateId, DeviceElement &element) override;
    std::uint32_t setHardwareIds(DeviceElement element, const QByteArray &multiString) override;
    std::uint32_t callClassInstaller(ClassInstallFunction function, DeviceElement element) override;
    std::uint32_t setPropertyChangeParams(DeviceElement element, const PropertyChangeParams &params) override;
    std::uint32_t installParams(DeviceElement element, DeviceInstallParams &params) override;
    std::uint32_t setInstallParams(DeviceElement element, const DeviceInstallParams &params) override;
    std::uint32_t copyOemInf(const QString &infPath, QString &publishedPath) override;
    std::uint32_t buildDriverList(DeviceElement element) override;
    std::uint32_t driverAt(DeviceElement element, std::uint32_t index) override;
    void releaseDriverList(DeviceElement element) override;
    std::uint32_t installDevice(DeviceElement element, bool &needReboot) override;
    std::uint32_t installDriver(const QString &infPath, bool &needReboot) override;
    std::uint32_t uninstallDevice(DeviceElement element, bool &needReboot) override;
    bool hasUninstallDriver() const override { return m_behaviour.hasUninstallDriver; }
    std::uint32_t uninstallDriver(const QString &publishedInfPath, bool &needReboot) override;
    std::uint32_t uninstallOemInf(const QString &oemInfName) override;
    std::uint32_t enable(DeviceElement element) override;
    std::uint32_t setFriendlyName(DeviceElement element, const QString &name) override;
    std::uint32_t driverKey(DeviceElement element, QString &path) override;
    bool locateNode(const QString &instanceId, bool presentOnly, DeviceElement &element) const override;

private:
    // Per node: what the installer holds beside the node itself.
    struct Held {
        bool removed = false;
        bool createdThisRun = false;
        bool endpointNode = false;
        DeviceInstallParams params;
        PropertyChangeParams change;
        bool changeParamsSet = false;
        int drivers = -1; // -1: no list built
        std::int64_t startAtMs = -1;
    };

    std::uint32_t failure(const SimDeviceNode &node, QLatin1StringView call) const;
    std::uint32_t machineFailure(const char *call) const;
    SimDeviceNode *live(DeviceElement element);
    const SimDeviceNode *live(DeviceElement element) const;
    // Delayed starts whose time has come.
    void settle() const;
    std::int64_t nowMs() const;
    QStringList hardwareIdList(const SimDeviceNode &node) const;
    void bindDriver(std::size_t index, const QString &publishedPath);
    void beginStart(std::size_t index);
    void start(std::size_t index) const;
    void setProblem(SimDeviceNode &node, std::uint32_t problem) const;
    void restartEndpoints(std::size_t index);
    QString categoryName(const QString &category) const;
    int publishedNumber(const QString &fileName) const;

    mutable std::vector<SimDeviceNode> m_nodes;
    mutable std::vector<Held> m_held;
    SimInstallerBehaviour m_behaviour;
    Clock &m_clock;
    SimPlatformFacts *m_facts;
    SimSystemRegistry *m_registry;
    SimDriverPackages m_packages;
};

} // namespace zolv::platform::host
