#!/usr/bin/python3
"""A GTK 3 window for tests: title, text and application id from the command
line; prints "window <X id> pid <pid>" once the window has been drawn (on
X11), then runs until it is killed. With --retitle-ms the title changes
that often: the given title and a count ("Tally 1", "Tally 2", ...)."""

import argparse
import os
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
gi.require_version("GdkX11", "3.0")
from gi.repository import Gdk, GdkX11, Gio, GLib, Gtk  # noqa: E402,F401

parser = argparse.ArgumentParser()
parser.add_argument("--title", default="Kestrin test window")
parser.add_argument("--text", default="")
parser.add_argument("--app-id", default="")
parser.add_argument("--wm-class", default="")
parser.add_argument("--wm-instance", default="")
parser.add_argument("--retitle-ms", type=int, default=0)
args = parser.parse_args()

# WM_CLASS is (program name, program class); both must be set before GTK
# opens the display.
if args.wm_instance:
    GLib.set_prgname(args.wm_instance)
if args.wm_class:
    Gdk.set_program_class(args.wm_class)


def fill(window):
    window.set_title(args.title)
    window.set_default_size(480, 320)
    view = Gtk.TextView()
    view.get_buffer().set_text(args.text)
    scroller = Gtk.ScrolledWindow()
    scroller.add(view)
    window.add(scroller)
    window.show_all()
    reported = []

    # Reported after the first frame has been painted: the text is on the
    # screen then, for readers of the picture and of the accessibility tree.
    def on_painted(_clock):
        if not reported:
            reported.append(True)
            if not isinstance(window.get_window(), GdkX11.X11Window):
                return
            xid = window.get_window().get_xid()
            sys.stdout.write("window %d pid %d\n" % (xid, os.getpid()))
            sys.stdout.flush()

    window.get_frame_clock().connect("after-paint", on_painted)
    window.queue_draw()

    if args.retitle_ms > 0:
        count = [0]

        def retitle():
            count[0] += 1
            window.set_title("%s %d" % (args.title, count[0]))
            return True

        GLib.timeout_add(args.retitle_ms, retitle)

if args.app_id:
    app = Gtk.Application(application_id=args.app_id, flags=Gio.ApplicationFlags.NON_UNIQUE)

    def on_activate(application):
        fill(Gtk.ApplicationWindow(application=application))

    app.connect("activate", on_activate)
    sys.exit(app.run([sys.argv[0]]))
else:
    window = Gtk.Window()
    window.connect("destroy", Gtk.main_quit)
    fill(window)
    Gtk.main()
