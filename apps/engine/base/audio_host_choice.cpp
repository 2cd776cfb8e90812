/*
 * Decides whether the engine's audio runs on a sound server or on a simulated world, builds the
 * services for that side and names them in the installed host system. chooseAudioHost() tries the
 * server when it is wanted and goes on to the simulated world when that attempt ends neither
 * connected nor stalled; both paths fill the same struct. installAudioHostChoice() then lays the
 * choice's services over the installed host system and takes ownership of the choice in a single
 * static, which audioHostChoice() reads. The host system gets plain pointers into the choice, so
 * the choice has to live as long as they are installed.
 */
#include "apps/engine/base/audio_host_choice.h"

#include "apps/engine/base/engine_log.h"
#include "platform/host/audio/sim_routing/sim_application_defaults.h"
#include "platform/host/audio/sim_routing/sim_render_graph.h"
#include "platform/host/audio/sim_routing/sim_route_endpoints.h"
#include "platform/host/audio/sim_world/sim_audio_world.h"
#include "platform/host/host_system.h"
#include "platform/host/pulse/endpoints/pulse_endpoint_catalog.h"
#include "platform/host/pulse/endpoints/pulse_endpoint_devices.h"
#include "platform/host/pulse/loopback/pulse_audio_loopback.h"
#include "platform/host/pulse/routing/pulse_application_defaults.h"
#include "platform/host/pulse/routing/pulse_route_endpoints.h"

#include <QFile>
#include <QJsonDocument>

namespace zolv::engine {

namespace {

// These two are the accepted option values. kSimulated is also the state's "kind", while the
// server's kind is written "soundServer", not "server".
const QString kServer = QStringLiteral("server");
const QString kSimulated = QStringLiteral("simulated");
const QString kServerGone = QStringLiteral("声音服务器已断开，音频将在其恢复后继续");
const QString kServerStalled = QStringLiteral("声音服务器没有响应，音频将在其恢复后继续");

std::unique_ptr<AudioHostChoice> &installed()
{
    static std::unique_ptr<AudioHostChoice> choice;
    return choice;
}

// The players a world description declares ("renderStreams"), playing on its render endpoints, as
// the loopback of the engine's captures; null when it declares none or no process system is there.
std::unique_ptr<platform::host::AudioLoopback> describedPlayers(const QJsonObject &description,
                                                                platform::host::Services &services)
{
    std::vector<platform::host::SimRenderStream> streams;
    QString error;
    const platform::host::ProcessSystem *processes = platform::host::installedHostSystem().processes;
    if (!processes || !description.contains(QStringLiteral("renderStreams")))
        return nullptr;
    // One unusable entry list costs all the players, not the world: the caller then has a null
    // loopback and goes on.
    if (!platform::host::SimRenderStream::listFromJson(description.value(QStringLiteral("renderStreams")).toArray(),
                                                       streams, &error)) {
        writeEngineLog(QStringLiteral("The audio world's players are not used: %1.").arg(error));
        return nullptr;
    }
    auto graph = std::make_unique<platform::host::SimRenderGraph>(services, *processes);
    std::vector<std::u16string> renderEndpoints;
    for (const QJsonValue &entry : description.value(QStringLiteral("endpoints")).toArray()) {
        const QJsonObject endpoint = entry.toObject();
        // An endpoint without a "flow" counts as render: {"id": "a"} is taken, {"id": "b", "flow":
        // "capture"} is not.
        if (endpoint.value(QStringLiteral("flow")).toString(QStringLiteral("render")) == QLatin1String("render"))
            renderEndpoints.push_back(endpoint.value(QStringLiteral("id")).toString().toStdU16String());
    }
    graph->setEndpoints(std::move(renderEndpoints));
    for (const platform::host::SimRenderStream &stream : streams)
        graph->play(stream);
    // A test may have the platform refuse capture activations ({"activationResult": HRESULT}): every
    // one, or the first "activationResultCount" of them.
    const QJsonObject script = description.value(QStringLiteral("loopbackScript")).toObject();
    if (script.contains(QStringLiteral("activationResult"))) {
        platform::host::SimLoopbackScript refusal;
        // JSON has no hexadecimal, so the code is a decimal number that may exceed a signed 32-bit
        // int. Reading it as 64 bits and then narrowing keeps the bits: 2147942405 and -2147024891
        // both give 0x80070005.
        refusal.activationResult =
            platform::host::hresultValue(std::uint32_t(script.value(QStringLiteral("activationResult")).toInteger()));
        refusal.activationResultCount = script.value(QStringLiteral("activationResultCount")).toInt(-1);
        graph->setScript(refusal);
    }
    return graph;
}

// Empty when the variable is unset, the file cannot be opened or its JSON is not an object. It
// logs nothing, since simulatedWorld() reads the same file and reports these cases; an empty
// object simply declares no players.
QJsonObject describedWorld()
{
    const QString path = qEnvironmentVariable("ZOLV_AUDIO_WORLD");
    QFile file(path);
    return path.isEmpty() || !file.open(QIODevice::ReadOnly) ? QJsonObject()
                                                              : QJsonDocument::fromJson(file.readAll()).object();
}

// The simulated world: the one ZOLV_AUDIO_WORLD describes (an unusable description is logged and
// leaves the world empty), else an empty one.
std::unique_ptr<platform::host::SimAudioWorld> simulatedWorld(platform::host::Services &services)
{
    auto world = std::make_unique<platform::host::SimAudioWorld>(services);
    const QString path = qEnvironmentVariable("ZOLV_AUDIO_WORLD");
    if (path.isEmpty())
        return world;
    QFile file(path);
    // This text stands unless loadDescription() replaces it. That call is skipped when the
    // document is not an object, so a file holding [1] is logged with this reason too.
    QString error = QStringLiteral("cannot be read");
    const QJsonDocument description =
        file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()) : QJsonDocument();
    if (!description.isObject() || !world->loadDescription(description.object(), &error))
        writeEngineLog(QStringLiteral("The audio world description %1 is not used: %2.").arg(path, error));
    return world;
}

// The simulated world's route endpoints, on its render graph when it has one (so that the graph's
// players follow the defaults); every role's default starts on the render endpoint the description
// marks as the default.
std::unique_ptr<platform::host::RouteEndpoints> simulatedRouteEndpoints(platform::host::SimAudioWorld &world,
                                                                        platform::host::AudioLoopback *loopback)
{
    // The cast gives null for a null loopback, which is the case when the description declares no
    // players.
    auto endpoints = std::make_unique<platform::host::SimRouteEndpoints>(
        world, dynamic_cast<platform::host::SimRenderGraph *>(loopback));
    for (const platform::host::SimEndpoint &endpoint : world.endpoints()) {
        // The first render endpoint marked as default wins and ends the search; with none marked,
        // no default is set here.
        if (endpoint.flow == platform::host::SimFlow::Render && endpoint.facts.isDefault) {
            for (std::uint32_t role = 0; role < 3; ++role)
                endpoints->changeDefault(role, endpoint.id);
            break;
        }
    }
    return endpoints;
}

} // namespace

