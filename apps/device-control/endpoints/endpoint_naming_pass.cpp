#include "apps/device-control/endpoints/endpoint_naming_pass.h"

#include "apps/device-control/endpoints/endpoint_topology.h"
#include "platform/host/devices/device_node_tree.h"
#include "platform/host/timing/clock.h"

namespace zolv::devicecontrol::endpoints {

namespace {

using namespace platform::host;

constexpr std::uint32_t kFormFactorUnknown = 10;
constexpr std::uint32_t kFormFactorSpeakers = 1;
constexpr std::uint32_t kFormFactorLineLevel = 2;
constexpr HRESULT kClassNotRegistered = hresultValue(0x80040154u);
constexpr std::uint32_t kAccessDenied = 5;
constexpr qint64 kRecoveryPollMs = 5000;
constexpr auto kRecoveryPollInterval = std::chrono::milliseconds(100);
const QString kAdapterName = QStringLiteral("VB-CABLE");
const QString kProductName = QStringLiteral("Zolv");
const QString kEndpointNodePrefix = QStringLiteral("SWD\\MMDEVAPI\\");
const QString kMmDevicesAudio = QStringLiteral("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\");
const QUuid kAudioEndpointClass = QUuid::fromString(QStringLiteral("{c166523c-fe0c-4a94-a586-f1a80cfbbf3e}"));

QString hex(HRESULT hr)
{
    return QStringLiteral("0x%1").arg(std::uint32_t(hr), 8, 16, QLatin1Char('0')).toUpper().replace(QStringLiteral("0X"), QStringLiteral("0x"));
}

// A Windows error of the installer as an HRESULT.
HRESULT fromWin32(std::uint32_t code)
{
    return std::int32_t(code) <= 0 ? HRESULT(code) : hresultValue((code & 0xFFFFu) | 0x80070000u);
}

bool setHresultMessage(QString *sink, const QString &label, HRESULT hr)
{
    if (sink)
        *sink = label + QStringLiteral(" HRESULT=") + hex(hr) + QLatin1Char('.');
    return false;
}

void setMessage(QString *sink, const QString &text)
{
    if (sink)
        *sink = text;
}

QString stringProperty(AudioEndpoint &endpoint, EndpointProperty key, bool &readable)
{
    PropertyValue value;
    readable = succeeded(endpoint.property(key, value));
    return readable && value.type == PropertyValue::Type::String ? QString::fromStdU16String(value.text) : QString();
}

std::unique_ptr<AudioEndpoint> endpointById(const EndpointNamingServices &services, const QString &id)
{
    std::unique_ptr<AudioEndpoint> endpoint;
    if (failed(services.enumerator->device(id.toStdU16String(), endpoint)))
        endpoint.reset();
    return endpoint;
}

QString valueName(const EndpointPropertyKey &key)
{
    return key.formatId.toString(QUuid::WithBraces).toUpper() + QLatin1Char(',') + QString::number(key.id);
}

} // namespace

QString expectedDisplayName(const VerifiedEndpoint &endpoint)
{
    if (!endpoint.capture && endpoint.formFactor == kFormFactorLineLevel)
        return kProductName + QStringLiteral(" 16 ") + QChar(0x58F0) + QChar(0x9053);
    return kProductName;
}

bool enablePrivilege(SystemRegistry &registry, const QString &name)
{
    return registry.adjustPrivilege(name, true);
}

bool isAudioEndpointDevNode(const EndpointNamingServices &services, bool mustBePresent, const QString &instanceId)
{
    if (instanceId.isEmpty() || !services.setup || !services.installation)
        return false;
    DeviceElement node;
    if (!services.setup->locateNode(instanceId, mustBePresent, node))
        return false;
    if (mustBePresent) {
        std::uint32_t flags = 0, problem = 0;
        if (services.installation->status(node, flags, problem) != 0 || problem != 0)
            return false;
    }
    QUuid setupClass;
    return services.installation->setupClass(node, setupClass) == 0 && setupClass == kAudioEndpointClass;
}

bool hasAudioEndpointDevNode(const EndpointNamingServices &services, AudioEndpoint &endpoint, const QString &endpointId,
                             bool mustBePresent)
{
    PropertyValue value;
    if (succeeded(endpoint.property(EndpointProperty::InstanceId, value)) && value.type == PropertyValue::Type::String
        && isAudioEndpointDevNode(services, mustBePresent, QString::fromStdU16String(value.text)))
        return true;
    return isAudioEndpointDevNode(services, mustBePresent, kEndpointNodePrefix + endpointId);
}

bool verifyEndpointDisplayNames(AudioEndpoint &endpoint, const QString &expected, QString *sink)
{
    bool readable = true, allReadable = true;
    const QString friendly = stringProperty(endpoint, EndpointProperty::FriendlyName, readable);
    allReadable = allReadable && readable;
    const QString description = stringProperty(endpoint, EndpointProperty::DeviceDescription, readable);
    allReadable = allReadable && readable;
    const QString adapter = stringProperty(endpoint, EndpointProperty::AdapterName, readable);
    allReadable = allReadable && readable;
    if (!allReadable)
        return setHresultMessage(sink, QStringLiteral("OpenPropertyStore(verify names)"), E_FAIL);
    // The system may show the adapter's name after the endpoint's, in the friendly name only.
    const bool friendlyMatches = friendly == expected || friendly == expected + QStringLiteral(" (") + kAdapterName + QLatin1Char(')');
    if (description == expected && friendlyMatches && adapter == kAdapterName)
        return true;
    setMessage(sink, QStringLiteral("Endpoint display names expected=%1; FriendlyName=%2; DeviceDesc=%3; Adapter=%4")
                         .arg(expected, friendly, description, adapter));
    return false;
}

bool writeMmDeviceProperty(const EndpointNamingServices &services, const VerifiedEndpoint &endpoint, const EndpointPropertyKey &key,
                           const QString &value, QString *sink)
{
    if (endpoint.endpointId.isEmpty() || value.isEmpty() || !services.registry)
        return setHresultMessage(sink, QStringLiteral("writeMmDeviceProperty(invalid)"), E_INVALIDARG);
    const QString guid = endpoint.endpointId.mid(endpoint.endpointId.lastIndexOf(u'.') + 1);
    if (!guid.startsWith(u'{'))
        return setHresultMessage(sink, QStringLiteral("writeMmDeviceProperty(endpoint guid)"), E_INVALIDARG);
    const bool capture = endpoint.endpointId.startsWith(QStringLiteral("{0.0.1."), Qt::CaseInsensitive);
    const QString path = kMmDevicesAudio + (capture ? QStringLiteral("Capture\\") : QStringLiteral("Render\\")) + guid
        + QStringLiteral("\\Properties");
    SystemRegistry &registry = *services.registry;
    std::uint32_t result = registry.openKey(path, true);
    if (result == kAccessDenied && registry.openKey(path, false) == 0) {
        // Past the key's access control for this one open only: the privileges go off again at once.
        const QString restore = QStringLiteral("SeRestorePrivilege"), backup = QStringLiteral("SeBackupPrivilege");
        if (enablePrivilege(registry, restore)) {
            const bool backupOn = enablePrivilege(registry, backup);
            result = registry.createKey(path, true);
            if (backupOn)
                registry.adjustPrivilege(backup, false);
            registry.adjustPrivilege(restore, false);
        }
    }
    if (result != 0) {
        setMessage(sink, QStringLiteral("RegOpenKeyExW(MMDevices Properties) Win32=%1 path=%2").arg(QString::number(std::int32_t(result)), path));
        return false;
    }
    if (const std::uint32_t written = registry.setString(path, valueName(key), value)) {
        setMessage(sink, QStringLiteral("RegSetValueExW(MMDevices FriendlyName) Win32=%1").arg(QString::number(std::int32_t(written))));
        return false;
    }
    return true;
}

bool writeEndpointDisplayProperty(const EndpointNamingServices &services, const VerifiedEndpoint &endpoint,
                                  const EndpointPropertyKey &key, const QString &value, QString *sink)
{
    if (value.isEmpty())
        return setHresultMessage(sink, QStringLiteral("InitPropVariantFromString"), E_INVALIDARG);
    const HRESULT hr = services.policy->setProperty(endpoint.endpointId.toStdU16String(), key, value.toStdU16String());
    if (succeeded(hr))
        return true;
    QString reason;
    if (writeMmDeviceProperty(services, endpoint, key, value, &reason))
        return true;
    setMessage(sink, QStringLiteral("Endpoint display property PID=%1 HRESULT=%2; %3").arg(QString::number(key.id), hex(hr), reason));
    return false;
}

bool restoreEndpointVisibility(const EndpointNamingServices &services, const std::vector<VerifiedEndpoint> &verified,
                               bool everyEndpoint, QString *sink)
{
    for (const VerifiedEndpoint &entry : verified) {
        const std::unique_ptr<AudioEndpoint> endpoint = endpointById(services, entry.endpointId);
        std::uint32_t state = 0;
        if (!endpoint || failed(endpoint->state(state)))
            return false;
        if (!everyEndpoint && state == kDeviceStateActive)
            continue;
        if (const HRESULT hr = services.policy->setVisibility(entry.endpointId.toStdU16String(), true); failed(hr))
            return setHresultMessage(sink, QStringLiteral("Restore factory endpoint visibility"), hr);
    }
    return true;
}

bool allEndpointsActiveAndPresent(const EndpointNamingServices &services, const std::vector<VerifiedEndpoint> &verified)
{
    for (const VerifiedEndpoint &entry : verified) {
        const std::unique_ptr<AudioEndpoint> endpoint = endpointById(services, entry.endpointId);
        std::uint32_t state = 0;
        if (!endpoint || failed(endpoint->state(state)) || state != kDeviceStateActive
            || !hasAudioEndpointDevNode(services, *endpoint, entry.endpointId, true))
            return false;
    }
    return true;
}

bool recoverVbCableDevice(const EndpointNamingServices &services, const QString &instanceId, const QString &factoryRenderId,
                          QString *sink)
{
    // The device whose endpoint this is, proven again before it is restarted.
    const auto cableOwner = [&](const QString &id) {
        const std::unique_ptr<AudioEndpoint> endpoint = endpointById(services, id);
        if (!endpoint)
            return QString();
        const EndpointTopologyIdentity identity = resolveEndpointTopology(*services.installation, *services.enumerator, *endpoint, id, false, nullptr);
        return identity.vbCable ? identity.instanceId : QString();
    };
    {
        const std::unique_ptr<AudioEndpoint> factory = endpointById(services, factoryRenderId);
        if (!factory)
            return false;
        const EndpointTopologyIdentity identity =
            resolveEndpointTopology(*services.installation, *services.enumerator, *factory, factoryRenderId, false, nullptr);
        if (vbCableTopologySlot(identity) != 0 || identity.instanceId != instanceId
            || !hasAudioEndpointDevNode(services, *factory, factoryRenderId, false))
            return false;
    }
    DeviceElement device;
    if (const std::uint32_t code = services.installation->openDevice(instanceId, device))
        return setHresultMessage(sink, QStringLiteral("OpenDeviceInfo(recover cable)"), fromWin32(code));
    QString remembered[3];
    for (std::uint32_t role = 0; role < 3; ++role) {
        std::u16string id;
        if (!services.defaultRender || failed(services.defaultRender(role, id)) || id.empty())
            continue;
        const QString current = QString::fromStdU16String(id);
        remembered[role] = cableOwner(current) == instanceId ? factoryRenderId : current;
    }
    std::uint32_t code = services.setup->setPropertyChangeParams(device, {kPropertyChangeRestart, kScopeConfigSpecific, 0});
    if (code == 0)
        code = services.setup->callClassInstaller(ClassInstallFunction::PropertyChange, device);
    if (code != 0)
        return setHresultMessage(sink, QStringLiteral("Refresh verified VB-CABLE device"), fromWin32(code));
    DeviceInstallParams params;
    if (const std::uint32_t read = services.setup->installParams(device, params))
        return setHresultMessage(sink, QStringLiteral("Read cable recovery status"), fromWin32(read));
    if ((params.flags & (kInstallNeedReboot | kInstallNeedRestart)) != 0) {
        setMessage(sink, QStringLiteral("Windows requires a restart to finish restoring the VB-CABLE endpoint."));
        return false;
    }
    bool back = false;
    const quint64 start = services.clock->tickCount64();
    while (services.clock->tickCount64() - start < quint64(kRecoveryPollMs)) {
        const std::unique_ptr<AudioEndpoint> factory = endpointById(services, factoryRenderId);
        std::uint32_t state = 0;
        if (factory && succeeded(factory->state(state)) && state == kDeviceStateActive
            && hasAudioEndpointDevNode(services, *factory, factoryRenderId, true)) {
            back = true;
            break;
        }
        services.clock->sleepFor(kRecoveryPollInterval);
    }
    for (std::uint32_t role = 0; role < 3; ++role) {
        if (remembered[role].isEmpty() || (!back && remembered[role] == factoryRenderId))
            continue;
        if (const HRESULT hr = services.policy->setDefault(remembered[role].toStdU16String(), role); failed(hr))
            return setHresultMessage(sink, QStringLiteral("Restore default after cable recovery"), hr);
    }
    if (!back)
        setMessage(sink, QStringLiteral("VB-CABLE endpoint did not become present after device recovery."));
    return back;
}

int prepareVbCableEndpoints(const EndpointNamingServices &services, QString *sink, bool *recovery)
{
    if (sink)
        sink->clear();
    if (!services.enumerator)
        return setHresultMessage(sink, QStringLiteral("CoCreateInstance(MMDeviceEnumerator)"), kClassNotRegistered), -1;
    if (!services.policy)
        return setHresultMessage(sink, QStringLiteral("CoCreateInstance(PolicyConfig)"), kClassNotRegistered), -1;
    std::vector<VerifiedEndpoint> verified;
    QString cableId, factoryRenderId;
    int captures = 0, factoryRenders = 0, sixteenChannelRenders = 0;
    for (const EndpointFlow flow : {EndpointFlow::Capture, EndpointFlow::Render}) {
        std::unique_ptr<EndpointCollection> collection;
        std::uint32_t count = 0;
        if (failed(services.enumerator->enumerate(flow, kDeviceStateMaskAll, collection)) || failed(collection->count(count)))
            return -1;
        const bool capture = flow == EndpointFlow::Capture;
        for (std::uint32_t index = 0; index < count; ++index) {
            std::unique_ptr<AudioEndpoint> endpoint;
            std::u16string raw;
            if (failed(collection->item(index, endpoint)) || failed(endpoint->id(raw)))
                return -1;
            const QString id = QString::fromStdU16String(raw);
            const EndpointTopologyIdentity identity =
                resolveEndpointTopology(*services.installation, *services.enumerator, *endpoint, id, capture, nullptr);
            if (vbCableTopologySlot(identity) != (capture ? 1 : 0) || !hasAudioEndpointDevNode(services, *endpoint, id, false))
                continue;
            if (cableId.isEmpty())
                cableId = identity.instanceId;
            else if (cableId.compare(identity.instanceId, Qt::CaseInsensitive) != 0)
                return setMessage(sink, QStringLiteral("Multiple verified VB-CABLE devices; naming is ambiguous.")), -1;
            VerifiedEndpoint entry{id, capture, kFormFactorUnknown};
            PropertyValue formFactor;
            if (succeeded(endpoint->property(EndpointProperty::FormFactor, formFactor)) && formFactor.type == PropertyValue::Type::UInt32)
                entry.formFactor = formFactor.number;
            if (capture) {
                ++captures;
            } else if (entry.formFactor == kFormFactorSpeakers) {
                ++factoryRenders;
                factoryRenderId = id;
            } else if (entry.formFactor == kFormFactorLineLevel) {
                ++sixteenChannelRenders;
            } else {
                return setMessage(sink, QStringLiteral("Unrecognized VB-CABLE render form factor; devices left unchanged.")), -1;
            }
            verified.push_back(entry);
        }
    }
    if (captures != 1 || factoryRenders != 1 || sixteenChannelRenders > 1)
        return setMessage(sink, QStringLiteral("VB-CABLE endpoint inventory incomplete or ambiguous.")), -1;
    const bool everyEndpoint = recovery != nullptr;
    if (!restoreEndpointVisibility(services, verified, everyEndpoint, sink))
        return -1;
    if (!allEndpointsActiveAndPresent(services, verified)) {
        if (!recovery || *recovery)
            return setMessage(sink, QStringLiteral("Zolv endpoints require installer device recovery.")), -1;
        *recovery = true;
        if (!recoverVbCableDevice(services, cableId, factoryRenderId, sink))
            return -1;
        if (!restoreEndpointVisibility(services, verified, everyEndpoint, sink) || !allEndpointsActiveAndPresent(services, verified))
            return setMessage(sink, QStringLiteral("Zolv endpoints are not present after device recovery.")), -1;
    }
    for (const VerifiedEndpoint &entry : verified) {
        std::unique_ptr<AudioEndpoint> endpoint = endpointById(services, entry.endpointId);
        if (!endpoint)
            return -1;
        const QString expected = expectedDisplayName(entry);
        if (verifyEndpointDisplayNames(*endpoint, expected, nullptr))
            continue;
        for (const auto &[key, value] : {std::pair{&kInterfaceFriendlyNameKey, kAdapterName}, std::pair{&kDeviceFriendlyNameKey, expected},
                                         std::pair{&kDeviceDescriptionKey, expected}})
            if (!writeEndpointDisplayProperty(services, entry, *key, value, sink))
                return -1;
        // Got again, so that the names are read as the system now has them.
        if (std::unique_ptr<AudioEndpoint> again = endpointById(services, entry.endpointId))
            endpoint = std::move(again);
        if (!verifyEndpointDisplayNames(*endpoint, expected, sink))
            return -1;
    }
    if (!allEndpointsActiveAndPresent(services, verified))
        return setMessage(sink, QStringLiteral("Zolv endpoints changed during naming verification.")), -1;
    return int(verified.size());
}

} // namespace zolv::devicecontrol::endpoints
