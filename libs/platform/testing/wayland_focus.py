#!/usr/bin/python3
"""Moves the keyboard focus between the windows of a headless compositor the
way its user would, for tests: on sway through its IPC (swaymsg), on mutter
with the keys of its window switcher typed on a virtual keyboard of its
remote-desktop interface (which also gives the seat the keyboard that
toolkits need before they call a window active). On mutter it also moves the
pointer, with the same session's pointer.

  wayland_focus.py mutter
  wayland_focus.py sway <IPC socket>

Prints "ready", then reads "focus <title>" lines and answers each with
"focused" or "not focused: <title of the active window>", and on mutter
"pointer <x> <y>" lines, answered with "moved". A "share" line
answers the desktop's question whether to share the screen (GNOME's portal
dialog) as its user would: the first monitor, remembered; the answer is
"shared" or "not shared: <why>". A "decline" line answers it with Cancel:
"declined" or "not declined: <why>"."""

import json
import subprocess
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, Gio, GLib  # noqa: E402

kind = sys.argv[1]
sway_socket = sys.argv[2] if kind == "sway" else None
RD = "org.gnome.Mutter.RemoteDesktop"
# How long a loaded desktop may take to put its question, and to take an
# answer; together well within the caller's wait for a reply (ten minutes).
QUESTION_WAIT = 240
ANSWER_WAIT = 120


def sway_focused():
    tree = json.loads(subprocess.run(["swaymsg", "-s", sway_socket, "-t", "get_tree", "-r"],
                                     capture_output=True, text=True, check=True).stdout)
    stack = [tree]
    while stack:
        node = stack.pop()
        if node.get("focused") and node.get("pid"):
            return node.get("name") or ""
        stack.extend(node.get("nodes", []) + node.get("floating_nodes", []))
    return ""


def sway_focus(title):
    tree = json.loads(subprocess.run(["swaymsg", "-s", sway_socket, "-t", "get_tree", "-r"],
                                     capture_output=True, text=True, check=True).stdout)
    stack = [tree]
    while stack:
        node = stack.pop()
        if node.get("pid") and node.get("name") == title:
            subprocess.run(["swaymsg", "-s", sway_socket, "[con_id=%d] focus" % node["id"]],
                           capture_output=True, check=False)
        stack.extend(node.get("nodes", []) + node.get("floating_nodes", []))


def atspi_active():
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None:
            continue
        app.clear_cache()
        for j in range(app.get_child_count()):
            frame = app.get_child_at_index(j)
            if frame is not None and frame.get_state_set().contains(Atspi.StateType.ACTIVE):
                return frame.get_name() or ""
    return ""


class Mutter:
    def __init__(self):
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION)
        reply = self.bus.call_sync(RD, "/org/gnome/Mutter/RemoteDesktop", RD, "CreateSession", None,
                                   GLib.VariantType("(o)"), 0, 20000, None)
        self.session = reply.unpack()[0]
        self.bus.call_sync(RD, self.session, RD + ".Session", "Start", None, None, 0, 20000, None)
        # The first key makes the virtual keyboard, and with it the seat's.
        self.tap(0xffe1)

    def key(self, keysym, pressed):
        self.bus.call_sync(RD, self.session, RD + ".Session", "NotifyKeyboardKeysym",
                           GLib.Variant("(ub)", (keysym, pressed)), None, 0, 20000, None)

    # Absolute motion needs a screen-cast stream of the session; relative
    # motion does not, and mutter moves a virtual pointer by exactly what it
    # is given, kept on the monitors: far up and left is the corner (0, 0),
    # from where the point is its own offset.
    def pointer(self, x, y):
        for dx, dy in ((-1e6, -1e6), (x, y)):
            self.bus.call_sync(RD, self.session, RD + ".Session", "NotifyPointerMotionRelative",
                               GLib.Variant("(dd)", (float(dx), float(dy))), None, 0, 20000, None)

    def tap(self, keysym):
        self.key(keysym, True)
        self.key(keysym, False)

    # Shift+Alt+Tab activates the window used longest ago, so repeating it
    # visits every window.
    def switch(self):
        self.key(0xffe9, True)
        self.key(0xffe1, True)
        self.tap(0xff09)
        self.key(0xffe1, False)
        self.key(0xffe9, False)


