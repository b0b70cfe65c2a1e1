#!/usr/bin/python3
"""A GTK window for the accessibility tests: a label, a button, a text view
and a password entry, titled and identified as the arguments say.

    test_window.py --app-id ID --title TITLE --text TEXT [--prgname NAME] [--secret S [--focus-secret]]
                   [--select WORD] [--rows N]

Prints "ready" on standard output once the window is shown and holds the
input focus, then runs until it is killed."""
import argparse
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gio, GLib, Gtk  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app-id", required=True)
    parser.add_argument("--title", required=True)
    parser.add_argument("--text", required=True)
    parser.add_argument("--label", default="Revenue grew in every region")
    parser.add_argument("--secret", default="")
    parser.add_argument("--select", default="")
    parser.add_argument("--rows", type=int, default=0)
    parser.add_argument("--prgname", default="")
    parser.add_argument("--focus-secret", action="store_true")
    args = parser.parse_args()

    if args.prgname:
        GLib.set_prgname(args.prgname)
    app = Gtk.Application(application_id=args.app_id, flags=Gio.ApplicationFlags.NON_UNIQUE)

    def activate(application):
        window = Gtk.ApplicationWindow(application=application, title=args.title)
        window.set_default_size(640, 480)
        box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
        box.pack_start(Gtk.Label(label=args.label), False, False, 0)
        box.pack_start(Gtk.Button(label="Refresh figures"), False, False, 0)
        view = Gtk.TextView()
        buffer = view.get_buffer()
        buffer.set_text(args.text)
        box.pack_start(view, True, True, 0)
        entry = None
        if args.secret:
            entry = Gtk.Entry()
            entry.set_visibility(False)
            entry.set_text(args.secret)
            box.pack_start(entry, False, False, 0)
        if args.rows:
            # Many labels for the benchmark's large tree.
            inner = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
            for i in range(args.rows):
                inner.pack_start(Gtk.Label(label=f"Row {i} of the quarterly figures"), False, False, 0)
            scroller = Gtk.ScrolledWindow()
            scroller.add(inner)
            box.pack_start(scroller, True, True, 0)
        window.add(box)
        window.show_all()
        view.grab_focus()
        if entry is not None and args.focus_secret:
            # The whole password selected in the focused entry.
            entry.grab_focus()
            entry.select_region(0, -1)
        elif args.select:
            start = args.text.find(args.select)
            if start >= 0:
                buffer.select_range(buffer.get_iter_at_offset(start),
                                    buffer.get_iter_at_offset(start + len(args.select)))

        # "ready" once the window holds the input focus (without a window
        # manager the focus is given here), so that readers find it active.
        reported = []

        def report():
            if window.is_active() and not reported:
                reported.append(True)
                print("ready", flush=True)

        window.connect("notify::is-active", lambda *_: report())

        def focus():
            gdk_window = window.get_window()
            if gdk_window is not None:
                gdk_window.focus(Gdk.CURRENT_TIME)
            report()
            return not reported

        GLib.timeout_add(200, focus)

    app.connect("activate", activate)
    sys.exit(app.run([]))


if __name__ == "__main__":
    main()
