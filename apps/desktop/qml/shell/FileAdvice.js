.pragma library

// The reasons that the preset and workspace file reader, writer and validators give, and the way
// out of each. Their texts are shown to the user as they are: they name exactly what is wrong with
// the file, so the advice only adds what to do about it.

const label = "预设／工作区文件"

const advice = {
    damaged: "文件已损坏、被截断或被其他程序改写；请选择另一个文件，或从原来的电脑重新导出后再导入。当前配置保持不变。",
    newer: "此文件可能来自更新版本的 Zolv，或不是 Zolv 的预设／工作区文件；请更新 Zolv 后再打开，或选择另一个文件。当前配置保持不变。",
    content: "文件中的混合区或设备配置不完整或无效，文件可能已损坏或来自更新版本；请选择另一个文件，或重新导出后再导入。当前配置保持不变。",
    size: "文件为空或超过允许的大小，不是可导入的预设／工作区文件；请选择另一个文件。",
    pluginState: "文件中的插件状态与配置不一致，文件可能已损坏；请从原来的电脑重新导出后再导入，或选择另一个文件。",
    write: "改存到当前用户可写且空间充足的目录后重试；原有文件保持不变。",
    path: "请重新选择一个本机磁盘上的普通文件（不要选择链接或文件夹）后重试。",
    cancelled: "操作已取消，没有文件被改动；需要时重新选择文件再试。",
    fallback: "请选择另一个文件后重试；文件可能已损坏或来自更新版本。当前配置保持不变。"
}

// Each entry: the start of a message (the writer appends the system's own words to some) and its
// advice. Compared with the message as written, case included.
const messages = [
    ["Preset manifest exceeds the 1 MiB limit or is empty", "size"],
    ["Preset file exceeds the 256 MiB limit or is empty", "size"],
    ["Legacy preset exceeds the 1 MiB limit", "size"],
    ["Portable preset exceeds the 256 MiB limit", "size"],
    ["Preset manifest is not strict UTF-8", "damaged"],
    ["Invalid preset JSON", "damaged"],
    ["Duplicate preset JSON members or excessive nesting", "damaged"],
    ["Invalid portable preset header limits", "damaged"],
    ["Truncated or oversized portable preset record", "damaged"],
    ["Truncated portable preset", "damaged"],
    ["Trailing or changing portable preset data", "damaged"],
    ["Unsupported preset format", "newer"],
    ["Invalid legacy preset fields", "content"],
    ["Legacy preset bus cannot be empty", "content"],
    ["Unknown legacy preset bus field", "content"],
    ["Invalid legacy voice parameters", "content"],
    ["Unknown legacy voice field", "content"],
    ["Invalid workspace/preset fields", "content"],
    ["Workspace routing must be an object", "content"],
    ["Invalid workspace routing fields or values", "content"],
    ["Workspace preview references a missing mix", "content"],
    ["Workspace binding count exceeds limits", "content"],
    ["Invalid workspace input binding or source reference", "content"],
    ["Overlapping workspace input channels", "content"],
    ["Invalid workspace preview output", "content"],
    ["Invalid workspace output binding or mix reference", "content"],
    ["Duplicate workspace output pair", "content"],
    ["Workspace preview overlaps a formal output", "content"],
    ["Portable preset blob count does not match manifest", "pluginState"],
    ["Unexpected or duplicate portable preset blob", "pluginState"],
    ["Portable preset blob length mismatch", "pluginState"],
    ["Portable preset is missing state blobs", "pluginState"],
    ["Referenced plugin state requires a self-contained .zolvpreset file", "pluginState"],
    ["Preset contains more than 256 unique state blobs", "pluginState"],
    ["Preset plugin state class identity mismatch", "pluginState"],
    ["Conflicting preset state descriptors", "pluginState"],
    ["Preset import failed while reading plugin state", "pluginState"],
    ["Preset export failed while reading plugin state", "pluginState"],
    ["Cannot create preset: ", "write"],
    ["Preset write failed: ", "write"],
    ["Preset atomic commit failed: ", "write"],
    ["Preset path is empty or contains a null character", "path"],
    ["Expected an absolute regular-file path", "path"],
    ["Cannot adopt preset file handle", "path"],
    ["Cannot read preset file handle", "path"],
    ["Preset operation cancelled", "cancelled"],
    ["Filesystem operation cancelled", "cancelled"],
    ["Unexpected preset import failure", "fallback"],
    ["Unexpected preset export failure", "fallback"]
]

function kindOf(text) {
    const raw = String(text)
    for (let i = 0; i < messages.length; ++i) {
        if (raw.indexOf(messages[i][0]) === 0)
            return messages[i][1]
    }
    return ""
}

// Whether a text is one of the file reader's, writer's or validators' own messages.
function isFileMessage(text) {
    return kindOf(text) !== ""
}

// The way out for a file failure; a message not in the table still gets advice about files.
function recovery(text) {
    const kind = kindOf(text)
    const lowered = String(text).toLowerCase()
    if (kind === "write" || kind === "") {
        if (/no space left|disk full|enospc|空间不足/.test(lowered))
            return "目标磁盘空间不足；在目标磁盘释放空间或改存到空间充足的目录后重试；原有文件保持不变。"
        if (/permission|access denied|not permitted|eacces|eperm|read.only|erofs|权限|只读/.test(lowered))
            return "当前用户不能写入或读取这个位置；改用自己可写、可读的目录（例如“文档”）后重试。"
    }
    return advice[kind === "" ? "fallback" : kind]
}
