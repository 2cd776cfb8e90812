#include "platform/host/pulse/endpoints/pulse_endpoint_catalog.h"

#include "platform/host/pulse/virtual_devices/pulse_virtual_audio_device.h"

#include <QString>

#include <algorithm>

namespace zolv::platform::host {

namespace {

constexpr std::u16string_view kFilterPrefix = u"pulse:filter:";
constexpr std::uint32_t kStateNotPresent = 4;

bool equalsIgnoringAsciiCase(std::u16string_view a, std::u16string_view b)
{
    const auto fold = [](char16_t unit) { return unit >= u'a' && unit <= u'z' ? char16_t(unit - 32) : unit; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char16_t x, char16_t y) {
               return fold(x) == fold(y);
           });
}

PropertyValue textValue(const std::u16string &text)
{
    PropertyValue value;
    value.type = PropertyValue::Type::String;
    value.text = text;
    return value;
}

class PulseSession final : public AudioSession
{
public:
    explicit PulseSession(PulseClientStream stream) : m_stream(stream) {}
    HRESULT state(SessionState &state) override
    {
        state = m_stream.corked ? SessionState::Inactive : SessionState::Active;
        return S_OK;
    }
    HRESULT processId(std::uint32_t &pid) override
    {
        pid = m_stream.pid;
        return S_OK;
    }
    HRESULT instanceId(std::u16string &id) override
    {
        id = QStringLiteral("pulse:%1:%2|%3")
                 .arg(m_stream.isPlayback ? QStringLiteral("playback") : QStringLiteral("record"))
                 .arg(m_stream.index)
                 .arg(m_stream.pid)
                 .toStdU16String();
        return S_OK;
    }

private:
    PulseClientStream m_stream;
};

class PulseSessionList final : public AudioSessionList
{
public:
    explicit PulseSessionList(std::vector<PulseClientStream> streams) : m_streams(std::move(streams)) {}
    HRESULT count(int &count) override
    {
        count = int(m_streams.size());
        return S_OK;
    }
    HRESULT session(int index, std::unique_ptr<AudioSession> &session) override
    {
        if (index < 0 || std::size_t(index) >= m_streams.size())
            return E_INVALIDARG;
        session = std::make_unique<PulseSession>(m_streams[std::size_t(index)]);
        return S_OK;
    }

private:
    std::vector<PulseClientStream> m_streams;
};

// One endpoint, as listed when it was asked for; its state and sessions are read anew.
class PulseEndpointObject final : public AudioEndpoint
{
public:
    PulseEndpointObject(PulseEndpointDevices &devices, PulseDevice device)
        : m_devices(devices), m_device(std::move(device))
    {
    }

