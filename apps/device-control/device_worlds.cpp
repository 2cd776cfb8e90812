#include "apps/device-control/device_world.h"

#include "apps/device-control/inf_file.h"
#include "apps/device-control/sound_server/endpoint_persistence.h"
#include "apps/device-control/windows_codes.h"

#include "platform/host/audio/sim_device_installation.h"
#include "platform/host/pulse/pulse_device_installation.h"
#include "platform/host/pulse/pulse_endpoint_catalog.h"
#include "platform/host/pulse/pulse_endpoint_devices.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <unistd.h>

namespace zolv::devicecontrol {

namespace {

using namespace windows_codes;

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

std::unique_ptr<platform::host::SimDeviceInstallation> describedInstallation(const QJsonObject &description,
                                                                             std::vector<platform::host::SimDeviceNode> nodes)
{
    const QJsonObject failures = description.value(QStringLiteral("failCalls")).toObject();
    const QJsonObject enumeration = description.value(QStringLiteral("enumerationFailure")).toObject();
    return std::make_unique<platform::host::SimDeviceInstallation>(
        std::move(nodes), std::uint32_t(failures.value(QStringLiteral("listDevices")).toInteger()),
        std::uint32_t(enumeration.value(QStringLiteral("code")).toInteger()),
        std::size_t(enumeration.value(QStringLiteral("at")).toInteger()));
}

class SimulatedDeviceWorld final : public DeviceWorld
{
public:
    SimulatedDeviceWorld(const QJsonObject &description, platform::host::SimPlatformDescription platform)
        : m_administrator(description.value(QStringLiteral("administrator")).toBool())
        , m_infFolder(description.value(QStringLiteral("windowsInfFolder")).toString())
        , m_installation(describedInstallation(description, platform.deviceNodes))
        , m_facts(std::move(platform))
    {
        for (const QJsonValue value : description.value(QStringLiteral("trustedCatalogs")).toArray())
            m_trustedCatalogs.insert(value.toString().toLower().toLatin1());
        const QJsonObject failures = description.value(QStringLiteral("failCalls")).toObject();
        for (auto it = failures.begin(); it != failures.end(); ++it)
            m_failures.insert(it.key(), std::uint32_t(it.value().toInteger()));
    }

    bool isSoundServer() const override { return false; }

    std::uint32_t isAdministrator(bool *member) const override
    {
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
        if (const std::uint32_t failure = m_failures.value(QStringLiteral("verifyInfSignature")))
            return failure;
        InfFile inf;
        std::uint32_t error = 0;
        if (!inf.load(fullPath, &error))
            return error;
        const QString catalogName = inf.versionValue(QStringLiteral("CatalogFile"));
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
        if (role < 0 || role > 2)
            return kElementNotFound;
        for (const platform::host::SimEndpoint &endpoint : m_facts.description().endpoints) {
            if (int(endpoint.flow) == flow && endpoint.facts.isDefault) {
                id = QString::fromStdU16String(endpoint.id);
                return 0;
            }
        }
        return kElementNotFound;
    }

private:
    bool m_administrator = false;
    QString m_infFolder;
    QSet<QByteArray> m_trustedCatalogs;
    QHash<QString, std::uint32_t> m_failures;
    std::unique_ptr<platform::host::SimDeviceInstallation> m_installation;
    platform::host::SimPlatformFacts m_facts;
};

class SoundServerDeviceWorld final : public DeviceWorld
{
public:
    bool isSoundServer() const override { return true; }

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
        if (!m_installation.read(kServerTimeoutMs, &error, text))
            return error;
        const EndpointPersistence persistence(m_installation.serverName().contains(QStringLiteral("PipeWire")));
        if (persistence.persisted())
            m_installation.setPersistedDropIn(QFileInfo(persistence.dropInPath()).fileName());
        platform::host::PulseEndpointDevices::Options options;
        options.connectTimeoutMs = kServerTimeoutMs;
        auto devices = std::make_unique<platform::host::PulseEndpointDevices>(options);
        QString reason;
        if (!devices->connect(&reason)) {
            *text = reason;
            return kServerConnectionLost;
        }
        m_catalog = std::make_unique<platform::host::PulseEndpointCatalog>(*devices);
        m_devices = std::move(devices);
        return 0;
    }

    const platform::host::DeviceInstallation &installation() const override { return m_installation; }

    platform::host::EndpointEnumerator *endpointEnumerator() override { return m_catalog.get(); }

    std::uint32_t defaultEndpoint(int flow, int role, QString &id) override
    {
        if (!m_devices)
            return kElementNotFound;
        std::u16string found;
        const platform::host::HRESULT hr = m_devices->defaultEndpoint(
            flow == 0 ? platform::host::EndpointFlow::Render : platform::host::EndpointFlow::Capture, std::uint32_t(role), found);
        if (platform::host::failed(hr))
            return std::uint32_t(hr);
        id = QString::fromStdU16String(found);
        return 0;
    }

private:
    static constexpr int kServerTimeoutMs = 5000;
    // libpulse's "connection terminated", for a second connection that does not come up.
    static constexpr std::uint32_t kServerConnectionLost = 11;
    platform::host::PulseDeviceInstallation m_installation;
    std::unique_ptr<platform::host::PulseEndpointDevices> m_devices;
    std::unique_ptr<platform::host::PulseEndpointCatalog> m_catalog;
};

} // namespace

std::unique_ptr<DeviceWorld> simulatedDeviceWorld(const QString &descriptionPath, QString *error)
{
    QFile file(descriptionPath);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read the world description %1").arg(descriptionPath);
        return nullptr;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
    if (!document.isObject()) {
        *error = QStringLiteral("the world description %1 is not a JSON object").arg(descriptionPath);
        return nullptr;
    }
    platform::host::SimPlatformDescription platform;
    if (!platform::host::SimPlatformDescription::fromJson(document.object(), platform, error))
        return nullptr;
    return std::make_unique<SimulatedDeviceWorld>(document.object(), std::move(platform));
}

std::unique_ptr<DeviceWorld> soundServerDeviceWorld()
{
    return std::make_unique<SoundServerDeviceWorld>();
}

} // namespace zolv::devicecontrol
