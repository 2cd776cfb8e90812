/*
 * Reads a JSON description of a simulated Windows audio machine and answers endpoint, device node
 * and window queries from it. SimPlatformDescription::fromJson builds the plain data,
 * SimPlatformFacts owns and changes it, and installSimulatedPlatform makes that object the host
 * system. The endpoint, filter, session and collection objects handed to callers keep references
 * into SimPlatformFacts, so it must outlive them. Most of their calls first ask takeFault for an
 * injected error and write their output after that, so an injected failure leaves the output as it
 * was. Faults and session lists are guarded by m_mutex; the other endpoint fields are read and
 * written without it.
 */
#include "platform/host/audio/sim_platform/sim_platform_facts.h"

#include <QJsonArray>

namespace zolv::platform::host {

namespace {

// Folds just a to z, by subtracting 32 ('a' 97 becomes 'A' 65), so ids that differ in ASCII case
// match while any other letter, such as an accented one, must be the same code unit. The result
// does not depend on a locale.
bool equalsIgnoringAsciiCase(std::u16string_view a, std::u16string_view b)
{
    const auto fold = [](char16_t unit) { return unit >= u'a' && unit <= u'z' ? char16_t(unit - 32) : unit; };
    // Needed before the loop, which indexes b with positions of a.
    if (a.size() != b.size())
        return false;
    for (std::size_t index = 0; index < a.size(); ++index) {
        if (fold(a[index]) != fold(b[index]))
            return false;
    }
    return true;
}

// A missing key or a value that is not a string gives an empty text, so callers that must tell
// "missing" from "empty" check contains themselves.
std::u16string text(const QJsonObject &object, const char *key)
{
    return object.value(QLatin1String(key)).toString().toStdU16String();
}

// Has three outcomes: a missing key returns true with present false and guid untouched, a valid
// GUID returns true with present true, and a malformed one returns false with a message when error
// is not null.
bool guidValue(const QJsonObject &object, const char *key, QUuid &guid, bool &present, QString *error)
{
    present = object.contains(QLatin1String(key));
    if (!present)
        return true;
    guid = QUuid::fromString(object.value(QLatin1String(key)).toString());
    // fromString gives the null GUID for malformed text too, so a null result is accepted just
    // when the text is the null GUID as toString writes it, with braces.
    if (guid.isNull() && object.value(QLatin1String(key)).toString() != QUuid().toString()) {
        if (error)
            *error = QStringLiteral("invalid GUID under %1").arg(QLatin1String(key));
        return false;
    }
    return true;
}

// A string list from an array of texts, or raw bytes from "<key>Base64" (for malformed lists).
bool storedList(const QJsonObject &object, const char *key, QByteArray &bytes, bool &present, QString *error)
{
    const QString base64Key = QLatin1String(key) + QStringLiteral("Base64");
    // The raw form wins when both keys are given. Its bytes are stored without a look at their
    // content, so a description can hold a list with a missing terminator or an odd length.
    if (object.contains(base64Key)) {
        // Without AbortOnBase64DecodingErrors Qt skips characters outside the alphabet, and a
        // typing error in the description would turn into other bytes instead of an error.
        const auto decoded = QByteArray::fromBase64Encoding(object.value(base64Key).toString().toLatin1(),
                                                            QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded) {
            if (error)
                *error = QStringLiteral("invalid %1").arg(base64Key);
            return false;
        }
        bytes = *decoded;
        present = true;
        return true;
    }
    // An empty array still counts as present, so a node with an empty list differs from a node
    // without the property.
    present = object.contains(QLatin1String(key));
    if (present)
        bytes = stringListBytes(object.value(QLatin1String(key)).toVariant().toStringList());
    return true;
}

// One session as its list held it. It owns a copy of the session data, so a later setSessions does
// not reach it, but faults are still looked up in the shared facts under the endpoint's id.
class SimSession final : public AudioSession
{
public:
    SimSession(SimPlatformFacts &facts, std::u16string endpointId, SimAudioSession session)
        : m_facts(facts), m_endpointId(std::move(endpointId)), m_session(std::move(session)) {}

