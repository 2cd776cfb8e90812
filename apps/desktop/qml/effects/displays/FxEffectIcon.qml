import QtQuick
import "FxIdentity.js" as Identity

// The glyph of an effect type: its identity's stroked path, the fallback drawing in a given
// foreground colour, or else the program's image of the glyph type.
Item {
    id: icon

    required property string effectType
    property bool bypassed: false
    property color foregroundColor: "transparent"

    readonly property var identity: Identity.get(effectType)
    readonly property string glyphType: Identity.glyphType(effectType)
    readonly property color tint: foregroundColor.a > 0 ? foregroundColor : bypassed ? "#aaabad" : identity.color
    readonly property bool vector: identity.path !== "" || foregroundColor.a > 0
    readonly property string path: identity.path !== "" ? identity.path : Identity.fallbackGlyph(effectType).path
    readonly property real strokeWidth: identity.path !== "" ? 1.6 : Identity.fallbackGlyph(effectType).width
    readonly property string imageSource: "qrc:/assets/icons/fx-" + glyphType + ".svg"

    implicitWidth: 24
    implicitHeight: 24
    Accessible.name: identity.name

    Canvas {
        id: shape
        objectName: "effectIconShape"
        anchors.fill: parent
        visible: icon.vector
        antialiasing: true
        onPaint: {
            const c = getContext("2d")
            c.reset()
            if (!icon.vector)
                return
            const unit = Math.min(width, height) / 24
            c.save()
            c.scale(unit, unit)
            c.lineWidth = icon.strokeWidth
            c.lineCap = "round"
            c.lineJoin = "round"
            c.strokeStyle = icon.tint
            c.path = icon.path
            c.stroke()
            c.restore()
        }
        onWidthChanged: requestPaint()
        onHeightChanged: requestPaint()
    }
    onPathChanged: shape.requestPaint()
    onTintChanged: shape.requestPaint()
    onStrokeWidthChanged: shape.requestPaint()
    onVectorChanged: shape.requestPaint()

    Image {
        objectName: "effectIconImage"
        anchors.fill: parent
        visible: !icon.vector
        source: icon.vector ? "" : icon.imageSource
        sourceSize.width: Math.ceil(width)
        sourceSize.height: Math.ceil(height)
        fillMode: Image.PreserveAspectFit
        smooth: true
        opacity: icon.bypassed ? 0.55 : 1
    }
}
