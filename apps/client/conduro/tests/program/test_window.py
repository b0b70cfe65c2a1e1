#!/usr/bin/python3
"""A GTK 3 window for the router's tests. Prints "window <X id> pid <pid>"
once drawn; then reads commands from standard input, one a line:
  text <words>   shows these words instead (a line feed is written "\\n")
  focus          raises the window and gives it the keyboard focus
With --hold FILE it keeps FILE open for as long as it runs.
and answers each with "done" once the window has been drawn again."""

import argparse
import os
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
gi.require_version("GdkX11", "3.0")
from gi.repository import Gdk, GdkX11, Gio, GLib, Gtk  # noqa: E402,F401

parser = argparse.ArgumentParser()
parser.add_argument("--title", required=True)
parser.add_argument("--text", default="")
parser.add_argument("--app-id", default="")
parser.add_argument("--wm-class", default="", help="the class part of WM_CLASS")
parser.add_argument("--hold", default="", help="a file kept open, as an office program holds its document")
args = parser.parse_args()
held = open(args.hold, "rb") if args.hold else None
if args.wm_class:
    Gdk.set_program_class(args.wm_class)

pending = []


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def fill(window):
    window.set_title(args.title)
    window.set_default_size(640, 360)
    view = Gtk.TextView()
    css = Gtk.CssProvider()
    css.load_from_data(b"textview { font: 20pt 'DejaVu Sans'; }")
    view.get_style_context().add_provider(css, Gtk.STYLE_PROVIDER_PRIORITY_APPLICATION)
    view.get_buffer().set_text(args.text.replace("\\n", "\n"))
    view.set_left_margin(12)
    view.set_top_margin(12)
    window.add(view)
    window.show_all()
    reported = []

    def on_painted(_clock):
        if not reported:
            reported.append(True)
            say("window %d pid %d" % (window.get_window().get_xid(), os.getpid()))
        while pending:
            pending.pop()
            say("done")

    window.get_frame_clock().connect("after-paint", on_painted)

    def on_command(source, _condition):
        line = source.readline()
        if not line:
            return False
        line = line.rstrip("\n")
        if line.startswith("text "):
            view.get_buffer().set_text(line[5:].replace("\\n", "\n"))
        elif line == "focus":
            window.present()
            window.get_window().focus(Gdk.CURRENT_TIME)
        pending.append(True)
        window.queue_draw()
        return True

    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_command)
    window.queue_draw()


if args.app_id:
    app = Gtk.Application(application_id=args.app_id, flags=Gio.ApplicationFlags.NON_UNIQUE)
    app.connect("activate", lambda application: fill(Gtk.ApplicationWindow(application=application)))
    sys.exit(app.run([sys.argv[0]]))
else:
    w = Gtk.Window()
    w.connect("destroy", Gtk.main_quit)
    fill(w)
    Gtk.main()
