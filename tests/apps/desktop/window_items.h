#pragma once

// Items of a QML window by object name, for tests that drive the real main window. Delegates of
// repeaters hang in the item tree only, so the visual children are searched too.

#include <QMetaObject>
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>

inline QQuickItem *visualChildNamed(QQuickItem *parent, const QString &name)
{
    for (QQuickItem *child : parent->childItems()) {
        if (child->objectName() == name)
            return child;
        if (QQuickItem *found = visualChildNamed(child, name))
            return found;
    }
    return nullptr;
}

inline QObject *windowItem(QQuickWindow *window, const QString &name)
{
    if (QObject *found = window->findChild<QObject *>(name))
        return found;
    return visualChildNamed(window->contentItem(), name);
}

// The devices dialog, made when it first opens: opened through the window as its audio buttons do.
inline QObject *openedDevicesDialog(QQuickWindow *window)
{
    QMetaObject::invokeMethod(window, "openDevicesDialog");
    return windowItem(window, QStringLiteral("deviceSettingsDialog"));
}
