/*
 * Helpers that size the main window, open a dialog by object name and save a picture of the window
 * in front. Dialogs are reached through Qt's meta-object system, so the names used here must match
 * those in the QML.
 */
#include "apps/desktop/app/timed_modes.h"

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QMetaObject>
#include <QQuickItem>
#include <QQuickWindow>

#include <algorithm>

namespace zolv::desktop {

namespace {

constexpr int kMinimumWidth = 600;
constexpr int kMinimumHeight = 360;

void invokeByName(QObject *object, const char *method)
{
    if (!object)
        return;
    const QMetaObject *meta = object->metaObject();
    // Only a method without parameters matches; checking first turns an unknown name into a silent
    // no-op.
    if (meta->indexOfMethod(QByteArray(method) + "()") < 0)
        return;
    QMetaObject::invokeMethod(object, method);
}

QObject *findDescendant(QObject *root, const QString &name)
{
    if (auto *found = root->findChild<QObject *>(name, Qt::FindChildrenRecursively))
        return found;
    // Popups and items hang below the content item as visual children, not always as QObject children.
    if (auto *window = qobject_cast<QQuickWindow *>(root))
        return window->contentItem()->findChild<QObject *>(name, Qt::FindChildrenRecursively);
    return nullptr;
}

} // namespace

void resizeFromSizeOption(QQuickWindow *mainWindow, const QString &value)
{
    const QStringList parts = value.split(QLatin1Char('x'));
    if (!mainWindow || parts.size() != 2)
        return;
    // Text that is no number reads as 0 and is raised to the minimum: "800xabc" gives 800 by 360.
    mainWindow->resize(std::max(parts[0].toInt(), kMinimumWidth), std::max(parts[1].toInt(), kMinimumHeight));
}

void openDialogByName(QQuickWindow *mainWindow, const QString &name)
{
    if (!mainWindow || name.isEmpty())
        return;
    // This one needs no second step, so it returns before the search for an object to open.
    if (name == QLatin1String("pluginBrowserDialog")) {
        invokeByName(mainWindow, "openPlugins");
        return;
    }
    // These calls must come before the search below, which can only find a dialog that already
    // exists.
    if (name == QLatin1String("voiceSettingsDialog"))
        invokeByName(mainWindow, "legacyVoiceEditor");
    else if (name == QLatin1String("equalizerDialog"))
        invokeByName(mainWindow, "legacyEqualizerEditor");
    else if (name == QLatin1String("settingsDialog"))
        invokeByName(mainWindow, "madeSettingsDialog");
    else if (name == QLatin1String("deviceSettingsDialog"))
        invokeByName(mainWindow, "madeDevicesDialog");
    invokeByName(findDescendant(mainWindow, name), "open");
}

QQuickWindow *screenshotTarget(QQuickWindow *mainWindow)
{
    QQuickWindow *target = mainWindow;
    if (auto *focused = qobject_cast<QQuickWindow *>(QGuiApplication::focusWindow()); focused && focused->isVisible())
        target = focused;
    // Runs after the focus check, so a visible window transient for the main one replaces even the
    // focused window.
    for (QWindow *window : QGuiApplication::allWindows()) {
        auto *quick = qobject_cast<QQuickWindow *>(window);
        if (quick && quick != mainWindow && quick->isVisible() && quick->transientParent() == mainWindow)
            target = quick;
    }
    return target;
}

bool saveScreenshot(QQuickWindow *target, const QString &path)
{
    if (!target || path.isEmpty())
        return false;
    const QFileInfo file(path);
    if (!QDir().mkpath(file.absolutePath()))
        return false;
    const QImage image = target->grabWindow();
    // A relative path is resolved against the working directory, both for the folder and for the
    // file; an unsupported suffix makes the save return false.
    return !image.isNull() && image.save(file.absoluteFilePath());
}

} // namespace zolv::desktop
