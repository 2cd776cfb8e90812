import QtQuick
import QtQuick.Controls.Basic as Controls
import QtQuick.Shapes
import "../theme"
import "../components"

// The sidebar's round update button, shown only while a newer release is known: a download glyph,
// or while the update runs, a progress ring (a turning arc while the package is checked).
Controls.Button {
    id: button
    objectName: "sidebarUpdateButton"
    property var controller: null
    readonly property bool updateAvailable: controller !== null && controller.updateAvailable
    readonly property string phase: controller === null ? "" : controller.phase
    readonly property real fraction: controller === null ? 0 : Math.max(0, Math.min(1, controller.progress))
    readonly property bool updating: phase === "downloading" || phase === "verifying" || phase === "ready"
    readonly property bool spinning: phase === "verifying" || phase === "ready"

    width: 36
    height: 36
    padding: 0
    visible: updateAvailable
    enabled: updateAvailable && !updating
    text: {
        if (phase === "downloading")
            return "正在下载更新 " + Math.round(fraction * 100) + "%"
        if (updating || phase === "error")
            return controller.status
        return "有可用更新，点击后更新并重启 Zolv"
    }
    Accessible.name: text
    onClicked: controller.downloadAndInstall()

    Hint {
        visible: button.hovered
        delay: 500
        text: button.text
    }

    background: Rectangle {
        radius: width / 2
        color: button.down ? "#066440" : "#087a50"
    }

    contentItem: Item {
        // An arrow into a tray.
        Shape {
            objectName: "sidebarUpdateGlyph"
            visible: !button.updating
            anchors.centerIn: parent
            width: 22
            height: 22
            layer.enabled: true
            layer.samples: 4
            ShapePath {
                strokeColor: "white"
                strokeWidth: 2
                fillColor: "transparent"
                capStyle: ShapePath.RoundCap
                joinStyle: ShapePath.RoundJoin
                startX: 11; startY: 3
                PathLine { x: 11; y: 14 }
                PathMove { x: 6.5; y: 9.5 }
                PathLine { x: 11; y: 14 }
                PathLine { x: 15.5; y: 9.5 }
                PathMove { x: 4; y: 14 }
                PathLine { x: 4; y: 18.5 }
                PathLine { x: 18; y: 18.5 }
                PathLine { x: 18; y: 14 }
            }
        }
        Shape {
            id: ring
            objectName: "sidebarUpdateProgress"
            visible: button.updating
            anchors.centerIn: parent
            width: 24
            height: 24
            layer.enabled: true
            layer.samples: 4
            readonly property real sweep: button.spinning ? 0.23 : button.fraction
            ShapePath {
                strokeColor: "#55ffffff"
                strokeWidth: 2.4
                fillColor: "transparent"
                PathAngleArc { centerX: 12; centerY: 12; radiusX: 9; radiusY: 9; startAngle: 0; sweepAngle: 360 }
            }
            ShapePath {
                strokeColor: "white"
                strokeWidth: 2.4
                fillColor: "transparent"
                capStyle: ShapePath.RoundCap
                PathAngleArc { centerX: 12; centerY: 12; radiusX: 9; radiusY: 9; startAngle: -90; sweepAngle: 360 * ring.sweep }
            }
            RotationAnimation on rotation {
                running: button.spinning && ring.visible
                from: 0
                to: 360
                duration: 900
                loops: Animation.Infinite
            }
        }
    }
}
