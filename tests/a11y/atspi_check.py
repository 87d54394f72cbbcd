#!/usr/bin/python3
"""Checks a running program's windows over AT-SPI, the way a screen reader sees them.

Usage:
    atspi_check.py (--pid PID | --app NAME | -- COMMAND [ARG...])
                   [--window TITLE] [--tab-order] [--expect NAME]... [--timeout SECONDS]
                   [--press KEY]... [--inside-screen] [--inside-window] [--rows-shown NAME]...
                   [--screenshot FILE]
                   [--context-once NAME]... [--expect-shown ROLE:NAME]...
                   [--expect-cell LIST:ROW:COLUMN=TEXT]... [--read-as NAME]...
                   [--expect-focus NAME] [--said-once TEXT]... [--focus-read NAME]...

The program is found by process id (--pid), by its AT-SPI application name (--app), or is
started by the harness itself (the command after "--"; it is ended again when the check is
done). --window picks the top-level window whose accessible name is exactly TITLE (an empty
TITLE picks an untitled window); without it every showing window of the program is checked.

Checks:
  * every visible interactive control (push button, toggle button, text, entry, table,
    tree table, list, list box, tree, combo box, check box, radio button, spin button,
    slider, page tab, menu item) has a non-empty accessible name;
  * no visible container that can take the keyboard focus (panel, filler, scroll pane) is
    unnamed, since a screen reader would land on it and say nothing;
  * with --tab-order: the window is given the keyboard focus (the pointer is put on it, which
    is enough without a window manager; under one, the window manager is asked to activate
    it, through xdotool, as a task bar would), Tab is sent through AT-SPI until the focus comes back to where it
    started; the focus is followed through AT-SPI focus events, which also report widgets the
    tree does not list (the button inside a combo box). Every stop must have a name, the
    focus must stay in the window, and every control named by --expect must have had the
    focus on the way.

  * with --context-once NAME (needs --tab-order): at every stop of the Tab walk, NAME is
    carried by exactly one of the window and the containers around the focused control. A
    screen reader says the window's name and the name of each named container when the focus
    comes into the window, so a client area named like its frame makes it say the name twice
    ("... frame." and then "... panel.");

  * with --press KEY (a key name such as F5; modifiers are joined with "+", as in
    Control_L+e): before the checks the window gets the focus and the keys are pressed in
    order (then the harness waits for the window to settle). --press focus:NAME instead gives
    the keyboard focus to the control named NAME;
  * with --expect-shown ROLE:NAME: after the key presses, the program shows an object of that
    role with exactly that accessible name (a message box is an "alert" named by its title, an
    open popup menu a "menu"), within the time-out;
  * with --read-as NAME: the control named NAME is labelled by no caption that says
    something else (a screen reader reads the label in place of the name);
  * with --expect-cell LIST:ROW:COLUMN=TEXT: after the key presses and the shown objects, the
    cell at that row and column (from 0) of the list named LIST is read as exactly TEXT (a
    list whose rows were changed without telling the tree view still gives the old text);
  * with --said-once TEXT: when the window opens, TEXT is said exactly once: it is carried
    by one of the window's name, its description (or, when it has some, the captions of three
    words or more that are related to nothing, which Orca reads in its place) and the focused
    control's name and the captions that label it (a screen reader reads them all in turn);
  * with --expect-focus NAME: after the key presses, the keyboard focus is on the control
    named NAME (a focused cell counts as its list, a focused column header does not);
  * with --focus-read NAME: during the key presses the focus came to the control NAME in a
    way a screen reader reads with its name: a focus report ahead of the field's caret moves
    and text selection. A field that reports its focus only as a state change, and again
    after it selected its text, is read by Orca as "<value> selected" alone (Orca skips the
    first report as a duplicate of the second, and by then the caret moves have made the
    field its focus without a word);
  * with --inside-screen: the window and every visible control, caption and list cell lie
    inside the screen (a window wider than the screen would leave some of them off it);
  * with --inside-window: every visible control and caption lies wholly inside the window;
  * with --rows-shown NAME: every row of the list named NAME is shown whole inside the list,
    so none is cut or hidden below it;
  * --screenshot FILE saves a PNG of the whole screen after the checks.

A cell or header of a list that takes the focus counts as the list. Objects that are not
visible (the unshown header of a list box, the items of a closed combo box menu) are not
checked.

Prints a report and exits 0 when every check passes, 1 otherwise. Exits 77 (the CTest skip
code) when there is no display or no session bus to work with. Run with /usr/bin/python3,
which has the gi bindings; under xvfb-run ... dbus-run-session -- in that order.
"""

import argparse
import os
import signal
import subprocess
import sys
import threading
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

SKIP = 77

