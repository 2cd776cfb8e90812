/*
 * Picks one audio host, runs a discovery pass over its device list without native facts, and keeps
 * just the "outputs" array. The described world is tried first, then the host the program chose,
 * then a sound server connected for this call alone. An earlier choice that lists nothing still
 * ends the search, so devices of a later one do not stand in for it.
 */
#include "apps/engine/devices/discovery_sources/product_audio_outputs.h"

#include "apps/engine/base/audio_host_choice.h"
#include "apps/engine/devices/discovery/device_discovery.h"
#include "apps/engine/devices/discovery_sources/server_device_sources.h"
#include "apps/engine/devices/discovery_sources/simulated_device_sources.h"
#include "platform/host/pulse/endpoints/pulse_endpoint_devices.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <memory>

namespace zolv::engine {

namespace {

constexpr qint64 kLargestWorldDescriptionBytes = 4 * 1024 * 1024;
constexpr int kServerAnswerMs = 2000;

// The outputs a discovery pass lists from this device list alone (no native facts, no slots).
QJsonArray listedOutputsOf(const AudioDeviceList &devices)
{
    DeviceDiscoverySources sources;
    sources.devices = &devices;
    sources.programFolder = QCoreApplication::applicationDirPath();
    // The facts argument is engaged though empty, so the pass does not try to gather facts from
    // sources.facts, which is null here.
    return discoverDevices(sources, EndpointRoles()).value(QStringLiteral("outputs")).toArray();
}

// The render endpoints of the described world; false when no world is described.
bool describedWorldOutputs(QJsonArray &outputs)
{
    const QString path = qEnvironmentVariable("ZOLV_AUDIO_WORLD");
    if (path.isEmpty())
        return false;
    QFile file(path);
    std::unique_ptr<SimulatedDeviceSources> world;
    if (file.open(QIODevice::ReadOnly) && file.size() <= kLargestWorldDescriptionBytes) {
        const QJsonDocument description = QJsonDocument::fromJson(file.readAll());
        if (description.isObject())
            SimulatedDeviceSources::fromWorldDescription(description.object(), world, nullptr);
    }
    if (world)
        outputs = listedOutputsOf(*world);
    // Stays true when the file is unreadable, too large or malformed: a world was asked for, so
    // the caller must return the empty list and not go on to real devices.
    return true;
}

} // namespace

QJsonArray productAudioOutputs()
{
    QJsonArray outputs;
    if (describedWorldOutputs(outputs))
        return outputs;
    if (const AudioHostChoice *host = audioHostChoice()) {
        if (host->kind == AudioHostChoice::Kind::SoundServer && host->server)
            outputs = listedOutputsOf(ServerDeviceSources(*host->server));
        return outputs;
    }
    platform::host::PulseEndpointDevices::Options options;
    options.connectTimeoutMs = kServerAnswerMs;
    platform::host::PulseEndpointDevices server(options);
    if (server.connect())
        outputs = listedOutputsOf(ServerDeviceSources(server));
    return outputs;
}

} // namespace zolv::engine
