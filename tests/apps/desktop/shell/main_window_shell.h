#pragma once

// The main window loaded from the program's own resources against a real Backend, for the tests of
// the window's frame and for the walk over its controls.

#include "apps/desktop/backend/backend.h"
#include "apps/desktop/backend/fake_engine_peer.h"
#include "apps/desktop/shortcuts/effect_shortcut_router.h"
#include "apps/desktop/shortcuts/effect_shortcuts.h"
#include "apps/desktop/shortcuts/hotkeys.h"

#include <QJsonObject>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QUrl>

namespace main_window_shell {

// One window on one Backend, with throw-away settings.
struct Shell
{
    zolv::desktop::Backend backend;
    zolv::desktop::Hotkeys hotkeys{false};
    zolv::desktop::EffectShortcutRouter effectRouter;
    zolv::desktop::EffectShortcuts effectShortcuts;
    QQmlApplicationEngine engine;
    QQuickWindow *window = nullptr;

    explicit Shell(bool trayAvailable = false, const QString &platform = QString(), QObject *processUsage = nullptr)
    {
        engine.rootContext()->setContextProperty(QStringLiteral("backend"), &backend);
        engine.rootContext()->setContextProperty(QStringLiteral("processUsage"), processUsage);
        engine.rootContext()->setContextProperty(QStringLiteral("platformName"), platform);
        engine.rootContext()->setContextProperty(QStringLiteral("hotkeys"), &hotkeys);
        engine.rootContext()->setContextProperty(QStringLiteral("effectShortcuts"), &effectShortcuts);
        engine.rootContext()->setContextProperty(QStringLiteral("systemTrayAvailable"), trayAvailable);
        engine.load(QUrl(QStringLiteral("qrc:/ui/Main.qml")));
        if (!engine.rootObjects().isEmpty())
            window = qobject_cast<QQuickWindow *>(engine.rootObjects().constFirst());
        // The window's own sound keys, wired as the program does where no hotkey registers.
        using zolv::desktop::EffectShortcutRouter;
        QObject::connect(&effectShortcuts, &zolv::desktop::EffectShortcuts::activated, &effectRouter,
                         [this](int id) { effectRouter.press(EffectShortcutRouter::Window, id); });
        QObject::connect(&effectShortcuts, &zolv::desktop::EffectShortcuts::released, &effectRouter,
                         [this](int id) { effectRouter.release(EffectShortcutRouter::Window, id); });
        effectShortcuts.setHostWindow(window);
        effectShortcuts.setBindings(zolv::desktop::EffectShortcuts::builtinBindings());
    }

    // Repeater rows hang in the visual tree only, so that is searched too.
    QObject *item(const char *name) const
    {
        const QString wanted = QString::fromLatin1(name);
        if (QObject *found = window->findChild<QObject *>(wanted))
            return found;
        return visualItem(window->contentItem(), wanted);
    }
    static QQuickItem *visualItem(QQuickItem *from, const QString &name)
    {
        if (from->objectName() == name)
            return from;
        for (QQuickItem *child : from->childItems()) {
            if (QQuickItem *found = visualItem(child, name))
                return found;
        }
        return nullptr;
    }
    // A dialog made on its first opening: opened through the window's `opener`, then found by name.
    QObject *openedDialog(const char *opener, const char *name) const
    {
        QMetaObject::invokeMethod(window, opener);
        return item(name);
    }
    QString status() const { return item("audioSafetyStatus")->property("text").toString(); }
    QString text(const char *name) const { return item(name)->property("text").toString(); }
    bool enabled(const char *name) const { return qobject_cast<QQuickItem *>(item(name))->isEnabled(); }
    void click(const char *name) const { QMetaObject::invokeMethod(item(name), "clicked"); }

    // Connected to the test's engine peer, with a first state carrying `extra`.
    FakeEnginePeer peer;
    double revision = 0;
    bool connect(const QJsonObject &extra = QJsonObject())
    {
        if (!window || !peer.listen(backend.engineSocketName()))
            return false;
        backend.connectToEngine(false);
        if (!peer.accept())
            return false;
        push(extra);
        return QTest::qWaitFor([this] { return backend.stateReady(); }, FakeEnginePeer::kConnectWaitMs);
    }
    void push(const QJsonObject &extra)
    {
        peer.pushState(++revision, FakeEnginePeer::stateDocument(FakeEnginePeer::stoppedSafety(), extra));
    }
    QJsonObject nextRequest(const QString &op) { return peer.nextRequest(op); }

    // A control of the test placed over the window's content, from QML text.
    QQuickItem *place(const QByteArray &qml)
    {
        QQmlComponent component(&engine);
        component.setData("import QtQuick\nimport QtQuick.Controls.Basic\n" + qml, QUrl());
        auto *control = qobject_cast<QQuickItem *>(component.create());
        if (!control) {
            qWarning() << component.errors();
            return nullptr;
        }
        control->setParentItem(window->contentItem());
        control->setParent(window->contentItem());
        control->setZ(10000);
        return control;
    }
};

} // namespace main_window_shell
