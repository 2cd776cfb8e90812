#pragma once

#include "platform/host/audio/interfaces/endpoint_catalog.h"
#include "platform/host/audio/interfaces/endpoint_policy.h"
#include "platform/host/audio/sim_world/sim_audio_world.h"
#include "platform/host/audio/sim_world/sim_endpoint.h"
#include "platform/host/desktop/top_level_windows.h"
#include "platform/host/devices/device_node_tree.h"
#include "platform/host/host_system.h"
#include "platform/host/processes/sim_process_table.h"

#include <QJsonObject>
#include <QStringList>
#include <QUuid>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace zolv::platform::host {

// A kernel-streaming filter device, named by an endpoint's topology connector.
struct SimFilterDevice {
    std::u16string id;
    bool hasInterfaceClass = true;
    QUuid interfaceClass;
    std::u16string instanceId;
    std::u16string referenceString;
};

// One node of the device tree; the parent is named by its instance id.
struct SimDeviceNode {
    std::u16string instanceId;
    std::u16string parentId;
    bool idReadable = true;
    bool hasClass = true;
    QUuid deviceClass;
    std::uint32_t status = 0;
    std::uint32_t problem = 0;
    bool hasHardwareIds = false;
    std::uint32_t hardwareIdsType = kDevicePropertyStringList;
    QByteArray hardwareIds; // stored bytes
    bool hasContainer = false;
    QByteArray containerId; // stored bytes
    // What the device installer knows of it: listed among the present devices, the status call's
    // result, the driver's INF and version (absent: no such property), the calls made to fail.
    bool present = true;
    std::uint32_t statusResult = 0;
    bool hasDriverInf = false;
    std::u16string driverInf;
    bool hasDriverVersion = false;
    std::u16string driverVersion;
    std::vector<std::pair<QString, std::uint32_t>> failCalls; // call name, code
    // How the device installer has it: registered (a new element is not until its registration),
    // disabled, its friendly name, its driver key's number, and scripted behaviour: it starts
    // `startsAfterMs` after its driver is bound or it is enabled, stays in failed start (problem
    // 10) until one property change (or for good), and the calls whose answer asks for a restart ("installDevice",
    // "enable", "uninstallDevice", "propertyChange"). Property changes are counted, with the
    // installer clock's time of the last one.
    bool registered = true;
    bool disabled = false;
    bool hasFriendlyName = false;
    QString friendlyName;
    int driverKeyIndex = -1;
    std::int64_t startsAfterMs = 0;
    bool failedStartUntilPropertyChange = false;
    bool staysInFailedStart = false;
    QStringList asksForRestart;
    int propertyChanges = 0;
    std::int64_t lastPropertyChangeMs = -1;
};

struct SimWindow {
    std::uint32_t ownerPid = 0;
    bool ownerReadable = true;
    std::uint32_t laterOwnerPid = 0; // what later owner reads give (0: the same)
    bool visible = true;
    bool owned = false;
    bool stylesReadable = true;
    std::uint32_t style = 0;
    std::uint32_t extendedStyle = 0;
};

// What the simulated machine holds besides its streams. JSON keys: "endpoints" (as the audio
// world reads them), "filters", "deviceNodes" (with "present", "statusResult", "driverInf",
// "driverVersion" and "failCalls" for the device installer), "windows", "windowWalkFails",
// "processes", "currentPid", "buildNumber" ({"major", "minor", "build"}).
struct SimPlatformDescription {
    std::vector<SimEndpoint> endpoints;
    std::vector<SimFilterDevice> filters;
    std::vector<SimDeviceNode> deviceNodes;
    std::vector<SimWindow> windows;
    bool windowWalkFails = false;
    std::vector<SimProcess> processes;
    std::uint32_t currentPid = 0;
    bool hasVersion = true;
    SystemVersion version{10, 0, 19045};

    static bool fromJson(const QJsonObject &description, SimPlatformDescription &platform, QString *error);
};

// The endpoint catalog, device tree, desktop windows, processes and version of a simulated machine,
// over a fixed description; every discovery step can be made to fail.
//
// Thread use: any thread.
class SimPlatformFacts final : public EndpointEnumerator, public DeviceNodeTree, public TopLevelWindows, public EndpointPolicy
{
public:
    explicit SimPlatformFacts(SimPlatformDescription description);
    ~SimPlatformFacts() override;

    // Everything of this machine, for installHostSystem.
    HostSystem hostSystem() const;
    const SimPlatformDescription &description() const { return m_description; }

