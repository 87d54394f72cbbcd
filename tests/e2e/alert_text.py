#!/usr/bin/python3
"""Prints the text of a message box of a running program, read over AT-SPI as a screen reader
reads it.

Usage:
    alert_text.py --pid PID --title TITLE [--timeout SECONDS]

Waits until the program shows a window (a message box is an "alert") whose accessible name is
exactly TITLE and prints the names of its labels, one a line, in tree order. Exits 0 when it
found the window, 1 when it did not within the time-out, 77 (the CTest skip code) without a
display or a session bus. Run with /usr/bin/python3, which has the gi bindings.
"""

import argparse
import os
import sys
import time

SKIP = 77


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pid", type=int, required=True)
    parser.add_argument("--title", required=True)
    parser.add_argument("--timeout", type=float, default=20.0)
    args = parser.parse_args()
    if not os.environ.get("DISPLAY") or not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        return SKIP
    try:
        import gi

        gi.require_version("Atspi", "2.0")
        from gi.repository import Atspi
    except Exception:
        return SKIP

    def children(obj):
        try:
            count = obj.get_child_count()
        except Exception:
            return []
        out = []
        for i in range(count):
            try:
                child = obj.get_child_at_index(i)
            except Exception:
                child = None
            if child is not None:
                out.append(child)
        return out

    def showing(obj):
        try:
            return obj.get_state_set().contains(Atspi.StateType.SHOWING)
        except Exception:
            return False

    def labels(obj):
        try:
            if obj.get_role_name() == "label" and obj.get_name():
                yield obj.get_name()
        except Exception:
            return
        for child in children(obj):
            yield from labels(child)

    deadline = time.monotonic() + args.timeout
    while True:
        for app in children(Atspi.get_desktop(0)):
            try:
                if app.get_process_id() != args.pid:
                    continue
            except Exception:
                continue
            try:
                app.clear_cache()
            except Exception:
                pass
            for window in children(app):
                try:
                    name = window.get_name()
                except Exception:
                    continue
                if name == args.title and showing(window):
                    for text in labels(window):
                        print(text)
                    return 0
        if time.monotonic() > deadline:
            return 1
        time.sleep(0.2)


if __name__ == "__main__":
    sys.exit(main())
