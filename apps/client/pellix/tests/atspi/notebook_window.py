#!/usr/bin/python3
"""A tabbed editor window of GTK 3 or GTK 4 for the accessibility tests: a
notebook with one text view per tab, the first tab shown.

    notebook_window.py --gtk 3|4 --app-id ID --title TITLE --tab LABEL=TEXT [--tab LABEL=TEXT ...] [--unique]

Prints "ready" on standard output once the window is shown, then runs until
it is killed."""
import argparse
import sys

import gi

parser = argparse.ArgumentParser()
parser.add_argument("--gtk", choices=["3", "4"], required=True)
parser.add_argument("--app-id", required=True)
parser.add_argument("--title", required=True)
parser.add_argument("--tab", action="append", required=True)
# Own the application id on the session bus, as a GTK program run once does.
parser.add_argument("--unique", action="store_true")
args = parser.parse_args()

gi.require_version("Gtk", args.gtk + ".0")
from gi.repository import Gio, GLib, Gtk  # noqa: E402


def say_ready():
    sys.stdout.write("ready\n")
    sys.stdout.flush()
    return False


def fill(window):
    window.set_title(args.title)
    window.set_default_size(640, 400)
    notebook = Gtk.Notebook()
    for tab in args.tab:
        label, _, text = tab.partition("=")
        view = Gtk.TextView()
        view.get_buffer().set_text(text.replace("\\n", "\n"))
        scroller = Gtk.ScrolledWindow()
        if args.gtk == "3":
            scroller.add(view)
        else:
            scroller.set_child(view)
        notebook.append_page(scroller, Gtk.Label(label=label))
    if args.gtk == "3":
        window.add(notebook)
        window.show_all()
    else:
        window.set_child(notebook)
        window.present()
    # Shown and drawn: the accessibility tree is complete by the next idle.
    GLib.timeout_add(300, say_ready)


app = Gtk.Application(application_id=args.app_id,
                      flags=Gio.ApplicationFlags.FLAGS_NONE if args.unique else Gio.ApplicationFlags.NON_UNIQUE)
app.connect("activate", lambda application: fill(Gtk.ApplicationWindow(application=application)))
sys.exit(app.run([sys.argv[0]]))
