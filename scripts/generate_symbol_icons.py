#!/usr/bin/env python3
"""Writes the symbol artwork apps/desktop/assets/icons/*.svg: every icon name and variant that the
window's `Symbol` shows as an image, stroked on a 24-unit grid (line width 1.6, round caps and joins)
in the colour of its variant, and the resource list apps/desktop/assets/icons/icons.qrc.

    python3 scripts/generate_symbol_icons.py          # write the icons
    python3 scripts/generate_symbol_icons.py --check  # verify the committed icons
"""

import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
FOLDER = ROOT / "apps/desktop/assets/icons"

CIRCLE = "M21 12 A9 9 0 1 1 3 12 A9 9 0 1 1 21 12"
OUTLINES = {
    "input-effects": "M4 7 L20 7 M4 17 L20 17 M15 4.5 L15 9.5 M9 14.5 L9 19.5",
    "microphone": "M9 4 L15 4 L15 13 L9 13 Z M6 11 C6 19 18 19 18 11 M12 17 L12 21",
    "chat": "M4 5 L20 5 L20 16 L11 16 L6 20 L7 16 L4 16 Z",
    "gamepad": "M7 8 L17 8 C21 8 23 18 19 18 C17 18 16 15 14 15 L10 15 C8 15 7 18 5 18 C1 18 3 8 7 8 Z "
               "M8 10.5 L8 13.5 M6.5 12 L9.5 12 M15.5 11 L15.6 11 M17 13 L17.1 13",
    "shopping-bag": "M6 8 L18 8 L19 21 L5 21 Z M9 8 C9 3 15 3 15 8",
    "record-mail": "M3 6 L21 6 L21 18 L3 18 Z M3 6 L12 13 L21 6",
    "music": "M9 18 L9 5 L19 3 L19 16 M9 18 A3 2 0 1 1 3 18 A3 2 0 1 1 9 18 M19 16 A3 2 0 1 1 13 16 A3 2 0 1 1 19 16",
    "headphones": "M4 17 L4 12 C4 2 20 2 20 12 L20 17 M4 14 L8 14 L8 20 L4 20 Z M16 14 L20 14 L20 20 L16 20 Z",
    "broadcast": "M12 11 L12 21 M8 8 C6 10 6 14 8 16 M16 8 C18 10 18 14 16 16 M5 5 C1 9 1 15 5 19 M19 5 C23 9 23 15 19 19",
    "wave-sine": "M2 12 C5 2 8 2 12 12 C16 22 19 22 22 12",
    "settings": "M19 12 A7 7 0 1 1 5 12 A7 7 0 1 1 19 12 M15 12 A3 3 0 1 1 9 12 A3 3 0 1 1 15 12",
    "home": "M4 11 L12 4 L20 11 M6 9 L6 20 L18 20 L18 9",
    "ear": "M7 9 C7 3 17 3 17 9 C17 13 13 13 13 17 C13 21 8 21 7.5 18 M10.5 9 C10.5 6.5 14 6.5 14 9",
    "pencil": "M4 20 L5 15 L16 4 L20 8 L9 19 Z M14 6 L18 10",
    "dots-vertical": "M12 5 L12 5.2 M12 12 L12 12.2 M12 19 L12 19.2",
    "trash": "M4 7 L20 7 M9 7 L9 4 L15 4 L15 7 M6 7 L7 20 L17 20 L18 7",
    "none": "M20 12 A8 8 0 1 1 4 12 A8 8 0 1 1 20 12 M6.5 17.5 L17.5 6.5",
    "heart": "M12 20 C5 14 3 11 3 8 C3 5 5 4 7.5 4 C9.5 4 11 5 12 7 C13 5 14.5 4 16.5 4 C19 4 21 5 21 8 C21 11 19 14 12 20 Z",
    "star": "M12 3 L14.7 9 L21 9.5 L16 13.6 L17.6 20 L12 16.5 L6.4 20 L8 13.6 L3 9.5 L9.3 9 Z",
    "crown": "M4 19 L20 19 M4 16 L3 7 L8 11 L12 5 L16 11 L21 7 L20 16 Z",
    "smile": CIRCLE + " M8 14 C9.5 16.5 14.5 16.5 16 14 M9 9.5 L9 10 M15 9.5 L15 10",
    "podcast": "M12 14 L12 21 M14 11 A2 2 0 1 1 10 11 A2 2 0 1 1 14 11 M7.5 16 C4 12 5.5 4 12 4 C18.5 4 20 12 16.5 16",
    "video": "M3 6 L21 6 L21 18 L3 18 Z M10 9 L15 12 L10 15 Z",
    "short-video": "M7 3 L17 3 L17 21 L7 21 Z M11 9 L14.5 12 L11 15 Z",
    "users": "M12 8 A3 3 0 1 1 6 8 A3 3 0 1 1 12 8 M3 19 C3 13 15 13 15 19 M15 5 C18 5 18 11 15 11 M17 14 C20 14 21 16 21 19",
    "live": "M3 7 L21 7 L21 19 L3 19 Z M8 3 L12 7 L16 3 M8 13 L10 13 M12 11 L12 15 M14 13 L16 13",
    "circle": "M20 12 A8 8 0 1 1 4 12 A8 8 0 1 1 20 12",
    "music-service": CIRCLE + " M10 15 L10 8 L15 7 L15 13 M10 15 A1.5 1.5 0 1 1 7 15 A1.5 1.5 0 1 1 10 15"
                     " M15 13 A1.5 1.5 0 1 1 12 13 A1.5 1.5 0 1 1 15 13",
    "person": "M15 8 A3 3 0 1 1 9 8 A3 3 0 1 1 15 8 M5 20 C5 13 19 13 19 20",
    "nav-adjustments": "M4 6 L20 6 M4 12 L20 12 M4 18 L20 18 M9 4 L9 8 M15 10 L15 14 M7 16 L7 20",
    "nav-info": "M12 10 L12 17 M12 6 L12 6.2 " + CIRCLE,
    "sidebar-expand": "M4 5 L20 5 L20 19 L4 19 Z M9 5 L9 19 M13 9 L16 12 L13 15",
    "sidebar-collapse": "M4 5 L20 5 L20 19 L4 19 Z M9 5 L9 19 M16 9 L13 12 L16 15",
    "browser": CIRCLE + " M3 12 L21 12 M12 3 C7 8 7 16 12 21 M12 3 C17 8 17 16 12 21",
    "system": "M3 5 L21 5 L21 16 L3 16 Z M9 20 L15 20 M12 16 L12 20",
}
SPEAKER_BODY = "M4 9 L8 9 L13 5 L13 19 L8 15 L4 15 Z"
SPEAKER_WAVES = ["M16 9 C18 11 18 13 16 15", "M18.5 6.5 C22 10 22 14 18.5 17.5", "M21 4 C25.5 9 25.5 15 21 20"]
SLASH = " M4 4 L20 20"

