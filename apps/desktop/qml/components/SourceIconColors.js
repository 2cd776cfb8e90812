.pragma library

// The fill behind a channel glyph, by icon name; `primary` is the palette's primary colour, which
// the browser glyph takes.
var fixedColors = {
    "mic": "#3cda8a", "microphone": "#3cda8a", "music": "#bc78f4", "effects": "#bc78f4", "system": "#64c7ff",
    "gamepad": "#ff7288", "wave-sine": "#ffad59", "input": "#ffad59", "chat": "#ffe15c", "headphones": "#74c9a3"
}
var otherColor = "#777981"

function sourceIconColor(icon, primary) {
    if (icon === "browser")
        return primary
    return fixedColors[icon] || otherColor
}
