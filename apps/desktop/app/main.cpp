// The desktop program's entry point: options, one-shot probes, the single-instance lock, the Backend
// and the QML engine, the tray, then the event loop.

#include "apps/desktop/app/application_quit_guard.h"
#include "apps/desktop/app/diagnostic_run.h"
#include "apps/desktop/app/hotkey_actions.h"
#include "apps/desktop/app/image_providers.h"
#include "apps/desktop/app/process_usage.h"
#include "apps/desktop/app/program_options.h"
#include "apps/desktop/app/timed_modes.h"
#include "apps/desktop/backend/backend.h"
#include "apps/desktop/backend/product_files/product_file.h"
#include "apps/desktop/backend/program_version.h"
#include "apps/desktop/backend/system/desktop_storage.h"
#include "apps/desktop/shortcuts/effect_shortcut_router.h"
#include "apps/desktop/shortcuts/effect_shortcuts.h"
#include "apps/desktop/shortcuts/hotkeys.h"
#include "apps/desktop/update/software_update.h"
#include "apps/desktop/update/update_hand_over.h"
#include "apps/desktop/update/update_installer.h"
#include "platform/host/termination_signals.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFont>
#include <QIcon>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QMenu>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickWindow>
#include <QSslSocket>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <memory>
#include <utility>

using zolv::desktop::Backend;
using zolv::desktop::IsolatedEngine;
using zolv::desktop::ProgramOptions;
using zolv::desktop::StartupClock;
using zolv::desktop::printDiagnostic;

namespace {

constexpr int kLockWaitMs = 100;
// These codes reach the caller as the process exit status, so a script can tell why a run ended;
// keep them distinct.
constexpr int kExitLockHeld = 2;
constexpr int kExitNoRootObject = 3;
constexpr int kExitScreenshotFailed = 4;
constexpr int kExitTlsUnavailable = 8;
// A smaller exit-after value is ignored, not raised to this minimum.
constexpr int kMinimumExitAfterMs = 1000;
// These three delays depend on their order: compact mode at 200 ms and the dialog at 350 ms are
// both set going well before the screenshot at 2200 ms, so a run that combines the options
// captures their effect.
constexpr int kCompactDelayMs = 200;
constexpr int kDialogDelayMs = 350;
constexpr int kScreenshotDelayMs = 2200;
constexpr int kTrayMessageMs = 10000;
constexpr int kFirstUpdateCheckMs = 10000;
// Six hours: 6 × 60 × 60 × 1000 ms.
constexpr int kUpdateCheckIntervalMs = 21600000;

// A value already in the environment wins, so a user can choose another backend from outside. A
// variable that is set but empty counts as unset.
void setDefaultEnvironment(const char *name, const char *value)
{
    if (qEnvironmentVariableIsEmpty(name))
        qputenv(name, value);
}

// The active backend's name is printed in both cases, and the result is the exit code: 0 when TLS
// is usable, 8 otherwise.
int reportTlsBackend()
{
    const bool usable = QSslSocket::supportsSsl();
    std::printf("Zolv update HTTPS backend: %s (%s)\n", usable ? "ready" : "unavailable", qPrintable(QSslSocket::activeBackend()));
    std::fflush(stdout);
    return usable ? 0 : kExitTlsUnavailable;
}

void printQmlWarnings(const QList<QQmlError> &warnings)
{
    // The temporary byte arrays live until the end of the fprintf call, which is what keeps their
    // constData pointers valid.
    for (const QQmlError &warning : warnings)
        std::fprintf(stderr, "Zolv QML load: %s:%d: %s\n", warning.url().toString().toLocal8Bit().constData(), warning.line(),
                     warning.description().toLocal8Bit().constData());
    std::fflush(stderr);
}

} // namespace

