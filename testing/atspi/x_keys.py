#!/usr/bin/python3
"""Presses keys on the display of DISPLAY as its keyboard does, through the XTEST extension: the
program gets them from the window system, as a user's keys, not as events a test hands a widget.

    x_keys.py KEY...     KEY is a key's name (Down, Up, Return, Escape, F2, a) or modifiers and
                         a key joined by "+" (Alt+Down, Shift+Tab); each is pressed and released

Run it inside atspi_session.py (its display). Exit status 0 once every key was sent, 1 when the
display or a key's name is unknown, 2 on a usage error.
"""

import ctypes
import sys
import time

# What a modifier's name stands for on a keyboard.
MODIFIERS = {"Alt": "Alt_L", "Shift": "Shift_L", "Ctrl": "Control_L"}
# After each key: a hand's pace, which the program's window system sees as separate presses.
PAUSE_S = 0.02


def main():
    names = sys.argv[1:]
    if not names:
        print(__doc__, file=sys.stderr)
        return 2
    x11 = ctypes.CDLL("libX11.so.6")
    xtest = ctypes.CDLL("libXtst.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XStringToKeysym.restype = ctypes.c_ulong
    x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
    x11.XKeysymToKeycode.restype = ctypes.c_ubyte
    x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    xtest.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
    display = x11.XOpenDisplay(None)
    if not display:
        print("x_keys: no display", file=sys.stderr)
        return 1
    try:
        chords = []
        for name in names:
            codes = []
            for part in name.split("+"):
                code = x11.XKeysymToKeycode(display, x11.XStringToKeysym(MODIFIERS.get(part, part).encode()))
                if not code:
                    print("x_keys: no key '%s'" % part, file=sys.stderr)
                    return 1
                codes.append(code)
            chords.append(codes)

        # A key's press and release (with its modifiers') reach the server in one batch: a process
        # the machine starves between the two cannot hold the key past the display's repeat delay.
        for codes in chords:
            for code in codes:
                xtest.XTestFakeKeyEvent(display, code, 1, 0)
            for code in reversed(codes):
                xtest.XTestFakeKeyEvent(display, code, 0, 0)
            x11.XSync(display, 0)
            time.sleep(PAUSE_S)
        return 0
    finally:
        x11.XCloseDisplay(display)


if __name__ == "__main__":
    sys.exit(main())
