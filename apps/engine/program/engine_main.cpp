/*
 * Turns the command line into one run of the engine program. engineMain prepares the Qt
 * application and audio scheduling, hands over to the guardian if its argument is present, and
 * otherwise parses the options and picks a self-test, a one-shot query or the server. The server
 * takes its lock, clears a stale socket, installs signal handling and the audio host choice, and
 * only then creates the Runtime and listens. Self-tests and the server leave through boundedExit,
 * while the one-shot modes return or end directly.
 */
#include "apps/engine/program/engine_main.h"

#include "apps/engine/base/audio_host_choice.h"
#include "apps/engine/base/engine_log.h"
#include "apps/engine/devices/probe/input_probe.h"
#include "apps/engine/devices/discovery_sources/product_device_discovery.h"
#include "apps/engine/external_sources/external_source_modes.h"
#include "apps/engine/program/bounded_exit.h"
#include "apps/engine/program/engine_lock.h"
#include "apps/engine/program/self_test_modes.h"
#include "apps/engine/runtime/runtime.h"
#include "apps/engine/storage/isolated_storage.h"
#include "platform/host/local_socket.h"
#include "platform/host/owner_lock.h"
#include "platform/host/pulse/endpoints/pulse_endpoint_devices.h"
#include "platform/host/realtime/realtime_kit_broker.h"
#include "platform/host/termination_signals.h"
#include "platform/host/timing/audio_thread_setup.h"
#include "platform/route_guardian/process/guardian/system_route_guardian.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace zolv::engine {

namespace {

constexpr char kGuardianArgument[] = "--system-route-guardian";
constexpr int kExitFailure = 1;
constexpr int kExitRefused = 2;
// 2^32 - 1, the largest value that fits the 32-bit id runOneShot passes on, so its cast loses
// nothing.
constexpr quint64 kLargestProcessId = 4294967295u;

// Holds the option objects that are both registered with the parser and used later to query it, so
// each name is spelled in one place. An option with a third string takes a value; the others are
// plain switches.
struct EngineOptions
{
    QCommandLineOption socket{QStringLiteral("socket"), QStringLiteral("Local control socket"), QStringLiteral("name")};
    QCommandLineOption listDevices{QStringLiteral("list-devices"), QStringLiteral("Enumerate devices without opening capture")};
    QCommandLineOption listExternalSources{QStringLiteral("list-external-sources"),
                                           QStringLiteral("Enumerate loopback sources without opening capture")};
    QCommandLineOption selfTest{QStringLiteral("self-test"), QStringLiteral("Run deterministic audio IO checks without devices")};
    QCommandLineOption isolatedTestSettings{QStringLiteral("isolated-test-settings"),
                                            QStringLiteral("Diagnostic only: use temporary settings without modifying user preferences")};
    QCommandLineOption sceneSettingsSelfTest{QStringLiteral("scene-settings-self-test"),
                                             QStringLiteral("Run scene persistence transactions without sockets or audio devices")};
    QCommandLineOption tuningSelfTest{QStringLiteral("tuning-self-test"),
                                      QStringLiteral("Run local smart tuning transactions without sockets or audio devices")};
    QCommandLineOption routingSafetySelfTest{
        QStringLiteral("routing-safety-self-test"),
        QStringLiteral("Run routing capability and copy-monitor contracts without sockets or audio devices")};
    QCommandLineOption probeInput{QStringLiteral("probe-input"),
                                  QStringLiteral("Diagnostic: capture this input for 2 seconds, meter only; no output or recording"),
                                  QStringLiteral("device-id")};
    QCommandLineOption probeExternalProcess{QStringLiteral("probe-external-process"),
                                            QStringLiteral("Diagnostic: meter one process tree for 2 seconds; no output or recording"),
                                            QStringLiteral("pid")};
    QCommandLineOption audioHost{QStringLiteral("audio-host"),
                                 QStringLiteral("Audio endpoints: server (the desktop's sound server) or simulated"),
                                 QStringLiteral("kind")};
    QCommandLineOption configureLiveDevice{
        QStringLiteral("configure-live-device"),
        QStringLiteral("Verify Zolv native device, or configure the legacy current-user device; no audio/default-device changes")};