INTERACTIVE_ROLES = {
    "push button", "toggle button", "text", "password text", "entry", "table", "tree table",
    "list", "list box", "tree", "combo box", "check box", "radio button", "spin button",
    "slider", "page tab", "menu item", "check menu item", "radio menu item",
}
CONTAINER_ROLES = {"panel", "filler", "scroll pane"}
WINDOW_ROLES = {"frame", "dialog", "window", "alert", "file chooser"}
# Parts of a list that stand for the list itself when they hold the focus.
LIST_PART_ROLES = {"table cell", "table column header", "table row header", "list item",
                   "tree item", "table row"}
XK_TAB = 0xFF09


def has_state(obj, state):
    try:
        return obj.get_state_set().contains(state)
    except Exception:
        return False


def role_of(obj):
    try:
        return obj.get_role_name()
    except Exception:
        return "?"


def name_of(obj):
    try:
        return obj.get_name() or ""
    except Exception:
        return ""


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
            out.append((i, child))
    return out


def describe(role, name):
    return f"{role} {name!r}"


def walk(root, path=()):
    """Yields (path, object) for root and every descendant. The cells of a list are not
    entered: a list with many rows would make the walk slow, and cells are named by their
    text."""
    yield path, root
    if role_of(root) in LIST_PART_ROLES:
        return
    for index, child in children(root):
        yield from walk(child, path + (index,))


def path_text(window, path):
    parts = [role_of(window)]
    obj = window
    for index in path:
        try:
            obj = obj.get_child_at_index(index)
        except Exception:
            break
        parts.append(f"{role_of(obj)}[{index}]")
    return " > ".join(parts)


def no_cache(obj):
    """Drops what libatspi cached about obj and its descendants, so states are read afresh.
    (Switching the cache off instead with set_cache_mask makes libatspi's own event handling
    call back into D-Bus while it dispatches, which deadlocks.)"""
    try:
        obj.clear_cache()
    except Exception:
        pass


def find_application(pid, app_name, deadline, process=None):
    while True:
        if process is not None and process.poll() is not None:
            return None
        desktop = Atspi.get_desktop(0)
        for _, app in children(desktop):
            try:
                if pid is not None and app.get_process_id() == pid:
                    return app
            except Exception:
                pass
            if app_name is not None and name_of(app) == app_name:
                return app
        if time.monotonic() > deadline:
            return None
        time.sleep(0.2)


def showing_windows(app):
    return [w for _, w in children(app)
            if role_of(w) in WINDOW_ROLES and has_state(w, Atspi.StateType.SHOWING)]


def window_is_built(window):
    return any(role_of(o) in INTERACTIVE_ROLES for _, o in walk(window))


def find_windows(app, title, deadline):
    while True:
        no_cache(app)
        windows = showing_windows(app)
        if title is not None:
            windows = [w for w in windows if name_of(w) == title]
        if windows and all(window_is_built(w) for w in windows):
            return windows
        if time.monotonic() > deadline:
            return windows
        time.sleep(0.2)


def check_names(window):
    """Returns (number of controls checked, list of problems)."""
    problems = []
    checked = 0
    for path, obj in walk(window):
        if not path or not has_state(obj, Atspi.StateType.VISIBLE):
            continue
        role = role_of(obj)
        name = name_of(obj).strip()
        if role in INTERACTIVE_ROLES:
            checked += 1
            if not name:
                problems.append(f"{role} without an accessible name at {path_text(window, path)}")
        elif role in CONTAINER_ROLES and not name and has_state(obj, Atspi.StateType.FOCUSABLE):
            problems.append(
                f"focusable {role} without an accessible name at {path_text(window, path)}")
    return checked, problems


def labels_of(obj):
    """The names of the objects that label obj (its labelled-by relation): a screen reader reads
    them in place of obj's own name."""
    out = []
    try:
        relations = obj.get_relation_set() or []
    except Exception:
        return out
    for relation in relations:
        if relation.get_relation_type() != Atspi.RelationType.LABELLED_BY:
            continue
        for i in range(relation.get_n_targets()):
            target = relation.get_target(i)
            if target is not None:
                out.append(name_of(target))
    return out


def check_read_as(window, name):
    """Problems: no visible control named name, or one labelled by a caption that says something
    else."""
    no_cache(window)
    found = [obj for path, obj in walk(window)
             if path and role_of(obj) in INTERACTIVE_ROLES and name_of(obj) == name
             and has_state(obj, Atspi.StateType.VISIBLE)]
    if not found:
        return [f"no control named {name!r}"]
    problems = []
    for obj in found:
        for label in labels_of(obj):
            if label.strip().rstrip(":.").strip() != name.strip().rstrip(":.").strip():
                problems.append(f"the {role_of(obj)} {name!r} is labelled by {label!r}, which a "
                                "screen reader reads in its place")
    return problems


