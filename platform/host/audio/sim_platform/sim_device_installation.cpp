/*
 * Plays a device installer whose machine changes: nodes are created, given drivers, started,
 * restarted and removed, and the effects reach the audio facts and the registry where these were
 * passed. A DeviceElement is an index into m_nodes, and m_held keeps the run state under the same
 * index, so both grow together and a removed node keeps its slot. An install of one node goes
 * through createNode, setHardwareIds, RegisterDevice, setInstallParams, buildDriverList and
 * installDevice; installDriver serves all matching nodes at once. Delayed starts have no timer:
 * settle carries them out when a later query looks at the clock.
 */
#include "platform/host/audio/sim_platform/sim_device_installation.h"

#include "platform/host/devices/sim_system_registry.h"
#include "platform/host/timing/clock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

namespace zolv::platform::host {

namespace {

constexpr std::uint32_t kFileNotFound = 2;
constexpr std::uint32_t kInvalidHandle = 6;
constexpr std::uint32_t kNoCompatibleDriver = 0xE0000228; // ERROR_NO_COMPAT_DRIVERS
constexpr std::uint32_t kInvalidParameter = 87;
constexpr std::uint32_t kDeviceExists = 0xE0000207;      // ERROR_DEVINST_ALREADY_EXISTS
constexpr std::size_t kInstanceIdCharacters = 200;       // with its NUL
// Status flags: started; waiting to start; with a problem number.
constexpr std::uint32_t kFlagsStarted = 0x0000180A;
constexpr std::uint32_t kFlagsWaiting = 0x00001802;
// Waiting is the started value without bit 0x8 (0x180A becomes 0x1802), and a problem adds 0x400
// to that (0x1C02). restartEndpoints compares with the started value as a whole, so a change of
// these bits has to keep the three distinct.
constexpr std::uint32_t kFlagsProblem = 0x00001C02;
constexpr std::uint32_t kProblemFailedStart = 10;
constexpr std::uint32_t kProblemDisabled = 22;
constexpr std::uint32_t kProblemNoDriver = 28;
// Used as the class of created nodes, as the one class openDevice accepts, and as the key name in
// the path driverKey builds.
const QUuid kMediaClass = QUuid::fromString(QStringLiteral("{4d36e96c-e325-11ce-bfc1-08002be10318}"));
const QUuid kAudioEndpointClass = QUuid::fromString(QStringLiteral("{c166523c-fe0c-4a94-a586-f1a80cfbbf3e}"));
// Marks the ids of endpoint nodes: locateNode puts it before the endpoint's id, and status cuts
// off the same length to get that id back.
const QString kEndpointNodePrefix = QStringLiteral("SWD\\MMDEVAPI\\");
const QString kMediaCategories = QStringLiteral("SYSTEM\\CurrentControlSet\\Control\\MediaCategories\\");

// The node's present value is the fallback for each key, so a key the script leaves out changes
// nothing. asksForRestart needs its own check, since converting a missing value would replace the
// list with an empty one.
void applyScript(SimDeviceNode &node, const QJsonObject &script)
{
    node.startsAfterMs = script.value(QStringLiteral("startsAfterMs")).toInteger(node.startsAfterMs);
    node.failedStartUntilPropertyChange =
        script.value(QStringLiteral("failedStartUntilPropertyChange")).toBool(node.failedStartUntilPropertyChange);
    node.staysInFailedStart = script.value(QStringLiteral("staysInFailedStart")).toBool(node.staysInFailedStart);
    if (script.contains(QStringLiteral("asksForRestart")))
        node.asksForRestart = script.value(QStringLiteral("asksForRestart")).toVariant().toStringList();
}

// The strings of a well-formed multi-string, or false.
bool decodeStringList(const QByteArray &bytes, QStringList &strings)
{
    // The smallest valid input is two zero units. On false, `strings` has not been touched.
    if (bytes.size() < 4 || bytes.size() % 2 != 0 || !bytes.endsWith(QByteArray(4, '\0')))
        return false;
    const auto *units = reinterpret_cast<const char16_t *>(bytes.constData());
    // Leaves out the last NUL, the one that closes the list. The units A B 0 C 0 0 take 12 bytes
    // and give a count of 5: strings start at 0 and 3, then start becomes 5 and the loop ends.
    const qsizetype count = bytes.size() / 2 - 1;
    for (qsizetype start = 0; start < count;) {
        qsizetype end = start;
        while (end < count && units[end] != 0)
            ++end;
        // An empty string ends the list even when more units follow, and the result is still true.
        // A caller that must not lose those units has to compare the bytes, as nodesJson does.
        if (end == start)
            break;
        strings << QString::fromUtf16(units + start, end - start);
        start = end + 1;
    }
    return true;
}

} // namespace

// Absent keys give empty strings, empty lists and zero codes, and a zero code means that the call
// does not fail. Only hasUninstallDriver reads as true when it is absent.
SimInstallerBehaviour SimInstallerBehaviour::fromJson(const QJsonObject &description)
{
    SimInstallerBehaviour behaviour;
    behaviour.infFolder = description.value(QStringLiteral("windowsInfFolder")).toString();
    const QJsonObject failures = description.value(QStringLiteral("failCalls")).toObject();
    for (auto it = failures.begin(); it != failures.end(); ++it)
        behaviour.failCalls.insert(it.key(), std::uint32_t(it.value().toInteger()));
    const QJsonObject newFailures = description.value(QStringLiteral("newNodeFailCalls")).toObject();
    for (auto it = newFailures.begin(); it != newFailures.end(); ++it)
        behaviour.newNodeFailCalls.emplace_back(it.key(), std::uint32_t(it.value().toInteger()));
    behaviour.newNode = description.value(QStringLiteral("newNode")).toObject();
    behaviour.assignsInstanceId = description.value(QStringLiteral("assignsInstanceId")).toString();
    behaviour.hasUninstallDriver = description.value(QStringLiteral("hasUninstallDriver")).toBool(true);
    behaviour.asksForRestart = description.value(QStringLiteral("asksForRestart")).toVariant().toStringList();
    const QJsonObject enumeration = description.value(QStringLiteral("enumerationFailure")).toObject();
    behaviour.enumerationFailure = std::uint32_t(enumeration.value(QStringLiteral("code")).toInteger());
    behaviour.enumerationFailureAt = std::size_t(enumeration.value(QStringLiteral("at")).toInteger());
    return behaviour;
}

// m_held is sized from m_nodes, not from `nodes`, which has been moved from by then. This needs
// m_nodes to be declared before m_held, as members are initialized in the order of their
// declaration.
SimDeviceInstallation::SimDeviceInstallation(std::vector<SimDeviceNode> nodes, SimInstallerBehaviour behaviour, Clock &clock,
                                             SimPlatformFacts *facts, SimSystemRegistry *registry, SimDriverPackages packages)
    : m_nodes(std::move(nodes))
    , m_held(m_nodes.size())
    , m_behaviour(std::move(behaviour))
    , m_clock(clock)
    , m_facts(facts)
    , m_registry(registry)
    , m_packages(std::move(packages))
{
}

std::int64_t SimDeviceInstallation::nowMs() const
{
    return std::int64_t(m_clock.tickCount64());
}

// Codes set for one node. The first entry with the name wins, and 0 lets the call go on.
std::uint32_t SimDeviceInstallation::failure(const SimDeviceNode &node, QLatin1StringView call) const
{
    for (const auto &[name, code] : node.failCalls)
        if (name == call)
            return code;
    return 0;
}

// Codes for calls that concern the machine and not one node, such as "createNode" or "copyOemInf".
// A name without an entry gives 0.
std::uint32_t SimDeviceInstallation::machineFailure(const char *call) const
{
    return m_behaviour.failCalls.value(QLatin1String(call));
}

// Null for an index out of range and for a removed node; callers turn that into kInvalidHandle. An
// unregistered node is live, so a new one can be prepared before its registration. The pointer
// goes stale when m_nodes grows, which createNode and locateNode can cause, so do not keep it
// across them.
SimDeviceNode *SimDeviceInstallation::live(DeviceElement element)
{
    return element.node < m_nodes.size() && !m_held[element.node].removed ? &m_nodes[element.node] : nullptr;
}

const SimDeviceNode *SimDeviceInstallation::live(DeviceElement element) const
{
    return element.node < m_nodes.size() && !m_held[element.node].removed ? &m_nodes[element.node] : nullptr;
}

// Problem 0 means waiting to start, not started: kFlagsStarted is set by start alone.
void SimDeviceInstallation::setProblem(SimDeviceNode &node, std::uint32_t problem) const
{
    node.status = problem == 0 ? kFlagsWaiting : kFlagsProblem;
    node.problem = problem;
}

// Carries out the starts that have come due. Queries that report node state call it first; without
// that a delayed node would stay waiting however far the clock moved. A negative startAtMs means
// that no start is pending.
void SimDeviceInstallation::settle() const
{
    for (std::size_t index = 0; index < m_nodes.size(); ++index) {
        Held &held = m_held[index];
        if (!held.removed && held.startAtMs >= 0 && nowMs() >= held.startAtMs)
            start(index);
    }
}

// Without a registry each category has an empty name.
QString SimDeviceInstallation::categoryName(const QString &category) const
{
    return m_registry ? m_registry->value(kMediaCategories + category, QStringLiteral("Name")) : QString();
}

// Const because settle runs it from const queries. Clearing startAtMs first means that a pending
// start is carried out, and reported to m_facts, just once.
void SimDeviceInstallation::start(std::size_t index) const
{
    SimDeviceNode &node = m_nodes[index];
    m_held[index].startAtMs = -1;
    node.status = kFlagsStarted;
    node.problem = 0;
    if (m_facts)
        m_facts->deviceStarted(node.instanceId, [this](const QString &category) { return categoryName(category); },
                               node.friendlyName);
}

// The order of the cases is their precedence: a disabled node reports that before a failed start,
// and a failed start before a delay. With startsAfterMs at 500 and the clock at 10000, startAtMs
// becomes 10500 and the first settle at or after that tick starts the node. Without a delay it is
// started before this returns.
void SimDeviceInstallation::beginStart(std::size_t index)
{
    SimDeviceNode &node = m_nodes[index];
    if (node.disabled) {
        setProblem(node, kProblemDisabled);
    } else if (node.failedStartUntilPropertyChange || node.staysInFailedStart) {
        setProblem(node, kProblemFailedStart);
    } else if (node.startsAfterMs > 0) {
        setProblem(node, 0);
        m_held[index].startAtMs = nowMs() + node.startsAfterMs;
    } else {
        start(index);
    }
}

// Only a started node has its restart reported; one that waits, is disabled or has another problem
// is left alone.
void SimDeviceInstallation::restartEndpoints(std::size_t index)
{
    if (m_facts && m_nodes[index].status == kFlagsStarted)
        m_facts->deviceRestarted(m_nodes[index].instanceId, [this](const QString &category) { return categoryName(category); },
                                 m_nodes[index].friendlyName);
}

// The decoder's result can be ignored: it adds nothing for malformed bytes, so such a node is
// matched against drivers with an empty list, like a node without ids.
QStringList SimDeviceInstallation::hardwareIdList(const SimDeviceNode &node) const
{
    QStringList strings;
    if (node.hasHardwareIds)
        decodeStringList(node.hardwareIds, strings);
    return strings;
}

// The number in a published name, or -1. For "oem12.inf", 9 characters long, the middle part
// starts at 3 and is 9 - 7 = 2 long, giving 12. "oem.inf" leaves an empty part, which is no
// number, so it gives -1.
int SimDeviceInstallation::publishedNumber(const QString &fileName) const
{
    if (!fileName.startsWith(QStringLiteral("oem"), Qt::CaseInsensitive) || !fileName.endsWith(QStringLiteral(".inf"), Qt::CaseInsensitive))
        return -1;
    bool ok = false;
    const int number = fileName.mid(3, fileName.size() - 7).toInt(&ok);
    return ok ? number : -1;
}

QJsonArray SimDeviceInstallation::nodesJson() const
{
    // Starts that are due have to happen first, or the description would show an earlier state of
    // the node.
    settle();
    QJsonArray nodes;
    for (std::size_t index = 0; index < m_nodes.size(); ++index) {
        const Held &held = m_held[index];
        const SimDeviceNode &node = m_nodes[index];
        // Endpoint nodes are left out because locateNode makes them again from the endpoints when
        // they are asked for. Nodes that were created but not registered do not count as part of
        // the machine yet.
        if (held.removed || held.endpointNode || !node.registered)
            continue;
        QJsonObject object{{QStringLiteral("instanceId"), QString::fromStdU16String(node.instanceId)},
                           {QStringLiteral("status"), qint64(held.startAtMs >= 0 ? kFlagsStarted : node.status)},
                           {QStringLiteral("problem"), qint64(held.startAtMs >= 0 ? 0 : node.problem)},
                           {QStringLiteral("present"), node.present}};
        if (!node.parentId.empty())
            object.insert(QStringLiteral("parent"), QString::fromStdU16String(node.parentId));
        if (!node.idReadable)
            object.insert(QStringLiteral("idReadable"), false);
        if (node.hasClass)
            object.insert(QStringLiteral("class"), node.deviceClass.toString(QUuid::WithBraces));
        if (node.hardwareIdsType != kDevicePropertyStringList)
            object.insert(QStringLiteral("hardwareIdsType"), qint64(node.hardwareIdsType));
        if (node.hasHardwareIds) {
            QStringList strings;
            // The readable form is used only if encoding it again gives exactly the stored bytes.
            // Malformed data, or data with units after an empty string, goes out as Base64 so that
            // nothing is lost.
            if (decodeStringList(node.hardwareIds, strings) && stringListBytes(strings) == node.hardwareIds)
                object.insert(QStringLiteral("hardwareIds"), QJsonArray::fromStringList(strings));
            else
                object.insert(QStringLiteral("hardwareIdsBase64"), QString::fromLatin1(node.hardwareIds.toBase64()));
        }
        QUuid container;
        // A container id whose bytes do not convert to a GUID is left out.
        if (node.hasContainer && guidFromBytes(node.containerId, container))
            object.insert(QStringLiteral("containerId"), container.toString(QUuid::WithBraces));
        if (node.statusResult)
            object.insert(QStringLiteral("statusResult"), qint64(node.statusResult));
        if (node.hasDriverInf)
            object.insert(QStringLiteral("driverInf"), QString::fromStdU16String(node.driverInf));
        if (node.hasDriverVersion)
            object.insert(QStringLiteral("driverVersion"), QString::fromStdU16String(node.driverVersion));
        QJsonObject failures;
        for (const auto &[name, code] : node.failCalls)
            failures.insert(name, qint64(code));
        if (!failures.isEmpty())
            object.insert(QStringLiteral("failCalls"), failures);
        if (node.disabled)
            object.insert(QStringLiteral("disabled"), true);
        if (node.hasFriendlyName)
            object.insert(QStringLiteral("friendlyName"), node.friendlyName);
        if (node.driverKeyIndex >= 0)
            object.insert(QStringLiteral("driverKey"), node.driverKeyIndex);
        if (node.startsAfterMs)
            object.insert(QStringLiteral("startsAfterMs"), qint64(node.startsAfterMs));
        if (node.failedStartUntilPropertyChange)
            object.insert(QStringLiteral("failedStartUntilPropertyChange"), true);
        if (node.staysInFailedStart)
            object.insert(QStringLiteral("staysInFailedStart"), true);
        if (!node.asksForRestart.isEmpty())
            object.insert(QStringLiteral("asksForRestart"), QJsonArray::fromStringList(node.asksForRestart));
        if (node.propertyChanges) {
            object.insert(QStringLiteral("propertyChanges"), node.propertyChanges);
            object.insert(QStringLiteral("lastPropertyChangeMs"), qint64(node.lastPropertyChangeMs));
        }
        nodes.append(object);
    }
    return nodes;
}

std::uint32_t SimDeviceInstallation::listDevices(bool presentOnly, std::vector<DeviceElement> &devices) const
{
    devices.clear();
    if (const std::uint32_t code = machineFailure("listDevices"))
        return code;
    settle();
    for (std::size_t index = 0; index < m_nodes.size(); ++index) {
        const Held &held = m_held[index];
        if (held.removed || held.endpointNode || !m_nodes[index].registered || (presentOnly && !m_nodes[index].present))
            continue;
        // Counts the devices listed so far, not the nodes passed over. With enumerationFailureAt
        // at 1 the caller gets one device and the error; if only one node qualifies, the failure
        // is never reached.
        if (m_behaviour.enumerationFailure != 0 && devices.size() == m_behaviour.enumerationFailureAt)
            return m_behaviour.enumerationFailure;
        devices.push_back({index});
    }
    return 0;
}

std::uint32_t SimDeviceInstallation::openDevice(const QString &instanceId, DeviceElement &device) const
{
    for (std::size_t index = 0; index < m_nodes.size(); ++index) {
        const SimDeviceNode &node = m_nodes[index];
        if (m_held[index].removed || !node.registered
            || QString::fromStdU16String(node.instanceId).compare(instanceId, Qt::CaseInsensitive) != 0)
            continue;
        if (const std::uint32_t code = failure(node, QLatin1StringView("open")))
            return code;
        // Checked after the "open" code, so that code is returned whatever the node's class. A
        // node of another class is as good as absent here, while locateNode finds nodes of every
        // class.
        if (!node.hasClass || node.deviceClass != kMediaClass)
            continue;
        device = {index};
        return 0;
    }
    return kNoSuchDeviceInstance;
}

std::uint32_t SimDeviceInstallation::instanceId(DeviceElement device, QString &id) const
{
    const SimDeviceNode *node = live(device);
    if (!node)
        return kInvalidHandle;
    if (const std::uint32_t code = failure(*node, QLatin1StringView("instanceId")))
        return code;
    // 199 characters are the most that fit, as the limit includes the closing NUL.
    if (node->instanceId.size() >= kInstanceIdCharacters)
        return kDeviceBufferTooSmall;
    id = QString::fromStdU16String(node->instanceId);
    return 0;
}

std::uint32_t SimDeviceInstallation::setupClass(DeviceElement device, QUuid &setupClass) const
{
    const SimDeviceNode *node = live(device);
    if (!node)
        return kInvalidHandle;
    if (const std::uint32_t code = failure(*node, QLatin1StringView("setupClass")))
        return code;
    if (!node->hasClass)
        return kDeviceInvalidData;
    setupClass = node->deviceClass;
    return 0;
}

std::uint32_t SimDeviceInstallation::hardwareIds(DeviceElement device, std::uint32_t capacity, std::uint32_t &type,
                                                 QByteArray &bytes) const
{
    const SimDeviceNode *node = live(device);
    if (!node)
        return kInvalidHandle;
    if (const std::uint32_t code = failure(*node, QLatin1StringView("hardwareIds")))
        return code;
    if (!node->hasHardwareIds)
        return kDeviceInvalidData;
    // Leaves `type` and `bytes` as they were and reports no needed size, unlike property.
    if (std::uint32_t(node->hardwareIds.size()) > capacity)
        return kDeviceBufferTooSmall;
    type = node->hardwareIdsType;
    bytes = node->hardwareIds;
    return 0;
}

std::uint32_t SimDeviceInstallation::status(DeviceElement device, std::uint32_t &flags, std::uint32_t &problem) const
{
    const SimDeviceNode *node = live(device);
    if (!node)
        return kInvalidHandle;
    if (const std::uint32_t code = failure(*node, QLatin1StringView("status")))
        return code;
    // The flags read below may change here, when the node's delay has run out since the last
    // query.
    settle();
    // An endpoint's node has no state of its own worth reading: the answer comes from the
    // endpoint's present state, so it follows each change in m_facts. Only if the endpoint is no
    // longer described do the node's own values below apply.
    if (m_held[device.node].endpointNode && m_facts) {
        // An endpoint's node is there while its endpoint is.
        const SimPlatformDescription &machine = m_facts->description();
        const std::u16string endpointId = node->instanceId.substr(std::size_t(kEndpointNodePrefix.size()));
        for (const SimEndpoint &endpoint : machine.endpoints)
            if (endpoint.id == endpointId) {
                flags = endpoint.state == kEndpointNotPresent ? 0 : kFlagsStarted;
                problem = 0;
                // An endpoint that is not present gives an error along with flags 0. locateNode
                // relies on this when it is asked for present nodes only.
                return endpoint.state == kEndpointNotPresent ? kNoSuchDeviceInstance : 0;
            }
    }
    if (node->statusResult != 0)
        return node->statusResult;
    flags = node->status;
    problem = node->problem;
    return 0;
}

std::uint32_t SimDeviceInstallation::property(DeviceElement device, DeviceInstallProperty key, std::uint32_t capacity,
                                              std::uint32_t &type, QByteArray &bytes, std::uint32_t &required) const
{
    const SimDeviceNode *node = live(device);
    if (!node)
        return kInvalidHandle;
    if (key == DeviceInstallProperty::ContainerId) {
        if (const std::uint32_t code = failure(*node, QLatin1StringView("containerId")))
            return code;
        if (!node->hasContainer)
            return kDevicePropertyMissing;
        // Set before the capacity check, as the caller needs size and type to try again: 16 stored
        // bytes against a capacity of 0 give `required` 16 and kDeviceBufferTooSmall, with `bytes`
        // untouched.
        required = std::uint32_t(node->containerId.size());
        type = kDevicePropertyGuid;
        if (required > capacity)
            return kDeviceBufferTooSmall;
        bytes = node->containerId;
        return 0;
    }
    // Any key that is neither ContainerId nor DriverInfPath is answered as the driver version.
    const bool inf = key == DeviceInstallProperty::DriverInfPath;
    if (const std::uint32_t code = failure(*node, inf ? QLatin1StringView("driverInf") : QLatin1StringView("driverVersion")))
        return code;
    if (!(inf ? node->hasDriverInf : node->hasDriverVersion))
        return kDevicePropertyMissing;
    return answerStringProperty(QString::fromStdU16String(inf ? node->driverInf : node->driverVersion), capacity, type, bytes,
                                required);
}

// Adds a node that listDevices, openDevice, locateNode and nodesJson pass over until
// RegisterDevice. The returned element already works for the calls that prepare it, such as
// setHardwareIds.
std::uint32_t SimDeviceInstallation::createNode(const QString &name, bool generateId, DeviceElement &element)
{
    if (const std::uint32_t code = machineFailure("createNode"))
        return code;
    QString id;
    if (generateId) {
        const QString prefix = QStringLiteral("ROOT\\") + name.toUpper() + QLatin1Char('\\');
        // Takes the first free number, counting from 0 and padded to four digits: for the name
        // "media" with ROOT\MEDIA\0000 registered, the id becomes ROOT\MEDIA\0001. Numbers of
        // removed nodes are free again, because locateNode does not find those.
        for (int number = 0; number <= 9999 && id.isEmpty(); ++number) {
            const QString candidate = prefix + QStringLiteral("%1").arg(number, 4, 10, QLatin1Char('0'));
            DeviceElement existing;
            if (!locateNode(candidate, false, existing))
                id = candidate;
        }
    } else {
        DeviceElement existing;
        if (locateNode(name, false, existing))
            return kDeviceExists;
        // With assignsInstanceId set, the node gets that id in place of the requested one. A
        // caller that needs the real id has to read it back through instanceId.
        id = m_behaviour.assignsInstanceId.isEmpty() ? name : m_behaviour.assignsInstanceId;
    }
    SimDeviceNode node;
    node.instanceId = id.toStdU16String();
    node.deviceClass = kMediaClass;
    node.registered = false;
    node.failCalls = m_behaviour.newNodeFailCalls;
    // Comes after the defaults above, so the newNode script has the last word on the values it
    // names.
    applyScript(node, m_behaviour.newNode);
    m_nodes.push_back(std::move(node));
    // m_held must grow with m_nodes, or the new index would have no run state.
    Held held;
    held.createdThisRun = true;
    m_held.push_back(held);
    element = {m_nodes.size() - 1};
    return 0;
}

std::uint32_t SimDeviceInstallation::setHardwareIds(DeviceElement element, const QByteArray &multiString)
{
    SimDeviceNode *node = live(element);
    if (!node)
        return kInvalidHandle;
    if (const std::uint32_t code = failure(*node, QLatin1StringView("setHardwareIds")))
        return code;
    // The ids decide which drivers fit, so they have to be set before buildDriverList. The bytes
    // are stored as they come; malformed ones show up later as a node that has no ids to match.
    node->hasHardwareIds = true;
    node->hardwareIdsType = kDevicePropertyStringList;
    node->hardwareIds = multiString;
    return 0;
}

std::uint32_t SimDeviceInstallation::callClassInstaller(ClassInstallFunction function, DeviceElement element)
{
    SimDeviceNode *node = live(element);
    if (!node)
        return kInvalidHandle;
    Held &held = m_held[element.node];
    switch (function) {
    case ClassInstallFunction::RegisterDevice:
        if (const std::uint32_t code = failure(*node, QLatin1StringView("register")))
            return code;
        // From here on the node can be listed and found. Registration also overwrites status and
        // problem, so it belongs before installDevice: done afterwards, it would turn a started
        // node into one without a driver.
        node->registered = true;
        setProblem(*node, kProblemNoDriver);
        return 0;
    case ClassInstallFunction::Remove:
        if (const std::uint32_t code = failure(*node, QLatin1StringView("remove")))
            return code;
        // Only marked, not erased: erasing would shift the later nodes, and elements that callers
        // still hold would name the wrong ones.
        held.removed = true;
        if (m_facts)
            m_facts->deviceGone(node->instanceId);
        return 0;
    case ClassInstallFunction::PropertyChange:
        if (const std::uint32_t code = failure(*node, QLatin1StringView("propertyChange")))
            return code;
        // The request has to be stored through setPropertyChangeParams beforehand, and a restart
        // is the only change accepted.
        if (!held.changeParamsSet || held.change.stateChange != kPropertyChangeRestart)
            return kInvalidParameter;
        node->propertyChanges += 1;
        node->lastPropertyChangeMs = nowMs();
        // The call succeeds but nothing restarts. The caller learns of it only by reading
        // installParams afterwards and finding kInstallNeedRestart; the change has been counted
        // above all the same.
        if (node->asksForRestart.contains(QStringLiteral("propertyChange"))) {
            held.params.flags |= kInstallNeedRestart;
            return 0;
        }
        // A property change heals the failed start only when a driver is bound; before that the
        // flag stays and a later change can still clear it. The flag must be cleared before
        // beginStart, which would otherwise report the failed start again.
        if (node->failedStartUntilPropertyChange && !node->driverInf.empty()) {
            node->failedStartUntilPropertyChange = false;
            beginStart(element.node);
        }
        restartEndpoints(element.node);
        return 0;
    }
    return kInvalidParameter;
}

std::uint32_t SimDeviceInstallation::setPropertyChangeParams(DeviceElement element, const PropertyChangeParams &params)
{
    SimDeviceNode *node = live(element);
    if (!node)
        return kInvalidHandle;
    if (const std::uint32_t code = failure(*node, QLatin1StringView("propertyChangeParams")))
        return code;
    // Only stored here; the PropertyChange function acts on it.
    m_held[element.node].change = params;
    m_held[element.node].changeParamsSet = true;
    return 0;
}

std::uint32_t SimDeviceInstallation::installParams(DeviceElement element, DeviceInstallParams &params)
{
    const SimDeviceNode *node = live(element);
    if (!node)
        return kInvalidHandle;
    if (const std::uint32_t code = failure(*node, QLatin1StringView("installParams")))
        return code;
    // Besides what setInstallParams stored, the flags can hold the restart request that a property
    // change added.
    params = m_held[element.node].params;
    return 0;
}

std::uint32_t SimDeviceInstallation::setInstallParams(DeviceElement element, const DeviceInstallParams &params)
{
    const SimDeviceNode *node = live(element);
    if (!node)
        return kInvalidHandle;
    if (const std::uint32_t code = failure(*node, QLatin1StringView("setInstallParams")))
        return code;
    // Replaces the whole set, flags included. A caller that wants to keep flags has to read them
    // with installParams and change that copy.
    m_held[element.node].params = params;
    return 0;
}

// Publishes a package under an oem number and returns its path. Publishing the same contents twice
// gives the first path again and makes no second file.
std::uint32_t SimDeviceInstallation::copyOemInf(const QString &infPath, QString &publishedPath)
{
    if (const std::uint32_t code = machineFailure("copyOemInf"))
        return code;
    QFile source(infPath);
    if (!source.open(QIODevice::ReadOnly))
        return kFileNotFound;
    const QByteArray bytes = source.readAll();
    QDir folder(m_behaviour.infFolder);
    // An empty folder name is refused, since QDir would take it for the current directory. The
    // folder is created when it is missing.
    if (m_behaviour.infFolder.isEmpty() || !folder.mkpath(QStringLiteral(".")))
        return kFileNotFound;
    QSet<int> taken;
    for (const QFileInfo &published : folder.entryInfoList(QDir::Files)) {
        // Files with other names, such as catalogs, neither take up a number nor count as the same
        // package.
        const int number = publishedNumber(published.fileName());
        if (number < 0)
            continue;
        taken.insert(number);
        QFile existing(published.filePath());
        if (existing.open(QIODevice::ReadOnly) && existing.readAll() == bytes) {
            publishedPath = published.filePath();
            return 0;
        }
    }
    // The store names a new package with the lowest number not in use.
    int number = 1;
    // With 1, 2 and 4 taken the new file becomes oem3.inf, so the number of a deleted package is
    // used again.
    while (taken.contains(number))
        ++number;
    const QString target = folder.filePath(QStringLiteral("oem%1.inf").arg(number));
    QFile out(target);
    if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size())
        return kFileNotFound;
    out.close();
    const QString catalog = m_packages.catalogName ? m_packages.catalogName(infPath) : QString();
    if (!catalog.isEmpty()) {
        const QString catalogSource = QFileInfo(infPath).absolutePath() + QLatin1Char('/') + catalog;
        // QFile::copy does not overwrite, so an older catalog of that name has to go first. The
        // result of the copy is not part of the answer.
        QFile::remove(folder.filePath(catalog));
        QFile::copy(catalogSource, folder.filePath(catalog));
    }
    publishedPath = target;
    return 0;
}

