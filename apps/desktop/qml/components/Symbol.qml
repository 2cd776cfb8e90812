import QtQuick
import QtQuick.Window
import "../theme"

// An icon by name. Names with artwork resolve to an image name (`imageName`) and show the SVG of
// that name under qrc:/assets/icons/ (written by scripts/generate_symbol_icons.py); the others are
// stroked on a 24-unit grid in the tint colour.
Item {
    id: symbol
    implicitWidth: 24
    implicitHeight: 24

    property string name: ""
    property color tint: Theme.ink
    property bool silenced: false
    property real volume: 1
    // A light surface under a dark theme; QML reads an "on…" name as a signal handler.
    property bool lightBackground: false
    property bool darkGlyph: false
    property bool forceWhite: false

    readonly property string resolvedName: ({ "mic": "microphone", "effects": "music", "input": "wave-sine",
                                              "output": "speaker" })[name] || name
    readonly property string speakerState: {
        if (silenced || !isFinite(volume) || !(volume > 0))
            return "off"
        if (volume <= 1 / 3)
            return "low"
        return volume <= 2 / 3 ? "medium" : "high"
    }
    readonly property bool mutedGlyph: silenced && ["speaker", "microphone", "headphones", "broadcast"].indexOf(resolvedName) >= 0
    readonly property bool lightSurface: Theme.light || lightBackground
    readonly property string imageName: symbolImageName()

    readonly property var imageNames: ["input-effects", "speaker", "microphone", "chat", "gamepad", "shopping-bag",
        "record-mail", "music", "headphones", "broadcast", "wave-sine", "settings", "home", "ear", "pencil",
        "dots-vertical", "trash", "none", "heart", "star", "crown", "smile", "podcast", "video", "short-video", "users",
        "live", "circle", "music-service", "person", "nav-adjustments", "nav-info", "sidebar-expand", "sidebar-collapse"]

    function sameColor(a, b) {
        return Qt.colorEqual(a, b)
    }

    function symbolImageName() {
        const n = resolvedName
        const white = sameColor(tint, "#ffffff")
        const hasImage = (imageNames.indexOf(n) >= 0 && !(n === "trash" && white))
                || ((n === "browser" || n === "system") && (darkGlyph || forceWhite))
        if (!hasImage)
            return ""
        if (n === "input-effects")
            return n + (sameColor(tint, Theme.green) ? "-active" : "") + (lightSurface ? "-light" : "")
        if (n === "speaker")
            return "speaker-" + speakerState + (lightSurface ? "-light" : "")
        if (darkGlyph && !mutedGlyph && ["music", "browser", "system", "gamepad", "wave-sine", "chat", "microphone",
                                         "headphones"].indexOf(n) >= 0)
            return n + "-black"
        if (forceWhite) {
            if (mutedGlyph)
                return n + "-off"
            if (["headphones", "gamepad", "broadcast", "music", "browser", "system", "microphone", "chat",
                 "wave-sine"].indexOf(n) >= 0)
                return n + "-white"
            return n
        }
        let result = n
        if (n === "pencil" && sameColor(tint, Theme.inputAccent))
            result += "-input"
        if (mutedGlyph)
            result += "-off"
        if ((n === "ear" || n === "pencil") && sameColor(tint, Theme.outputAccent) && !Theme.light)
            result += "-accent"
        if (lightSurface)
            result += "-light"
        return result
    }

    // Outlines on the 24-unit grid; a muted glyph gets the slash on top.
    readonly property var outlines: ({
        "adjustments": "M4 6 L20 6 M4 12 L20 12 M4 18 L20 18 M9 4 L9 8 M15 10 L15 14 M7 16 L7 20",
        "browser": "M21 12 A9 9 0 1 1 3 12 A9 9 0 1 1 21 12 M3 12 L21 12 M12 3 C7 8 7 16 12 21 M12 3 C17 8 17 16 12 21",
        "system": "M3 5 L21 5 L21 16 L3 16 Z M9 20 L15 20 M12 16 L12 20",
        "capture": "M4 8 L4 4 L8 4 M16 4 L20 4 L20 8 M20 16 L20 20 L16 20 M8 20 L4 20 L4 16",
        "chevron-down": "M6 9 L12 15 L18 9",
        "chevron-up": "M6 15 L12 9 L18 15",
        "close": "M6 6 L18 18 M18 6 L6 18",
        "export": "M12 15 L12 3 M7 8 L12 3 L17 8 M5 13 L5 21 L19 21 L19 13",
        "info": "M12 10 L12 17 M12 6 L12 6.2 M21 12 A9 9 0 1 1 3 12 A9 9 0 1 1 21 12",
        "maximize": "M5 5 L19 5 L19 19 L5 19 Z",
        "mini": "M4 6 L20 6 L20 18 L4 18 Z M12 12 L20 12 L20 18 L12 18 Z",
        "minimize": "M5 12 L19 12",
        "more": "M4 12 L5 12 M11.5 12 L12.5 12 M19 12 L20 12",
        "nodes": "M4 6 L9 6 L9 10 L4 10 Z M15 14 L20 14 L20 18 L15 18 Z M9 8 C13 8 11 16 15 16",
        "pin": "M9 3 L15 3 M12 3 L12 9 M7 14 L17 14 L15 9 L9 9 Z M12 14 L12 21",
        "plus": "M12 5 L12 19 M5 12 L19 12",
        "power": "M12 3 L12 11 M7 5 C0 10 3 21 12 21 C21 21 24 10 17 5",
        "restore": "M8 8 L19 8 L19 19 L8 19 Z M5 16 L5 5 L16 5",
        "trash": "M4 7 L20 7 M9 7 L9 4 L15 4 L15 7 M6 7 L7 20 L17 20 L18 7",
        "speaker": "M4 9 L8 9 L13 5 L13 19 L8 15 L4 15 Z M16 9 C18 11 18 13 16 15",
        "microphone": "M9 4 L15 4 L15 13 L9 13 Z M6 11 C6 19 18 19 18 11 M12 17 L12 21",
        "headphones": "M4 17 L4 12 C4 2 20 2 20 12 L20 17 M4 14 L8 14 L8 20 L4 20 Z M16 14 L20 14 L20 20 L16 20 Z",
        "broadcast": "M12 11 L12 21 M8 8 C6 10 6 14 8 16 M16 8 C18 10 18 14 16 16 M5 5 C1 9 1 15 5 19 M19 5 C23 9 23 15 19 19",
        "settings": "M19 12 A7 7 0 1 1 5 12 A7 7 0 1 1 19 12 M15 12 A3 3 0 1 1 9 12 A3 3 0 1 1 15 12",
        "home": "M4 11 L12 4 L20 11 M6 9 L6 20 L18 20 L18 9",
        "music": "M9 18 L9 5 L19 3 L19 16 M9 18 A3 2 0 1 1 3 18 A3 2 0 1 1 9 18 M19 16 A3 2 0 1 1 13 16 A3 2 0 1 1 19 16",
        "wave-sine": "M2 12 C5 2 8 2 12 12 C16 22 19 22 22 12",
        "nav-adjustments": "M4 6 L20 6 M4 12 L20 12 M4 18 L20 18 M9 4 L9 8 M15 10 L15 14 M7 16 L7 20",
        "nav-info": "M12 10 L12 17 M12 6 L12 6.2 M21 12 A9 9 0 1 1 3 12 A9 9 0 1 1 21 12",
        "sidebar-expand": "M4 5 L20 5 L20 19 L4 19 Z M9 5 L9 19 M13 9 L16 12 L13 15",
        "sidebar-collapse": "M4 5 L20 5 L20 19 L4 19 Z M9 5 L9 19 M16 9 L13 12 L16 15",
        "ear": "M7 9 C7 3 17 3 17 9 C17 13 13 13 13 17 C13 21 8 21 7.5 18 M10.5 9 C10.5 6.5 14 6.5 14 9",
        "pencil": "M4 20 L5 15 L16 4 L20 8 L9 19 Z M14 6 L18 10",
        "gamepad": "M7 8 L17 8 C21 8 23 18 19 18 C17 18 16 15 14 15 L10 15 C8 15 7 18 5 18 C1 18 3 8 7 8 Z M8 10.5 L8 13.5 M6.5 12 L9.5 12 M15.5 11 L15.6 11 M17 13 L17.1 13",
        "chat": "M4 5 L20 5 L20 16 L11 16 L6 20 L7 16 L4 16 Z",
        "heart": "M12 20 C5 14 3 11 3 8 C3 5 5 4 7.5 4 C9.5 4 11 5 12 7 C13 5 14.5 4 16.5 4 C19 4 21 5 21 8 C21 11 19 14 12 20 Z",
        "star": "M12 3 L14.7 9 L21 9.5 L16 13.6 L17.6 20 L12 16.5 L6.4 20 L8 13.6 L3 9.5 L9.3 9 Z",
        "crown": "M4 19 L20 19 M4 16 L3 7 L8 11 L12 5 L16 11 L21 7 L20 16 Z",
        "smile": "M21 12 A9 9 0 1 1 3 12 A9 9 0 1 1 21 12 M8 14 C9.5 16.5 14.5 16.5 16 14 M9 9.5 L9 10 M15 9.5 L15 10",
        "podcast": "M12 14 L12 21 M14 11 A2 2 0 1 1 10 11 A2 2 0 1 1 14 11 M7.5 16 C4 12 5.5 4 12 4 C18.5 4 20 12 16.5 16",
        "video": "M3 6 L21 6 L21 18 L3 18 Z M10 9 L15 12 L10 15 Z",
        "short-video": "M7 3 L17 3 L17 21 L7 21 Z M11 9 L14.5 12 L11 15 Z",
        "live": "M3 7 L21 7 L21 19 L3 19 Z M8 3 L12 7 L16 3 M8 13 L10 13 M12 11 L12 15 M14 13 L16 13",
        "music-service": "M21 12 A9 9 0 1 1 3 12 A9 9 0 1 1 21 12 M10 15 L10 8 L15 7 L15 13 M10 15 A1.5 1.5 0 1 1 7 15 A1.5 1.5 0 1 1 10 15 M15 13 A1.5 1.5 0 1 1 12 13 A1.5 1.5 0 1 1 15 13",
        "users": "M12 8 A3 3 0 1 1 6 8 A3 3 0 1 1 12 8 M3 19 C3 13 15 13 15 19 M15 5 C18 5 18 11 15 11 M17 14 C20 14 21 16 21 19",
        "circle": "M20 12 A8 8 0 1 1 4 12 A8 8 0 1 1 20 12",
        "person": "M15 8 A3 3 0 1 1 9 8 A3 3 0 1 1 15 8 M5 20 C5 13 19 13 19 20",
        "none": "M20 12 A8 8 0 1 1 4 12 A8 8 0 1 1 20 12 M6.5 17.5 L17.5 6.5",
        "input-effects": "M4 7 L20 7 M4 17 L20 17 M15 4.5 L15 9.5 M9 14.5 L9 19.5",
        "dots-vertical": "M12 5 L12 5.2 M12 12 L12 12.2 M12 19 L12 19.2",
        "folder": "M3 6 L9 6 L11 8 L21 8 L21 19 L3 19 Z"
    })
    readonly property string outline: outlines[resolvedName] || "M20 12 A8 8 0 1 1 4 12 A8 8 0 1 1 20 12"
    // Whether the name has a glyph of its own: an unknown one shows the fallback ring.
    readonly property bool known: imageName !== "" || outlines[resolvedName] !== undefined

    // Whether the glyph shows (the image has loaded, or the canvas painted the current outline); a
    // picture waits for it.
    readonly property bool drawn: imageName !== "" ? artwork.status === Image.Ready : canvasDrawn
    property bool canvasDrawn: false
    function repaint() {
        canvasDrawn = false
        canvas.requestPaint()
    }

    Image {
        id: artwork
        objectName: "symbolArtwork"
        anchors.fill: parent
        visible: symbol.imageName !== ""
        source: visible ? "qrc:/assets/icons/" + symbol.imageName + ".svg" : ""
        sourceSize: Qt.size(Math.max(1, Math.ceil(width * Screen.devicePixelRatio)),
                            Math.max(1, Math.ceil(height * Screen.devicePixelRatio)))
        smooth: true
    }

    Canvas {
        id: canvas
        anchors.fill: parent
        visible: symbol.imageName === ""
        // A canvas that first shows inside a popup, or at another size, paints again.
        onAvailableChanged: symbol.repaint()
        onVisibleChanged: if (visible) symbol.repaint()
        onWidthChanged: symbol.repaint()
        onHeightChanged: symbol.repaint()
        onPainted: symbol.canvasDrawn = true
        onPaint: {
            const context = getContext("2d")
            context.reset()
            context.scale(width / 24, height / 24)
            context.lineWidth = 1.6
            context.lineCap = "round"
            context.lineJoin = "round"
            context.strokeStyle = symbol.tint
            context.path = symbol.outline + (symbol.mutedGlyph ? " M4 4 L20 20" : "")
            context.stroke()
        }
    }
    onOutlineChanged: repaint()
    onTintChanged: repaint()
    onSilencedChanged: repaint()
}