def object_key(obj):
    """Identity of a remote object: its application's bus name and its object path."""
    try:
        return (obj.get_bus_name(), obj.path)
    except Exception:
        return (None, id(obj))


def lift_out_of_list(obj):
    """A focused cell or header stands for its list."""
    for _ in range(3):
        if role_of(obj) not in LIST_PART_ROLES:
            break
        try:
            parent = obj.get_parent()
        except Exception:
            break
        if parent is None:
            break
        obj = parent
    return obj


def belongs_to(obj, window):
    target = object_key(window)
    for _ in range(64):
        if object_key(obj) == target:
            return True
        try:
            obj = obj.get_parent()
        except Exception:
            return False
        if obj is None:
            return False
    return False


def focused_in_tree(window):
    """The deepest object of the window's tree in the focused state, or None. Sees only what
    the tree shows: the button inside a combo box is not a child there, so when it holds the
    focus nothing is found."""
    no_cache(window)
    found = [(path, obj) for path, obj in walk(window)
             if path and has_state(obj, Atspi.StateType.FOCUSED)]
    if not found:
        return None
    return lift_out_of_list(max(found, key=lambda item: len(item[0]))[1])


class FocusWatch:
    """Collects the objects that gain the keyboard focus, from AT-SPI focus events."""

    def __init__(self):
        self.gained = []
        self.listener = Atspi.EventListener.new(self._on_event)
        self.listener.register("object:state-changed:focused")

    def _on_event(self, event):
        if event.detail1 == 1 and event.source is not None:
            self.gained.append(event.source)

    def close(self):
        try:
            self.listener.deregister("object:state-changed:focused")
        except Exception:
            pass

    def pump(self, seconds):
        context = GLib.MainContext.default()
        deadline = time.monotonic() + seconds
        while True:
            while context.iteration(False):
                pass
            if time.monotonic() >= deadline:
                return
            time.sleep(0.02)

    def next_focus(self, limit, settle=0.2):
        """Waits up to `limit` seconds for an object to gain the focus, lets the burst of
        events settle, and returns the last one (lifted out of a list), or None."""
        self.gained.clear()
        deadline = time.monotonic() + limit
        while not self.gained and time.monotonic() < deadline:
            self.pump(0.05)
        if not self.gained:
            return None
        self.pump(settle)
        return lift_out_of_list(self.gained[-1])


def put_pointer_on(window):
    """Moves the pointer onto the middle of the window."""
    try:
        extents = window.get_extents(Atspi.CoordType.SCREEN)
    except Exception:
        return False
    if extents.width <= 0 or extents.height <= 0:
        return False
    # Off the window first, so that coming back is a fresh crossing.
    Atspi.generate_mouse_event(max(extents.x - 5, 0), max(extents.y - 5, 0), "abs")
    time.sleep(0.1)
    Atspi.generate_mouse_event(extents.x + extents.width // 2,
                               extents.y + extents.height // 2, "abs")
    return True


def window_manager_running():
    try:
        out = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], capture_output=True,
                             text=True, timeout=5).stdout
    except (OSError, subprocess.TimeoutExpired):
        return False
    return "window id" in out