std::uint32_t SimDeviceInstallation::buildDriverList(DeviceElement element)
{
    SimDeviceNode *node = live(element);
    if (!node)
        return kInvalidHandle;
    if (const std::uint32_t code = failure(*node, QLatin1StringView("driverList")))
        return code;
    Held &held = m_held[element.node];
    // Counts the drivers that fit, taking the package from the stored install parameters, so
    // setInstallParams has to come first. A count of 0 is a list that was built and is empty,
    // while -1 stands for no list.
    held.drivers = m_packages.compatibleDrivers ? m_packages.compatibleDrivers(held.params.driverPath, hardwareIdList(*node)) : 0;
    return 0;
}

std::uint32_t SimDeviceInstallation::driverAt(DeviceElement element, std::uint32_t index)
{
    // Asking without a list is an error, whereas running past its end is the normal way to stop:
    // with one driver, index 0 gives 0 and index 1 gives kDeviceListEnd.
    if (!live(element) || m_held[element.node].drivers < 0)
        return kInvalidHandle;
    return int(index) < m_held[element.node].drivers ? 0 : kDeviceListEnd;
}

void SimDeviceInstallation::releaseDriverList(DeviceElement element)
{
    // Checks the range only, so the list can be released after the node was removed, as cleanup
    // code may do.
    if (element.node < m_held.size())
        m_held[element.node].drivers = -1;
}