AudioHostChoice::AudioHostChoice() = default;
// Defined here because the header only forward-declares the server classes, and the owning
// pointers need them complete. Members go in reverse order of declaration, so the policy, route
// endpoints, loopback and catalog are destroyed before the devices they were built on.
AudioHostChoice::~AudioHostChoice() = default;

platform::host::HostSystem AudioHostChoice::hostSystem(platform::host::HostSystem base) const
{
    // The catalog goes first because it returns a whole host system; the single fields are then
    // set on top. A service this choice lacks leaves the field of `base` as it was.
    if (catalog)
        base = catalog->hostSystem(base);
    if (loopback)
        base.loopback = loopback.get();
    if (routeEndpoints)
        base.routeEndpoints = routeEndpoints.get();
    if (policy)
        base.policy = policy.get();
    return base;
}

QJsonObject AudioHostChoice::stateField() const
{
    return stateFieldOf(stateReadings());
}

AudioHostChoice::StateReadings AudioHostChoice::stateReadings() const
{
    QString missing = soundServerMissing;
    // The live state of the server replaces the text from the start, and a lost connection is
    // reported ahead of a missing answer. On the simulated world `server` is null, so the text
    // from the start stays.
    if (server && !server->connected())
        missing = kServerGone;
    else if (server && !server->answering())
        missing = kServerStalled;
    return {kind == Kind::SoundServer, missing};
}

QJsonObject AudioHostChoice::stateFieldOf(const StateReadings &readings)
{
    return QJsonObject{
        {QStringLiteral("kind"), readings.soundServer ? QStringLiteral("soundServer") : kSimulated},
        {QStringLiteral("soundServerMissing"), readings.missing},
    };
}

QString requestedAudioHost(const QString &optionValue)
{
    // A non-empty option hides the variable even when it is not recognised: "foo" gives automatic
    // although ZOLV_AUDIO_HOST says "server". Case and outer blanks do not matter.
    const QString value = (optionValue.isEmpty() ? qEnvironmentVariable("ZOLV_AUDIO_HOST") : optionValue).trimmed().toLower();
    return value == kServer || value == kSimulated ? value : QString();
}

