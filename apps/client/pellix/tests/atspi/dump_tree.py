#!/usr/bin/python3
"""Prints an application's accessibility tree as Debian's AT-SPI binding sees
it, one element a line: depth, role name, name and text, tab-separated (line
feeds in texts written as \\n). The application is the one whose name is the
first argument."""
import sys

import warnings

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

warnings.simplefilter("ignore", DeprecationWarning)


def text_of(accessible):
    text = accessible.get_text_iface()
    if text is None:
        return ""
    return Atspi.Text.get_text(text, 0, Atspi.Text.get_character_count(text))


def walk(accessible, depth):
    role = accessible.get_role_name()
    text = "" if accessible.get_role() == Atspi.Role.PASSWORD_TEXT else text_of(accessible)
    name = accessible.get_name() or ""
    print(f"{depth}\t{role}\t{name}\t{text}".replace("\n", "\\n"))
    for i in range(accessible.get_child_count()):
        walk(accessible.get_child_at_index(i), depth + 1)


def main():
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and app.get_name() == sys.argv[1]:
            walk(app, 0)
            return 0
    print(f"no application {sys.argv[1]}", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