void SimDeviceInstallation::bindDriver(std::size_t index, const QString &publishedPath)
{
    SimDeviceNode &node = m_nodes[index];
    node.hasDriverInf = true;
    // Keeps the file name alone, without its folder.
    node.driverInf = QFileInfo(publishedPath).fileName().toStdU16String();
    const QString version = m_packages.driverVersion ? m_packages.driverVersion(publishedPath) : QString();
    // An empty version counts as absent, so property then answers kDevicePropertyMissing for it.
    node.hasDriverVersion = !version.isEmpty();
    node.driverVersion = version.toStdU16String();
}

std::uint32_t SimDeviceInstallation::installDevice(DeviceElement element, bool &needReboot)
{
    SimDeviceNode *node = live(element);
    if (!node)
        return kInvalidHandle;
    if (const std::uint32_t code = failure(*node, QLatin1StringView("installDevice")))
        return code;
    Held &held = m_held[element.node];
    // Refuses a list that was never built (-1) as well as an empty one (0).
    if (held.drivers < 1)
        return kNoCompatibleDriver;
    bindDriver(element.node, held.params.driverPath);
    // Has to be set before beginStart, which reads it. Without kInstallDisabled in the parameters,
    // an install also enables a node that was disabled.
    node->disabled = (held.params.flags & kInstallDisabled) != 0;
    beginStart(element.node);
    needReboot = node->asksForRestart.contains(QStringLiteral("installDevice"));
    return 0;
}