def x_window_of(window):
    """The X window id of an AT-SPI window: among the mapped windows of its process, the
    smallest whose middle lies inside the window's extents (which include the window
    manager's frame). None when none is found."""
    try:
        pid = window.get_application().get_process_id()
        extents = window.get_extents(Atspi.CoordType.SCREEN)
        ids = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid)],
                             capture_output=True, text=True, timeout=5).stdout.split()
    except (Exception, subprocess.TimeoutExpired):
        return None
    best = None
    for xid in ids:
        try:
            out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", xid],
                                 capture_output=True, text=True, timeout=5).stdout
        except (OSError, subprocess.TimeoutExpired):
            continue
        geo = dict(line.split("=", 1) for line in out.split() if "=" in line)
        try:
            x, y, w, h = (int(geo[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))
        except (KeyError, ValueError):
            continue
        cx, cy = x + w // 2, y + h // 2
        if (extents.x <= cx < extents.x + extents.width
                and extents.y <= cy < extents.y + extents.height
                and (best is None or w * h < best[0])):
            best = (w * h, xid)
    return best[1] if best else None


def activate(window):
    """Gives the window the keyboard focus as a user would. Without a window manager the focus
    follows the pointer. Under one (openbox: click to focus, and a window mapped without a
    user action may open behind the active one) the window manager is asked to activate it,
    as a task bar does."""
    if not put_pointer_on(window):
        return False
    if window_manager_running():
        xid = x_window_of(window)
        if xid is not None:
            try:
                subprocess.run(["xdotool", "windowactivate", "--sync", xid],
                               capture_output=True, timeout=5)
            except (OSError, subprocess.TimeoutExpired):
                pass
    return True


def screen_size():
    gi.require_version("Gdk", "3.0")
    from gi.repository import Gdk  # noqa: E402
    root = Gdk.get_default_root_window()
    return root.get_width(), root.get_height()


def save_screenshot(path):
    gi.require_version("Gdk", "3.0")
    from gi.repository import Gdk  # noqa: E402
    root = Gdk.get_default_root_window()
    shot = Gdk.pixbuf_get_from_window(root, 0, 0, root.get_width(), root.get_height())
    shot.savev(path, "png", [], [])


def press_keys(window, keys):
    gi.require_version("Gdk", "3.0")
    from gi.repository import Gdk  # noqa: E402
    activate(window)
    time.sleep(0.3)
    for key in keys:
        if key.startswith("focus:"):
            problem = give_focus(window, key[len("focus:"):])
            if problem:
                return [problem]
            time.sleep(0.3)
            continue
        names = key.split("+") if key != "+" else [key]
        keysyms = [Gdk.keyval_from_name(n) for n in names]
        if not all(keysyms):
            return [f"unknown key name {key!r}"]
        *modifiers, last = keysyms
        # A modifier is held down by its key code (AT-SPI presses and releases by code only).
        keymap = Gdk.Keymap.get_for_display(Gdk.Display.get_default())
        codes = []
        for m in modifiers:
            found, entries = keymap.get_entries_for_keyval(m)
            if not found or not entries:
                return [f"no key code for {key!r}"]
            codes.append(entries[0].keycode)
        for code in codes:
            Atspi.generate_keyboard_event(code, None, Atspi.KeySynthType.PRESS)
        Atspi.generate_keyboard_event(last, None, Atspi.KeySynthType.SYM)
        for code in reversed(codes):
            Atspi.generate_keyboard_event(code, None, Atspi.KeySynthType.RELEASE)
        time.sleep(0.3)
    time.sleep(1.5)  # the command runs and the window is laid out anew
    return []


def focus_problem(window, name):
    """None when the control named `name` holds the keyboard focus, else what holds it."""
    no_cache(window)
    found = [(path, obj) for path, obj in walk(window)
             if path and has_state(obj, Atspi.StateType.FOCUSED)]
    if not found:
        return f"the focus is not on {name!r} but on nothing in the window"
    obj = max(found, key=lambda item: len(item[0]))[1]
    if role_of(obj) == "table column header":
        return (f"the focus is not on {name!r} but on the column header {name_of(obj)!r} of "
                f"{name_of(lift_out_of_list(obj))!r}")
    obj = lift_out_of_list(obj)
    if name_of(obj) != name:
        return f"the focus is not on {name!r} but on {describe(role_of(obj), name_of(obj))}"
    return None


def loose_texts(window):
    """The showing captions of the window that are related to nothing and have three words or
    more, by their names (their text when unnamed): Orca reads them when the window opens, in
    place of its description."""
    out = []
    for _, obj in walk(window):
        if role_of(obj) not in ("label", "static") or not has_state(obj, Atspi.StateType.SHOWING):
            continue
        try:
            if obj.get_relation_set():
                continue
        except Exception:
            continue
        text = name_of(obj)
        if not text:
            try:
                text = obj.get_text_iface().get_text(0, -1)
            except Exception:
                text = ""
        if text and len(text.split()) >= 3 and text != name_of(window) and text not in out:
            out.append(text)
    return out


def said_on_opening(window):
    """What a screen reader reads when the window opens, one text an item: the window's name,
    its loose captions or else its description, and the focused control's name and the captions
    that label it."""
    said = [name_of(window)]
    loose = loose_texts(window)
    if loose:
        said.extend(loose)
    else:
        try:
            said.append(window.get_description() or "")
        except Exception:
            pass
    focused = focused_in_tree(window)
    if focused is None:
        return None
    said.append(name_of(focused))
    said.extend(labels_of(focused))
    return [s for s in said if s]


class TextFocusLog:
    """Records, in order, the focus reports and the caret and selection events of text fields."""

    TYPES = ("focus:", "object:state-changed:focused", "object:text-caret-moved",
             "object:text-selection-changed")

    def __init__(self):
        self.events = []
        self.listener = Atspi.EventListener.new(self._on_event)
        for kind in self.TYPES:
            self.listener.register(kind)

    def _on_event(self, event):
        if event.source is None:
            return
        kind = event.type
        if kind == "object:state-changed:focused" and event.detail1 != 1:
            return
        self.events.append((kind.rstrip(":") if kind == "focus:" else kind, name_of(event.source)))

    def close(self):
        for kind in self.TYPES:
            try:
                self.listener.deregister(kind)
            except Exception:
                pass


def focus_read_problem(events, name):
    """None when the focus came to the control `name` with a report a screen reader reads
    with the name, else the problem (see --focus-read)."""
    mine = [kind for kind, source in events if source == name]
    focus_kinds = ("focus", "object:state-changed:focused")
    first = next((i for i, kind in enumerate(mine) if kind in focus_kinds), None)
    if first is None:
        return f"the focus never came to {name!r}"
    text = next((i for i in range(first, len(mine)) if mine[i] not in focus_kinds), None)
    if text is None:
        return None
    if "focus" in mine[first:text]:
        return None
    if "object:state-changed:focused" in mine[text:]:
        return (f"{name!r} reports its focus again after its caret and selection events "
                f"({', '.join(mine[first:])}): a screen reader reads only the selected value")
    return None


def give_focus(window, name):
    """Gives the keyboard focus to the window's showing control named `name`; a problem text
    when there is none or it does not take the focus."""
    no_cache(window)
    for _, obj in walk(window):
        if (name_of(obj) == name and role_of(obj) in INTERACTIVE_ROLES
                and has_state(obj, Atspi.StateType.SHOWING)):
            try:
                if obj.get_component_iface().grab_focus():
                    return None
            except Exception:
                pass
            return f"the control {name!r} did not take the keyboard focus"
    return f"no control {name!r} to give the focus to"


def find_shown(app, role, name, deadline):
    """The first showing object of the application with that role and name, waiting until the
    deadline; None when there is none. Also returns the (role, name) of the showing windows."""
    while True:
        no_cache(app)
        windows = [w for _, w in children(app) if has_state(w, Atspi.StateType.SHOWING)]
        for window in windows:
            for _, obj in walk(window):
                if (role_of(obj) == role and name_of(obj) == name
                        and has_state(obj, Atspi.StateType.SHOWING)):
                    return obj, []
        if time.monotonic() > deadline:
            return None, [describe(role_of(w), name_of(w)) for w in windows]
        time.sleep(0.2)


def context_of(obj, window):
    """The window and the containers around a focused object, outermost first, as
    (role, name) pairs: what a screen reader says before the object when the focus comes in."""
    out = []
    target = object_key(window)
    try:
        parent = obj.get_parent()
    except Exception:
        parent = None
    for _ in range(64):
        if parent is None:
            break
        out.append((role_of(parent), name_of(parent)))
        if object_key(parent) == target:
            break
        try:
            parent = parent.get_parent()
        except Exception:
            break
    return list(reversed(out))


def extents_of(obj):
    try:
        e = obj.get_extents(Atspi.CoordType.SCREEN)
    except Exception:
        return None
    if e.width <= 0 or e.height <= 0:
        return None
    return e


def inside(inner, outer):
    return (inner.x >= outer.x and inner.y >= outer.y
            and inner.x + inner.width <= outer.x + outer.width
            and inner.y + inner.height <= outer.y + outer.height)


class Box:
    def __init__(self, x, y, width, height):
        self.x, self.y, self.width, self.height = x, y, width, height


SCROLLED_OUT = -2147483648
LAYOUT_ROLES = INTERACTIVE_ROLES | {"label", "table cell", "table column header", "menu bar"}


def check_inside_screen(window):
    """Problems: the window or a visible control, caption or cell that is not wholly on the
    screen."""
    width, height = screen_size()
    screen = Box(0, 0, width, height)
    no_cache(window)
    problems = []
    e = extents_of(window)
    if e is not None and not inside(e, screen):
        problems.append(f"the window ({e.x}, {e.y}, {e.width} x {e.height}) does not fit the "
                        f"{width} x {height} screen")
    for path, obj in walk(window):
        role = role_of(obj)
        if role not in LAYOUT_ROLES or not has_state(obj, Atspi.StateType.SHOWING):
            continue
        e = extents_of(obj)
        if e is not None and role == "table cell" and e.x == SCROLLED_OUT:
            continue  # a row scrolled out of its list (GTK reports the least int)
        if e is not None and not inside(e, screen):
            problems.append(f"{describe(role, name_of(obj))} at ({e.x}, {e.y}, {e.width} x "
                            f"{e.height}) is not wholly on the {width} x {height} screen")
    return problems


def check_inside_window(window):
    """Problems: a visible control or caption that is not wholly inside its window (a window
    laid out too small shows a title bar and hides what it holds)."""
    no_cache(window)
    outer = extents_of(window)
    if outer is None:
        return ["the window has no size on the screen"]
    problems = []
    for path, obj in walk(window):
        role = role_of(obj)
        if role not in LAYOUT_ROLES or not has_state(obj, Atspi.StateType.SHOWING):
            continue
        e = extents_of(obj)
        if e is not None and role == "table cell" and e.x == SCROLLED_OUT:
            continue
        if e is None or not inside(e, outer):
            where = "has no size" if e is None else f"at ({e.x}, {e.y}, {e.width} x {e.height})"
            problems.append(f"{describe(role, name_of(obj))} {where} is not wholly inside the window "
                            f"({outer.x}, {outer.y}, {outer.width} x {outer.height})")
    return problems


def check_rows_shown(window, list_name):
    """Problems: a row of the named list that is cut or hidden."""
    no_cache(window)
    lists = [obj for _, obj in walk(window)
             if role_of(obj) in ("table", "tree table", "list", "tree") and name_of(obj) == list_name]
    if not lists:
        return [f"no list named {list_name!r}"]
    problems = []
    for lst in lists:
        area = extents_of(lst)
        cells = [obj for _, obj in children(lst) if role_of(obj) == "table cell"]
        if area is None or not cells:
            problems.append(f"the list {list_name!r} shows no rows")
            continue
        for cell in cells:
            e = extents_of(cell)
            if e is None or not inside(e, area):
                where = "nowhere" if e is None else f"({e.x}, {e.y}, {e.width} x {e.height})"
                problems.append(f"the row {name_of(cell)!r} of {list_name!r} at {where} is not "
                                f"shown whole inside the list ({area.x}, {area.y}, "
                                f"{area.width} x {area.height})")
    return problems


def cell_text(app, list_name, row, column):
    """The accessible name of a cell of the showing list named list_name (what a screen reader
    reads there), or a problem."""
    no_cache(app)
    for _, window in children(app):
        if not has_state(window, Atspi.StateType.SHOWING):
            continue
        for _, obj in walk(window):
            if role_of(obj) not in ("table", "tree table") or name_of(obj) != list_name:
                continue
            table = obj.get_table_iface()
            if table is None:
                return None, f"the list {list_name!r} has no table interface"
            if row >= table.get_n_rows() or column >= table.get_n_columns():
                return None, (f"the list {list_name!r} has no cell at row {row}, column {column} "
                              f"({table.get_n_rows()} rows, {table.get_n_columns()} columns)")
            cell = table.get_accessible_at(row, column)
            if cell is None:
                return None, f"the list {list_name!r} gives no cell at row {row}, column {column}"
            no_cache(cell)
            return name_of(cell), None
    return None, f"no list named {list_name!r} is shown"


def stop_of(obj, window):
    role, name = role_of(obj), name_of(obj)
    return {"key": object_key(obj), "role": role, "name": name, "text": describe(role, name),
            "context": context_of(obj, window)}


def walk_tab_order(window, max_stops=60):
    """Returns (list of stops, list of problems). Each stop is a dict with key, role, name
    and text."""
    watch = FocusWatch()
    try:
        if not activate(window):
            return [], ["the window has no screen position"]
        start = watch.next_focus(5.0) or focused_in_tree(window)
        if start is None:
            return [], ["no control of the window took the keyboard focus"]
        stops = [stop_of(start, window)]
        for _ in range(max_stops):
            Atspi.generate_keyboard_event(XK_TAB, None, Atspi.KeySynthType.SYM)
            current = watch.next_focus(2.0)
            if current is None:
                # No focus event: either Tab stays on the only stop, or the focus went where
                # AT-SPI does not tell.
                still = focused_in_tree(window)
                if still is not None and object_key(still) == stops[-1]["key"]:
                    return stops, []
                return stops, ["after Tab no object reported the keyboard focus"]
            if not belongs_to(current, window):
                return stops, [f"Tab moved the focus out of the window, to "
                               f"{describe(role_of(current), name_of(current))}"]
            stop = stop_of(current, window)
            if stop["key"] == stops[0]["key"]:
                return stops, []  # round trip complete
            if stop["key"] == stops[-1]["key"]:
                return stops, []  # Tab does not move the focus
            stops.append(stop)
        return stops, [f"the focus did not come back to the start within {max_stops} Tab presses"]
    finally:
        watch.close()


def launch(command):
    env = dict(os.environ)
    env.pop("NO_AT_BRIDGE", None)  # it would keep GTK from talking to AT-SPI
    return subprocess.Popen(command, env=env)


def end(process):
    if process is None or process.poll() is not None:
        return
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout=5)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def parse_cell(text):
    where, expected = text.split("=", 1)
    list_name, row, column = where.rsplit(":", 2)
    return list_name, int(row), int(column), expected


