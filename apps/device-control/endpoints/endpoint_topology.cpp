#include "apps/device-control/endpoints/endpoint_topology.h"

#include "platform/host/devices/device_node_tree.h"

namespace zolv::devicecontrol::endpoints {

namespace {

using namespace platform::host;

constexpr qsizetype kLongestReference = 4095; // with its NUL, 4096
constexpr qsizetype kLongestInstanceId = 199; // with its NUL, 200
constexpr std::uint32_t kHardwareIdBytes = 8192;
const QUuid kKernelStreamingAudio = QUuid::fromString(QStringLiteral("{6994AD04-93EF-11D0-A3CC-00A0C9223196}"));
const QString kCableHardwareId = QStringLiteral("VBAudioVACWDM");

bool asciiCaseEqual(const QString &a, const QString &b)
{
    if (a.size() != b.size())
        return false;
    const auto fold = [](char16_t unit) { return unit >= u'a' && unit <= u'z' ? char16_t(unit - 32) : unit; };
    for (qsizetype i = 0; i < a.size(); ++i)
        if (fold(a[i].unicode()) != fold(b[i].unicode()))
            return false;
    return true;
}

// The device's hardware-id list names the cable.
bool namesCableHardwareId(const DeviceInstallation &installation, DeviceElement device)
{
    std::uint32_t type = 0;
    QByteArray bytes;
    if (installation.hardwareIds(device, kHardwareIdBytes, type, bytes) != 0 || type != kDevicePropertyStringList
        || bytes.size() < 4 || bytes.size() % 2 != 0 || !bytes.endsWith(QByteArray(4, '\0')))
        return false;
    return stringListHolds(bytes, kCableHardwareId);
}

} // namespace

bool readBoundedStringProperty(AudioEndpoint &object, EndpointProperty key, qsizetype limit, QString &text)
{
    PropertyValue value;
    if (failed(object.property(key, value)) || value.type != PropertyValue::Type::String || value.text.empty()
        || qsizetype(value.text.size()) > limit || value.text.find(u'\0') != std::u16string::npos)
        return false;
    text = QString::fromStdU16String(value.text);
    return true;
}

QString vbCableOut1Topology()
{
    return QStringLiteral("VBAudioVACWDM2022_Out1_Topo_E51A78A01FB100001");
}

QString vbCableIn1Topology()
{
    return QStringLiteral("VBAudioVACWDM2022_In1_Topo_E51A78A01FB200001");
}

int vbCableSlotForTopology(const QString &reference, int flow)
{
    if (flow == 0 && asciiCaseEqual(reference, vbCableOut1Topology()))
        return 0;
    if (flow == 1 && asciiCaseEqual(reference, vbCableIn1Topology()))
        return 1;
    return -1;
}

EndpointTopologyIdentity resolveEndpointTopology(const DeviceInstallation &installation, EndpointEnumerator &enumerator,
                                                 AudioEndpoint &endpoint, const QString &endpointId, bool capture,
                                                 QString *topologyId)
{
    EndpointTopologyIdentity identity;
    identity.endpointId = endpointId;
    identity.capture = capture;
    if (topologyId)
        topologyId->clear();
    if (endpointId.isEmpty())
        return identity;
    std::u16string connected;
    if (failed(endpoint.connectedDeviceId(connected)) || connected.empty())
        return identity;
    if (topologyId)
        *topologyId = QString::fromStdU16String(connected);
    std::unique_ptr<AudioEndpoint> filter;
    if (failed(enumerator.device(connected, filter)) || !filter)
        return identity;
    PropertyValue interfaceClass;
    if (succeeded(filter->property(EndpointProperty::InterfaceClassGuid, interfaceClass))
        && interfaceClass.type != PropertyValue::Type::Empty
        && (interfaceClass.type != PropertyValue::Type::Guid || interfaceClass.guid != kKernelStreamingAudio))
        return identity;
    QString instanceId, reference;
    if (!readBoundedStringProperty(*filter, EndpointProperty::InstanceId, kLongestInstanceId, instanceId)
        || !readBoundedStringProperty(*filter, EndpointProperty::InterfaceReferenceString, kLongestReference, reference))
        return identity;
    DeviceElement device;
    QString reported;
    if (installation.openDevice(instanceId, device) != 0 || !instanceId.startsWith(QStringLiteral("ROOT\\"), Qt::CaseInsensitive)
        || installation.instanceId(device, reported) != 0 || reported.compare(instanceId, Qt::CaseInsensitive) != 0)
        return identity;
    if (namesCableHardwareId(installation, device)) {
        identity.vbCable = true;
        identity.instanceId = reported;
    }
    identity.reference = reference;
    return identity;
}

int vbCableTopologySlot(const EndpointTopologyIdentity &identity)
{
    if (!identity.vbCable || identity.endpointId.isEmpty() || identity.instanceId.isEmpty()
        || identity.endpointId.contains(QChar(0)) || identity.instanceId.contains(QChar(0)))
        return -1;
    return vbCableSlotForTopology(identity.reference, identity.capture ? 1 : 0);
}

} // namespace zolv::devicecontrol::endpoints
