#!/usr/bin/env python3
"""Counts the pixels of one colour in a small area of an X window, read
straight from the server (XGetImage of that area only), so that it can be
asked again and again while a program paints. Prints the count.
Usage: window-pixels.py WINDOW_ID X Y WIDTH HEIGHT RRGGBB"""
import ctypes
import sys


class XImage(ctypes.Structure):
    # The leading fields of Xlib's XImage, as far as the pixel data needs.
    _fields_ = [
        ("width", ctypes.c_int),
        ("height", ctypes.c_int),
        ("xoffset", ctypes.c_int),
        ("format", ctypes.c_int),
        ("data", ctypes.POINTER(ctypes.c_uint8)),
        ("byte_order", ctypes.c_int),
        ("bitmap_unit", ctypes.c_int),
        ("bitmap_bit_order", ctypes.c_int),
        ("bitmap_pad", ctypes.c_int),
        ("depth", ctypes.c_int),
        ("bytes_per_line", ctypes.c_int),
        ("bits_per_pixel", ctypes.c_int),
        ("red_mask", ctypes.c_ulong),
        ("green_mask", ctypes.c_ulong),
        ("blue_mask", ctypes.c_ulong),
    ]


ALL_PLANES = 0xFFFFFFFF
Z_PIXMAP = 2
LSB_FIRST = 0


def main():
    if len(sys.argv) != 7:
        sys.exit("usage: window-pixels.py WINDOW_ID X Y WIDTH HEIGHT RRGGBB")
    window = int(sys.argv[1], 0)
    x, y, width, height = (int(v) for v in sys.argv[2:6])
    wanted = int(sys.argv[6].lstrip("#"), 16)
    x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XGetImage.restype = ctypes.POINTER(XImage)
    x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                              ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

    display = x11.XOpenDisplay(None)
    if not display:
        sys.exit("window-pixels.py: cannot open the display")
    image = x11.XGetImage(display, window, x, y, width, height, ALL_PLANES, Z_PIXMAP)
    if not image:
        sys.exit("window-pixels.py: cannot read the window's area")
    im = image.contents
    if im.bits_per_pixel != 32 or im.byte_order != LSB_FIRST:
        sys.exit("window-pixels.py: only 32-bit little-endian pixels are read")
    count = 0
    for row in range(im.height):
        for column in range(im.width):
            at = row * im.bytes_per_line + column * 4
            pixel = im.data[at] | im.data[at + 1] << 8 | im.data[at + 2] << 16
            if pixel == wanted:
                count += 1
    print(count)
    x11.XCloseDisplay(display)


if __name__ == "__main__":
    main()
