import QtQuick

// The page of every module effect ("oss." types), chosen by type and laid in with a 12 px margin.
Item {
    id: panel

    required property var editor
    readonly property string type: editor.effectType
    readonly property url pageSource: type === "oss.equalizer" ? "FxOssEqualizer.qml"
                                    : type === "oss.reverb" ? "FxOssVerticalPanel.qml"
                                    : type === "oss.denoise" || type === "oss.matcher" ? "FxOssVoicePanel.qml" : "FxOssLspPanel.qml"
    readonly property alias page: pageLoader.item

    implicitHeight: pageLoader.item ? pageLoader.item.implicitHeight + 24 : 424

    Loader {
        id: pageLoader
        objectName: "ossPageLoader"
        anchors.fill: parent
        anchors.margins: 12
        Component.onCompleted: setSource(panel.pageSource, { editor: panel.editor })
    }
}