    HRESULT id(std::u16string &id) override
    {
        id = m_device.endpoint.id;
        return S_OK;
    }
    HRESULT state(std::uint32_t &state) override
    {
        const auto connection = m_devices.liveConnection();
        PulseDevice now;
        state = connection && connection->device(m_device.endpoint.id, now) ? now.endpoint.state : kStateNotPresent;
        return S_OK;
    }
    HRESULT flow(EndpointFlow &flow) override
    {
        flow = m_device.endpoint.flow;
        return S_OK;
    }
    HRESULT property(EndpointProperty key, PropertyValue &value) override
    {
        value = {};
        switch (key) {
        case EndpointProperty::FriendlyName:
            value = textValue(m_device.endpoint.friendlyName.toStdU16String());
            break;
        case EndpointProperty::FormFactor:
            value.type = PropertyValue::Type::UInt32;
            value.number = m_device.endpoint.formFactor;
            break;
        case EndpointProperty::InstanceId:
            value = textValue(pulseDeviceNodes(m_device).front().id);
            break;
        default:
            break;
        }
        return S_OK;
    }
    HRESULT connectedDeviceId(std::u16string &id) override
    {
        id = pulseFilterId(m_device.endpoint.id);
        return S_OK;
    }
    // A device with ports has one jack: its active port. Without ports (a device the server makes
    // itself) there is none to ask.
    HRESULT jack(JackDescription &jack) override
    {
        if (m_device.facts.ports == 0)
            return E_NOINTERFACE;
        jack = {1, 1, kPortConnectionJack, m_device.facts.activePortKnown ? kJackPresenceDetect : 0u,
                m_device.facts.activePortAvailable};
        return S_OK;
    }
    HRESULT hardwareSupport(std::uint32_t &mask) override
    {
        mask = m_device.facts.hardwareMute ? kHardwareSupportMute : 0u;
        return S_OK;
    }
    HRESULT sessions(std::unique_ptr<AudioSessionList> &sessions) override
    {
        const auto connection = m_devices.liveConnection();
        PulseDevice now;
        if (!connection || !connection->device(m_device.endpoint.id, now))
            return AUDCLNT_E_DEVICE_INVALIDATED;
        std::vector<PulseClientStream> streams = connection->clientStreams();
        std::erase_if(streams, [&](const PulseClientStream &stream) {
            return stream.isPlayback != now.isSink || stream.deviceIndex != now.index;
        });
        sessions = std::make_unique<PulseSessionList>(std::move(streams));
        return S_OK;
    }

private:
    PulseEndpointDevices &m_devices;
    PulseDevice m_device;
};

// The filter device behind an endpoint's connector: an audio interface whose instance id is the
// device node the endpoint belongs to and whose reference string is the server's device name.
class PulseFilterObject final : public NoInterfaceEndpoint
{
public:
    explicit PulseFilterObject(PulseDevice device) : m_device(std::move(device)) {}
    HRESULT id(std::u16string &id) override
    {
        id = pulseFilterId(m_device.endpoint.id);
        return S_OK;
    }
    HRESULT property(EndpointProperty key, PropertyValue &value) override
    {
        value = {};
        if (key == EndpointProperty::InterfaceClassGuid) {
            value.type = PropertyValue::Type::Guid;
            value.guid = kPulseAudioInterfaceCategory;
        } else if (key == EndpointProperty::InstanceId) {
            value = textValue(pulseMediaNodeId(m_device));
        } else if (key == EndpointProperty::InterfaceReferenceString) {
            const QString reference = isZolvSlotSource(m_device) ? zolvSlotReference(zolvSlotIndex(m_device.facts.zolvSlot))
                                                                 : QString::fromStdString(m_device.serverName);
            value = textValue(reference.toStdU16String());
        }
        return S_OK;
    }
private:
    PulseDevice m_device;
};

class PulseCollection final : public EndpointCollection
{
public:
    PulseCollection(PulseEndpointDevices &devices, std::vector<PulseDevice> listed)
        : m_devices(devices), m_listed(std::move(listed))
    {
    }
    HRESULT count(std::uint32_t &count) override
    {
        count = std::uint32_t(m_listed.size());
        return S_OK;
    }
    HRESULT item(std::uint32_t index, std::unique_ptr<AudioEndpoint> &endpoint) override
    {
        if (index >= m_listed.size())
            return E_INVALIDARG;
        endpoint = std::make_unique<PulseEndpointObject>(m_devices, m_listed[index]);
        return S_OK;
    }

private:
    PulseEndpointDevices &m_devices;
    std::vector<PulseDevice> m_listed;
};

} // namespace

std::u16string pulseFilterId(std::u16string_view endpointId)
{
    return std::u16string(kFilterPrefix) + std::u16string(endpointId);
}

PulseEndpointCatalog::PulseEndpointCatalog(PulseEndpointDevices &devices) : m_devices(devices) {}

PulseEndpointCatalog::~PulseEndpointCatalog() = default;

HostSystem PulseEndpointCatalog::hostSystem(HostSystem base) const
{
    auto *self = const_cast<PulseEndpointCatalog *>(this);
    base.endpoints = self;
    base.deviceNodes = this;
    return base;
}

std::vector<PulseDevice> PulseEndpointCatalog::currentDevices() const
{
    const auto connection = m_devices.liveConnection();
    return connection ? connection->devices() : std::vector<PulseDevice>();
}

HRESULT PulseEndpointCatalog::enumerate(EndpointFlow flow, std::uint32_t stateMask,
                                        std::unique_ptr<EndpointCollection> &collection)
{
    const auto connection = m_devices.liveConnection();
    if (!connection)
        return AUDCLNT_E_SERVICE_NOT_RUNNING;
    std::vector<PulseDevice> listed = connection->devices();
    // Monitors carry what a sink plays: no capture endpoint of their own.
    std::erase_if(listed, [&](const PulseDevice &device) {
        return device.endpoint.flow != flow || device.endpoint.loopbackOnly || !(device.endpoint.state & stateMask);
    });
    collection = std::make_unique<PulseCollection>(m_devices, std::move(listed));
    return S_OK;
}

HRESULT PulseEndpointCatalog::device(std::u16string_view id, std::unique_ptr<AudioEndpoint> &endpoint)
{
    const auto connection = m_devices.liveConnection();
    if (!connection)
        return AUDCLNT_E_SERVICE_NOT_RUNNING;
    const bool filter = id.starts_with(kFilterPrefix);
    PulseDevice device;
    if (!connection->device(filter ? id.substr(kFilterPrefix.size()) : id, device))
        return E_ELEMENT_NOT_FOUND;
    if (filter)
        endpoint = std::make_unique<PulseFilterObject>(std::move(device));
    else
        endpoint = std::make_unique<PulseEndpointObject>(m_devices, std::move(device));
    return S_OK;
}