def wait_for(check, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if check():
            return True
        time.sleep(0.1)
    return check()


def find(node, check, depth=0):
    if node is None or depth > 16:
        return None
    if check(node):
        return node
    for i in range(min(node.get_child_count(), 64)):
        found = find(node.get_child_at_index(i), check, depth + 1)
        if found is not None:
            return found
    return None


def share_question():
    # The question's program may go while it is looked at.
    try:
        return find_share_question()
    except GLib.Error:
        return None


def find_share_question():
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None or app.get_name() != "xdg-desktop-portal-gnome":
            continue
        app.clear_cache()
        for j in range(app.get_child_count()):
            frame = app.get_child_at_index(j)
            if frame is not None and frame.get_role() == Atspi.Role.FRAME and frame.get_name() == "Screen Share":
                return frame
    return None


# Whether the question, once answered, is still up: asked of its own window
# alone. Listing the windows of the question's program while it takes the
# window down (share_question) asks it for a window it is letting go of, and
# its toolkit (GTK 4's accessibility) then crashes, the answer lost with it.
def still_asking(dialog):
    try:
        dialog.clear_cache()
        return dialog.get_state_set().contains(Atspi.StateType.VISIBLE)
    except GLib.Error:
        return False


def share():
    if not wait_for(lambda: share_question() is not None, QUESTION_WAIT):
        return "not shared: no question came"
    dialog = share_question()
    if dialog is None:
        return "not shared: the question went"
    monitors = find(dialog, lambda n: n.get_role() == Atspi.Role.LIST)
    button = find(dialog, lambda n: n.get_role() == Atspi.Role.PUSH_BUTTON and "Share" in (n.get_name() or "")
                  and "Cancel" not in (n.get_name() or ""))
    if monitors is None or button is None or monitors.get_child_count() == 0:
        return "not shared: the question has no monitor or no Share button"
    monitors.select_child(0)
    if not wait_for(lambda: button.clear_cache() or button.get_state_set().contains(Atspi.StateType.SENSITIVE),
                    ANSWER_WAIT):
        return "not shared: Share stayed insensitive"
    button.do_action(0)
    if not wait_for(lambda: not still_asking(dialog), ANSWER_WAIT):
        return "not shared: the question stayed"
    return "shared"


def decline():
    if not wait_for(lambda: share_question() is not None, QUESTION_WAIT):
        return "not declined: no question came"
    dialog = share_question()
    if dialog is None:
        return "not declined: the question went"
    button = find(dialog, lambda n: n.get_role() == Atspi.Role.PUSH_BUTTON and "Cancel" in (n.get_name() or ""))
    if button is None:
        return "not declined: the question has no Cancel button"
    button.do_action(0)
    if not wait_for(lambda: not still_asking(dialog), ANSWER_WAIT):
        return "not declined: the question stayed"
    return "declined"


mutter = Mutter() if kind == "mutter" else None
active = atspi_active if mutter else sway_focused
print("ready", flush=True)
for line in sys.stdin:
    if mutter and line.startswith("pointer "):
        try:
            x, y = (float(v) for v in line.split()[1:3])
            mutter.pointer(x, y)
            print("moved", flush=True)
        except (ValueError, GLib.Error) as e:
            print("not moved: %s" % e, flush=True)
        continue
    if line.rstrip("\n") == "share":
        print(share(), flush=True)
        continue
    if line.rstrip("\n") == "decline":
        print(decline(), flush=True)
        continue
    if not line.startswith("focus "):
        continue
    title = line[len("focus "):].rstrip("\n")
    done = False
    if mutter:
        for _ in range(12):
            # While no window says it is active (a window just shown that
            # has not yet said it took the focus, or the focus passing from
            # one to the other), which one holds the focus is not known: a
            # switch made then goes where it was not meant to, and the window
            # that says so next need not be where it went.
            wait_for(lambda: active() != "", 60)
            if active() == title:
                done = True
                break
            before = active()
            mutter.switch()
            # One switch at a time: the next goes only once this one has
            # moved the focus to another window, however long a loaded
            # desktop takes, so no switch still on its way can move it on
            # past the title.
            if not wait_for(lambda: active() not in (before, ""), 60):
                break
        done = done or active() == title
    else:
        sway_focus(title)
        done = wait_for(lambda: active() == title, 60)
    print("focused" if done else "not focused: " + active(), flush=True)
