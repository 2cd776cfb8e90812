/*
 * Settles at construction where devices come from (simulated world, sound server or Qt) and
 * answers each discovery entry point from that choice. The methods tell the cases apart by testing
 * m_world and the server members, which are never set together. A discovery pass gets pointers to
 * the chosen sources, a jack read asks the platform adapters or the world's own facts, and a
 * change watch returns an object for the caller to hold.
 */
#include "apps/engine/devices/discovery_sources/product_device_discovery.h"

#include "apps/engine/base/audio_host_choice.h"
#include "apps/engine/base/engine_log.h"
#include "apps/engine/devices/discovery/device_discovery.h"
#include "apps/engine/devices/discovery_sources/server_device_watcher.h"
#include "platform/adapters/endpoint_roles.h"
#include "platform/host/audio/sim_platform/sim_platform_facts.h"
#include "platform/host/discovery_selection.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QMediaDevices>

namespace zolv::engine {

namespace {

constexpr qint64 kMaximumWorldFileBytes = 4 * 1024 * 1024;

} // namespace

// Callers tell "not asked for" from "unusable" by the error text alone, since both return null.
// The failure paths write through error unchecked, so it must point to a string.
std::unique_ptr<SimulatedDeviceSources> simulatedWorldFromEnvironment(QString *error)
{
    const QString path = qEnvironmentVariable("ZOLV_AUDIO_WORLD");
    if (path.isEmpty())
        return nullptr;
    QFile file(path);
    // The size is compared before anything is read. The limit is 4194304 bytes: a file of exactly
    // that size passes, one byte more is refused.
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaximumWorldFileBytes) {
        *error = QStringLiteral("cannot read the world description %1").arg(path);
        return nullptr;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
    // Valid JSON can still be an array, which parses without an error, hence the separate test for
    // an object.
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        *error = QStringLiteral("the world description %1 is not a JSON object").arg(path);
        return nullptr;
    }
    std::unique_ptr<SimulatedDeviceSources> world;
    QString reason;
    if (!SimulatedDeviceSources::fromWorldDescription(document.object(), world, &reason)) {
        *error = QStringLiteral("the world description %1 is malformed: %2").arg(path, reason);
        return nullptr;
    }
    // The platform adapters ask the host system, not this discovery: give them the same machine.
    if (!platform::host::installSimulatedPlatform(document.object(), &reason)) {
        *error = QStringLiteral("the world description %1 is malformed: %2").arg(path, reason);
        // The world built above is dropped here, so a caller never receives one whose host system
        // was not installed along with it.
        return nullptr;
    }
    return world;
}

std::shared_ptr<ProductDeviceDiscovery> ProductDeviceDiscovery::forThisProcess(bool isolatedRun)
{
    QString error;
    std::unique_ptr<SimulatedDeviceSources> world = simulatedWorldFromEnvironment(&error);
    // An isolated run forced onto the sound server lists the server's devices, which it opens.
    const AudioHostChoice *host = audioHostChoice();
    const bool soundServer = host && host->kind == AudioHostChoice::Kind::SoundServer;
    // An empty world is made in two cases: an isolated run with nothing asked for and no sound
    // server, and any run whose description failed. A usable world passes through unchanged, and a
    // normal run without the variable keeps world null, which lets the constructor turn to the
    // server or Qt.
    if (!world && error.isEmpty() && isolatedRun && !soundServer) {
        SimulatedDeviceSources::fromWorldDescription({}, world, nullptr);
    } else if (!error.isEmpty()) {
        // A world that was asked for but is unusable must not turn into the desktop's real devices.
        writeEngineLog(QStringLiteral("Audio world: %1; an empty simulated world is used.").arg(error));
        SimulatedDeviceSources::fromWorldDescription({}, world, nullptr);
    }
    // The host pointer is read only when soundServer is true, which already implies that it is not
    // null.
    return std::make_shared<ProductDeviceDiscovery>(std::move(world), QCoreApplication::applicationDirPath(),
                                                    soundServer ? host->server : nullptr);
}

