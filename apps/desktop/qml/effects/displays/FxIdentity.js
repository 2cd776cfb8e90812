.pragma library

// The identities of the effect types: the name users read, a colour and a stroked 24-unit glyph.
// A colour never stands alone: every identity has a name and a glyph.

const identities = {
    "oss.autogain": { name: "自动增益", color: "#A478FF", path: "M3 6 L3 18 M8 10 L8 14 M13 4 L13 20 M18 8 L18 16 M22 11 L22 13" },
    "oss.matcher": { name: "参考音色匹配", color: "#A855FF", path: "M2 12 L7 6 L12 15 L17 8 L22 12 M3 19 L21 19" },
    "smart": { name: "智能调音", color: "#A855FF", path: "M9 3 L11 9 L17 11 L11 13 L9 19 L7 13 L1 11 L7 9 Z M19 2 L20 5 L23 6 L20 7 L19 10 L18 7 L15 6 L18 5 Z" },
    "denoise": { name: "降噪", color: "#00D84A", path: "M3 9 L3 15 M7 6 L7 18 M12 3 L12 21 M17 7 L17 17 M21 10 L21 14" },
    "free.equalizer8": { name: "八段 EQ", color: "#00B8FF", path: "M2 17 C5 17 6 17 8 11 C10 3 14 3 16 11 C18 17 19 17 22 17" },
    "compressor": { name: "压缩", color: "#3972FF", path: "M3 5 L3 19 M7 8 L7 16 M11 10 L11 14 M15 8 L15 16 M19 5 L19 19 M2 12 L22 12" },
    "deesser": { name: "去齿音", color: "#FF4F9A", path: "M2 7 L6 7 L10 12 L6 17 L2 17 M14 5 L14 19 M18 8 L18 16 M22 10 L22 14" },
    "reverb": { name: "混响", color: "#FF8800", path: "M4 11 L4 13 M8 8 C11 10 11 14 8 16 M12 5 C18 9 18 15 12 19 M16 2 C24 8 24 16 16 22" },
    "voicechanger": { name: "变声", color: "#2745FF", path: "M3 10 L3 14 M7 6 L7 18 M11 3 L11 21 M15 8 L15 16 M19 5 L19 19 M23 10 L23 14" },
    "pitch": { name: "自动修音", color: "#F15E6A", path: "M2 17 L7 17 L7 12 L12 12 L12 7 L20 7 M17 4 L20 7 L17 10" },
    "duck": { name: "自动闪避", color: "#00D9BD", path: "M2 7 L6 7 L10 18 L14 18 L18 7 L22 7 M12 2 L12 10 M9 7 L12 10 L15 7" },
    "limiter": { name: "限幅", color: "#F5CE26", path: "M2 5 L22 5 M4 18 L4 12 M8 18 L8 8 M12 18 L12 8 M16 18 L16 8 M20 18 L20 13" }
}

const moduleAliases = {
    "oss.denoise": "denoise",
    "oss.equalizer": "free.equalizer8",
    "oss.compressor": "compressor",
    "oss.deesser": "deesser",
    "oss.reverb": "reverb",
    "oss.limiter": "limiter"
}

// The glyphs of types without an identity of their own, with their stroke widths.
const fallbackGlyphs = {
    "expander": { path: "M9 4a9 9 0 0 1 6 0M20 9a9 9 0 0 1 0 6M15 20a9 9 0 0 1-6 0M4 15a9 9 0 0 1 0-6", width: 3 },
    "equalizer": { path: "M2 14h3l4-9 5 14 3-8h5", width: 3 },
    "stereo": { path: "M2 14h2M7 8v10M12 3v18M17 7v10M20 14h2", width: 1.8 },
    "softclip": { path: "M22 12a10 10 0 1 0-20 0a10 10 0 1 0 20 0 M5 13h2c2 0 1-4 3-4s1 6 3 6 2-4 4-4h2", width: 1.8 },
    "adaptiveeq": { path: "M2 16c5 0 4-8 8-8s4 9 7 9 3-5 5-5", width: 1.8 },
    "transform": { path: "M1 14h2l3-5 3 12 4-19 4 16 3-7 3 3", width: 1.8 },
    "pitch": { path: "M19 11a8 8 0 1 0-16 0a8 8 0 1 0 16 0 M15 15l6 6", width: 1.8 },
    "resonance": { path: "M2 15c3 0 4-9 8-9s4 12 8 12 3-6 4-6M3 21h18", width: 1.8 }
}

function get(type) {
    let key = typeof type === "string" ? type : ""
    if (key.indexOf("oss.") === 0 && key !== "oss.autogain" && key !== "oss.matcher" && moduleAliases[key] !== undefined)
        key = moduleAliases[key]
    const found = identities[key]
    if (found)
        return { name: found.name, color: found.color, path: found.path }
    return { name: "", color: "#00B8FF", path: "" }
}

// The glyph type whose fallback drawing and resource image stand for `type`.
function glyphType(type) {
    return fallbackGlyphs[type] !== undefined ? type : "equalizer"
}

function fallbackGlyph(type) {
    return fallbackGlyphs[glyphType(type)]
}