    // The next `count` calls of `call` (on `endpointId`, or on any when empty) fail with hr.
    void failNext(SimCall call, HRESULT hr, int count = 1, std::u16string_view endpointId = {});
    // For the catalog's objects: the pending fault of the call, else S_OK.
    HRESULT takeFault(SimCall call, std::u16string_view endpointId);
    // The endpoint's audio sessions now; a test changes them while the machine runs (a player that
    // closes one stream and opens another). False for an unknown endpoint.
    std::vector<SimAudioSession> sessionsOf(const SimEndpoint &endpoint);
    bool setSessions(std::u16string_view endpointId, std::vector<SimAudioSession> sessions);

    // The endpoint policy: names stored per endpoint, a default per flow and role (from "isDefault"
    // until one is set), visibility for a disabled endpoint; each call failable with a fixed result.
    HRESULT setProperty(std::u16string_view endpointId, const EndpointPropertyKey &key, std::u16string_view text) override;
    HRESULT setDefault(std::u16string_view endpointId, std::uint32_t role) override;
    HRESULT setVisibility(std::u16string_view endpointId, bool visible) override;
    enum class PolicyCall : std::uint8_t { SetProperty, SetDefault, SetVisibility, Count };
    void failPolicy(PolicyCall call, HRESULT hr);
    // The default endpoint of a flow and role; empty when there is none.
    std::u16string roleDefault(EndpointFlow flow, std::uint32_t role) const;
    void setRoleDefault(EndpointFlow flow, std::uint32_t role, std::u16string id);

    // The device behind the topology filters of endpoints changes. Started: its endpoints become
    // active (disabled while they wait for a restart), named from their pin category's name as
    // `categoryName` answers it and shown under the adapter name; restarted: what waited for a
    // restart no longer does, defaults on its endpoints are lost, then as started; gone: its
    // endpoints are not present.
    void deviceStarted(std::u16string_view instanceId, const std::function<QString(const QString &)> &categoryName,
                       const QString &adapterName);
    void deviceRestarted(std::u16string_view instanceId, const std::function<QString(const QString &)> &categoryName,
                         const QString &adapterName);
    void deviceGone(std::u16string_view instanceId);
    // A value written under an endpoint's property key in the registry ("{fmtid},pid"): false when
    // no endpoint of that flow has the GUID.
    bool storeRegistryProperty(bool capture, const QString &endpointGuid, const QString &valueName, const QString &text);
    bool hasEndpointGuid(bool capture, const QString &endpointGuid) const;

    HRESULT enumerate(EndpointFlow flow, std::uint32_t stateMask, std::unique_ptr<EndpointCollection> &collection) override;
    HRESULT device(std::u16string_view id, std::unique_ptr<AudioEndpoint> &endpoint) override;

    bool locate(std::u16string_view instanceId, DeviceNode &node) const override;
    bool deviceId(DeviceNode node, std::u16string &id) const override;
    bool parent(DeviceNode node, DeviceNode &parent) const override;
    bool firstChild(DeviceNode node, DeviceNode &child) const override;
    bool nextSibling(DeviceNode node, DeviceNode &sibling) const override;
    bool status(DeviceNode node, std::uint32_t &status, std::uint32_t &problem) const override;
    bool property(DeviceNode node, DeviceNodeProperty key, std::size_t capacity,
                  DeviceNodePropertyValue &value) const override;

    bool walk(Visitor visitor, void *context) const override;
    bool ownerPid(WindowHandle window, std::uint32_t &pid) const override;
    bool visible(WindowHandle window) const override;
    bool hasOwnerWindow(WindowHandle window) const override;
    bool style(WindowHandle window, std::uint32_t &style) const override;
    bool extendedStyle(WindowHandle window, std::uint32_t &style) const override;

private:
    const SimDeviceNode *node(DeviceNode handle) const;
    const SimWindow *window(WindowHandle handle) const;

    SimPlatformDescription m_description;
    SimProcessTable m_processes;
    std::vector<DeviceNode> m_parents; // per node, 0: none
    std::unique_ptr<std::atomic<std::uint32_t>[]> m_ownerReads;
    SimEndpoint *endpoint(std::u16string_view id);
    std::vector<SimEndpoint *> endpointsOfDevice(std::u16string_view instanceId);

    std::mutex m_mutex;
    SimFaultQueue<std::size_t(SimCall::Count)> m_faults;
    HRESULT m_policyFailures[std::size_t(PolicyCall::Count)] = {};
    std::u16string m_roleDefaults[2][3];
};

// Installs, for the rest of the process, the simulated machine of a world description as the host
// system the adapters ask; a description without "processes" keeps the installed processes (this
// machine's). False with `error` when the description is malformed (nothing is installed then).
bool installSimulatedPlatform(const QJsonObject &description, QString *error);

} // namespace zolv::platform::host
