#!/usr/bin/env python3
"""What a person at an X display sees and does, for tests under Xvfb: finds a top-level window
by its title, reads back its pixels as the X server holds them, and types keys into it through
the XTEST extension (the same path as a real keyboard). Only libX11 and libXtst are used.

    with XDisplay() as x:
        win = x.find_window("Video Player")
        w, h, pixel = x.capture(win)        # pixel(px, py) -> (r, g, b)
        x.geometry(win)                     # (x, y, width, height) on the root window
        x.press_key(win, KEY_F11)
"""
import ctypes
import ctypes.util
import os
import time

from waiting import DEADLINE, WaitTimeout, wait_for

KEY_F11 = 0xFFC8
KEY_ESCAPE = 0xFF1B
_ZPIXMAP = 2
_ALL_PLANES = 0xFFFFFFFFFFFFFFFF
_REVERT_TO_PARENT = 2
_CURRENT_TIME = 0


class _XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_ubyte)),
                ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
                ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int),
                ("red_mask", ctypes.c_ulong), ("green_mask", ctypes.c_ulong), ("blue_mask", ctypes.c_ulong)]


_ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)


def _load(name):
    path = ctypes.util.find_library(name)
    if not path:
        raise RuntimeError("lib%s is not installed" % name)
    return ctypes.CDLL(path)


class XDisplay:
    def __init__(self, display=None):
        self.x = _load("X11")
        self.xtst = _load("Xtst")
        x = self.x
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                 ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                                 ctypes.POINTER(ctypes.c_uint)]
        x.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
        x.XFree.argtypes = [ctypes.c_void_p]
        x.XGetImage.restype = ctypes.POINTER(_XImage)
        x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        x.XDestroyImage.argtypes = [ctypes.POINTER(_XImage)]
        x.XGetGeometry.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong)] + \
            [ctypes.POINTER(ctypes.c_int)] * 2 + [ctypes.POINTER(ctypes.c_uint)] * 4
        x.XTranslateCoordinates.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int,
                                            ctypes.c_int, ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int),
                                            ctypes.POINTER(ctypes.c_ulong)]
        x.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_ulong]
        x.XKeysymToKeycode.restype = ctypes.c_ubyte
        x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        # A window that is unmapped or gone while it is read gives an X error; the default
        # handler would end this process, so errors only make the call answer None.
        self._on_error = _ERROR_HANDLER(lambda dpy, event: 0)
        x.XSetErrorHandler.restype = ctypes.c_void_p
        x.XSetErrorHandler.argtypes = [_ERROR_HANDLER]
        x.XSetErrorHandler(self._on_error)
        name = (display or os.environ.get("DISPLAY", "")).encode()
        self.dpy = x.XOpenDisplay(name or None)
        if not self.dpy:
            raise RuntimeError("cannot open X display %r" % name)
        self.root = x.XDefaultRootWindow(self.dpy)

    def close(self):
        if self.dpy:
            self.x.XCloseDisplay(self.dpy)
            self.dpy = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _children(self, window):
        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        children, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        if not self.x.XQueryTree(self.dpy, window, ctypes.byref(root), ctypes.byref(parent),
                                 ctypes.byref(children), ctypes.byref(count)):
            return []
        out = [children[i] for i in range(count.value)]
        if children:
            self.x.XFree(children)
        return out

    def _name(self, window):
        name = ctypes.c_char_p()
        if not self.x.XFetchName(self.dpy, window, ctypes.byref(name)) or not name.value:
            return None
        text = name.value.decode("utf-8", "replace")
        self.x.XFree(name)
        return text

    def windows(self, title):
        """Every window (at any depth) whose title is `title`."""
        found, todo = [], [self.root]
        while todo:
            window = todo.pop()
            for child in self._children(window):
                if self._name(child) == title:
                    found.append(child)
                todo.append(child)
        return found

    def find_window(self, title, timeout=DEADLINE):
        """The first window named `title`, once there is one; None when none came by `timeout`."""
        try:
            return wait_for(lambda: self.windows(title), "a window %r" % title, timeout)[0]
        except WaitTimeout:
            return None

    def geometry(self, window):
        """(x, y, width, height) of the window's inside, x and y on the root window."""
        root = ctypes.c_ulong()
        x, y = ctypes.c_int(), ctypes.c_int()
        w, h, border, depth = ctypes.c_uint(), ctypes.c_uint(), ctypes.c_uint(), ctypes.c_uint()
        if not self.x.XGetGeometry(self.dpy, window, ctypes.byref(root), ctypes.byref(x), ctypes.byref(y),
                                   ctypes.byref(w), ctypes.byref(h), ctypes.byref(border), ctypes.byref(depth)):
            return None
        rx, ry, child = ctypes.c_int(), ctypes.c_int(), ctypes.c_ulong()
        self.x.XTranslateCoordinates(self.dpy, window, self.root, 0, 0, ctypes.byref(rx), ctypes.byref(ry),
                                     ctypes.byref(child))
        return rx.value, ry.value, w.value, h.value

    def capture(self, window):
        """The window's pixels as the X server has them: (width, height, pixel(x, y) -> (r, g, b)),
        or None while the window cannot be read (not mapped)."""
        geometry = self.geometry(window)
        if not geometry:
            return None
        _, _, width, height = geometry
        image = self.x.XGetImage(self.dpy, window, 0, 0, width, height, _ALL_PLANES, _ZPIXMAP)
        if not image:
            return None
        try:
            img = image.contents
            if img.bits_per_pixel != 32:
                raise RuntimeError("unexpected %d bits per pixel" % img.bits_per_pixel)
            stride = img.bytes_per_line
            data = ctypes.string_at(img.data, stride * img.height)
            w, h = img.width, img.height
            masks = (img.red_mask, img.green_mask, img.blue_mask)
        finally:
            self.x.XDestroyImage(image)
        shifts = [(m & -m).bit_length() - 1 for m in masks]

        def pixel(px, py):
            value = int.from_bytes(data[py * stride + px * 4:py * stride + px * 4 + 4], "little")
            return tuple((value & m) >> s for m, s in zip(masks, shifts))
        return w, h, pixel

    def press_key(self, window, keysym):
        """Gives the window the keyboard focus and types the key (press and release)."""
        code = self.x.XKeysymToKeycode(self.dpy, keysym)
        if not code:
            raise RuntimeError("no keycode for keysym 0x%x" % keysym)
        self.x.XSetInputFocus(self.dpy, window, _REVERT_TO_PARENT, _CURRENT_TIME)
        self.x.XSync(self.dpy, 0)
        time.sleep(0.1)   # the focus change reaches the program before the key does
        self.xtst.XTestFakeKeyEvent(self.dpy, code, 1, 0)
        self.xtst.XTestFakeKeyEvent(self.dpy, code, 0, 0)
        self.x.XSync(self.dpy, 0)
