pragma Singleton
import QtQuick

// The window's palette and sizes. The main window binds `mode` to the stored theme and `systemLight`
// to what the desktop's palette says, so every view reads one object.
QtObject {
    property string mode: "dark"
    property bool systemLight: false
    readonly property bool light: mode === "light" || (mode === "system" && systemLight)

    readonly property color bg: light ? "#fafafa" : "#1a1a1d"
    readonly property color surface: light ? "#f0f0f0" : "#232326"
    readonly property color raised: light ? "#e7e7e9" : "#2b2b2e"
    readonly property color stroke: light ? "#e6e6e8" : "#292a2c"
    readonly property color windowOutline: light ? "#c8d8e5" : "#3a3a3d"
    readonly property color sidebar: light ? "#eeeef0" : "#19191b"
    readonly property color ink: light ? "#19191a" : "#f0f0f0"
    readonly property color muted: light ? "#666669" : "#aaabad"
    readonly property color blue: light ? "#0067ad" : "#009dff"
    readonly property color inputAccent: light ? "#0066b5" : "#0078d4"
    readonly property color outputAccent: light ? "#087447" : "#04f291"
    readonly property color violet: light ? "#7630d2" : "#8b3ff2"
    readonly property color cardHover: light ? "#1a68686c" : "#268e8e93"
    readonly property color cardSelected: light ? "#d5d5d8" : "#424245"
    readonly property color volumeColor: light ? "#078338" : "#00ec35"
    readonly property color warningSurface: light ? "#f9dce3" : "#572530"
    readonly property color warningHover: light ? "#f3cad4" : "#692c3a"
    readonly property color green: light ? "#08723e" : "#3cda8a"
    readonly property color red: light ? "#8e1530" : "#ffb4c1"
    readonly property color cardFill: "#00c878"
    readonly property color selectionAccent: "#0078d4"
    readonly property color primary: "#244aff"

    readonly property int textSmall: 12
    readonly property int textBody: 14
    readonly property int textSection: 18
    readonly property int iconSmall: 18
    readonly property int iconStandard: 24

    // A CJK family so Chinese texts render as glyphs; fontconfig falls back where it is missing.
    property string fontFamily: "Noto Sans CJK SC"
}