def main(argv):
    if "--" in argv:
        split = argv.index("--")
        argv, command = argv[:split], argv[split + 1:]
    else:
        command = []
    parser = argparse.ArgumentParser(
        description="Check a program's windows over AT-SPI.",
        usage="%(prog)s (--pid PID | --app NAME | -- COMMAND...) [options]")
    parser.add_argument("--pid", type=int)
    parser.add_argument("--app")
    parser.add_argument("--window", help="exact accessible name of the window to check")
    parser.add_argument("--tab-order", action="store_true", help="walk the Tab order")
    parser.add_argument("--expect", action="append", default=[],
                        help="accessible name of a control Tab must reach (repeatable)")
    parser.add_argument("--timeout", type=float, default=30.0,
                        help="seconds to wait for the program and its window")
    parser.add_argument("--press", action="append", default=[],
                        help="key to press in the window before the checks (repeatable)")
    parser.add_argument("--inside-screen", action="store_true",
                        help="the window and its controls must lie wholly on the screen")
    parser.add_argument("--inside-window", action="store_true",
                        help="every visible control and caption must lie wholly inside the window")
    parser.add_argument("--rows-shown", action="append", default=[],
                        help="name of a list whose rows must all be shown whole (repeatable)")
    parser.add_argument("--screenshot", help="save a PNG of the screen after the checks")
    parser.add_argument("--context-once", action="append", default=[],
                        help="name said exactly once around every Tab stop (repeatable)")
    parser.add_argument("--expect-shown", action="append", default=[],
                        help="ROLE:NAME of an object shown after the key presses (repeatable)")
    parser.add_argument("--read-as", action="append", default=[],
                        help="name of a control that must be read by that name, not by a caption "
                             "that labels it (repeatable)")
    parser.add_argument("--expect-cell", action="append", default=[],
                        help="LIST:ROW:COLUMN=TEXT, the text a cell of a list is read as after the "
                             "key presses and shown objects (rows and columns from 0; repeatable)")
    parser.add_argument("--expect-role",
                        help="role the window must have (\"dialog\" for a dialog, \"frame\" for a frame)")
    parser.add_argument("--said-once", action="append", default=[],
                        help="text said exactly once when the window opens (repeatable)")
    parser.add_argument("--expect-focus",
                        help="name of the control that must hold the focus after the key presses")
    parser.add_argument("--focus-read", action="append", default=[],
                        help="name of a text field the focus must come to, during the key "
                             "presses, with a report a screen reader reads (repeatable)")
    parser.add_argument("--expect-description",
                        help="accessible description the window must have (read when it opens)")
    args = parser.parse_args(argv)
    if sum(x is not None and x != [] for x in (args.pid, args.app, command or None)) != 1:
        parser.error("give exactly one of --pid, --app or a command after --")
    if (args.expect or args.context_once) and not args.tab_order:
        parser.error("--expect and --context-once need --tab-order")
    for shown in args.expect_shown:
        if ":" not in shown:
            parser.error("--expect-shown takes ROLE:NAME")
    try:
        args.expect_cell = [parse_cell(c) for c in args.expect_cell]
    except ValueError:
        parser.error("--expect-cell takes LIST:ROW:COLUMN=TEXT")

    if not os.environ.get("DISPLAY") or not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        print("SKIPPED: no display or no session bus (run under xvfb-run ... dbus-run-session --)")
        return SKIP

    sys.stdout.reconfigure(line_buffering=True)
    process = launch(command) if command else None

    # A D-Bus call that never returns must not hang the test run: past this limit the harness
    # gives up, ends the program it started, and fails. (Calls into libatspi release the
    # interpreter lock, so this thread runs while the main thread waits.)
    def hung():
        print(f"FAIL: the check did not finish within {limit:g} s")
        if process is not None and process.poll() is None:
            process.kill()
        os._exit(1)

    limit = args.timeout + 120
    watchdog = threading.Timer(limit, hung)
    watchdog.daemon = True
    watchdog.start()
    try:
        return check(args, process)
    finally:
        watchdog.cancel()
        end(process)