// A given world wins over a given server. The test of m_world in the next initializer relies on
// m_world being declared before m_server in the class, because members are initialized in
// declaration order and the parameter has been moved from by then.
ProductDeviceDiscovery::ProductDeviceDiscovery(std::unique_ptr<SimulatedDeviceSources> world, QString programFolder,
                                               platform::host::PulseEndpointDevices *server)
    : m_world(std::move(world))
    , m_server(m_world ? nullptr : server)
    , m_programFolder(std::move(programFolder))
{
    if (m_server)
        m_serverSources = std::make_unique<ServerDeviceSources>(*m_server);
}

// The result points into this object's members, so it must not be used after this discovery is
// destroyed. The server sources appear twice because one object serves as both device list and
// native facts.
DeviceDiscoverySources ProductDeviceDiscovery::sources() const
{
    if (m_world)
        return m_world->sources(m_programFolder);
    if (m_serverSources)
        return DeviceDiscoverySources{m_serverSources.get(), m_serverSources.get(), &m_serverSlots, m_programFolder};
    return DeviceDiscoverySources{&m_qtDevices, nullptr, nullptr, m_programFolder};
}

QJsonObject ProductDeviceDiscovery::discoverDevices(const std::optional<EndpointRoles> &facts)
{
    if (platform::host::regressionDiscoveryInstalled())
        return emptyDeviceInventory();
    // The namespace qualifier is needed: the bare name would find this member function instead of
    // the free one.
    return engine::discoverDevices(sources(), facts);
}

// Returns the subset of the watched ids whose jack state could be read; an id missing from the
// result means unknown, not unplugged.
JackWatch ProductDeviceDiscovery::readCaptureJacks(const JackWatch &watched)
{
    JackWatch current;
    // Qt's device lists come without native facts, so in that case there is nothing to read a jack
    // from.
    if (platform::host::regressionDiscoveryInstalled() || (!m_world && !m_serverSources))
        return current;
    if (!m_world) {
        std::map<std::u16string, bool> ids;
        for (auto it = watched.cbegin(); it != watched.cend(); ++it)
            ids.emplace(it.key().toStdU16String(), it.value());
        for (const auto &[id, connected] : platform::readCaptureJacks(ids))
            current.insert(QString::fromStdU16String(id), connected);
        return current;
    }
    // Fetched once before the loop, so that all watched ids are answered from the same facts.
    const EndpointRoles facts = m_world->endpointRoles();
    for (auto it = watched.cbegin(); it != watched.cend(); ++it) {
        const std::u16string id = it.key().toStdU16String();
        const EndpointRole *match = nullptr;
        int matches = 0;
        for (const EndpointRole &fact : facts) {
            if (fact.capture == 1 && fact.id == id) {
                match = &fact;
                // Counting goes on after the first hit, because a duplicate has to be noticed: two
                // capture facts with one id give 2, and the id is left out below.
                ++matches;
            }
        }
        // An endpoint that went away or became ambiguous reads as nothing; discovery sorts it out.
        if (matches == 1 && match->jackKnown)
            current.insert(it.key(), match->jackConnected != 0);
    }
    return current;
}

std::unique_ptr<QObject> ProductDeviceDiscovery::watchDeviceChanges(std::function<void()> changed)
{
    if (m_world)
        return std::make_unique<QObject>(); // the simulated lists do not change during a run
    // Qt's device list watcher keeps its lists current but does not signal their changes here.
    if (m_server)
        return std::make_unique<ServerDeviceWatcher>(*m_server, std::move(changed));
    // The watcher is both sender and context of the connections, so destroying the returned object
    // ends the notifications. The callback is copied into both connections, which is why it is not
    // moved as for the server watcher.
    auto watcher = std::make_unique<QMediaDevices>();
    QObject::connect(watcher.get(), &QMediaDevices::audioInputsChanged, watcher.get(), changed);
    QObject::connect(watcher.get(), &QMediaDevices::audioOutputsChanged, watcher.get(), changed);
    return watcher;
}

} // namespace zolv::engine
