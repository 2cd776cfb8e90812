import QtQuick

// Paces the footer's messages: when paced, each shown message stays at least `interval` and one
// follow-up survives even when the engine clears the message meanwhile; unpaced it follows at once.
Timer {
    id: notice
    property string message: ""
    property string displayText: ""
    property string pendingMessage: ""
    property bool paced: (typeof platformName !== "undefined" ? platformName : Qt.platform.os) === "windows"
    interval: 10000
    repeat: false

    function show(text) {
        displayText = text
        pendingMessage = ""
        if (text !== "")
            restart()
    }

    onMessageChanged: {
        if (!paced) {
            displayText = message
            return
        }
        if (!running)
            show(message)
        else if (message !== "" && message !== displayText)
            pendingMessage = message
    }
    onTriggered: {
        const next = pendingMessage !== "" ? pendingMessage : message
        pendingMessage = ""
        if (next !== displayText)
            show(next)
    }
}