std::uint32_t SimDeviceInstallation::installDriver(const QString &infPath, bool &needReboot)
{
    if (const std::uint32_t code = machineFailure("installDriver"))
        return code;
    QString published;
    // A failure set for "copyOemInf" therefore makes this call fail too. Publishing comes first
    // because the nodes are bound to the published file, not to infPath.
    if (const std::uint32_t code = copyOemInf(infPath, published))
        return code;
    bool matched = false;
    for (std::size_t index = 0; index < m_nodes.size(); ++index) {
        SimDeviceNode &node = m_nodes[index];
        // Skips nodes that cannot take a driver now: removed, unregistered or absent ones,
        // endpoint nodes, and those whose hardware ids do not fit. A node that fits is bound again
        // even if it already has this driver.
        if (m_held[index].removed || m_held[index].endpointNode || !node.registered || !node.present
            || !m_packages.compatibleDrivers || m_packages.compatibleDrivers(published, hardwareIdList(node)) < 1)
            continue;
        matched = true;
        bindDriver(index, published);
        node.disabled = false;
        beginStart(index);
    }
    needReboot = m_behaviour.asksForRestart.contains(QStringLiteral("installDriver"));
    // Without a fitting node the call reports an error, yet the package stays published.
    return matched ? 0 : kNoCompatibleDriver;
}

