#pragma once

// Audio started from the main window against the engine on a private sound server: the fed
// microphone as the input, the speakers as the monitor, then the window's audio button.

#include "apps/desktop/backend/backend.h"
#include "apps/desktop/window_items.h"

#include <QByteArray>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickWindow>
#include <QTest>
#include <QVariant>

#include <csignal>
#include <functional>
#include <memory>

enum class ServerAudioStart { Running, RestartRequired, Failed };

inline QString serverEndpointId(const char *endpoint) { return QString::fromLatin1(QByteArray(endpoint).toBase64()); }

// Running once the state says so; RestartRequired when the engine asks for a restart first (the
// caller starts again with a fresh engine); Failed when the devices or the start never came. A
// non-empty `liveOutput` (a server sink) becomes the live output as well.
inline ServerAudioStart startServerAudio(QQuickWindow *window, zolv::desktop::Backend &backend, int waitMs,
                                         const QString &liveOutput = {})
{
    QObject *controller = windowItem(window, QStringLiteral("audioStartController"));
    if (!controller)
        return ServerAudioStart::Failed;
    const auto listed = [controller](const char *list, const QString &id) {
        for (const QVariant &entry : controller->property(list).toList())
            if (entry.toMap().value(QStringLiteral("id")).toString() == id)
                return true;
        return false;
    };
    const QString microphone = serverEndpointId("pulse:source:microphone");
    const QString speakers = serverEndpointId("pulse:sink:speakers");
    if (!QTest::qWaitFor([&] { return listed("microphoneInputs", microphone); }, waitMs)
        || !QTest::qWaitFor([&] { return listed("localOutputs", speakers); }, waitMs))
        return ServerAudioStart::Failed;
    QMetaObject::invokeMethod(controller, "selectAudioDevice", Q_ARG(QVariant, QStringLiteral("input")), Q_ARG(QVariant, microphone));
    QMetaObject::invokeMethod(controller, "selectAudioDevice", Q_ARG(QVariant, QStringLiteral("monitor")), Q_ARG(QVariant, speakers));
    if (!liveOutput.isEmpty()) {
        const QString live = serverEndpointId(qPrintable(QStringLiteral("pulse:sink:") + liveOutput));
        if (!QTest::qWaitFor([&] { return listed("localOutputs", live); }, waitMs))
            return ServerAudioStart::Failed;
        QMetaObject::invokeMethod(controller, "selectAudioDevice", Q_ARG(QVariant, QStringLiteral("output")), Q_ARG(QVariant, live));
    }
    // The button is the devices dialog's; the dialog closes again once it is pressed.
    QObject *dialog = openedDevicesDialog(window);
    QObject *button = windowItem(window, QStringLiteral("audioToggleButton"));
    if (!dialog || !button || !QTest::qWaitFor([button] { return button->property("enabled").toBool(); }, waitMs))
        return ServerAudioStart::Failed;
    QMetaObject::invokeMethod(button, "clicked");
    QMetaObject::invokeMethod(dialog, "close");
    const auto restart = [&backend] { return backend.audioSafety().value(QStringLiteral("restartRequired")).toBool(); };
    if (!QTest::qWaitFor([&] { return backend.stateValue(QStringLiteral("running")).toBool() || restart(); }, waitMs))
        return ServerAudioStart::Failed;
    return restart() ? ServerAudioStart::RestartRequired : ServerAudioStart::Running;
}

// The main window against its own engine on the sound server, audio started from it.
struct ServerWindow {
    std::unique_ptr<zolv::desktop::Backend> backend;
    std::unique_ptr<QQmlApplicationEngine> engine;
    QQuickWindow *window = nullptr;
    qint64 enginePid = 0;
};

// Loads the main window over a Backend that starts `enginePath` on the server, lets `prepare` set the
// window up (before it connects), connects and starts audio; an engine that asks for a restart first is
// killed and the whole round made again, up to `attempts` times. Empty when audio runs, else what failed.
inline QString openServerWindow(ServerWindow &run, const QString &enginePath, int waitMs, int attempts,
                                const std::function<bool(QQuickWindow *)> &prepare = {}, const QString &liveOutput = {})
{
    for (int attempt = 1;; ++attempt) {
        run.backend = std::make_unique<zolv::desktop::Backend>();
        run.backend->setEngineLaunch({enginePath, {QStringLiteral("--audio-host"), QStringLiteral("server")}});
        run.engine = std::make_unique<QQmlApplicationEngine>();
        run.engine->rootContext()->setContextProperty(QStringLiteral("backend"), run.backend.get());
        run.engine->rootContext()->setContextProperty(QStringLiteral("systemTrayAvailable"), false);
        run.engine->load(QUrl(QStringLiteral("qrc:/ui/Main.qml")));
        if (run.engine->rootObjects().isEmpty())
            return QStringLiteral("the main window did not load");
        run.window = qobject_cast<QQuickWindow *>(run.engine->rootObjects().constFirst());
        run.window->setProperty("autoStartEnabled", false);
        if (prepare && !prepare(run.window))
            return QStringLiteral("the window could not be prepared");
        run.backend->connectToEngine(true);
        if (!QTest::qWaitFor([&run] { return run.backend->stateReady(); }, waitMs))
            return QStringLiteral("no state from the engine");
        run.enginePid = run.backend->stateValue(QStringLiteral("enginePid")).toLongLong();
        const ServerAudioStart started = startServerAudio(run.window, *run.backend, waitMs, liveOutput);
        if (started == ServerAudioStart::Failed)
            return QStringLiteral("audio did not start from the window");
        if (started == ServerAudioStart::Running)
            return QString();
        if (attempt >= attempts)
            return QStringLiteral("the engine asked for a restart %1 times").arg(attempts);
        run.engine.reset();
        run.backend.reset();
        ::kill(pid_t(run.enginePid), SIGKILL);
        QTest::qWait(500);
    }
}