    HRESULT state(SessionState &state) override
    {
        if (const HRESULT hr = m_facts.takeFault(SimCall::SessionState, m_endpointId); failed(hr))
            return hr;
        state = SessionState(m_session.state);
        return S_OK;
    }
    HRESULT processId(std::uint32_t &pid) override
    {
        if (const HRESULT hr = m_facts.takeFault(SimCall::SessionProcessId, m_endpointId); failed(hr))
            return hr;
        // The first read that gets past the fault check gives pid and later ones give secondPid if
        // that is not 0: with pid 100 and secondPid 200 the reads are 100, 200, 200. The counter
        // belongs to this object, so the same session fetched again from the list starts at pid.
        pid = m_reads++ > 0 && m_session.secondPid != 0 ? m_session.secondPid : m_session.pid;
        // S_FALSE is a success code: pid has been written, and the caller learns from the code
        // alone that the session spans several processes.
        return m_session.multiProcess ? S_FALSE : S_OK;
    }
    HRESULT instanceId(std::u16string &id) override
    {
        if (const HRESULT hr = m_facts.takeFault(SimCall::SessionInstanceId, m_endpointId); failed(hr))
            return hr;
        id = m_session.instanceId;
        return S_OK;
    }

private:
    SimPlatformFacts &m_facts;
    std::u16string m_endpointId;
    SimAudioSession m_session;
    int m_reads = 0;
};

// Every call of session() makes a new SimSession from the stored copy, so two requests for one
// index give independent objects. The indexes stay stable for the life of the list, whatever
// setSessions does meanwhile.
class SimSessionList final : public AudioSessionList
{
public:
    // The endpoint's sessions as they are when the list is taken.
    SimSessionList(SimPlatformFacts &facts, const SimEndpoint &endpoint)
        : m_facts(facts), m_endpointId(endpoint.id), m_sessions(facts.sessionsOf(endpoint))
    {
    }
    HRESULT count(int &count) override
    {
        if (const HRESULT hr = m_facts.takeFault(SimCall::SessionCount, m_endpointId); failed(hr))
            return hr;
        count = int(m_sessions.size());
        return S_OK;
    }
    HRESULT session(int index, std::unique_ptr<AudioSession> &session) override
    {
        // The fault is asked for before the index is checked, so an injected error takes
        // precedence over E_INVALIDARG.
        if (const HRESULT hr = m_facts.takeFault(SimCall::SessionItem, m_endpointId); failed(hr))
            return hr;
        if (index < 0 || std::size_t(index) >= m_sessions.size())
            return E_INVALIDARG;
        session = std::make_unique<SimSession>(m_facts, m_endpointId, m_sessions[std::size_t(index)]);
        return S_OK;
    }

private:
    SimPlatformFacts &m_facts;
    std::u16string m_endpointId;
    std::vector<SimAudioSession> m_sessions;
};

// A live view of one endpoint: m_endpoint refers to the entry in the facts' description, so a
// changed state or name shows in objects handed out earlier. This relies on the endpoint vector
// not being resized after construction, since a reallocation would leave the reference dangling.
class SimEndpointObject final : public NoInterfaceEndpoint
{
public:
    SimEndpointObject(SimPlatformFacts &facts, const SimEndpoint &endpoint) : m_facts(facts), m_endpoint(endpoint) {}

    HRESULT id(std::u16string &id) override
    {
        if (const HRESULT hr = fault(SimCall::EndpointId); failed(hr))
            return hr;
        id = m_endpoint.id;
        return S_OK;
    }
    HRESULT state(std::uint32_t &state) override
    {
        if (const HRESULT hr = fault(SimCall::EndpointState); failed(hr))
            return hr;
        state = m_endpoint.state;
        return S_OK;
    }
    HRESULT flow(EndpointFlow &flow) override
    {
        if (const HRESULT hr = fault(SimCall::EndpointFlow); failed(hr))
            return hr;
        flow = m_endpoint.flow == SimFlow::Capture ? EndpointFlow::Capture : EndpointFlow::Render;
        return S_OK;
    }
    HRESULT property(EndpointProperty key, PropertyValue &value) override
    {
        if (const HRESULT hr = fault(SimCall::EndpointProperty); failed(hr))
            return hr;
        // Resetting first means a property the endpoint lacks comes back as a default value with
        // S_OK. Callers have to look at value.type, as the HRESULT does not tell them that the
        // property is absent.
        value = {};
        const SimEndpointFacts &facts = m_endpoint.facts;
        switch (key) {
        case EndpointProperty::FriendlyName:
            if (!m_endpoint.friendlyName.isEmpty()) {
                value.type = PropertyValue::Type::String;
                value.text = m_endpoint.friendlyName.toStdU16String();
            }
            break;
        case EndpointProperty::FormFactor:
            // A form factor can be stored as a number or under an unexpected type, where just the
            // type is set and no number. Any other StoredAs leaves the value at its default, as
            // for a property that is absent.
            if (facts.formFactorStoredAs == SimEndpointFacts::StoredAs::Number) {
                value.type = PropertyValue::Type::UInt32;
                value.number = facts.formFactor;
            } else if (facts.formFactorStoredAs == SimEndpointFacts::StoredAs::OtherType) {
                value.type = PropertyValue::Type::Other;
            }
            break;
        case EndpointProperty::DeviceDescription:
            if (!facts.deviceDescription.isEmpty()) {
                value.type = PropertyValue::Type::String;
                value.text = facts.deviceDescription.toStdU16String();
            }
            break;
        case EndpointProperty::AdapterName:
            if (!facts.adapterName.isEmpty()) {
                value.type = PropertyValue::Type::String;
                value.text = facts.adapterName.toStdU16String();
            }
            break;
        case EndpointProperty::InstanceId:
            if (!facts.instanceId.empty()) {
                value.type = PropertyValue::Type::String;
                value.text = facts.instanceId;
            }
            break;
        // Keys an endpoint does not carry, such as InterfaceClassGuid, which SimFilterObject
        // answers, are not an error here and leave the default value.
        default:
            break;
        }
        return S_OK;
    }
    HRESULT connectedDeviceId(std::u16string &id) override
    {
        if (const HRESULT hr = fault(SimCall::Topology); failed(hr))
            return hr;
        // An endpoint described without a topology device id behaves as one whose connector leads
        // nowhere. The same id is what endpointsOfDevice follows from the endpoint to its device.
        if (m_endpoint.facts.topologyDeviceId.empty())
            return E_NOTFOUND_CONNECTOR;
        id = m_endpoint.facts.topologyDeviceId;
        return S_OK;
    }
    HRESULT jack(JackDescription &jack) override
    {
        if (const HRESULT hr = fault(SimCall::JackDescription); failed(hr))
            return hr;
        // No jack is reported as a missing interface and not as an empty description, so callers
        // can tell it from a jack that has nothing plugged in.
        if (!m_endpoint.facts.hasJack)
            return E_NOINTERFACE;
        const SimJack &sim = m_endpoint.facts.jack;
        // The single count of the description fills the first two fields, and presenceDetect
        // becomes a flag bit, so 0 there means that detection is not available and says nothing
        // about connected.
        jack = {sim.count, sim.count, sim.portConnection, sim.presenceDetect ? kJackPresenceDetect : 0u, sim.connected};
        return S_OK;
    }
    HRESULT hardwareSupport(std::uint32_t &mask) override
    {
        if (const HRESULT hr = fault(SimCall::HardwareSupport); failed(hr))
            return hr;
        mask = m_endpoint.facts.hardwareMute ? kHardwareSupportMute : 0u;
        return S_OK;
    }
    HRESULT sessions(std::unique_ptr<AudioSessionList> &sessions) override
    {
        if (const HRESULT hr = fault(SimCall::SessionManager); failed(hr))
            return hr;
        sessions = std::make_unique<SimSessionList>(m_facts, m_endpoint);
        return S_OK;
    }

private:
    static constexpr HRESULT E_NOTFOUND_CONNECTOR = E_ELEMENT_NOT_FOUND;
    // Binds each fault lookup to this endpoint's id, so an error can be injected for one endpoint
    // while the others go on working.
    HRESULT fault(SimCall call) { return m_facts.takeFault(call, m_endpoint.id); }

