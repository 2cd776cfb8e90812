import QtQuick
import "../../components"

// The drop-down of the effect editors: the window's list of records {id, name} in the editor's colours.
Select {
    required property var paletteHost
    implicitHeight: 32
    font.pixelSize: 14
}