std::uint32_t SimDeviceInstallation::uninstallDevice(DeviceElement element, bool &needReboot)
{
    SimDeviceNode *node = live(element);
    if (!node)
        return kInvalidHandle;
    if (const std::uint32_t code = failure(*node, QLatin1StringView("uninstallDevice")))
        return code;
    // Ends like the Remove function, with the slot kept and m_facts told, but it has a failure
    // name of its own and can ask for a restart.
    m_held[element.node].removed = true;
    if (m_facts)
        m_facts->deviceGone(node->instanceId);
    needReboot = node->asksForRestart.contains(QStringLiteral("uninstallDevice"));
    return 0;
}

std::uint32_t SimDeviceInstallation::uninstallDriver(const QString &publishedInfPath, bool &needReboot)
{
    if (const std::uint32_t code = machineFailure("uninstallDriver"))
        return code;
    // Takes the full path of the published file, while uninstallOemInf takes a name within
    // infFolder. Both delete the file only; nodes bound to it keep their driver values.
    if (!QFile::remove(publishedInfPath))
        return kFileNotFound;
    needReboot = m_behaviour.asksForRestart.contains(QStringLiteral("uninstallDriver"));
    return 0;
}

std::uint32_t SimDeviceInstallation::uninstallOemInf(const QString &oemInfName)
{
    if (const std::uint32_t code = machineFailure("uninstallOemInf"))
        return code;
    return QFile::remove(QDir(m_behaviour.infFolder).filePath(oemInfName)) ? 0 : kFileNotFound;
}