def check(args, process):
    deadline = time.monotonic() + args.timeout
    pid = process.pid if process is not None else args.pid
    who = f"pid {pid}" if pid is not None else f"application {args.app!r}"
    app = find_application(pid, args.app, deadline, process)
    if app is None:
        if process is not None and process.poll() is not None:
            print(f"FAIL: the program ended with status {process.returncode} before it "
                  "showed up on the AT-SPI bus")
        else:
            print(f"FAIL: {who} does not show up on the AT-SPI bus within {args.timeout:g} s")
        return 1
    no_cache(app)
    who = f"{name_of(app)!r} ({who})"
    windows = find_windows(app, args.window, deadline)
    if not windows:
        wanted = "no showing window" if args.window is None else f"no window {args.window!r}"
        names = ", ".join(repr(name_of(w)) for w in showing_windows(app)) or "none"
        print(f"FAIL: {who} has {wanted} (showing windows: {names})")
        return 1

    failed = False
    text_focus = TextFocusLog() if args.focus_read else None
    if args.press:
        for p in press_keys(windows[0], args.press):
            print(f"FAIL {p}")
            failed = True
        windows = find_windows(app, args.window, time.monotonic() + args.timeout) or windows
    if text_focus is not None:
        # The events queued while the keys were pressed.
        context = GLib.MainContext.default()
        settle = time.monotonic() + 0.5
        while time.monotonic() < settle:
            while context.iteration(False):
                pass
            time.sleep(0.02)
        text_focus.close()
        for name in args.focus_read:
            problem = focus_read_problem(text_focus.events, name)
            print(f"  focus on {name!r} read with its name: {'yes' if not problem else 'no'}")
            if problem:
                print(f"  FAIL {problem}")
                failed = True
    for window in windows:
        print(f"AT-SPI check of {who}, window {name_of(window)!r}")
        if args.expect_role is not None and role_of(window) != args.expect_role:
            print(f"  FAIL the window's role is {role_of(window)!r}, not {args.expect_role!r}")
            failed = True
        if args.expect_description is not None:
            description = window.get_description() or ""
            if description != args.expect_description:
                print(f"  FAIL the window's description is {description!r}, "
                      f"not {args.expect_description!r}")
                failed = True
        if args.said_once and not args.press:
            activate(window)
            time.sleep(0.5)
        for text in args.said_once:
            said = said_on_opening(window)
            if said is None:
                print(f"  FAIL no control of the window has the focus")
                failed = True
                continue
            times = said.count(text)
            print(f"  {text!r} said once on opening: {'yes' if times == 1 else 'no'}")
            if times != 1:
                print(f"  FAIL {text!r} is said {times} times when the window opens: {said!r}")
                failed = True
        if args.expect_focus is not None:
            problem = focus_problem(window, args.expect_focus)
            print(f"  focus on {args.expect_focus!r}: {'yes' if not problem else 'no'}")
            if problem:
                print(f"  FAIL {problem}")
                failed = True
        if args.inside_screen:
            problems = check_inside_screen(window)
            width, height = screen_size()
            print(f"  inside the {width} x {height} screen: "
                  f"{'yes' if not problems else 'no'}")
            for p in problems:
                print(f"  FAIL {p}")
            failed = failed or bool(problems)
        if args.inside_window:
            problems = check_inside_window(window)
            print(f"  controls inside the window: {'yes' if not problems else 'no'}")
            for p in problems:
                print(f"  FAIL {p}")
            failed = failed or bool(problems)
        for list_name in args.rows_shown:
            problems = check_rows_shown(window, list_name)
            print(f"  rows of {list_name!r} shown whole: {'yes' if not problems else 'no'}")
            for p in problems:
                print(f"  FAIL {p}")
            failed = failed or bool(problems)
        for name in args.read_as:
            problems = check_read_as(window, name)
            print(f"  {name!r} read by its own name: {'yes' if not problems else 'no'}")
            for p in problems:
                print(f"  FAIL {p}")
            failed = failed or bool(problems)
        checked, problems = check_names(window)
        print(f"  names: {checked} interactive controls checked")
        for p in problems:
            print(f"  FAIL {p}")
        failed = failed or bool(problems)

        if args.tab_order:
            stops, problems = walk_tab_order(window)
            print(f"  tab order ({len(stops)} stops):")
            for stop in stops:
                print(f"    {stop['text']}")
            for stop in stops:
                if not stop["name"].strip():
                    problems.append(f"the {stop['role']} at stop {stops.index(stop) + 1} "
                                    "has no accessible name")
            for p in problems:
                print(f"  FAIL tab order: {p}")
            failed = failed or bool(problems)
            reached = {stop["name"] for stop in stops}
            for name in args.expect:
                if name not in reached:
                    print(f"  FAIL never reached by Tab: {name!r}")
                    failed = True
            for name in args.context_once:
                for number, stop in enumerate(stops, 1):
                    said = sum(1 for _, n in stop["context"] if n == name)
                    if said != 1:
                        path = " > ".join(describe(r, n) for r, n in stop["context"])
                        print(f"  FAIL {name!r} is said {said} times around the {stop['text']} "
                              f"at stop {number}: {path} > {stop['text']}")
                        failed = True
    for shown in args.expect_shown:
        role, name = shown.split(":", 1)
        obj, seen = find_shown(app, role, name, time.monotonic() + args.timeout)
        if obj is None:
            print(f"  FAIL no {describe(role, name)} is shown (showing windows: "
                  f"{', '.join(seen) or 'none'})")
            failed = True
        else:
            print(f"  shown: {describe(role, name)}")
    for list_name, row, column, expected in args.expect_cell:
        text, problem = cell_text(app, list_name, row, column)
        if problem:
            print(f"  FAIL {problem}")
            failed = True
        elif text != expected:
            print(f"  FAIL the cell at row {row}, column {column} of {list_name!r} is read as "
                  f"{text!r}, not {expected!r}")
            failed = True
        else:
            print(f"  cell at row {row}, column {column} of {list_name!r}: {text!r}")
    if args.screenshot:
        save_screenshot(args.screenshot)
        print(f"screenshot: {args.screenshot}")
    print("RESULT: FAIL" if failed else "RESULT: PASS")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
