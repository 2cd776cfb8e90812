import QtQuick
import "DeviceCatalog.js" as Catalog

// How the application sources present themselves: per application identity the record
// {available, name, running} of the Backend's application metadata. It follows the sources and a
// one-second timer that runs only while the window is shown, so names and icons follow installs and
// starts without any request; the map is replaced only when its text changes, so views bound to it
// are not rebuilt by every tick.
QtObject {
    id: presentations

    property var backend: null
    // The session's sources; the application ones are presented.
    property var sources: []
    // Whether the window is visible and not minimised.
    property bool active: false
    property var applicationPresentations: ({})
    property string presentationsText: "{}"

    readonly property int refreshIntervalMs: 1000

    function identities() {
        const seen = []
        for (const source of Catalog.list(sources)) {
            const identity = Catalog.isObject(source) && source.kind === "application" ? Catalog.text(source.identity) : ""
            if (identity !== "" && seen.indexOf(identity) < 0)
                seen.push(identity)
        }
        return seen
    }
    function refreshApplicationPresentations() {
        if (!backend || typeof backend.applicationMetadata !== "function")
            return
        const next = {}
        for (const identity of identities()) {
            const record = backend.applicationMetadata(identity) || {}
            next[identity] = { available: record.available === true, name: Catalog.text(record.name), running: record.running === true }
        }
        const text = JSON.stringify(next)
        if (text === presentationsText)
            return
        presentationsText = text
        applicationPresentations = next
    }
    function applicationPresentation(identity) {
        const record = applicationPresentations[identity]
        return record !== undefined ? record : { available: false }
    }
    // Applications that are known but not running draw their icons greyed.
    function inactiveIdentities() {
        return Object.keys(applicationPresentations).filter(identity => {
            const record = applicationPresentations[identity]
            return record.available === true && record.running !== true
        })
    }

    onSourcesChanged: Qt.callLater(refreshApplicationPresentations)

    readonly property Timer applicationPresentationTimer: Timer {
        objectName: "applicationPresentationTimer"
        interval: presentations.refreshIntervalMs
        repeat: true
        triggeredOnStart: true
        running: presentations.active
        onTriggered: presentations.refreshApplicationPresentations()
    }
}