std::uint32_t SimDeviceInstallation::enable(DeviceElement element)
{
    SimDeviceNode *node = live(element);
    if (!node)
        return kInvalidHandle;
    if (const std::uint32_t code = failure(*node, QLatin1StringView("enable")))
        return code;
    // The node stays disabled in this case, since the return comes before any change.
    if (node->asksForRestart.contains(QStringLiteral("enable")))
        return kConfigRetNeedRestart;
    node->disabled = false;
    beginStart(element.node);
    return 0;
}

std::uint32_t SimDeviceInstallation::setFriendlyName(DeviceElement element, const QString &name)
{
    SimDeviceNode *node = live(element);
    if (!node)
        return kInvalidHandle;
    if (const std::uint32_t code = failure(*node, QLatin1StringView("friendlyName")))
        return code;
    node->hasFriendlyName = true;
    node->friendlyName = name;
    return 0;
}

std::uint32_t SimDeviceInstallation::driverKey(DeviceElement element, QString &path)
{
    SimDeviceNode *node = live(element);
    if (!node)
        return kInvalidHandle;
    if (const std::uint32_t code = failure(*node, QLatin1StringView("driverKey")))
        return code;
    // The number is assigned once and kept, so later calls return the same path. It is one above
    // the highest in use, with removed nodes counted: 0 and 3 in use give 4, written as 0004. Gaps
    // are not filled.
    if (node->driverKeyIndex < 0) {
        int next = 0;
        for (const SimDeviceNode &other : m_nodes)
            next = std::max(next, other.driverKeyIndex + 1);
        node->driverKeyIndex = next;
    }
    path = QStringLiteral("SYSTEM\\CurrentControlSet\\Control\\Class\\%1\\%2")
               .arg(kMediaClass.toString(QUuid::WithBraces), QStringLiteral("%1").arg(node->driverKeyIndex, 4, 10, QLatin1Char('0')));
    // Without a registry the path is still returned, but no key is made for it.
    if (m_registry)
        if (const std::uint32_t code = m_registry->createKey(path, false))
            return code;
    return 0;
}

