import QtQuick
import QtQuick.Controls.Basic as Controls
import "../theme"

// The window's drop-down list over records {id, name}, where a record with `enabled` false is shown
// dimmed and cannot be chosen. It shows `currentId` (or the placeholder when that id is not listed)
// and reports a choice through `chosen`; it then follows `currentId` again,
// so a choice the owner does not take shows the previous entry. Its colours come from `paletteHost`
// (the window's theme unless an editor hands in its own): ink, muted, surface, selectionAccent,
// cardSelected, cardHover, windowOutline or stroke, and the flag light.
Controls.ComboBox {
    id: select
    property string disabledReason: ""
    property var currentId: ""
    property string placeholder: ""
    property var paletteHost: Theme

    readonly property bool lightPalette: paletteHost.light === true
    readonly property color outlineColor: paletteHost.windowOutline !== undefined ? paletteHost.windowOutline : paletteHost.stroke
    readonly property real entryHeight: 36
    readonly property real listGap: 4
    readonly property real listMinimumWidth: 160
    readonly property real listMaximumHeight: 300

    signal chosen(var id)

    function indexOfId(id) {
        const entries = Array.isArray(model) ? model : []
        for (let i = 0; i < entries.length; ++i) {
            if (entries[i] && entries[i].id === id)
                return i
        }
        return -1
    }

    textRole: "name"
    valueRole: "id"
    currentIndex: indexOfId(currentId)
    displayText: currentIndex >= 0 ? currentText : placeholder
    implicitHeight: 37
    implicitWidth: 180
    leftPadding: 12
    rightPadding: 26
    font.family: Theme.fontFamily
    font.pixelSize: Theme.textBody
    opacity: enabled ? 1 : 0.5
    Accessible.name: displayText

    contentItem: Text {
        text: select.displayText
        font: select.font
        color: select.paletteHost.ink
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
    indicator: Canvas {
        id: chevron
        x: select.width - width - 10
        y: (select.height - height) / 2
        width: 12
        height: 8
        onPaint: {
            const context = getContext("2d")
            context.reset()
            context.lineWidth = 1.6
            context.lineCap = "round"
            context.lineJoin = "round"
            context.strokeStyle = select.paletteHost.muted
            context.beginPath()
            context.moveTo(1, 1.5)
            context.lineTo(6, 6.5)
            context.lineTo(11, 1.5)
            context.stroke()
        }
        Connections {
            target: select
            function onLightPaletteChanged() { chevron.requestPaint() }
        }
    }
    background: Rectangle {
        radius: 8
        color: select.lightPalette ? "#ececf0" : "#303135"
        border.width: 1
        border.color: select.activeFocus || select.popup.visible ? select.paletteHost.selectionAccent
                                                                 : (select.lightPalette ? "#a6abb4" : "#56585f")
    }
    delegate: Controls.ItemDelegate {
        id: entry
        required property var modelData
        required property int index
        objectName: select.objectName + "Option_" + index
        width: ListView.view ? ListView.view.width : select.width
        height: select.entryHeight
        leftPadding: 12
        highlighted: enabled && select.highlightedIndex === index
        enabled: !(modelData && modelData.enabled === false)
        text: modelData && modelData.name !== undefined ? modelData.name : ""
        contentItem: Text {
            text: entry.text
            font: select.font
            color: entry.enabled ? select.paletteHost.ink : select.paletteHost.muted
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
        }
        background: Rectangle {
            radius: 6
            color: entry.highlighted ? select.paletteHost.cardSelected : (entry.hovered ? select.paletteHost.cardHover : "transparent")
        }
    }
    popup: Controls.Popup {
        y: select.height + select.listGap
        width: Math.max(select.listMinimumWidth, select.width)
        implicitHeight: Math.min(select.listMaximumHeight, contentItem.implicitHeight + topPadding + bottomPadding)
        padding: 4
        closePolicy: Controls.Popup.CloseOnEscape | Controls.Popup.CloseOnPressOutsideParent
        contentItem: ListView {
            clip: true
            implicitHeight: contentHeight
            model: select.popup.visible ? select.delegateModel : null
            currentIndex: select.highlightedIndex
            boundsBehavior: Flickable.StopAtBounds
            Controls.ScrollBar.vertical: Controls.ScrollBar {}
        }
        background: Rectangle {
            radius: 8
            color: select.paletteHost.surface
            border.width: 1
            border.color: select.outlineColor
        }
    }

    onActivated: index => {
        const entries = Array.isArray(model) ? model : []
        const entry = index >= 0 && index < entries.length ? entries[index] : null
        currentIndex = Qt.binding(() => indexOfId(currentId))
        // The arrow keys step onto unavailable rows too: those are not a choice.
        if (!entry || entry.enabled !== false)
            chosen(entry ? entry.id : "")
    }
}