std::unique_ptr<AudioHostChoice> chooseAudioHost(const QString &requested, bool isolated,
                                                 platform::host::Services &services, int connectTimeoutMs)
{
    auto choice = std::make_unique<AudioHostChoice>();
    // A described simulated world is what a test asked for.
    const bool described = !qEnvironmentVariableIsEmpty("ZOLV_AUDIO_WORLD");
    // An explicit "server" is tried even in isolated storage or with a described world; automatic
    // tries it only when neither applies.
    const bool wantServer = requested == kServer || (requested.isEmpty() && !isolated && !described);
    if (wantServer) {
        platform::host::PulseEndpointDevices::Options options;
        options.connectTimeoutMs = connectTimeoutMs;
        auto server = std::make_unique<platform::host::PulseEndpointDevices>(options);
        QString error;
        bool stalled = false;
        const bool connected = server->connect(&error, &stalled);
        if (connected || stalled) {
            if (!connected) {
                // A server that is there but slow (one starting beside the engine at login) is
                // waited for as one that stalls mid-run: the engine's device watcher connects once it
                // answers. Until then no call on the devices waits for it.
                server->setReconnectOnUse(false);
                writeEngineLog(QStringLiteral("The sound server does not answer yet: %1; audio waits for it.").arg(error));
            }
            choice->kind = AudioHostChoice::Kind::SoundServer;
            // Both plain pointers are taken before `server` is moved into `devices` below. The
            // move hands over ownership but leaves the object in place, so they and the references
            // given to the services stay valid.
            choice->directory = server.get();
            choice->server = server.get();
            choice->catalog = std::make_unique<platform::host::PulseEndpointCatalog>(*server);
            choice->loopback = std::make_unique<platform::host::PulseAudioLoopback>(*server);
            choice->routeEndpoints = std::make_unique<platform::host::PulseRouteEndpoints>(*server);
            choice->policy = std::make_unique<platform::host::PulseApplicationDefaults>(*server);
            choice->devices = std::move(server);
            return choice;
        }
        // The state carries the users' text; the log keeps the client library's reason.
        choice->soundServerMissing = QStringLiteral("没有找到可用的声音服务器，音频未连接系统设备");
        writeEngineLog(QStringLiteral("No sound server: %1; audio runs on the simulated world.")
                           .arg(error.isEmpty() ? QStringLiteral("no sound server answered") : error));
    }
    auto world = simulatedWorld(services);
    // The players come before the route endpoints, which take a pointer to their graph. `kind`,
    // `server`, `directory` and `catalog` keep their defaults on this path.
    choice->loopback = describedPlayers(describedWorld(), services);
    choice->routeEndpoints = simulatedRouteEndpoints(*world, choice->loopback.get());
    choice->policy = std::make_unique<platform::host::SimApplicationDefaults>();
    choice->devices = std::move(world);
    return choice;
}

// Not owning: the pointer is good until the next installAudioHostChoice(), which destroys the
// choice it names.
AudioHostChoice *audioHostChoice()
{
    return installed().get();
}

void installAudioHostChoice(std::unique_ptr<AudioHostChoice> choice)
{
    // The host system stops naming the old choice's services before they go.
    platform::host::HostSystem system = platform::host::installedHostSystem();
    if (const AudioHostChoice *previous = installed().get()) {
        // The catalog's endpoints pointer is only reachable through a host system, so one is made
        // from an empty base to compare with. Here and below, a field that no longer names the old
        // choice's service is left alone.
        if (previous->catalog && system.endpoints == previous->hostSystem({}).endpoints) {
            system.endpoints = nullptr;
            system.deviceNodes = nullptr;
        }
        if (previous->loopback && system.loopback == previous->loopback.get())
            system.loopback = nullptr;
        if (previous->routeEndpoints && system.routeEndpoints == previous->routeEndpoints.get())
            system.routeEndpoints = nullptr;
        if (previous->policy && system.policy == previous->policy.get())
            system.policy = nullptr;
    }
    // A null choice only takes the old services out. Going from the server to the simulated world
    // leaves the old catalog's two fields null, since the new choice has no catalog to fill them.
    if (choice)
        system = choice->hostSystem(system);
    platform::host::installHostSystem(system);
    // This assignment destroys the previous choice, so it has to follow the installation above.
    installed() = std::move(choice);
}

} // namespace zolv::engine