// The long-lived objects are unique pointers so that the end of this function can destroy them in
// a chosen order. Many of them hold raw pointers to one another; an early return destroys them in
// reverse order of declaration, so a new object belongs after the ones it points to.
int main(int argc, char *argv[])
{
    setDefaultEnvironment("QT_MEDIA_BACKEND", "ffmpeg");
    StartupClock startup;
    // Started before QApplication is built, so the later marks include the time Qt itself needs to
    // start.
    startup.clock.start();
    // The basic loop renders on the GUI thread. The scene graph reads this variable when it sets
    // up its first window, so it has to be in place before the QML loads.
    setDefaultEnvironment("QSG_RENDER_LOOP", "basic");

    QApplication application(argc, argv);
    // The program lives on in the tray without a window. It ends through a quit request, not by
    // closing the window.
    QApplication::setQuitOnLastWindowClosed(false);
    // Set before any settings or standard location is asked for, because Qt builds those paths
    // from the organization and application names.
    QApplication::setOrganizationName(QStringLiteral("Zolv"));
    QApplication::setApplicationName(QStringLiteral("Zolv"));
    QApplication::setApplicationVersion(QString::fromLatin1(zolv::desktop::kProgramVersion));
    QApplication::setFont(QFont(QStringLiteral("Noto Sans CJK SC"), 10));
    QFont font = QApplication::font();
    // A style name takes precedence over the weight in font matching, so it is cleared first for
    // bold to take effect.
    font.setStyleName(QString());
    font.setWeight(QFont::Bold);
    QApplication::setFont(font);
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/assets/brand-mark.png")));
    // The Quick Controls style, chosen before the QML engine exists.
    qputenv("QT_QUICK_CONTROLS_STYLE", "Basic");
    startup.applicationReadyMs = startup.now();

    QCommandLineParser parser;
    const ProgramOptions options;
    options.addTo(parser);
    parser.process(application);

    // The probes return before storage is prepared and the lock is taken, so they also work while
    // the program is running.
    if (parser.isSet(options.updateTlsSelfTest))
        return reportTlsBackend();
    if (parser.isSet(options.microphonePermission) || parser.isSet(options.requestMicrophone)) {
        std::printf("Microphone permission: %s\n", "granted");
        std::fflush(stdout);
        return 0;
    }
    const bool smoke = parser.isSet(options.smoke);
    const bool diagnosticSettings = parser.isSet(options.isolatedTestSettings);
    // Smoke wins when both options are given: the run is then not isolated, but diagnosticSettings
    // stays true, so the smoke storage is told of it and the first frame is still reported.
    const bool isolated = diagnosticSettings && !smoke;

    // Declared out here because the temporary directory is deleted with this object and must
    // outlast everything that keeps files in it.
    std::unique_ptr<QTemporaryDir> smokeDirectory;
    QString isolatedRoot;
    if (smoke) {
        smokeDirectory = std::make_unique<QTemporaryDir>();
        if (!zolv::desktop::prepareSmokeStorage(*smokeDirectory, diagnosticSettings))
            return zolv::desktop::kExitStorageRejected;
    } else if (isolated) {
        isolatedRoot = zolv::desktop::prepareIsolatedStorage();
        if (isolatedRoot.isEmpty())
            return zolv::desktop::kExitStorageRejected;
    }

    // Asked for after the smoke or isolated storage has been prepared, so a location changed by
    // that step is already in effect.
    const QString configurationDirectory = zolv::desktop::writableStorageLocation(QStandardPaths::AppConfigLocation);
    // A directory that cannot be made ends an isolated run here. An ordinary run goes on to the
    // lock file, which cannot be created in a missing directory either.
    if (!QDir().mkpath(configurationDirectory) && isolated)
        return zolv::desktop::kExitStorageRejected;
    std::unique_ptr<QLockFile> lock;
    // Smoke runs take no lock, so one can run beside the open program.
    if (!smoke) {
        lock = std::make_unique<QLockFile>(configurationDirectory + QStringLiteral("/desktop.lock"));
        // A second instance gives up after 100 ms and leaves before it has built a Backend.
        if (!lock->tryLock(kLockWaitMs))
            return kExitLockHeld;
    }

    // Built before the objects that keep a raw pointer to it, and destroyed after them.
    auto backend = std::make_unique<Backend>();
    // Online update only in an ordinary run of the website edition whose product file names a release
    // repository; a source build has no product file and so no updater.
    std::unique_ptr<zolv::desktop::SoftwareUpdate> softwareUpdate;
    // A run with a storage root of its own does not count as ordinary either, so it gets no
    // updater.
    if (backend->distributionChannel() == QLatin1String("website") && !smoke && !isolated && zolv::desktop::desktopStorageRoot().isEmpty()) {
        const QJsonValue repository = zolv::desktop::readProductFile(backend->productDirectory()).value(QStringLiteral("updateRepository"));
        // A missing key gives an undefined value that is not a string, so softwareUpdate stays
        // null, and everything below that needs it is skipped.
        if (repository.isString() && !repository.toString().isEmpty())
            softwareUpdate = std::make_unique<zolv::desktop::SoftwareUpdate>(
                repository.toString(), QString::fromLatin1(zolv::desktop::kProgramVersion),
                zolv::desktop::writableStorageLocation(QStandardPaths::CacheLocation) + QStringLiteral("/updates"), nullptr,
                zolv::desktop::SoftwareUpdate::platformKindFor(backend->distributionChannel()));
    }
    std::unique_ptr<zolv::desktop::UpdateHandOver> updateHandOver;
    std::unique_ptr<QTimer> updateCheckTimer;
    if (softwareUpdate) {
        // Keeps raw pointers to the updater and the backend, so it has to be destroyed before
        // both.
        updateHandOver = std::make_unique<zolv::desktop::UpdateHandOver>(
            softwareUpdate.get(), backend.get(), [](const QString &package, const QByteArray &digest) {
                return zolv::desktop::launchUpdateInstaller(package, digest);
            });
        updateCheckTimer = std::make_unique<QTimer>();
        updateCheckTimer->setInterval(kUpdateCheckIntervalMs);
        QObject::connect(updateCheckTimer.get(), &QTimer::timeout, softwareUpdate.get(), [update = softwareUpdate.get()] { update->check(false); });
        updateCheckTimer->start();
        // The interval timer first fires after a full interval, so this single shot provides the
        // early check. The automatic checks fall at about 10 seconds, 6 hours, 12 hours and so on.
        // With the updater as context object, a pending check is dropped once it is destroyed.
        QTimer::singleShot(kFirstUpdateCheckMs, softwareUpdate.get(), [update = softwareUpdate.get()] { update->check(false); });
    }
    auto quitGuard = std::make_unique<zolv::desktop::ApplicationQuitGuard>(&application, backend.get(), QString());
    startup.backendReadyMs = startup.now();
    if (isolated)
        zolv::desktop::connectIsolatedStateLine(backend.get(), startup);
    // Applied before the QML loads, so the window is built with the chosen theme instead of
    // changing to it afterwards.
    if (parser.isSet(options.theme))
        backend->setTheme(parser.value(options.theme));

    auto effectRouter = std::make_unique<zolv::desktop::EffectShortcutRouter>();
    // Built once by hand for the effects that exist already; the connection below covers later
    // changes. Its handler holds plain pointers to both objects, so the router has to go before
    // the backend.
    effectRouter->rebuildFromEffects(backend->effects());
    QObject::connect(backend.get(), &Backend::effectsChanged, effectRouter.get(),
                     [router = effectRouter.get(), backend = backend.get()] { router->rebuildFromEffects(backend->effects()); });
    QObject::connect(effectRouter.get(), &zolv::desktop::EffectShortcutRouter::activated, backend.get(), &Backend::activateEffectShortcut);
    QObject::connect(effectRouter.get(), &zolv::desktop::EffectShortcutRouter::released, backend.get(), &Backend::releaseEffectShortcut);

    auto hotkeys = std::make_unique<zolv::desktop::Hotkeys>(!smoke && !isolated);
    zolv::desktop::connectHotkeys(hotkeys.get(), backend.get(), effectRouter.get());
    // Without an X server no hotkey registers: the built-in sound keys then play inside the
    // program's own windows.
    std::unique_ptr<zolv::desktop::EffectShortcuts> effectShortcuts;
    // The X11 interface is null on any other platform plugin, such as Wayland or offscreen. On X11
    // effectShortcuts stays null, which the tests further down rely on.
    if (!application.nativeInterface<QNativeInterface::QX11Application>()) {
        effectShortcuts = std::make_unique<zolv::desktop::EffectShortcuts>();
        using zolv::desktop::EffectShortcutRouter;
        // Presses and releases carry the same source, Window, and the same id, so the router can
        // match a release to its press.
        QObject::connect(effectShortcuts.get(), &zolv::desktop::EffectShortcuts::activated, effectRouter.get(),
                         [router = effectRouter.get()](int id) { router->press(EffectShortcutRouter::Window, id); });
        QObject::connect(effectShortcuts.get(), &zolv::desktop::EffectShortcuts::released, effectRouter.get(),
                         [router = effectRouter.get()](int id) { router->release(EffectShortcutRouter::Window, id); });
    }

    // Asked once and used twice, for the QML property and for showing the icon, so the window and
    // the tray agree.
    const bool trayAvailable = !smoke && QSystemTrayIcon::isSystemTrayAvailable();
    auto engine = std::make_unique<QQmlApplicationEngine>();
    engine->addImportPath(QDir::toNativeSeparators(QCoreApplication::applicationDirPath() + QStringLiteral("/qml")));
    // Connected before the load, so errors in Main.qml itself reach stderr as well.
    QObject::connect(engine.get(), &QQmlEngine::warnings, &printQmlWarnings);
    QQmlContext *context = engine->rootContext();
    // Context properties are set before the load because bindings are evaluated while it runs. The
    // engine does not take ownership of these objects, so they must outlive it.
    context->setContextProperty(QStringLiteral("backend"), backend.get());
    // Set even without an updater: QML then sees null under a name that exists, and can test it.
    // The explicit QObject pointer type gives the null case the same type.
    context->setContextProperty(QStringLiteral("softwareUpdate"), QVariant::fromValue<QObject *>(softwareUpdate.get()));
    // The engine takes ownership of its image providers.
    engine->addImageProvider(QStringLiteral("process"), new zolv::desktop::ProcessIconProvider);
    engine->addImageProvider(QStringLiteral("pluginartwork"), new zolv::desktop::PluginArtworkProvider);
    context->setContextProperty(QStringLiteral("pluginArtworkAvailable"), true);
    zolv::desktop::installProcessUsage(engine.get(), backend.get());
    context->setContextProperty(QStringLiteral("hotkeys"), hotkeys.get());
    // Unlike softwareUpdate, this name is not defined at all when the object was not created.
    if (effectShortcuts)
        context->setContextProperty(QStringLiteral("effectShortcuts"), effectShortcuts.get());
    context->setContextProperty(QStringLiteral("systemTrayAvailable"), trayAvailable);
    // The platform the window draws for; visual checks may name another to see its branches.
    context->setContextProperty(QStringLiteral("platformName"), qEnvironmentVariable("ZOLV_PLATFORM_NAME"));
    startup.qmlLoadStartedMs = startup.now();
    engine->load(QUrl(QStringLiteral("qrc:/ui/Main.qml")));
    // A qrc file loads synchronously, so an empty list here means that Main.qml failed and not
    // that it is still loading.
    if (engine->rootObjects().isEmpty())
        return kExitNoRootObject;
    startup.qmlReadyMs = startup.now();
    // Null when the root object is not a Quick window, hence the tests of mainWindow below.
    auto *mainWindow = qobject_cast<QQuickWindow *>(engine->rootObjects().constFirst());
    // Set before the event loop runs, so no QML timer or queued call has fired yet.
    if (mainWindow && isolated)
        mainWindow->setProperty("autoStartEnabled", false);
    if (mainWindow && effectShortcuts) {
        effectShortcuts->setHostWindow(mainWindow);
        effectShortcuts->setBindings(zolv::desktop::EffectShortcuts::builtinBindings());
    }
    if (mainWindow && diagnosticSettings) {
        // frameSwapped fires for every frame. The exchange returns false once and true from then
        // on, so one line is printed; the flag is shared because the handler outlives this block.
        auto framePrinted = std::make_shared<bool>(false);
        QObject::connect(mainWindow, &QQuickWindow::frameSwapped, mainWindow, [mainWindow, &startup, framePrinted] {
            if (std::exchange(*framePrinted, true))
                return;
            // The direct connection runs this in the thread that swapped the frame, so the
            // reported time does not include a wait in an event queue.
            printDiagnostic("Zolv first frame: %s\n",
                            QJsonDocument(zolv::desktop::firstFrameReport(startup, mainWindow)).toJson(QJsonDocument::Compact).constData());
        }, Qt::DirectConnection);
    }
    if (mainWindow && parser.isSet(options.size))
        zolv::desktop::resizeFromSizeOption(mainWindow, parser.value(options.size));
    QObject::connect(backend.get(), &Backend::showMainRequested, mainWindow, [mainWindow] {
        if (!mainWindow)
            return;
        // showNormal also brings back a minimised or maximised window, raise puts it above the
        // others, and requestActivate asks for the keyboard.
        mainWindow->showNormal();
        mainWindow->raise();
        mainWindow->requestActivate();
    });
    // Declared before isolatedEngine, which keeps its address; the screenshot handler writes to it
    // from inside the event loop.
    int runExitCode = 0;
    auto isolatedEngine = std::make_unique<IsolatedEngine>(backend.get(), startup, &runExitCode);
    QObject::connect(backend.get(), &Backend::exitRequested, isolatedEngine.get(), &IsolatedEngine::onExitRequested);

    auto trayMenu = std::make_unique<QMenu>();
    auto tray = std::make_unique<QSystemTrayIcon>();
    tray->setIcon(QIcon(QStringLiteral(":/assets/brand-mark.png")));
    tray->setToolTip(QStringLiteral("Zolv"));
    QObject::connect(trayMenu->addAction(QCoreApplication::translate("Zolv", "打开完整面板")), &QAction::triggered, backend.get(),
                     &Backend::showMain);
    QObject::connect(trayMenu->addAction(QCoreApplication::translate("Zolv", "紧急静音")), &QAction::triggered, backend.get(), &Backend::panic);
    trayMenu->addSeparator();
    QObject::connect(trayMenu->addAction(QCoreApplication::translate("Zolv", "退出 Zolv")), &QAction::triggered, backend.get(),
                     &Backend::quitApp);
    // The tray icon does not own its menu, so the icon is destroyed before the menu at the end.
    tray->setContextMenu(trayMenu.get());
    // Holds a plain pointer to the tray icon, so the notifier has to be cleared before the icon
    // goes.
    quitGuard->setNotifier([tray = tray.get()](const QString &text) {
        tray->showMessage(QCoreApplication::translate("QObject", "Zolv 退出"), text, QSystemTrayIcon::Information, kTrayMessageMs);
    });
    QObject::connect(tray.get(), &QSystemTrayIcon::activated, backend.get(), [&backend](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::DoubleClick)
            emit backend->showMainRequested();
    });

    // A smoke run shows no tray icon and has no engine; it exercises the window alone.
    if (!smoke) {
        if (isolated)
            printDiagnostic("Zolv diagnostic tray start: elapsedMs=%lld\n", static_cast<long long>(startup.now()));
        if (trayAvailable)
            tray->show();
        if (isolated) {
            printDiagnostic("Zolv diagnostic tray ready: elapsedMs=%lld\n", static_cast<long long>(startup.now()));
            // An isolated run starts the engine that lies beside the program, on its own root and
            // on the backend's socket name, and connects only after that start succeeded. A failed
            // start ends the run before the event loop.
            if (!isolatedEngine->start(QCoreApplication::applicationDirPath() + QStringLiteral("/ZolvEngine"), isolatedRoot,
                                       backend->engineSocketName()))
                return zolv::desktop::kExitEngineNotStarted;
            backend->connectToEngine(false);
        } else {
            backend->connectToEngine(true);
        }
    }
    // A termination signal (a session end, `kill`, Ctrl+C in a terminal) becomes the application's
    // quit request, which the quit guard turns into the orderly quit.
    zolv::platform::host::TerminationSignals terminationSignals;
    QString signalError;
    // A failed install is not fatal: the reason goes to stderr and the run continues.
    if (terminationSignals.install(&signalError))
        QObject::connect(&terminationSignals, &zolv::platform::host::TerminationSignals::received, &application, &QCoreApplication::quit);
    else
        std::fprintf(stderr, "Zolv termination signals: %s\n", qPrintable(signalError));
    bool exitAfterValid = false;
    // Text that is not a number leaves the timer off, and so does 500; 1500 ends the run after a
    // second and a half through the same quit request as a signal.
    const int exitAfterMs = parser.value(options.exitAfter).toInt(&exitAfterValid);
    if (exitAfterValid && exitAfterMs >= kMinimumExitAfterMs)
        QTimer::singleShot(exitAfterMs, &application, &QCoreApplication::quit);
    if (mainWindow && parser.isSet(options.dialog))
        QTimer::singleShot(kDialogDelayMs, mainWindow,
                           [mainWindow, name = parser.value(options.dialog)] { zolv::desktop::openDialogByName(mainWindow, name); });
    if (mainWindow && parser.isSet(options.screenshot))
        QTimer::singleShot(kScreenshotDelayMs, mainWindow, [mainWindow, &runExitCode, &backend, smoke, path = parser.value(options.screenshot)] {
            // A failed save turns into exit code 4. In a smoke run it is passed straight to the
            // event loop as its result; otherwise it waits in runExitCode while the backend quits
            // in order.
            const bool saved = zolv::desktop::saveScreenshot(zolv::desktop::screenshotTarget(mainWindow), path);
            runExitCode = saved ? 0 : kExitScreenshotFailed;
            // A smoke run neither starts nor connects to an engine, so the orderly quit's wait for
            // one could only run out: it ends at once.
            if (smoke)
                QCoreApplication::exit(runExitCode);
            else
                backend->quitApp();
        });
    if (parser.isSet(options.compact) || parser.isSet(options.floatingMini))
        QTimer::singleShot(kCompactDelayMs, mainWindow, [mainWindow] { mainWindow->setProperty("compactMode", true); });

    // The loop's result goes through finish, which gives the process its exit code. A smoke
    // screenshot that failed, for example, leaves exec with 4, and finish receives that 4.
    const int code = isolatedEngine->finish(application.exec());
    // From here on objects go before the ones they point to. The notifier is first, because it
    // would otherwise still refer to the tray icon destroyed next.
    quitGuard->setNotifier({});
    tray.reset();
    trayMenu.reset();
    isolatedEngine.reset();
    // Destroys the window and its bindings while the context objects still exist. The shortcut
    // objects follow, with the router after effectShortcuts, whose handlers call it.
    engine.reset();
    hotkeys.reset();
    effectShortcuts.reset();
    effectRouter.reset();
    quitGuard.reset();
    // The update objects go from user to used: the timer, then the hand-over, then the updater.
    // The hand-over also refers to the backend, which is why the backend is still alive here.
    updateCheckTimer.reset();
    updateHandOver.reset();
    softwareUpdate.reset();
    backend.reset();
    // Released after the backend is gone, so the next instance cannot start while this one still
    // uses the storage.
    lock.reset();
    // Deletes the temporary files of a smoke run, after the last object that could use them.
    smokeDirectory.reset();
    return code;
}
