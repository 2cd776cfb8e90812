import QtQuick

// Plays the shortcut object: bindings set by the test, setBinding written down and answered with
// `bindResult`; a key with Alt reads "Alt+" and its letter.
QtObject {
    property var bindings: []
    property string error: ""
    property bool effectsEnabled: true
    property bool bindResult: true
    property var calls: []
    function setBinding(action, sequence) {
        calls = calls.concat([action + "=" + sequence])
        return bindResult
    }
    function sequenceFromKey(key, modifiers) {
        if (!(modifiers & Qt.AltModifier) || key < Qt.Key_A || key > Qt.Key_Z)
            return ""
        return "Alt+" + String.fromCharCode(key)
    }
}
