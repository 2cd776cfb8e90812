#!/usr/bin/env python3
"""Writes the desktop icon's bitmaps packaging/icons/hicolor/<size>/apps/zolv.png (48, 128 and 256
pixels) from the brand mark apps/desktop/assets/brand-mark.png (256 by 256), averaging the covered
source area of every target pixel with premultiplied alpha.

    python3 scripts/generate_app_icons.py          # write the bitmaps
    python3 scripts/generate_app_icons.py --check  # verify the committed bitmaps
"""

import pathlib
import struct
import sys
import zlib

ROOT = pathlib.Path(__file__).resolve().parent.parent
SOURCE = ROOT / "apps/desktop/assets/brand-mark.png"
TARGET = ROOT / "packaging/icons/hicolor"
SIZES = (48, 128, 256)


def read_rgba(path):
    data = path.read_bytes()
    position, compressed = 8, b""
    while position < len(data):
        length, kind = struct.unpack(">I4s", data[position:position + 8])
        chunk = data[position + 8:position + 8 + length]
        position += 12 + length
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", chunk[:10])
            if depth != 8 or colour != 6:
                raise SystemExit(f"{path}: only 8-bit RGBA is read")
        elif kind == b"IDAT":
            compressed += chunk
    raw, stride, rows, previous, offset = zlib.decompress(compressed), width * 4, [], bytearray(width * 4), 0
    for _ in range(height):
        kind, line = raw[offset], bytearray(raw[offset + 1:offset + 1 + stride])
        offset += 1 + stride
        for i in range(stride):
            left = line[i - 4] if i >= 4 else 0
            up, corner = previous[i], (previous[i - 4] if i >= 4 else 0)
            if kind == 1:
                line[i] = (line[i] + left) & 255
            elif kind == 2:
                line[i] = (line[i] + up) & 255
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 255
            elif kind == 4:
                guess = left + up - corner
                pa, pb, pc = abs(guess - left), abs(guess - up), abs(guess - corner)
                line[i] = (line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 255
        rows.append(line)
        previous = line
    return width, height, rows


def resample(width, rows, size):
    scale = width / size
    result = []
    for y in range(size):
        line = bytearray()
        for x in range(size):
            sums, area = [0.0, 0.0, 0.0, 0.0], 0.0
            y0, y1, x0, x1 = y * scale, (y + 1) * scale, x * scale, (x + 1) * scale
            for sy in range(int(y0), min(width, int(-(-y1 // 1)))):
                wy = min(y1, sy + 1) - max(y0, sy)
                for sx in range(int(x0), min(width, int(-(-x1 // 1)))):
                    weight = wy * (min(x1, sx + 1) - max(x0, sx))
                    r, g, b, a = rows[sy][sx * 4:sx * 4 + 4]
                    alpha = a / 255
                    sums[0] += r * alpha * weight
                    sums[1] += g * alpha * weight
                    sums[2] += b * alpha * weight
                    sums[3] += a * weight
                    area += weight
            a = sums[3] / area
            line += bytes(round(c / (a / 255) / area) if a > 0 else 0 for c in sums[:3]) + bytes([round(a)])
        result.append(line)
    return result


def png(size, rows):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    raw = b"".join(b"\0" + bytes(line) for line in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    check = "--check" in sys.argv[1:]
    width, height, rows = read_rgba(SOURCE)
    if width != height:
        raise SystemExit(f"{SOURCE}: the brand mark must be square")
    stale = []
    for size in SIZES:
        path = TARGET / f"{size}x{size}/apps/zolv.png"
        content = png(size, rows if size == width else resample(width, rows, size))
        if check:
            if not path.exists() or path.read_bytes() != content:
                stale.append(str(path.relative_to(ROOT)))
        else:
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(content)
    if stale:
        raise SystemExit("stale icon bitmaps: " + ", ".join(stale))


if __name__ == "__main__":
    main()
