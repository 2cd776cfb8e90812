import QtQuick

// The close and state icons of the effect editor windows: stroked outlines on a 24-unit grid, and a
// dot at the top right when the state is only partly in force.
Item {
    id: icon
    implicitWidth: 24
    implicitHeight: 24

    property string name: ""
    property color tint: "#aaabad"
    property bool partial: false

    readonly property var paths: ({
        "power": "M12 3 L12 11 M7 5 C0 10 3 21 12 21 C21 21 24 10 17 5",
        "close": "M6 6 L18 18 M18 6 L6 18",
        "lock": "M7 10 L7 7 C7 1 17 1 17 7 L17 10 M5 10 L19 10 L19 21 L5 21 Z M12 14 L12 17",
        "unlock": "M7 10 L7 7 C7 1 17 1 17 7 M5 10 L19 10 L19 21 L5 21 Z M12 14 L12 17",
        "more": "M4 12 L5 12 M11.5 12 L12.5 12 M19 12 L20 12",
        "info": "M12 10 L12 17 M12 6 L12 6.2 M21 12 A9 9 0 1 1 3 12 A9 9 0 1 1 21 12"
    })
    readonly property string path: paths[name] || ""

    Canvas {
        id: canvas
        anchors.fill: parent
        onPaint: {
            const context = getContext("2d")
            context.reset()
            if (icon.path === "")
                return
            context.save()
            context.scale(width / 24, height / 24)
            context.lineWidth = 1.6
            context.lineCap = "round"
            context.lineJoin = "round"
            context.strokeStyle = icon.tint
            context.path = icon.path
            context.stroke()
            context.restore()
        }
    }
    onPathChanged: canvas.requestPaint()
    onTintChanged: canvas.requestPaint()

    Rectangle {
        objectName: "fxChromeIconPartial"
        visible: icon.partial
        anchors.top: parent.top
        anchors.right: parent.right
        width: 4
        height: 4
        radius: 2
        color: icon.tint
    }
}
