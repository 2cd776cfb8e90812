import QtQuick
import QtTest
import "../../../../apps/desktop/qml/components"

// A plug-in's generated tile, against MD5 digests worked out beside the test: the class id in upper
// case picks the glyph and colour, the module path when there is no class id; no artwork provider is
// registered here, so the tile always shows.
Item {
    id: root
    width: 100
    height: 100

    Component { id: artworkComponent; PluginArtwork { width: 40; height: 40 } }

    TestCase {
        name: "PluginArtwork"
        when: windowShown

        function test_tile_data() {
            return [
                // MD5("0123456789ABCDEF0123456789ABCDEF") = 5392fad6…: 0x53 % 7 = 6, 0x92 % 8 = 2.
                { tag: "class id, any case", classId: "0123456789abcdef0123456789abcdef", path: "/x/A.vst3",
                  glyph: "resonance", colour: "#a83069" },
                // MD5("/home/u/.vst3/Odd.vst3") = dbdbb506…: 0xdb % 7 = 2, 0xdb % 8 = 3.
                { tag: "module path without class id", classId: "", path: "/home/u/.vst3/Odd.vst3", glyph: "stereo", colour: "#a94e1c" }
            ]
        }
        function test_tile(data) {
            const first = createTemporaryObject(artworkComponent, root, { classId: data.classId, modulePath: data.path })
            const again = createTemporaryObject(artworkComponent, root, { classId: data.classId.toUpperCase(), modulePath: data.path,
                                                                          bypassed: true })
            const tile = findChild(first, "pluginArtworkTile")
            verify(tile.visible)
            compare(tile.effectType, data.glyph)
            compare(String(tile.color), data.colour)
            const rescanned = findChild(again, "pluginArtworkTile")
            compare(rescanned.effectType, data.glyph)
            compare(String(rescanned.color), data.colour)
            verify(rescanned.opacity < 1)
            compare(findChild(first, "pluginArtworkImage").source.toString(), "")
        }
    }
}
