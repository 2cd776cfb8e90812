/*
 * Implements the machine behind the commands twice: once from a JSON description and once on the
 * desktop's sound server. The simulated world is built under a file lock, lets its installer,
 * registry and endpoint facts change in memory, and reaches the disk only through persist. The
 * sound server world starts empty and gets its inventory and endpoint connection from
 * openInstallation, which has to succeed before endpoints can be listed. Both report failures as
 * numeric codes, so callers branch the same way on either.
 */
#include "apps/device-control/device_world.h"

#include "apps/device-control/inf_file.h"
#include "apps/device-control/sound_server/endpoint_persistence.h"
#include "apps/device-control/windows_codes.h"

#include "platform/host/audio/sim_platform/sim_device_installation.h"
#include "platform/host/devices/sim_system_registry.h"
#include "platform/host/pulse/connection/pulse_server_facts.h"
#include "platform/host/pulse/endpoints/pulse_endpoint_catalog.h"
#include "platform/host/pulse/endpoints/pulse_endpoint_devices.h"
#include "platform/host/pulse/virtual_devices/pulse_device_installation.h"
#include "platform/host/timing/clock.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QSaveFile>
#include <QSet>

#include <unistd.h>

namespace zolv::devicecontrol {

namespace {

using namespace windows_codes;

// Longest wait for another run to release the description, in milliseconds.
constexpr int kLockWaitMs = 30000;

// Gives the digest as lower-case hexadecimal, the form in which trusted catalogs and catalog lines
// are compared. `read` tells a file that could not be opened from one that was hashed.
QByteArray fileSha256(const QString &path, bool *read)
{
    QFile file(path);
    *read = file.open(QIODevice::ReadOnly);
    if (!*read)
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return hash.result().toHex();
}

const QString kMmDevicesAudio = QStringLiteral("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\");

// The parts of an endpoint's property key path: its flow and endpoint GUID.
bool endpointKeyParts(const QString &path, bool &capture, QString &guid)
{
    // After the base path exactly three parts must remain, as in Render\{guid}\Properties. The
    // endpoint key itself has two and a subkey of Properties has four, so both are refused. The
    // outputs count only when the result is true, since `capture` is written before the last
    // check.
    if (!path.startsWith(kMmDevicesAudio, Qt::CaseInsensitive))
        return false;
    const QStringList parts = path.mid(kMmDevicesAudio.size()).split(QLatin1Char('\\'));
    if (parts.size() != 3 || parts[2].compare(QStringLiteral("Properties"), Qt::CaseInsensitive) != 0)
        return false;
    capture = parts[0].compare(QStringLiteral("Capture"), Qt::CaseInsensitive) == 0;
    if (!capture && parts[0].compare(QStringLiteral("Render"), Qt::CaseInsensitive) != 0)
        return false;
    guid = parts[1];
    return true;
}

// What the installer reads of a package, through this program's own INF reader.
platform::host::SimDriverPackages infPackages()
{
    // Each callback loads the INF again from its path, so it sees the file as it is at the time of
    // the call. A file that does not load reads as no catalog, no drivers or no version, and the
    // load error is dropped.
    platform::host::SimDriverPackages packages;
    packages.catalogName = [](const QString &path) {
        InfFile inf;
        std::uint32_t error = 0;
        return inf.load(path, &error) ? inf.versionValue(QStringLiteral("CatalogFile")) : QString();
    };
    // Every line of any section whose hardware id fields name one of the node's ids is a driver.
    packages.compatibleDrivers = [](const QString &path, const QStringList &hardwareIds) {
        InfFile inf;
        std::uint32_t error = 0;
        if (!inf.load(path, &error))
            return 0;
        int count = 0;
        for (const QString &section : inf.sectionNames()) {
            for (const InfFile::Line &line : inf.section(section)) {
                bool matches = false;
                // Field 0 of a models line is the install section, so ids start at field 1. The
                // loop ends at the first matching field.
                for (qsizetype field = 1; field < line.fields.size() && !matches; ++field)
                    for (const QString &id : hardwareIds)
                        matches = matches || line.fields[field].trimmed().compare(id, Qt::CaseInsensitive) == 0;
                // A line adds at most 1 however many ids it matches: "Name = Install, A, B"
                // against the ids A and B counts once. Lines without a key do not count.
                count += matches && !line.key.isEmpty() ? 1 : 0;
            }
        }
        return count;
    };
    packages.driverVersion = [](const QString &path) {
        InfFile inf;
        std::uint32_t error = 0;
        if (!inf.load(path, &error))
            return QString();
        const InfFile::Line *line = inf.findLine(QStringLiteral("Version"), QStringLiteral("DriverVer"));
        // DriverVer holds a date and then a version, so the version is field 1; a line with the
        // date alone gives an empty string.
        return line && line->fields.size() >= 2 ? line->fields[1].trimmed() : QString();
    };
    return packages;
}

// A machine held in memory. One SimPlatformFacts serves as endpoint list and endpoint policy, and
// one SimDeviceInstallation as inventory and device setup, so what a command changes through one
// interface is read back through the other.
class SimulatedDeviceWorld final : public DeviceWorld
{
public:
    SimulatedDeviceWorld(QString path, std::unique_ptr<QLockFile> lock, const QJsonObject &description,
                         platform::host::SimPlatformDescription platform, platform::host::Clock &clock)
        : m_path(std::move(path))
        , m_lock(std::move(lock))
        , m_description(description)
        , m_administrator(description.value(QStringLiteral("administrator")).toBool())
        , m_infFolder(description.value(QStringLiteral("windowsInfFolder")).toString())
        , m_clock(clock)
        , m_registry(description.value(QStringLiteral("registry")).toObject(), description.value(QStringLiteral("token")).toObject())
        , m_facts(platform)
    {
        // Built in the body, once the registry and the facts it is given pointers to exist.
        // `platform` is still read here, which is why m_facts takes a copy of it and does not move
        // from it.
        m_installation = std::make_unique<platform::host::SimDeviceInstallation>(
            platform.deviceNodes, platform::host::SimInstallerBehaviour::fromJson(description), clock, &m_facts, &m_registry,
            infPackages());
        // Lower case matches the output of fileSha256, so the description may spell its digests in
        // either case.
        for (const QJsonValue value : description.value(QStringLiteral("trustedCatalogs")).toArray())
            m_trustedCatalogs.insert(value.toString().toLower().toLatin1());
        const QJsonObject failures = description.value(QStringLiteral("failCalls")).toObject();
        // The conversion wraps modulo 2^32, so -2147024891 and 2147942405 both store 0x80070005. A
        // stored 0 acts like a missing entry, because the lookups treat 0 as no failure.
        for (auto it = failures.begin(); it != failures.end(); ++it)
            m_failures.insert(it.key(), std::uint32_t(it.value().toInteger()));
        const QJsonObject defaults = description.value(QStringLiteral("roleDefaults")).toObject();
        for (const auto flow : {platform::host::EndpointFlow::Render, platform::host::EndpointFlow::Capture}) {
            const QJsonValue roles = defaults.value(flow == platform::host::EndpointFlow::Render ? QStringLiteral("render") : QStringLiteral("capture"));
            // Without an array for a flow, the defaults that m_facts took from the endpoints stay.
            // With one, all three roles are set, and a role past the end of a short array gets an
            // empty id.
            if (roles.isArray())
                for (std::uint32_t role = 0; role < 3; ++role)
                    m_facts.setRoleDefault(flow, role, roles.toArray().at(role).toString().toStdU16String());
        }
        const QJsonObject policyFailures = description.value(QStringLiteral("policyFailures")).toObject();
        using Call = platform::host::SimPlatformFacts::PolicyCall;
        // A call missing from "policyFailures" converts to 0, the success code.
        m_facts.failPolicy(Call::SetProperty, platform::host::HRESULT(policyFailures.value(QStringLiteral("setProperty")).toInteger()));
        m_facts.failPolicy(Call::SetDefault, platform::host::HRESULT(policyFailures.value(QStringLiteral("setDefault")).toInteger()));
        m_facts.failPolicy(Call::SetVisibility, platform::host::HRESULT(policyFailures.value(QStringLiteral("setVisibility")).toInteger()));
        // Links the registry to the endpoints: the first callback tells whether a key path belongs
        // to an endpoint the facts know, the second passes a value written there on to that
        // endpoint. Both capture `this`, so the object must stay at one address for its whole
        // life.
        m_registry.setImplicitKeys({[this](const QString &keyPath) {
                                        bool capture = false;
                                        QString guid;
                                        return endpointKeyParts(keyPath, capture, guid) && m_facts.hasEndpointGuid(capture, guid);
                                    },
                                    [this](const QString &keyPath, const QString &name, const QString &value) {
                                        bool capture = false;
                                        QString guid;
                                        if (endpointKeyParts(keyPath, capture, guid))
                                            m_facts.storeRegistryProperty(capture, guid, name, value);
                                    }});
    }

    bool isSoundServer() const override { return false; }

    std::uint32_t isAdministrator(bool *member) const override
    {
        // A configured failure is returned before `member` is written, so the caller's value stays
        // as it was.
        if (const std::uint32_t failure = m_failures.value(QStringLiteral("isAdministrator")))
            return failure;
        *member = m_administrator;
        return 0;
    }

    QString windowsInfFolder() const override { return m_infFolder; }

    // A catalog signs the files whose SHA-256 it lists, one per line; it counts only when the
    // machine trusts the catalog's own SHA-256.
    std::uint32_t verifyInfSignature(const QString &fullPath) const override
    {
        // The order of the checks decides the code: a missing, unreadable or untrusted catalog
        // gives kNoSignature, while a trusted catalog that does not list this INF gives
        // kBadDigest.
        if (const std::uint32_t failure = m_failures.value(QStringLiteral("verifyInfSignature")))
            return failure;
        InfFile inf;
        std::uint32_t error = 0;
        if (!inf.load(fullPath, &error))
            return error;
        const QString catalogName = inf.versionValue(QStringLiteral("CatalogFile"));
        // A name containing a slash could lead out of the INF's folder; the catalog has to lie
        // beside the INF, so such a name counts as no signature.
        if (catalogName.isEmpty() || catalogName.contains(u'/'))
            return kNoSignature;
        const QString catalogPath = QFileInfo(fullPath).absolutePath() + QLatin1Char('/') + catalogName;
        bool read = false;
        const QByteArray catalogHash = fileSha256(catalogPath, &read);
        if (!read || !m_trustedCatalogs.contains(catalogHash))
            return kNoSignature;
        const QByteArray infHash = fileSha256(fullPath, &read);
        QFile catalog(catalogPath);
        if (!read || !catalog.open(QIODevice::ReadOnly))
            return kBadDigest;
        // Trimming drops the carriage return of CRLF files and lower-casing accepts digests in
        // capitals; the rest of the line must be the digest and nothing else.
        for (const QByteArray &line : catalog.readAll().split('\n'))
            if (line.trimmed().toLower() == infHash)
                return 0;
        return kBadDigest;
    }

    const platform::host::DeviceInstallation &installation() const override { return *m_installation; }

    platform::host::EndpointEnumerator *endpointEnumerator() override { return &m_facts; }

    std::uint32_t defaultEndpoint(int flow, int role, QString &id) override
    {
        if (const std::uint32_t failure = m_failures.value(QStringLiteral("defaultEndpoint")))
            return failure;
        // Checked before the cast below, which would turn a negative role into a huge unsigned
        // one.
        if (role < 0 || role > 2)
            return kElementNotFound;
        const std::u16string found = m_facts.roleDefault(flow == 1 ? platform::host::EndpointFlow::Capture : platform::host::EndpointFlow::Render,
                                                         std::uint32_t(role));
        // An empty id means that no default is set for this role, which callers must be able to
        // tell from a real endpoint.
        if (found.empty())
            return kElementNotFound;
        id = QString::fromStdU16String(found);
        return 0;
    }

    platform::host::DeviceSetup *setup() override { return m_installation.get(); }
    platform::host::SystemRegistry *registry() override { return &m_registry; }
    platform::host::EndpointPolicy *policy() override { return &m_facts; }
    platform::host::Clock &clock() override { return m_clock; }

    std::uint32_t persist(QString *text) override
    {
        // Starts from the description as it was loaded, so keys that are not rewritten below, such
        // as "failCalls" and "trustedCatalogs", survive the round trip.
        QJsonObject machine = m_description;
        machine.insert(QStringLiteral("deviceNodes"), m_installation->nodesJson());
        machine.insert(QStringLiteral("registry"), m_registry.registryJson());
        machine.insert(QStringLiteral("token"), m_registry.tokenJson());
        QJsonObject defaults;
        for (const auto flow : {platform::host::EndpointFlow::Render, platform::host::EndpointFlow::Capture}) {
            QJsonArray roles;
            // All three roles of both flows are written even when the description had no
            // "roleDefaults". The next run then finds arrays and takes every role from them.
            for (std::uint32_t role = 0; role < 3; ++role)
                roles.append(QString::fromStdU16String(m_facts.roleDefault(flow, role)));
            defaults.insert(flow == platform::host::EndpointFlow::Render ? QStringLiteral("render") : QStringLiteral("capture"), roles);
        }
        machine.insert(QStringLiteral("roleDefaults"), defaults);
        QJsonArray endpoints = machine.value(QStringLiteral("endpoints")).toArray();
        for (qsizetype index = 0; index < endpoints.size(); ++index) {
            QJsonObject object = endpoints[index].toObject();
            // Entries are paired by id, not by position. One without a partner in the facts goes
            // back unchanged.
            for (const platform::host::SimEndpoint &endpoint : m_facts.description().endpoints) {
                if (QString::fromStdU16String(endpoint.id) != object.value(QStringLiteral("id")).toString())
                    continue;
                object.insert(QStringLiteral("state"), qint64(endpoint.state));
                object.insert(QStringLiteral("name"), endpoint.friendlyName);
                // Extends the existing object, so facts other than the three set below are kept.
                QJsonObject facts = object.value(QStringLiteral("facts")).toObject();
                facts.insert(QStringLiteral("deviceDescription"), endpoint.facts.deviceDescription);
                facts.insert(QStringLiteral("adapterName"), endpoint.facts.adapterName);
                facts.insert(QStringLiteral("inactiveUntilRestart"), endpoint.facts.inactiveUntilRestart);
                object.insert(QStringLiteral("facts"), facts);
                break;
            }
            // toObject returned a copy, so without this assignment the edits would be lost.
            endpoints[index] = object;
        }
        machine.insert(QStringLiteral("endpoints"), endpoints);
        QSaveFile file(m_path);
        // QSaveFile writes to a temporary file and replaces the target only on commit, so a failed
        // write leaves the old description whole. Any failure is reported as kAccessDenied, with
        // the actual reason in `text`.
        if (!file.open(QIODevice::WriteOnly) || file.write(QJsonDocument(machine).toJson()) < 0 || !file.commit()) {
            *text = file.errorString();
            return kAccessDenied;
        }
        return 0;
    }

private:
    QString m_path;
    // Held for the life of the world and released by its destructor, so persist has to run while
    // the world still exists. As an early member it is destroyed after the simulated parts below.
    std::unique_ptr<QLockFile> m_lock;
    QJsonObject m_description;
    bool m_administrator = false;
    QString m_infFolder;
    QSet<QByteArray> m_trustedCatalogs;
    QHash<QString, std::uint32_t> m_failures;
    platform::host::Clock &m_clock;
    platform::host::SimSystemRegistry m_registry;
    platform::host::SimPlatformFacts m_facts;
    // Declared last and so destroyed first, while the clock reference, registry and facts it was
    // given are still there.
    std::unique_ptr<platform::host::SimDeviceInstallation> m_installation;
};

// The desktop world. It overrides neither setup, registry nor policy, so these stay null, and
// persist keeps its default of doing nothing.
class SoundServerDeviceWorld final : public DeviceWorld
{
public:
    bool isSoundServer() const override { return true; }

    // Effective user id 0 is root, which stands for the administrator here; this query has no
    // failure case.
    std::uint32_t isAdministrator(bool *member) const override
    {
        *member = ::geteuid() == 0;
        return 0;
    }

    QString windowsInfFolder() const override { return {}; }

    // No driver package is ever signed for the sound server.
    std::uint32_t verifyInfSignature(const QString &) const override { return kNoSignature; }

    // The server's objects, read once, and a connection for its endpoints.
    std::uint32_t openInstallation(QString *text) override
    {
        std::uint32_t error = 0;
        // On a failed read both pointers stay null: endpointEnumerator then gives null and
        // defaultEndpoint answers kElementNotFound.
        if (!m_installation.read(kServerTimeoutMs, &error, text))
            return error;
        // Needs the server's name, so it can only follow the read above.
        const EndpointPersistence persistence(platform::host::isPipeWirePulseServer(m_installation.serverName().toStdString()));
        if (persistence.persisted())
            m_installation.setPersistedDropIn(QFileInfo(persistence.dropInPath()).fileName());
        platform::host::PulseEndpointDevices::Options options;
        options.connectTimeoutMs = kServerTimeoutMs;
        auto devices = std::make_unique<platform::host::PulseEndpointDevices>(options);
        QString reason;
        // The connection is kept in a local until it is up, so a failure leaves no half-made state
        // in the members.
        if (!devices->connect(&reason)) {
            *text = reason;
            return kServerConnectionLost;
        }
        // The catalog works on the devices object itself. Moving the unique_ptr afterwards does
        // not move that object, so the reference stays good.
        m_catalog = std::make_unique<platform::host::PulseEndpointCatalog>(*devices);
        m_devices = std::move(devices);
        return 0;
    }

    const platform::host::DeviceInstallation &installation() const override { return m_installation; }

    platform::host::EndpointEnumerator *endpointEnumerator() override { return m_catalog.get(); }

    std::uint32_t defaultEndpoint(int flow, int role, QString &id) override
    {
        // No connection yet, because openInstallation has not run or did not succeed.
        if (!m_devices)
            return kElementNotFound;
        std::u16string found;
        const platform::host::HRESULT hr = m_devices->defaultEndpoint(
            flow == 0 ? platform::host::EndpointFlow::Render : platform::host::EndpointFlow::Capture, std::uint32_t(role), found);
        // The HRESULT's bits are passed on unchanged as the unsigned code that callers compare.
        if (platform::host::failed(hr))
            return std::uint32_t(hr);
        id = QString::fromStdU16String(found);
        return 0;
    }

private:
    // Given in full to the read and again to the connection, not shared between them.
    static constexpr int kServerTimeoutMs = 5000;
    // libpulse's "connection terminated", for a second connection that does not come up.
    static constexpr std::uint32_t kServerConnectionLost = 11;
    platform::host::PulseDeviceInstallation m_installation;
    std::unique_ptr<platform::host::PulseEndpointDevices> m_devices;
    // Refers to *m_devices, so it is declared after it and destroyed before it.
    std::unique_ptr<platform::host::PulseEndpointCatalog> m_catalog;
};

} // namespace

// Real time unless a world overrides it, as the simulated one does with the clock it was given.
platform::host::Clock &DeviceWorld::clock()
{
    return platform::host::systemClock();
}

std::unique_ptr<DeviceWorld> simulatedDeviceWorld(const QString &descriptionPath, QString *error, platform::host::Clock *clock)
{
    // One run at a time changes the machine: the next one waits for this one to be done.
    auto lock = std::make_unique<QLockFile>(descriptionPath + QStringLiteral(".lock"));
    // Zero turns off expiry by age; otherwise a run lasting longer than Qt's default of 30 seconds
    // could lose its lock to the next one.
    lock->setStaleLockTime(0);
    if (!lock->tryLock(kLockWaitMs)) {
        *error = QStringLiteral("the world description %1 is locked by another run").arg(descriptionPath);
        return nullptr;
    }
    // Read only once the lock is held, so the content includes what the previous run persisted.
    // Each early return below destroys `lock` and so frees the description again.
    QFile file(descriptionPath);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read the world description %1").arg(descriptionPath);
        return nullptr;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
    // A syntax error yields a null document, so this one test covers broken JSON as well as a
    // top-level array.
    if (!document.isObject()) {
        *error = QStringLiteral("the world description %1 is not a JSON object").arg(descriptionPath);
        return nullptr;
    }
    platform::host::SimPlatformDescription platform;
    if (!platform::host::SimPlatformDescription::fromJson(document.object(), platform, error))
        return nullptr;
    // Ownership of the lock passes to the world. A clock passed in is only referenced and has to
    // outlive it.
    return std::make_unique<SimulatedDeviceWorld>(descriptionPath, std::move(lock), document.object(), std::move(platform),
                                                  clock ? *clock : platform::host::systemClock());
}

std::unique_ptr<DeviceWorld> soundServerDeviceWorld()
{
    return std::make_unique<SoundServerDeviceWorld>();
}

} // namespace zolv::devicecontrol
