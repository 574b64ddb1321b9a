#!/usr/bin/env python3
"""Writes each image of a Windows icon file as a PNG of the hicolor theme.

    ico_to_png.py ICON OUT_DIR NAME

makes OUT_DIR/hicolor/<N>x<N>/apps/NAME.png for every size in ICON. An image
that the icon stores as PNG is copied as it is; one stored as a 32-bit DIB
(BGRA rows from the bottom up, then a 1-bit mask) is written as an RGBA PNG,
the mask taking over the transparency when the alpha channel is all zero.
The standard library only, and the same bytes for the same icon.
"""
import os
import struct
import sys
import zlib

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def fail(message):
    sys.exit(f"ico_to_png: {message}")


def png_chunk(kind, data):
    return (struct.pack(">I", len(data)) + kind + data +
            struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))


def png_size(data):
    if data[:8] != PNG_SIGNATURE or data[12:16] != b"IHDR":
        fail("an embedded PNG has no header")
    return struct.unpack(">II", data[16:24])


def dib_to_png(data, width, height):
    header_size, dib_width, dib_height, _, bits = struct.unpack("<IiiHH", data[:16])
    compression = struct.unpack("<I", data[16:20])[0]
    if bits != 32 or compression != 0:
        fail(f"a {width}x{height} image of {bits} bits per pixel (compression {compression}); "
             "only 32-bit images are read")
    if dib_width != width or dib_height != 2 * height:
        fail(f"a {width}x{height} image whose bitmap says {dib_width}x{dib_height // 2}")
    pixels = data[header_size:header_size + 4 * width * height]
    mask_stride = ((width + 31) // 32) * 4
    mask = data[header_size + 4 * width * height:][:mask_stride * height]
    if len(pixels) < 4 * width * height:
        fail(f"the {width}x{height} image is cut short")
    use_mask = all(pixels[i] == 0 for i in range(3, len(pixels), 4)) and len(mask) == mask_stride * height
    rows = []
    for y in range(height):
        source = height - 1 - y  # bottom-up
        row = bytearray(b"\x00")  # filter: none
        for x in range(width):
            b, g, r, a = pixels[4 * (source * width + x):4 * (source * width + x) + 4]
            if use_mask:
                hidden = mask[source * mask_stride + x // 8] >> (7 - x % 8) & 1
                a = 0 if hidden else 255
            row += bytes((r, g, b, a))
        rows.append(bytes(row))
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (PNG_SIGNATURE + png_chunk(b"IHDR", header) +
            png_chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + png_chunk(b"IEND", b""))


def images(data):
    reserved, kind, count = struct.unpack("<HHH", data[:6])
    if reserved != 0 or kind != 1 or count == 0:
        fail("not an icon file")
    for index in range(count):
        entry = data[6 + 16 * index:22 + 16 * index]
        if len(entry) < 16:
            fail("the icon's directory is cut short")
        width, height, _, _, _, _, size, offset = struct.unpack("<BBBBHHII", entry)
        width, height = width or 256, height or 256
        image = data[offset:offset + size]
        if len(image) != size:
            fail(f"the {width}x{height} image lies outside the file")
        if image[:8] == PNG_SIGNATURE:
            if png_size(image) != (width, height):
                fail(f"the {width}x{height} PNG says {png_size(image)}")
            yield width, height, image
        else:
            yield width, height, dib_to_png(image, width, height)


def main(argv):
    if len(argv) != 4:
        sys.exit(__doc__)
    icon, out, name = argv[1:]
    with open(icon, "rb") as f:
        data = f.read()
    seen = set()
    for width, height, png in images(data):
        if width != height:
            fail(f"a {width}x{height} image; the theme's folders are square")
        if width in seen:
            continue  # one image a size: the first the icon lists
        seen.add(width)
        folder = os.path.join(out, "hicolor", f"{width}x{height}", "apps")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, name + ".png"), "wb") as f:
            f.write(png)
    print(f"ico_to_png: {name}.png in sizes {', '.join(str(s) for s in sorted(seen))}")


if __name__ == "__main__":
    main(sys.argv)
