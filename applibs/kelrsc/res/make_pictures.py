#!/usr/bin/env python3
"""Draws kelrsc's pictures (bitmaps and icons) as .bmp and .ico files beside this script.

The pictures are plain shapes in the suite's colours; run it again after changing one.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def bmp(path, width, height, pixel):
    """A 24-bit bottom-up .bmp; pixel(x, y) -> (r, g, b) with y = 0 at the top."""
    row = (width * 3 + 3) & ~3
    data = bytearray()
    for y in range(height - 1, -1, -1):
        line = bytearray()
        for x in range(width):
            r, g, b = pixel(x, y)
            line += bytes((b, g, r))
        data += line + bytes(row - len(line))
    header = struct.pack('<2sIHHI', b'BM', 54 + len(data), 0, 0, 54)
    info = struct.pack('<IiiHHIIiiII', 40, width, height, 1, 24, 0, len(data), 2835, 2835, 0, 0)
    with open(os.path.join(HERE, path), 'wb') as f:
        f.write(header + info + data)


def ico(path, size, pixel):
    """A one-image 32-bit .ico; pixel(x, y) -> (r, g, b, a)."""
    xor = bytearray()
    mask_row = ((size + 31) // 32) * 4
    mask = bytearray()
    for y in range(size - 1, -1, -1):
        bits = 0
        row = bytearray()
        for x in range(size):
            r, g, b, a = pixel(x, y)
            xor += bytes((b, g, r, a))
            if a == 0:
                bits |= 1 << (size - 1 - x)
        row = bits.to_bytes((size + 7) // 8, 'big')
        mask += row + bytes(mask_row - len(row))
    info = struct.pack('<IiiHHIIiiII', 40, size, size * 2, 1, 32, 0, len(xor) + len(mask), 0, 0, 0, 0)
    image = info + xor + mask
    header = struct.pack('<HHH', 0, 1, 1)
    entry = struct.pack('<BBBBHHII', size, size, 0, 0, 1, 32, len(image), 6 + 16)
    with open(os.path.join(HERE, path), 'wb') as f:
        f.write(header + entry + image)


NAVY = (0, 0, 128)
TEAL = (0, 128, 128)
WHITE = (255, 255, 255)
GOLD = (224, 176, 32)


def logo(width, height):
    def pixel(x, y):
        # A teal band with a gold bar under a white square: the suite's mark.
        if height // 4 <= y < height * 3 // 4 and width // 8 <= x < width // 8 + height // 2:
            return WHITE
        if y >= height * 13 // 16:
            return GOLD
        return TEAL
    return pixel


def icon_picture(hue):
    def pixel(x, y):
        d = max(abs(x - 15.5), abs(y - 15.5))
        if d > 14:
            return (0, 0, 0, 0)
        if d > 12:
            return (0, 0, 0, 255)
        if 9 <= y <= 22 and 6 <= x <= 25 and (y - 9) < (x - 6) + 4:
            return WHITE + (255,)
        return hue + (255,)
    return pixel


if __name__ == '__main__':
    bmp('view.bmp', 160, 80, logo(160, 80))        # 25200: the top left of kelprep's view
    bmp('report_logo.bmp', 200, 50, logo(200, 50))  # 14000: printed reports
    bmp('splash.bmp', 120, 60, logo(120, 60))      # 17998: the splash window
    bmp('toolbar.bmp', 16 * 6, 15, lambda x, y: GOLD if (x % 16) in range(3, 13) and 3 <= y < 12 else (192, 192, 192))
    hues = [NAVY, TEAL, (128, 0, 0), (0, 128, 0), (128, 0, 128), (128, 128, 0)]
    for i, hue in enumerate(hues):
        ico('icon%d.ico' % i, 32, icon_picture(hue))
