#!/usr/bin/env python3
"""Draws the start-up picture and writes it as src/console/logo_picture.cpp.

The picture is 640x480, 24 bits a pixel, stored as a run-length encoded TGA
(image type 10, top-left origin) so that the generated source stays small.
Run it from anywhere: python3 scripts/logo_picture_gen.py
"""
import os

W, H = 640, 480

# 5x7 glyphs, one string a row, "#" = ink.
FONT = {
    "A": [".###.", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"],
    "C": [".###.", "#...#", "#....", "#....", "#....", "#...#", ".###."],
    "E": ["#####", "#....", "#....", "####.", "#....", "#....", "#####"],
    "I": [".###.", "..#..", "..#..", "..#..", "..#..", "..#..", ".###."],
    "K": ["#...#", "#..#.", "#.#..", "##...", "#.#..", "#..#.", "#...#"],
    "L": ["#....", "#....", "#....", "#....", "#....", "#....", "#####"],
    "M": ["#...#", "##.##", "#.#.#", "#.#.#", "#...#", "#...#", "#...#"],
    "N": ["#...#", "##..#", "#.#.#", "#..##", "#...#", "#...#", "#...#"],
    "O": [".###.", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."],
    "P": ["####.", "#...#", "#...#", "####.", "#....", "#....", "#...."],
    "Q": [".###.", "#...#", "#...#", "#...#", "#.#.#", "#..#.", ".##.#"],
    "R": ["####.", "#...#", "#...#", "####.", "#.#..", "#..#.", "#...#"],
    "S": [".####", "#....", "#....", ".###.", "....#", "....#", "####."],
    "T": ["#####", "..#..", "..#..", "..#..", "..#..", "..#..", "..#.."],
    "U": ["#...#", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."],
    "V": ["#...#", "#...#", "#...#", "#...#", "#...#", ".#.#.", "..#.."],
    "X": ["#...#", "#...#", ".#.#.", "..#..", ".#.#.", "#...#", "#...#"],
    "Z": ["#####", "....#", "...#.", "..#..", ".#...", "#....", "#####"],
    "3": ["####.", "....#", "....#", ".###.", "....#", "....#", "####."],
    "5": ["#####", "#....", "####.", "....#", "....#", "#...#", ".###."],
    ".": [".....", ".....", ".....", ".....", ".....", ".##..", ".##.."],
    "-": [".....", ".....", ".....", ".###.", ".....", ".....", "....."],
    " ": ["....."] * 7,
}

# pixels[y][x] = (r, g, b)
pixels = [[(0, 0, 0)] * W for _ in range(H)]


def fill(x0, y0, x1, y1, rgb):
    for y in range(max(0, y0), min(H, y1)):
        row = pixels[y]
        for x in range(max(0, x0), min(W, x1)):
            row[x] = rgb


def text(s, cy, scale, rgb, shadow=None):
    """Draws s centred horizontally with its top at cy."""
    width = len(s) * 6 * scale - scale
    x = (W - width) // 2
    for ch in s:
        glyph = FONT[ch]
        for gy, line in enumerate(glyph):
            for gx, c in enumerate(line):
                if c == "#":
                    px, py = x + gx * scale, cy + gy * scale
                    if shadow:
                        fill(px + scale // 2, py + scale // 2, px + scale + scale // 2, py + scale + scale // 2, shadow)
                    fill(px, py, px + scale, py + scale, rgb)
        x += 6 * scale


# Background: a vertical gradient from deep blue to dark teal.
for y in range(H):
    t = y / (H - 1)
    rgb = (int(10 + 10 * t), int(24 + 70 * t), int(70 + 40 * t))
    fill(0, y, W, y + 1, rgb)

# A lighter band behind the maker's name, framed by two thin lines.
fill(0, 118, W, 250, (22, 60, 112))
fill(0, 114, W, 118, (230, 170, 40))
fill(0, 250, W, 254, (230, 170, 40))

text("QUASTOVAR", 149, 10, (245, 245, 240))
text("QS-VKR SUPERVISION CONSOLE", 286, 3, (200, 225, 240))

# Sixteen device nodes as small lamps: on, off and alarm states.
states = "1101101001110110"
for i, s in enumerate(states):
    x = 72 + i * 32
    colour = (60, 200, 90) if s == "1" else (50, 70, 90)
    if i in (5, 12):
        colour = (220, 60, 50)
    fill(x - 2, 350, x + 22, 374, (12, 18, 30))
    fill(x, 352, x + 20, 372, colour)

text("ZAVOR 3.5", 404, 3, (230, 170, 40))
text("QUASTOVAR.EXAMPLE", 440, 2, (150, 180, 200))

# Frame.
fill(0, 0, W, 4, (230, 170, 40))
fill(0, H - 4, W, H, (230, 170, 40))
fill(0, 0, 4, H, (230, 170, 40))
fill(W - 4, 0, W, H, (230, 170, 40))


def rle_row(row):
    """TGA run-length packets of one row (pixels in B, G, R order)."""
    out = bytearray()
    i = 0
    n = len(row)
    while i < n:
        j = i + 1
        while j < n and j - i < 128 and row[j] == row[i]:
            j += 1
        if j - i >= 2:
            r, g, b = row[i]
            out += bytes([0x80 | (j - i - 1), b, g, r])
            i = j
            continue
        # A raw packet up to the next run of two.
        j = i + 1
        while j < n and j - i < 128 and not (j + 1 < n and row[j] == row[j + 1]):
            j += 1
        out.append(j - i - 1)
        for r, g, b in row[i:j]:
            out += bytes([b, g, r])
        i = j
    return out


header = bytes([0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, W & 255, W >> 8, H & 255, H >> 8, 24, 0x20])
tga = bytearray(header)
for row in pixels:
    tga += rle_row(row)

here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "..", "src", "console", "logo_picture.cpp"), "w") as f:
    f.write("// Generated by scripts/logo_picture_gen.py: the start-up picture, a 640x480 24-bit\n")
    f.write("// run-length encoded TGA image. Do not edit; run the script instead.\n")
    f.write('#include "console/logo_picture.h"\n\n')
    f.write("const unsigned char logo_pictureTga[] = {\n")
    for k in range(0, len(tga), 20):
        f.write("    " + ",".join(str(b) for b in tga[k:k + 20]) + ",\n")
    f.write("};\n\n")
    f.write("const size_t logo_pictureTgaSize = sizeof logo_pictureTga;\n")
print(len(tga), "bytes")