INK = {"dark": "#f0f0f0", "light": "#19191a"}
BLACK = "#111113"
WHITE = "#ffffff"
OUTPUT_ACCENT = {"dark": "#04f291", "light": "#087447"}
INPUT_ACCENT = {"dark": "#0078d4", "light": "#0066b5"}
GREEN = {"dark": "#3cda8a", "light": "#08723e"}

MUTABLE = ["microphone", "headphones", "broadcast"]
DARK_GLYPHS = ["music", "browser", "system", "gamepad", "wave-sine", "chat", "microphone", "headphones"]
WHITE_GLYPHS = ["headphones", "gamepad", "broadcast", "music", "browser", "system", "microphone", "chat", "wave-sine"]


def variants():
    """Every image name the window's Symbol can ask for, with its path and colour."""
    icons = {}
    surfaces = {"": "dark", "-light": "light"}
    for name, path in OUTLINES.items():
        if name in ("browser", "system"):
            pass  # drawn on the canvas unless a dark or white glyph is asked for
        elif name == "input-effects":
            for suffix, surface in surfaces.items():
                icons[name + suffix] = (path, INK[surface])
                icons[name + "-active" + suffix] = (path, GREEN[surface])
        else:
            for suffix, surface in surfaces.items():
                icons[name + suffix] = (path, INK[surface])
                if name in MUTABLE:
                    icons[name + "-off" + suffix] = (path + SLASH, INK[surface])
                if name == "pencil":
                    icons[name + "-input" + suffix] = (path, INPUT_ACCENT[surface])
                if name in ("ear", "pencil"):
                    icons[name + "-accent" + suffix] = (path, OUTPUT_ACCENT["dark"])
        if name in DARK_GLYPHS:
            icons[name + "-black"] = (path, BLACK)
        if name in WHITE_GLYPHS:
            icons[name + "-white"] = (path, WHITE)
    for suffix, surface in surfaces.items():
        icons["speaker-off" + suffix] = (SPEAKER_BODY + SLASH, INK[surface])
        for count, state in enumerate(["low", "medium", "high"], start=1):
            icons["speaker-" + state + suffix] = (" ".join([SPEAKER_BODY] + SPEAKER_WAVES[:count]), INK[surface])
    return icons


def svg(path, colour):
    return ('<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24">'
            f'<path d="{path}" fill="none" stroke="{colour}" stroke-width="1.6" stroke-linecap="round" '
            'stroke-linejoin="round"/></svg>\n')


def files():
    icons = variants()
    out = {f"{name}.svg": svg(*icons[name]) for name in sorted(icons)}
    lines = ["<RCC>", '    <qresource prefix="/assets/icons">']
    lines += [f"        <file>{name}</file>" for name in sorted(out)]
    lines += ["    </qresource>", "</RCC>", ""]
    out["icons.qrc"] = "\n".join(lines)
    return out


def main():
    wanted = files()
    if "--check" in sys.argv[1:]:
        stale = [name for name, text in wanted.items()
                 if not (FOLDER / name).is_file() or (FOLDER / name).read_text() != text]
        extra = sorted(p.name for p in FOLDER.glob("*.svg") if p.name not in wanted)
        for name in stale + extra:
            print(f"out of date: {name}")
        return 1 if stale or extra else 0
    FOLDER.mkdir(parents=True, exist_ok=True)
    for old in FOLDER.glob("*.svg"):
        if old.name not in wanted:
            old.unlink()
    for name, text in wanted.items():
        (FOLDER / name).write_text(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
