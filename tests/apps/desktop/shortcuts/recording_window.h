#pragma once

// A window of the program with a shortcut field that records, focused and active.

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTest>

#include <memory>

namespace recording_window {

struct RecordingWindow
{
    QQmlEngine engine;
    std::unique_ptr<QObject> root;
    QQuickWindow *window = nullptr;
    QObject *field = nullptr;

    // False when the window could not be shown with the field focused.
    bool open()
    {
        QQmlComponent component(&engine);
        component.setData("import QtQuick\nWindow { visible: true; width: 200; height: 60\n"
                          "  property alias field: field\n"
                          "  TextInput { id: field; property bool recordingShortcut: true; anchors.fill: parent; focus: true } }",
                          QUrl());
        root.reset(component.create());
        window = qobject_cast<QQuickWindow *>(root.get());
        if (!window)
            return false;
        window->requestActivate();
        if (!QTest::qWaitForWindowActive(window))
            return false;
        field = root->property("field").value<QObject *>();
        return QTest::qWaitFor([this] { return field->property("activeFocus").toBool(); });
    }
};

} // namespace recording_window