std::vector<PulseEndpointCatalog::Node> PulseEndpointCatalog::currentNodes() const
{
    std::vector<Node> nodes;
    for (const PulseDevice &device : currentDevices()) {
        for (const PulseDeviceNode &node : pulseDeviceNodes(device)) {
            if (std::none_of(nodes.begin(), nodes.end(), [&](const Node &known) { return known.id == node.id; }))
                nodes.push_back(node);
        }
    }
    return nodes;
}

DeviceNode PulseEndpointCatalog::handleOf(const std::u16string &id) const
{
    const std::lock_guard lock(m_mutex);
    const auto known = std::find(m_interned.begin(), m_interned.end(), id);
    if (known != m_interned.end())
        return DeviceNode(known - m_interned.begin() + 1);
    m_interned.push_back(id);
    return DeviceNode(m_interned.size());
}

bool PulseEndpointCatalog::nodeOf(DeviceNode handle, Node &node) const
{
    std::u16string id;
    {
        const std::lock_guard lock(m_mutex);
        if (handle < 1 || handle > m_interned.size())
            return false;
        id = m_interned[handle - 1];
    }
    for (Node &candidate : currentNodes()) {
        if (candidate.id == id) {
            node = std::move(candidate);
            return true;
        }
    }
    return false;
}

bool PulseEndpointCatalog::locate(std::u16string_view instanceId, DeviceNode &node) const
{
    for (const Node &candidate : currentNodes()) {
        if (equalsIgnoringAsciiCase(candidate.id, instanceId)) {
            node = handleOf(candidate.id);
            return true;
        }
    }
    return false;
}

bool PulseEndpointCatalog::deviceId(DeviceNode handle, std::u16string &id) const
{
    Node node;
    if (!nodeOf(handle, node))
        return false;
    id = node.id;
    return true;
}

bool PulseEndpointCatalog::parent(DeviceNode handle, DeviceNode &parentNode) const
{
    Node node;
    if (!nodeOf(handle, node) || node.parentId.empty())
        return false;
    parentNode = handleOf(node.parentId);
    return true;
}

bool PulseEndpointCatalog::firstChild(DeviceNode handle, DeviceNode &child) const
{
    Node node;
    if (!nodeOf(handle, node))
        return false;
    for (const Node &candidate : currentNodes()) {
        if (candidate.parentId == node.id) {
            child = handleOf(candidate.id);
            return true;
        }
    }
    return false;
}

bool PulseEndpointCatalog::nextSibling(DeviceNode handle, DeviceNode &sibling) const
{
    Node node;
    if (!nodeOf(handle, node) || node.parentId.empty())
        return false;
    const std::vector<Node> nodes = currentNodes();
    const auto own = std::find_if(nodes.begin(), nodes.end(), [&](const Node &candidate) { return candidate.id == node.id; });
    const auto next = std::find_if(std::next(own), nodes.end(),
                                   [&](const Node &candidate) { return candidate.parentId == node.parentId; });
    if (next == nodes.end())
        return false;
    sibling = handleOf(next->id);
    return true;
}

bool PulseEndpointCatalog::status(DeviceNode handle, std::uint32_t &status, std::uint32_t &problem) const
{
    Node node;
    if (!nodeOf(handle, node))
        return false;
    // Every device the server lists is started.
    status = 0;
    problem = 0;
    return true;
}

bool PulseEndpointCatalog::property(DeviceNode handle, DeviceNodeProperty key, std::size_t capacity,
                                    DeviceNodePropertyValue &value) const
{
    Node node;
    if (!nodeOf(handle, node))
        return false;
    switch (key) {
    case DeviceNodeProperty::ClassGuid:
        if (node.deviceClass.isNull())
            return false;
        value = {kDevicePropertyGuid, guidBytes(node.deviceClass)};
        break;
    case DeviceNodeProperty::ContainerId:
        if (node.container.isNull())
            return false;
        value = {kDevicePropertyGuid, guidBytes(node.container)};
        break;
    case DeviceNodeProperty::HardwareIds:
        if (QString::fromStdU16String(node.id) != zolvVirtualAudioInstanceId())
            return false;
        value = {kDevicePropertyStringList, stringListBytes({zolvVirtualAudioHardwareId()})};
        break;
    }
    return std::size_t(value.bytes.size()) <= capacity;
}

} // namespace zolv::platform::host
