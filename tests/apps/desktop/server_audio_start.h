#pragma once

// Audio started from the main window against the engine on a private sound server: the fed
// microphone as the input, the speakers as the monitor, then the window's audio button.

#include "apps/desktop/backend/backend.h"
#include "apps/desktop/window_items.h"

#include <QByteArray>
#include <QQuickWindow>
#include <QTest>
#include <QVariant>

enum class ServerAudioStart { Running, RestartRequired, Failed };

inline QString serverEndpointId(const char *endpoint) { return QString::fromLatin1(QByteArray(endpoint).toBase64()); }

// Running once the state says so; RestartRequired when the engine asks for a restart first (the
// caller starts again with a fresh engine); Failed when the devices or the start never came.
inline ServerAudioStart startServerAudio(QQuickWindow *window, zolv::desktop::Backend &backend, int waitMs)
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
    QObject *button = windowItem(window, QStringLiteral("audioToggleButton"));
    if (!button || !QTest::qWaitFor([button] { return button->property("enabled").toBool(); }, waitMs))
        return ServerAudioStart::Failed;
    QMetaObject::invokeMethod(button, "clicked");
    const auto restart = [&backend] { return backend.audioSafety().value(QStringLiteral("restartRequired")).toBool(); };
    if (!QTest::qWaitFor([&] { return backend.stateValue(QStringLiteral("running")).toBool() || restart(); }, waitMs))
        return ServerAudioStart::Failed;
    return restart() ? ServerAudioStart::RestartRequired : ServerAudioStart::Running;
}
