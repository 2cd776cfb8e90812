import QtQuick

// A short notice in the window's dialog frame.
AppDialog {
    padding: 20
    topPadding: 8
    bottomPadding: 18
    titleHeight: 48
    titleSize: 17
}