    void addTo(QCommandLineParser &parser) const
    {
        parser.addHelpOption();
        // An option declared above but left out of this list would be unknown to the parser and
        // rejected on the command line.
        for (const QCommandLineOption *option : {&socket, &listDevices, &listExternalSources, &selfTest, &isolatedTestSettings,
                                                 &sceneSettingsSelfTest, &tuningSelfTest, &routingSafetySelfTest, &probeInput,
                                                 &probeExternalProcess, &audioHost, &configureLiveDevice})
            parser.addOption(*option);
    }
};

// The parser's own way with a bad option: the reason and the usage on standard error.
int refuseStrayWord(const QCommandLineParser &parser, const QString &word)
{
    const QString text = QStringLiteral("Unknown argument '%1'.\n\n").arg(word) + parser.helpText();
    std::fputs(text.toLocal8Bit().constData(), stderr);
    std::fflush(stderr);
    return kExitFailure;
}

// An unsigned decimal process id below 2^32; anything else is refused.
bool parseProcessId(const QString &text, quint64 *processId)
{
    // Without this check an empty text would skip the loop and be accepted as process 0.
    if (text.isEmpty())
        return false;
    quint64 value = 0;
    for (const QChar character : text) {
        if (character < QLatin1Char('0') || character > QLatin1Char('9'))
            return false;
        // The limit is tested after each digit, so value is at most 4294967295 before the
        // multiplication and the result stays far inside 64 bits. For "4294967296" the first nine
        // digits give 429496729, the last makes 4294967296, and the text is refused. The output is
        // written only on success.
        value = value * 10 + quint64(character.unicode() - '0');
        if (value > kLargestProcessId)
            return false;
    }
    *processId = value;
    return true;
}

// One-shot results: compact JSON and a line feed on standard output.
void printJson(const QJsonObject &object)
{
    const QByteArray text = QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
    std::fwrite(text.constData(), 1, std::size_t(text.size()), stdout);
    // The input probe ends with std::_Exit, which need not flush stdio, so the result has to leave
    // the buffer here.
    std::fflush(stdout);
}

// USERNAME wins over USER, and an empty variable counts as unset. With only USER=ann the name is
// "Zolv.Engine.v1.ann"; with neither set it ends in "user". The result also goes into the lock
// file name, so changing it changes which engines exclude each other.
QString defaultSocketName()
{
    QString user = qEnvironmentVariable("USERNAME");
    if (user.isEmpty())
        user = qEnvironmentVariable("USER");
    if (user.isEmpty())
        user = QStringLiteral("user");
    return QStringLiteral("Zolv.Engine.v1.") + user;
}

// Runs one self-test per process. If several options are given, scene settings wins over tuning
// and tuning over routing safety; the engine IO test is what remains for --self-test.
int runSelfTest(const QCommandLineParser &parser, const EngineOptions &options)
{
    // Storage is redirected before a check can run, and a failure here refuses the whole mode.
    if (!installIsolatedStorageRoot().ok)
        return kExitRefused;
    if (parser.isSet(options.sceneSettingsSelfTest))
        return boundedExit(runSceneSettingsMode(SelfTestChecks::engineOwn(), stdout, stderr));
    if (parser.isSet(options.tuningSelfTest))
        return boundedExit(runTuningMode(SelfTestChecks::engineOwn(), stdout, stderr));
    if (parser.isSet(options.routingSafetySelfTest))
        return boundedExit(runRoutingSafetyMode(SelfTestChecks::engineOwn(), stdout, stderr));
    return boundedExit(runEngineIoMode(SelfTestChecks::engineOwn(), stdout));
}

// Answers one query and ends. The order of the tests below is the precedence when several options
// are given: device list, external source list, input probe, process probe.
int runOneShot(const QCommandLineParser &parser, const EngineOptions &options)
{
    // Declared at function level because QTemporaryDir deletes its directory when destroyed: the
    // settings must last until the chosen query is done.
    std::unique_ptr<QTemporaryDir> temporarySettings;
    if (parser.isSet(options.isolatedTestSettings)) {
        temporarySettings = std::make_unique<QTemporaryDir>();
        if (!installTemporarySettings(*temporarySettings))
            return kExitFailure;
    }
    if (parser.isSet(options.listDevices)) {
        // The same inventory, with the same ids, as the engine serves on the host it would choose.
        const bool described = !qEnvironmentVariableIsEmpty("ZOLV_AUDIO_WORLD");
        // A non-empty ZOLV_AUDIO_WORLD skips the host choice, and --audio-host with it. Otherwise
        // the choice is installed for this one discovery and taken out again before returning.
        if (!described)
            installAudioHostChoice(chooseAudioHost(requestedAudioHost(parser.value(options.audioHost)), false,
                                                   platform::host::realServices()));
        printJson(ProductDeviceDiscovery::forThisProcess(false)->discoverDevices());
        if (!described)
            installAudioHostChoice(nullptr);
        return 0;
    }
    if (parser.isSet(options.listExternalSources))
        return runExternalSourceListing(parser.value(options.audioHost));
    if (parser.isSet(options.probeInput)) {
        const QJsonObject result = probeInput(parser.value(options.probeInput));
        printJson(result);
        // Qt's sound server back-end can abort in its own teardown at exit (a reply dispatched to a
        // context it has just freed); the result is out, so the process ends here.
        temporarySettings.reset();
        std::fflush(stderr);
        // std::_Exit runs no destructors, which is why the temporary directory is released by hand
        // above. A result whose "ok" is absent or false exits with 1.
        std::_Exit(result.value(QStringLiteral("ok")).toBool() ? 0 : 1);
    }
    // engineMain comes here only with one of four options set and three are handled above, so the
    // process probe is the one left.
    quint64 processId = 0;
    if (!parseProcessId(parser.value(options.probeExternalProcess), &processId)) {
        std::fputs("Invalid process ID\n", stderr);
        return kExitRefused;
    }
    return runExternalProcessProbe(std::uint32_t(processId), parser.value(options.audioHost));
}

// Runs the engine until its event loop quits. The order of the steps matters: the data location
// and socket name decide the lock, the lock gives the right to remove an old socket file, and the
// Runtime starts only after that.
int runServer(const QCommandLineParser &parser, const EngineOptions &options)
{
    const bool isolated = parser.isSet(options.isolatedTestSettings);
    const QString givenSocket = parser.value(options.socket);
    // A null pointer keeps "no --socket given" distinct from a --socket with an empty name.
    if (isolated && !installIsolatedServerRoot(parser.isSet(options.socket) ? &givenSocket : nullptr))
        return kExitRefused;
    // Asked for only after the isolated root is installed, because the lock directory and the lock
    // name are both built from the answer.
    const QString dataLocation = writableStorageLocation(QStandardPaths::AppLocalDataLocation);
    const QString socketName = parser.isSet(options.socket) ? givenSocket : defaultSocketName();

    const QString lockDirectory = dataLocation + QStringLiteral("/locks");
    // An empty location is refused first, since the directory would otherwise be "/locks" at the
    // root of the file system. mkpath also succeeds when the directory exists already.
    if (dataLocation.isEmpty() || !QDir().mkpath(lockDirectory)) {
        std::fputs("Cannot create the private Zolv engine lock directory.\n", stderr);
        return kExitRefused;
    }
    // Stays in scope until this function returns, so the lock object outlives the Runtime and the
    // wait in boundedExit.
    platform::host::OwnerLock lock(lockDirectory + QLatin1Char('/') + engineLockFileName(dataLocation, socketName));
    if (!lock.tryLock()) {
        std::fprintf(stderr,
                     "Cannot acquire Zolv engine process lock; another instance may already own this user/socket (error %d).\n",
                     lock.errorCode());
        return kExitRefused;
    }
    // The lock makes this engine the owner of the name: a socket file left by a dead owner may go now.
    QString socketPath, socketError;
    // A failure here does not stop the start; whether the name can be used is settled by
    // listenControlSocket.
    if (platform::host::localSocketPath(socketName, &socketPath, &socketError))
        platform::host::removeStaleLocalSocket(socketPath, &socketError);

    // From here on a session end, `kill` or a terminal quits in order; a signal that comes before the
    // event loop runs waits in the pipe.
    platform::host::TerminationSignals terminationSignals;
    QString signalError;
    // A failed installation is only logged: the engine still runs, but without the ordered quit on
    // a signal.
    if (!terminationSignals.install(&signalError))
        writeEngineLog(QStringLiteral("Termination signals end the engine at once: %1.").arg(signalError));

    // Installed before createRuntime, so that the choice is in place while the Runtime is built.
    installAudioHostChoice(chooseAudioHost(requestedAudioHost(parser.value(options.audioHost)), isolated,
                                           platform::host::realServices()));
    std::unique_ptr<Runtime> runtime = createRuntime(!isolated);
    using platform::host::TerminationSignals;
    // The Runtime is also the connection's context object, so destroying it drops the connection.
    // terminationSignals lives longer, and a late signal would otherwise call through the captured
    // raw pointer.
    QObject::connect(&terminationSignals, &TerminationSignals::received, runtime.get(), [engine = runtime.get()](int signalNumber) {
        writeEngineLog(QStringLiteral("Received %1; quitting in order.").arg(TerminationSignals::signalName(signalNumber)));
        engine->quitInOrder();
    });
    if (!runtime->listenControlSocket(socketName)) {
        std::fputs("Cannot listen on Zolv engine socket; another instance may already own it.\n", stderr);
        runtime.reset();
        boundedExit(kExitRefused);
        return kExitRefused;
    }
    const int code = QCoreApplication::exec();
    // The Runtime must be gone before boundedExit, whose deadline is meant for the threads that
    // outlive it. Calling it earlier would spend the deadline on threads the Runtime still keeps
    // alive.
    runtime.reset();
    return boundedExit(code);
}

} // namespace

