/*
 * Runs the two one-shot options: each creates a host object, does its work while that object
 * lives, prints one JSON line and returns. The host is either a simulated machine built from a
 * description file or the regular audio host choice, and its destructor withdraws the loopback or
 * the choice again. Warnings go to stderr, apart from the result on stdout.
 */
#include "apps/engine/external_sources/external_source_modes.h"

#include "apps/engine/base/audio_host_choice.h"
#include "apps/engine/external_sources/external_process_probe.h"
#include "apps/engine/external_sources/external_source_listing.h"
#include "platform/host/audio/sim_platform/sim_platform_facts.h"
#include "platform/host/audio/sim_routing/sim_render_graph.h"
#include "platform/host/host_system.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <cstdio>
#include <memory>

namespace zolv::engine {

namespace {

// 4 * 1024 * 1024 is 4194304 bytes; a larger file is not read and counts as unreadable.
constexpr qint64 kLargestWorldFileBytes = 4 * 1024 * 1024;

void printLine(const QJsonObject &object)
{
    // The compact form has no line breaks of its own, so the appended one marks the end of the
    // record.
    const QByteArray text = QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
    std::fwrite(text.constData(), 1, std::size_t(text.size()), stdout);
    std::fflush(stdout);
}

void warn(const QString &text)
{
    std::fprintf(stderr, "%s\n", qPrintable(text));
    std::fflush(stderr);
}

// The described machine, with a render graph on which the declared players play. A description
// that cannot be used leaves this machine's processes and nothing else: never the real devices.
std::unique_ptr<platform::host::SimRenderGraph> installDescribedWorld(const QString &path)
{
    QFile file(path);
    QJsonParseError parseError{};
    // A file that cannot be opened, is too large or is not JSON gives an empty document, which the
    // isObject test below turns away with the default error text.
    const QJsonDocument document = file.open(QIODevice::ReadOnly) && file.size() <= kLargestWorldFileBytes
        ? QJsonDocument::fromJson(file.readAll(), &parseError)
        : QJsonDocument();
    const QJsonObject description = document.object();
    platform::host::SimPlatformDescription machine;
    std::vector<platform::host::SimRenderStream> streams;
    QString error = QStringLiteral("it cannot be read as a JSON object");
    // The tests stop at the first failure and the install comes last, so a description that does
    // not parse installs nothing.
    if (!document.isObject() || !platform::host::SimPlatformDescription::fromJson(description, machine, &error)
        || !platform::host::SimRenderStream::listFromJson(description.value(QStringLiteral("renderStreams")).toArray(),
                                                          streams, &error)
        || !platform::host::installSimulatedPlatform(description, &error)) {
        warn(QStringLiteral("The audio world description %1 is not used: %2.").arg(path, error));
        return nullptr;
    }
    // Read after the install, because the graph is built on the processes of the system now
    // installed.
    platform::host::HostSystem system = platform::host::installedHostSystem();
    auto graph = std::make_unique<platform::host::SimRenderGraph>(platform::host::realServices(), *system.processes);
    std::vector<std::u16string> renderEndpoints;
    for (const platform::host::SimEndpoint &endpoint : machine.endpoints)
        if (endpoint.flow == platform::host::SimFlow::Render && endpoint.state == platform::host::kEndpointActive)
            renderEndpoints.push_back(endpoint.id);
    graph->setEndpoints(std::move(renderEndpoints));
    for (const platform::host::SimRenderStream &stream : streams)
        graph->play(stream);
    // The streams already play when the graph becomes the loopback. The host system holds a plain
    // pointer, so the returned owner has to outlive that registration.
    system.loopback = graph.get();
    platform::host::installHostSystem(system);
    return graph;
}

// What the one-shot run reads; kept alive until the run ends.
struct OneShotHost {
    // Null when no description was named, and also when the named one was refused.
    std::unique_ptr<platform::host::SimRenderGraph> describedGraph;

    explicit OneShotHost(const QString &audioHost)
    {
        const QString world = qEnvironmentVariable("ZOLV_AUDIO_WORLD");
        if (!world.isEmpty())
            describedGraph = installDescribedWorld(world);
        else
            installAudioHostChoice(chooseAudioHost(requestedAudioHost(audioHost), false, platform::host::realServices()));
    }
    // Members are destroyed after this body, so the loopback pointer is cleared while the graph
    // still exists.
    ~OneShotHost()
    {
        if (describedGraph) {
            platform::host::HostSystem system = platform::host::installedHostSystem();
            system.loopback = nullptr;
            platform::host::installHostSystem(system);
        } else {
            installAudioHostChoice(nullptr);
        }
    }
};

} // namespace

int runExternalSourceListing(const QString &audioHost)
{
    // Has to be a named local: a temporary would be destroyed before the listing is made.
    const OneShotHost host(audioHost);
    printLine(listExternalSources());
    return 0;
}

int runExternalProcessProbe(std::uint32_t pid, const QString &audioHost)
{
    const OneShotHost host(audioHost);
    const QJsonObject result = probeExternalProcess(pid);
    printLine(result);
    // A missing or non-boolean "ok" reads as false and gives exit code 1.
    return result.value(QStringLiteral("ok")).toBool() ? 0 : 1;
}

} // namespace zolv::engine