    SimPlatformFacts &m_facts;
    const SimEndpoint &m_endpoint;
};

// The object device() returns for a filter id. id() has no fault check here, unlike that of an
// endpoint, while property() shares SimCall::EndpointProperty with endpoints and is told apart by
// the filter's id.
class SimFilterObject final : public NoInterfaceEndpoint
{
public:
    SimFilterObject(SimPlatformFacts &facts, const SimFilterDevice &filter) : m_facts(facts), m_filter(filter) {}
    HRESULT id(std::u16string &id) override
    {
        id = m_filter.id;
        return S_OK;
    }
    HRESULT property(EndpointProperty key, PropertyValue &value) override
    {
        if (const HRESULT hr = m_facts.takeFault(SimCall::EndpointProperty, m_filter.id); failed(hr))
            return hr;
        value = {};
        // A property without data falls through every branch and is returned as a default value
        // with S_OK, the same convention as for endpoints.
        if (key == EndpointProperty::InterfaceClassGuid && m_filter.hasInterfaceClass) {
            value.type = PropertyValue::Type::Guid;
            value.guid = m_filter.interfaceClass;
        } else if (key == EndpointProperty::InstanceId && !m_filter.instanceId.empty()) {
            value.type = PropertyValue::Type::String;
            value.text = m_filter.instanceId;
        } else if (key == EndpointProperty::InterfaceReferenceString && !m_filter.referenceString.empty()) {
            value.type = PropertyValue::Type::String;
            value.text = m_filter.referenceString;
        }
        return S_OK;
    }

private:
    SimPlatformFacts &m_facts;
    const SimFilterDevice &m_filter;
};

// Which endpoints belong is fixed when enumerate builds the collection, but the entries are
// pointers into the facts. An endpoint disabled afterwards keeps its index here and reports its
// new state when asked.
class SimCollection final : public EndpointCollection
{
public:
    SimCollection(SimPlatformFacts &facts, std::vector<const SimEndpoint *> endpoints)
        : m_facts(facts), m_endpoints(std::move(endpoints)) {}
    HRESULT count(std::uint32_t &count) override
    {
        if (const HRESULT hr = m_facts.takeFault(SimCall::EndpointCount, {}); failed(hr))
            return hr;
        count = std::uint32_t(m_endpoints.size());
        return S_OK;
    }
    HRESULT item(std::uint32_t index, std::unique_ptr<AudioEndpoint> &endpoint) override
    {
        // The range check has to come first here, because the fault lookup needs the id of the
        // endpoint at that index.
        if (index >= m_endpoints.size())
            return E_INVALIDARG;
        if (const HRESULT hr = m_facts.takeFault(SimCall::EndpointItem, m_endpoints[index]->id); failed(hr))
            return hr;
        endpoint = std::make_unique<SimEndpointObject>(m_facts, *m_endpoints[index]);
        return S_OK;
    }

private:
    SimPlatformFacts &m_facts;
    std::vector<const SimEndpoint *> m_endpoints;
};

} // namespace

// Everything is collected in a local object and moved out at the end, so a description rejected
// halfway leaves platform as it was. Missing sections read as empty arrays and are not errors.
bool SimPlatformDescription::fromJson(const QJsonObject &description, SimPlatformDescription &platform, QString *error)
{
    SimPlatformDescription read;
    for (const QJsonValue value : description.value(QStringLiteral("endpoints")).toArray()) {
        SimEndpoint endpoint;
        if (!SimEndpoint::fromJson(value.toObject(), endpoint, error))
            return false;
        read.endpoints.push_back(std::move(endpoint));
    }
    for (const QJsonValue value : description.value(QStringLiteral("filters")).toArray()) {
        const QJsonObject object = value.toObject();
        SimFilterDevice filter;
        filter.id = text(object, "id");
        filter.instanceId = text(object, "instanceId");
        filter.referenceString = text(object, "referenceString");
        if (!guidValue(object, "interfaceClass", filter.interfaceClass, filter.hasInterfaceClass, error))
            return false;
        read.filters.push_back(std::move(filter));
    }
    for (const QJsonValue value : description.value(QStringLiteral("deviceNodes")).toArray()) {
        const QJsonObject object = value.toObject();
        SimDeviceNode node;
        node.instanceId = text(object, "instanceId");
        node.parentId = text(object, "parent");
        node.idReadable = object.value(QStringLiteral("idReadable")).toBool(true);
        node.status = std::uint32_t(object.value(QStringLiteral("status")).toInteger(0));
        node.problem = std::uint32_t(object.value(QStringLiteral("problem")).toInteger(0));
        // The type is kept apart from the bytes, so a description can pair a valid list with a
        // wrong property type. Without the key it is the string list type.
        node.hardwareIdsType = std::uint32_t(object.value(QStringLiteral("hardwareIdsType")).toInteger(kDevicePropertyStringList));
        if (!guidValue(object, "class", node.deviceClass, node.hasClass, error)
            || !storedList(object, "hardwareIds", node.hardwareIds, node.hasHardwareIds, error))
            return false;
        // Parsed as a GUID for validation, then kept as bytes, which is the form property() hands
        // out for the container id.
        QUuid container;
        if (!guidValue(object, "containerId", container, node.hasContainer, error))
            return false;
        if (node.hasContainer)
            node.containerId = guidBytes(container);
        node.present = object.value(QStringLiteral("present")).toBool(true);
        node.statusResult = std::uint32_t(object.value(QStringLiteral("statusResult")).toInteger(0));
        // The flag records that the key exists, so an empty driverInf stays distinct from none at
        // all. The driver version and the friendly name below follow the same pattern.
        node.hasDriverInf = object.contains(QStringLiteral("driverInf"));
        node.driverInf = text(object, "driverInf");
        node.hasDriverVersion = object.contains(QStringLiteral("driverVersion"));
        node.driverVersion = text(object, "driverVersion");
        const QJsonObject failures = object.value(QStringLiteral("failCalls")).toObject();
        // Each entry maps a call name to the error code it fails with. A value that is not an
        // integer is stored as code 0.
        for (auto it = failures.begin(); it != failures.end(); ++it)
            node.failCalls.emplace_back(it.key(), std::uint32_t(it.value().toInteger()));
        node.disabled = object.value(QStringLiteral("disabled")).toBool(false);
        node.hasFriendlyName = object.contains(QStringLiteral("friendlyName"));
        node.friendlyName = object.value(QStringLiteral("friendlyName")).toString();
        // -1 stands for a node without a driver key, which leaves 0 free as a real index.
        node.driverKeyIndex = object.value(QStringLiteral("driverKey")).toInt(-1);
        node.startsAfterMs = object.value(QStringLiteral("startsAfterMs")).toInteger(0);
        node.failedStartUntilPropertyChange = object.value(QStringLiteral("failedStartUntilPropertyChange")).toBool(false);
        node.staysInFailedStart = object.value(QStringLiteral("staysInFailedStart")).toBool(false);
        node.asksForRestart = object.value(QStringLiteral("asksForRestart")).toVariant().toStringList();
        node.propertyChanges = object.value(QStringLiteral("propertyChanges")).toInt(0);
        node.lastPropertyChangeMs = object.value(QStringLiteral("lastPropertyChangeMs")).toInteger(-1);
        read.deviceNodes.push_back(std::move(node));
    }
    for (const QJsonValue value : description.value(QStringLiteral("windows")).toArray()) {
        const QJsonObject object = value.toObject();
        SimWindow window;
        window.ownerPid = std::uint32_t(object.value(QStringLiteral("owner")).toInteger());
        window.ownerReadable = object.value(QStringLiteral("ownerReadable")).toBool(true);
        // 0 means the owner does not change between reads; ownerPid() shows how another value is
        // used.
        window.laterOwnerPid = std::uint32_t(object.value(QStringLiteral("laterOwner")).toInteger(0));
        window.visible = object.value(QStringLiteral("visible")).toBool(true);
        window.owned = object.value(QStringLiteral("owned")).toBool(false);
        window.stylesReadable = object.value(QStringLiteral("stylesReadable")).toBool(true);
        window.style = std::uint32_t(object.value(QStringLiteral("style")).toInteger(0));
        window.extendedStyle = std::uint32_t(object.value(QStringLiteral("extendedStyle")).toInteger(0));
        read.windows.push_back(window);
    }
    read.windowWalkFails = description.value(QStringLiteral("windowWalkFails")).toBool(false);
    if (!SimProcessTable::fromJson(description.value(QStringLiteral("processes")).toArray(), read.processes, error))
        return false;
    read.currentPid = std::uint32_t(description.value(QStringLiteral("currentPid")).toInteger(0));
    // Just an object sets hasVersion. Missing parts default to 10, 0 and 0, so {"build": 19045}
    // reads as 10.0.19045. With any other JSON value hasVersion is false, and hostSystem() then
    // passes no version at all.
    if (description.contains(QStringLiteral("buildNumber"))) {
        const QJsonValue version = description.value(QStringLiteral("buildNumber"));
        read.hasVersion = version.isObject();
        const QJsonObject object = version.toObject();
        read.version = {std::uint32_t(object.value(QStringLiteral("major")).toInteger(10)),
                        std::uint32_t(object.value(QStringLiteral("minor")).toInteger(0)),
                        std::uint32_t(object.value(QStringLiteral("build")).toInteger(0))};
    }
    platform = std::move(read);
    return true;
}

// The process table and the window read counters are built from m_description, because the
// parameter has already been moved from by then. There is one counter per window, and ownerPid()
// indexes them by handle.
SimPlatformFacts::SimPlatformFacts(SimPlatformDescription description)
    : m_description(std::move(description)), m_processes(m_description.currentPid, m_description.processes),
      m_ownerReads(std::make_unique<std::atomic<std::uint32_t>[]>(m_description.windows.size()))
{
    // The first default endpoint of a flow in description order takes all of that flow's roles. If
    // render endpoints A and B are both marked, A fills the three empty roles and B finds none
    // left. Index 0 holds render and 1 capture, here and in every other use of m_roleDefaults.
    for (const SimEndpoint &endpoint : m_description.endpoints)
        if (endpoint.facts.isDefault)
            for (std::u16string &id : m_roleDefaults[endpoint.flow == SimFlow::Capture ? 1 : 0])
                if (id.empty())
                    id = endpoint.id;
    // m_parents[i] is the handle of the parent of node i, with 0 for none. A parent id that
    // matches no node also leaves 0, so such a node counts as a root. Lookup runs over the
    // complete node list, so a child may be described before its parent.
    m_parents.resize(m_description.deviceNodes.size(), 0);
    for (std::size_t index = 0; index < m_description.deviceNodes.size(); ++index) {
        const std::u16string &parentId = m_description.deviceNodes[index].parentId;
        DeviceNode parentNode = 0;
        if (!parentId.empty() && locate(parentId, parentNode))
            m_parents[index] = parentNode;
    }
}

SimPlatformFacts::~SimPlatformFacts() = default;

// Compares ids exactly, case included, unlike device instance ids. The pointer leads into the
// description, so writes through it change the machine itself; null means no such endpoint.
SimEndpoint *SimPlatformFacts::endpoint(std::u16string_view id)
{
    for (SimEndpoint &candidate : m_description.endpoints)
        if (candidate.id == id)
            return &candidate;
    return nullptr;
}

// Joins in two steps: the endpoint's topologyDeviceId must equal a filter's id exactly, and that
// filter's instanceId must equal the given one apart from ASCII case. An endpoint whose filter is
// not described is therefore never found, and device starts and removals pass it by.
std::vector<SimEndpoint *> SimPlatformFacts::endpointsOfDevice(std::u16string_view instanceId)
{
    std::vector<SimEndpoint *> found;
    for (SimEndpoint &candidate : m_description.endpoints) {
        for (const SimFilterDevice &filter : m_description.filters)
            if (filter.id == candidate.facts.topologyDeviceId && equalsIgnoringAsciiCase(filter.instanceId, instanceId)) {
                found.push_back(&candidate);
                // Lists an endpoint once even if several filters match. deviceRestarted counts
                // down per entry, so a double entry would use up two restarts at once.
                break;
            }
    }
    return found;
}

// A code set by failPolicy is checked before anything else and fails every call until it is
// replaced. After that an unknown endpoint gives E_ELEMENT_NOT_FOUND and a key other than the
// three handled ones E_INVALIDARG, with nothing changed.
HRESULT SimPlatformFacts::setProperty(std::u16string_view endpointId, const EndpointPropertyKey &key, std::u16string_view text)
{
    if (const HRESULT hr = m_policyFailures[std::size_t(PolicyCall::SetProperty)]; failed(hr))
        return hr;
    SimEndpoint *found = endpoint(endpointId);
    if (!found)
        return E_ELEMENT_NOT_FOUND;
    const QString value = QString::fromUtf16(text.data(), qsizetype(text.size()));
    // Both parts of the key must match, since a format id can be shared by several properties. The
    // fields written are the ones SimEndpointObject::property reads, so a new name is visible at
    // once to holders of the endpoint.
    if (key.formatId == kDeviceFriendlyNameKey.formatId && key.id == kDeviceFriendlyNameKey.id)
        found->friendlyName = value;
    else if (key.formatId == kDeviceDescriptionKey.formatId && key.id == kDeviceDescriptionKey.id)
        found->facts.deviceDescription = value;
    else if (key.formatId == kInterfaceFriendlyNameKey.formatId && key.id == kInterfaceFriendlyNameKey.id)
        found->facts.adapterName = value;
    else
        return E_INVALIDARG;
    return S_OK;
}

// Roles run from 0 to 2. Both an unknown endpoint and a role out of range give E_INVALIDARG, and
// the endpoint's state plays no part.
HRESULT SimPlatformFacts::setDefault(std::u16string_view endpointId, std::uint32_t role)
{
    if (const HRESULT hr = m_policyFailures[std::size_t(PolicyCall::SetDefault)]; failed(hr))
        return hr;
    SimEndpoint *found = endpoint(endpointId);
    if (!found || role > 2)
        return E_INVALIDARG;
    // The flow comes from the endpoint, so a capture endpoint can never become a render default
    // through this call.
    m_roleDefaults[found->flow == SimFlow::Capture ? 1 : 0][role] = found->id;
    return S_OK;
}

HRESULT SimPlatformFacts::setVisibility(std::u16string_view endpointId, bool visible)
{
    if (const HRESULT hr = m_policyFailures[std::size_t(PolicyCall::SetVisibility)]; failed(hr))
        return hr;
    SimEndpoint *found = endpoint(endpointId);
    if (!found)
        return E_ELEMENT_NOT_FOUND;
    // Switches between disabled and active and leaves other states, such as not present, alone. An
    // endpoint still waiting for a restart stays disabled although the call returns S_OK, so
    // callers have to read the state to learn the effect.
    if (visible && found->state == kEndpointDisabled && found->facts.inactiveUntilRestart == 0)
        found->state = kEndpointActive;
    else if (!visible && found->state == kEndpointActive)
        found->state = kEndpointDisabled;
    return S_OK;
}

// The code stays in force for every later call of that kind, unlike the counted faults of
// failNext. Passing S_OK lifts it.
void SimPlatformFacts::failPolicy(PolicyCall call, HRESULT hr)
{
    m_policyFailures[std::size_t(call)] = hr;
}

// An empty text means either that the role has no default or that the role is above 2.
std::u16string SimPlatformFacts::roleDefault(EndpointFlow flow, std::uint32_t role) const
{
    return role <= 2 ? m_roleDefaults[flow == EndpointFlow::Capture ? 1 : 0][role] : std::u16string();
}

void SimPlatformFacts::setRoleDefault(EndpointFlow flow, std::uint32_t role, std::u16string id)
{
    if (role <= 2)
        m_roleDefaults[flow == EndpointFlow::Capture ? 1 : 0][role] = std::move(id);
}

// Brings all endpoints of the device up. One that still needs restarts comes up disabled. An empty
// category name or adapter name means "unknown" and keeps the names the endpoint already has;
// categoryName is not called for an endpoint without a pin category.
void SimPlatformFacts::deviceStarted(std::u16string_view instanceId, const std::function<QString(const QString &)> &categoryName,
                                     const QString &adapterName)
{
    for (SimEndpoint *found : endpointsOfDevice(instanceId)) {
        found->state = found->facts.inactiveUntilRestart > 0 ? kEndpointDisabled : kEndpointActive;
        const QString name = found->facts.pinCategory.isEmpty() ? QString() : categoryName(found->facts.pinCategory);
        if (!name.isEmpty()) {
            found->friendlyName = name;
            found->facts.deviceDescription = name;
        }
        if (!adapterName.isEmpty())
            found->facts.adapterName = adapterName;
    }
}

// Counts a restart for each endpoint and then starts the device again. With inactiveUntilRestart 2
// the first restart leaves 1 and the endpoint disabled, and the second leaves 0 and makes it
// active. The max keeps further restarts from going below 0.
void SimPlatformFacts::deviceRestarted(std::u16string_view instanceId, const std::function<QString(const QString &)> &categoryName,
                                       const QString &adapterName)
{
    for (SimEndpoint *found : endpointsOfDevice(instanceId)) {
        found->facts.inactiveUntilRestart = std::max(0, found->facts.inactiveUntilRestart - 1);
        // The device's endpoints lose every default role they hold. Nothing here picks a
        // successor, so the role stays empty until setDefault or setRoleDefault fills it.
        for (auto &flowDefaults : m_roleDefaults)
            for (std::u16string &id : flowDefaults)
                if (id == found->id)
                    id.clear();
    }
    // Has to follow the countdown, because deviceStarted chooses the state from the remaining
    // count.
    deviceStarted(instanceId, categoryName, adapterName);
}

// The endpoints stay in the description with a new state. Removing them would invalidate the
// pointers and references held by collections and endpoint objects.
void SimPlatformFacts::deviceGone(std::u16string_view instanceId)
{
    for (SimEndpoint *found : endpointsOfDevice(instanceId))
        found->state = kEndpointNotPresent;
}

// Takes what follows the last dot: "{0.0.0.00000000}.{guid}" gives "{guid}", braces included.
// Without a dot lastIndexOf is -1, so mid starts at 0 and the whole id is returned.
static QString endpointGuidOf(const std::u16string &id)
{
    const QString text = QString::fromStdU16String(id);
    return text.mid(text.lastIndexOf(u'.') + 1);
}

// The flow has to match as well as the GUID, so a GUID known as a render endpoint is not found
// when asked for as capture. The given text needs its braces, since the id's own are part of the
// comparison.
bool SimPlatformFacts::hasEndpointGuid(bool capture, const QString &endpointGuid) const
{
    for (const SimEndpoint &candidate : m_description.endpoints)
        if ((candidate.flow == SimFlow::Capture) == capture && endpointGuidOf(candidate.id).compare(endpointGuid, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

// Applies a registry write to the endpoint it belongs to. The result says whether the endpoint
// exists and not whether a property changed: a value name that matches none of the three keys
// still returns true.
bool SimPlatformFacts::storeRegistryProperty(bool capture, const QString &endpointGuid, const QString &valueName, const QString &text)
{
    for (SimEndpoint &candidate : m_description.endpoints) {
        if ((candidate.flow == SimFlow::Capture) != capture || endpointGuidOf(candidate.id).compare(endpointGuid, Qt::CaseInsensitive) != 0)
            continue;
        for (const EndpointPropertyKey *key : {&kDeviceFriendlyNameKey, &kDeviceDescriptionKey, &kInterfaceFriendlyNameKey}) {
            // Rebuilds the name under which the registry stores a property, the braced format id,
            // a comma and the id in decimal, so a key with id 14 ends in ",14".
            const QString name = key->formatId.toString(QUuid::WithBraces).toUpper() + QLatin1Char(',') + QString::number(key->id);
            if (name.compare(valueName, Qt::CaseInsensitive) == 0) {
                const std::u16string value = text.toStdU16String();
                // A failure injected for the policy call must not block a write that goes through
                // the registry, so the code is set aside and put back afterwards. The result of
                // setProperty can be ignored, as the endpoint and the key are both known here.
                const HRESULT saved = m_policyFailures[std::size_t(PolicyCall::SetProperty)];
                m_policyFailures[std::size_t(PolicyCall::SetProperty)] = S_OK;
                setProperty(candidate.id, *key, value);
                m_policyFailures[std::size_t(PolicyCall::SetProperty)] = saved;
            }
        }
        return true;
    }
    return false;
}

// The result points into this object and owns nothing, so it is valid as long as the object lives
// at the same address. The cast is needed because one of the interfaces is passed as non-const
// from a const method.
HostSystem SimPlatformFacts::hostSystem() const
{
    auto *self = const_cast<SimPlatformFacts *>(this);
    return {&m_processes, self, this, this, m_description.hasVersion ? &m_description.version : nullptr};
}

void SimPlatformFacts::failNext(SimCall call, HRESULT hr, int count, std::u16string_view endpointId)
{
    std::lock_guard lock(m_mutex);
    m_faults.add(std::size_t(call), hr, count, endpointId);
}

// Returns a copy made under the lock, so a session list can be taken on one thread while
// setSessions replaces the sessions on another.
std::vector<SimAudioSession> SimPlatformFacts::sessionsOf(const SimEndpoint &endpoint)
{
    const std::lock_guard lock(m_mutex);
    return endpoint.facts.sessions;
}

// Affects lists taken from now on; those already handed out keep their copy. False means no
// endpoint has this id, and nothing is changed then.
bool SimPlatformFacts::setSessions(std::u16string_view endpointId, std::vector<SimAudioSession> sessions)
{
    const std::lock_guard lock(m_mutex);
    for (SimEndpoint &endpoint : m_description.endpoints)
        if (endpoint.id == endpointId) {
            endpoint.facts.sessions = std::move(sessions);
            return true;
        }
    return false;
}

// The single place where injected errors are fetched. A success code means the caller goes on with
// its normal answer. Calls that concern no one endpoint, such as enumerate, pass an empty id.
HRESULT SimPlatformFacts::takeFault(SimCall call, std::u16string_view endpointId)
{
    std::lock_guard lock(m_mutex);
    return m_faults.take(std::size_t(call), endpointId);
}

// Collects the endpoints of one flow in description order. A state passes when it shares a bit
// with stateMask, so a mask of 0 gives an empty collection and still S_OK.
HRESULT SimPlatformFacts::enumerate(EndpointFlow flow, std::uint32_t stateMask,
                                    std::unique_ptr<EndpointCollection> &collection)
{
    if (const HRESULT hr = takeFault(SimCall::EnumerateEndpoints, {}); failed(hr))
        return hr;
    const SimFlow wanted = flow == EndpointFlow::Capture ? SimFlow::Capture : SimFlow::Render;
    std::vector<const SimEndpoint *> endpoints;
    for (const SimEndpoint &endpoint : m_description.endpoints) {
        if (endpoint.flow == wanted && (endpoint.state & stateMask))
            endpoints.push_back(&endpoint);
    }
    collection = std::make_unique<SimCollection>(*this, std::move(endpoints));
    return S_OK;
}

// Endpoints are searched before filters, so an id used by both yields the endpoint. Ids must match
// exactly, and the endpoint's state does not matter: one that is not present is still found.
HRESULT SimPlatformFacts::device(std::u16string_view id, std::unique_ptr<AudioEndpoint> &endpoint)
{
    if (const HRESULT hr = takeFault(SimCall::DeviceLookup, id); failed(hr))
        return hr;
    for (const SimEndpoint &candidate : m_description.endpoints) {
        if (candidate.id == id) {
            endpoint = std::make_unique<SimEndpointObject>(*this, candidate);
            return S_OK;
        }
    }
    for (const SimFilterDevice &filter : m_description.filters) {
        if (filter.id == id) {
            endpoint = std::make_unique<SimFilterObject>(*this, filter);
            return S_OK;
        }
    }
    return E_ELEMENT_NOT_FOUND;
}

// A handle is the node's position plus 1, so handle 3 is deviceNodes[2] and 0 is free to mean "no
// node". Handles hold as long as nodes are neither removed nor reordered.
const SimDeviceNode *SimPlatformFacts::node(DeviceNode handle) const
{
    return handle >= 1 && handle <= m_description.deviceNodes.size() ? &m_description.deviceNodes[handle - 1] : nullptr;
}

// Instance ids match regardless of ASCII case, and the first match in description order wins. On
// failure node keeps its value.
bool SimPlatformFacts::locate(std::u16string_view instanceId, DeviceNode &node) const
{
    for (std::size_t index = 0; index < m_description.deviceNodes.size(); ++index) {
        if (equalsIgnoringAsciiCase(m_description.deviceNodes[index].instanceId, instanceId)) {
            node = DeviceNode(index + 1);
            return true;
        }
    }
    return false;
}

// Fails for an unknown handle and also for a known node marked as not readable, which can still be
// reached through locate, parent and child.
bool SimPlatformFacts::deviceId(DeviceNode handle, std::u16string &id) const
{
    const SimDeviceNode *found = node(handle);
    if (!found || !found->idReadable)
        return false;
    id = found->instanceId;
    return true;
}

bool SimPlatformFacts::parent(DeviceNode handle, DeviceNode &parentNode) const
{
    // The handle is checked first because it indexes m_parents. A node without a parent gives the
    // same false as an unknown handle.
    if (!node(handle) || m_parents[handle - 1] == 0)
        return false;
    parentNode = m_parents[handle - 1];
    return true;
}

// Children are not stored; they are found by scanning m_parents, in description order. With
// parents {0, 1, 1}, firstChild(1) is 2, nextSibling(2) is 3 and nextSibling(3) fails, which ends
// the walk.
bool SimPlatformFacts::firstChild(DeviceNode handle, DeviceNode &child) const
{
    for (std::size_t index = 0; index < m_parents.size(); ++index) {
        if (m_parents[index] == handle) {
            child = DeviceNode(index + 1);
            return true;
        }
    }
    return false;
}

bool SimPlatformFacts::nextSibling(DeviceNode handle, DeviceNode &sibling) const
{
    if (!node(handle))
        return false;
    // Starting at handle skips the node itself, as its own index is handle - 1. Nodes without a
    // parent all have 0 in m_parents and so count as siblings of each other.
    for (std::size_t index = handle; index < m_parents.size(); ++index) {
        if (m_parents[index] == m_parents[handle - 1]) {
            sibling = DeviceNode(index + 1);
            return true;
        }
    }
    return false;
}

bool SimPlatformFacts::status(DeviceNode handle, std::uint32_t &status, std::uint32_t &problem) const
{
    const SimDeviceNode *found = node(handle);
    if (!found)
        return false;
    status = found->status;
    problem = found->problem;
    return true;
}

// Returns false when the node lacks the property, and also when its bytes exceed capacity. In the
// second case value has already been filled, so false does not mean the output is untouched.
bool SimPlatformFacts::property(DeviceNode handle, DeviceNodeProperty key, std::size_t capacity,
                                DeviceNodePropertyValue &value) const
{
    const SimDeviceNode *found = node(handle);
    if (!found)
        return false;
    switch (key) {
    case DeviceNodeProperty::ClassGuid:
        if (!found->hasClass)
            return false;
        value = {kDevicePropertyGuid, guidBytes(found->deviceClass)};
        break;
    case DeviceNodeProperty::HardwareIds:
        if (!found->hasHardwareIds)
            return false;
        value = {found->hardwareIdsType, found->hardwareIds};
        break;
    case DeviceNodeProperty::ContainerId:
        if (!found->hasContainer)
            return false;
        value = {kDevicePropertyGuid, found->containerId};
        break;
    }
    return std::size_t(value.bytes.size()) <= capacity;
}

// Window handles follow the same scheme as node handles, position plus 1, with 0 and anything
// beyond the list giving null.
const SimWindow *SimPlatformFacts::window(WindowHandle handle) const
{
    return handle >= 1 && handle <= m_description.windows.size() ? &m_description.windows[handle - 1] : nullptr;
}

// Visits the windows in description order. A visitor that returns false ends the walk early, which
// still counts as success; a false result means the described walk itself fails, and then no
// window has been visited.
bool SimPlatformFacts::walk(Visitor visitor, void *context) const
{
    if (m_description.windowWalkFails)
        return false;
    for (std::size_t index = 0; index < m_description.windows.size(); ++index) {
        if (!visitor(WindowHandle(index + 1), context))
            break;
    }
    return true;
}

bool SimPlatformFacts::ownerPid(WindowHandle handle, std::uint32_t &pid) const
{
    const SimWindow *found = window(handle);
    if (!found || !found->ownerReadable)
        return false;
    // The first read gives ownerPid and later ones laterOwnerPid if that is not 0: owner 10 and
    // laterOwner 20 read as 10, 20, 20. The count is kept per window and shared by all callers,
    // and it is atomic so that concurrent reads cannot both be first. Failed reads are not
    // counted.
    const std::uint32_t reads = m_ownerReads[handle - 1].fetch_add(1);
    pid = reads > 0 && found->laterOwnerPid != 0 ? found->laterOwnerPid : found->ownerPid;
    return true;
}

// An unknown handle counts as not visible, and in hasOwnerWindow as not owned, since neither call
// has a way to report an error.
bool SimPlatformFacts::visible(WindowHandle handle) const
{
    const SimWindow *found = window(handle);
    return found && found->visible;
}

bool SimPlatformFacts::hasOwnerWindow(WindowHandle handle) const
{
    const SimWindow *found = window(handle);
    return found && found->owned;
}

// One flag, stylesReadable, governs both this and extendedStyle, so the two reads of a window
// succeed or fail together.
bool SimPlatformFacts::style(WindowHandle handle, std::uint32_t &style) const
{
    const SimWindow *found = window(handle);
    if (!found || !found->stylesReadable)
        return false;
    style = found->style;
    return true;
}

bool SimPlatformFacts::extendedStyle(WindowHandle handle, std::uint32_t &style) const
{
    const SimWindow *found = window(handle);
    if (!found || !found->stylesReadable)
        return false;
    style = found->extendedStyle;
    return true;
}

// Parses the whole description before touching anything global, so a rejected one leaves the
// installed system in place. On success the new facts object is kept until the program ends, even
// after a later call replaces it.
bool installSimulatedPlatform(const QJsonObject &description, QString *error)
{
    SimPlatformDescription platform;
    if (!SimPlatformDescription::fromJson(description, platform, error))
        return false;
    static std::mutex mutex;
    static std::vector<std::unique_ptr<SimPlatformFacts>> installed; // kept: callers may still hold its objects
    // Held to the end, so that reading the installed system, merging it and installing the result
    // form one step with respect to other calls of this function.
    std::lock_guard lock(mutex);
    installed.push_back(std::make_unique<SimPlatformFacts>(std::move(platform)));
    // Taken after the object has reached its final place. The vector holds unique_ptrs, so its
    // growth moves the pointers and not the objects that the system points to.
    HostSystem system = installed.back()->hostSystem();
    const HostSystem before = installedHostSystem();
    // Decided by the key and not by its content: an empty "processes" array installs an empty
    // process table, while a missing key keeps the current one.
    if (!description.contains(QStringLiteral("processes")))
        system.processes = before.processes;
    // The described machine has no render graph, route endpoints or per-application defaults of
    // its own: those already installed stay.
    system.loopback = before.loopback;
    system.routeEndpoints = before.routeEndpoints;
    system.policy = before.policy;
    installHostSystem(system);
    return true;
}

} // namespace zolv::platform::host