int guardianMain()
{
    std::unique_ptr<AudioHostChoice> choice =
        chooseAudioHost(requestedAudioHost(QString()), false, platform::host::realServices());
    // Read before the choice is moved away below, after which the pointer is null.
    const bool simulated = choice->kind == AudioHostChoice::Kind::Simulated;
    // No device watcher runs here: a server that did not answer yet is connected by the next call
    // that needs it, as after a loss.
    if (choice->server)
        choice->server->setReconnectOnUse(true);
    installAudioHostChoice(std::move(choice));
    // On the simulated world the guardian lists the endpoints of the machine its engine lists.
    if (simulated) {
        QString error;
        simulatedWorldFromEnvironment(&error);
    }
    return platform::route_guardian::runSystemRouteGuardian();
}

int engineMain(int argc, char **argv)
{
    // Set before Qt Multimedia can load its back-end, which is when it reads this variable. A
    // value already in the environment is kept.
    if (qEnvironmentVariableIsEmpty("QT_MEDIA_BACKEND"))
        qputenv("QT_MEDIA_BACKEND", "ffmpeg");

    QCoreApplication application(argc, argv);
    // Qt builds its per-application storage paths from these two names, so they are set before a
    // storage location is asked for.
    QCoreApplication::setOrganizationName(QStringLiteral("Zolv"));
    QCoreApplication::setApplicationName(QStringLiteral("Zolv.Engine"));
    // Audio threads that the system refuses a real-time priority ask the desktop's broker for one.
    static platform::host::RealtimeKitBroker realtimeKit;
    // The broker is static because its address is handed over here and must stay valid for threads
    // that outlast this function's locals.
    platform::host::installProAudioScheduling({nullptr, &realtimeKit});

    // Tested on the raw arguments because the guardian argument is not among EngineOptions: the
    // parser would report it as unknown and exit.
    if (QCoreApplication::arguments().contains(QLatin1String(kGuardianArgument)))
        return guardianMain();

    QCommandLineParser parser;
    const EngineOptions options;
    options.addTo(parser);
    // process ends the program itself for --help and for unknown options, so the code below sees
    // only options that parsed.
    parser.process(application);
    // Every word the engine takes is an option: a stray word (an option without its dashes) is a
    // mistake, never a request to start the server.
    if (!parser.positionalArguments().isEmpty())
        return refuseStrayWord(parser, parser.positionalArguments().constFirst());

    if (parser.isSet(options.configureLiveDevice)) {
        std::fputs("Mac aggregate device configuration is unavailable on this platform\n", stderr);
        return kExitRefused;
    }
    // Self-tests win over one-shot queries. --socket, --audio-host and --isolated-test-settings
    // select no mode, so a command line with just these starts the server.
    if (parser.isSet(options.sceneSettingsSelfTest) || parser.isSet(options.selfTest)
        || parser.isSet(options.routingSafetySelfTest) || parser.isSet(options.tuningSelfTest))
        return runSelfTest(parser, options);
    if (parser.isSet(options.listDevices) || parser.isSet(options.listExternalSources) || parser.isSet(options.probeInput)
        || parser.isSet(options.probeExternalProcess))
        return runOneShot(parser, options);
    return runServer(parser, options);
}

} // namespace zolv::engine