// Finds a registered node of any class by its id, ignoring case. Endpoint nodes are not there from
// the start: the first search for one adds it, which is why this const method can grow m_nodes and
// invalidate pointers into it.
bool SimDeviceInstallation::locateNode(const QString &instanceId, bool presentOnly, DeviceElement &element) const
{
    for (std::size_t index = 0; index < m_nodes.size(); ++index) {
        const SimDeviceNode &node = m_nodes[index];
        if (m_held[index].removed || !node.registered
            || QString::fromStdU16String(node.instanceId).compare(instanceId, Qt::CaseInsensitive) != 0)
            continue;
        if (m_held[index].endpointNode) {
            std::uint32_t flags = 0, problem = 0;
            // Presence of an endpoint node follows its endpoint, so status is asked instead of the
            // `present` field.
            if (presentOnly && status({index}, flags, problem) != 0)
                return false;
        } else if (presentOnly && !node.present) {
            return false;
        }
        element = {index};
        return true;
    }
    if (!m_facts || !instanceId.startsWith(kEndpointNodePrefix, Qt::CaseInsensitive))
        return false;
    const std::u16string endpointId = instanceId.mid(kEndpointNodePrefix.size()).toStdU16String();
    for (const SimEndpoint &endpoint : m_facts->description().endpoints) {
        // The endpoint's part of the id has to match exactly, although the prefix before it may
        // differ in case.
        if (endpoint.id != endpointId)
            continue;
        SimDeviceNode node;
        node.instanceId = (kEndpointNodePrefix + QString::fromStdU16String(endpointId)).toStdU16String();
        node.deviceClass = kAudioEndpointClass;
        m_nodes.push_back(node);
        Held held;
        held.endpointNode = true;
        m_held.push_back(held);
        // The second pass finds the node just added in the loop above and applies presentOnly to
        // it. If that gives false the node stays in m_nodes, and later searches reuse it instead
        // of adding another.
        return locateNode(instanceId, presentOnly, element);
    }
    return false;
}

} // namespace zolv::platform::host
