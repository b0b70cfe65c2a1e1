#!/usr/bin/python3
"""A stand-in desktop portal for tests: org.freedesktop.portal.Desktop on the
session bus ($DBUS_SESSION_BUS_ADDRESS) with the GlobalShortcuts interface
(version 1), answering each request with the Request's Response signal as the
real portal does, and the sessions' Close.

Lines on standard output:
  ready                         the name is owned
  session PATH                  a session was created
  bound PATH ID=TRIGGER ...     shortcuts were bound in a session (in order)
  refused PATH                  a bind was answered "cancelled" (see below)
  closed PATH                   a session was closed
Lines on standard input:
  refuse                        answer the next bind with 1 (the user cancelled)
  activate PATH ID              emit Activated for a session's shortcut
  deactivate PATH ID            emit Deactivated
"""
import os
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

NAME = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
SHORTCUTS = "org.freedesktop.portal.GlobalShortcuts"

INTERFACE = Gio.DBusNodeInfo.new_for_xml("""
<node>
  <interface name="org.freedesktop.portal.GlobalShortcuts">
    <method name="CreateSession">
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="BindShortcuts">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a(sa{sv})" name="shortcuts" direction="in"/>
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="request_handle" direction="out"/>
    </method>
    <signal name="Activated">
      <arg type="o" name="session_handle"/><arg type="s" name="shortcut_id"/>
      <arg type="t" name="timestamp"/><arg type="a{sv}" name="options"/>
    </signal>
    <signal name="Deactivated">
      <arg type="o" name="session_handle"/><arg type="s" name="shortcut_id"/>
      <arg type="t" name="timestamp"/><arg type="a{sv}" name="options"/>
    </signal>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.Session">
    <method name="Close"/>
  </interface>
</node>""")

bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
state = {"refuse": False, "serial": 0, "sessions": {}, "pending": ""}


def say(line):
    print(line, flush=True)


def element(sender):
    return sender.lstrip(":").replace(".", "_")


def respond(sender, request, code, results):
    bus.emit_signal(sender, request, "org.freedesktop.portal.Request", "Response",
                    GLib.Variant("(ua{sv})", (code, results)))
    return False


def token(options, key):
    state["serial"] += 1
    value = options.get(key)
    return value if value else "standin%d" % state["serial"]


def close_session(conn, sender, path, interface, method, params, invocation):
    if method == "Close":
        registration = state["sessions"].pop(path, None)
        if registration is not None:
            conn.unregister_object(registration)
            say("closed " + path)
        invocation.return_value(None)


def call(conn, sender, path, interface, method, params, invocation):
    if method == "CreateSession":
        (options,) = params.unpack()
        request = "%s/request/%s/%s" % (PATH, element(sender), token(options, "handle_token"))
        session = "%s/session/%s/%s" % (PATH, element(sender), token(options, "session_handle_token"))
        state["sessions"][session] = conn.register_object(
            session, INTERFACE.interfaces[1], close_session, None, None)
        invocation.return_value(GLib.Variant("(o)", (request,)))
        say("session " + session)
        GLib.idle_add(respond, sender, request, 0, {"session_handle": GLib.Variant("s", session)})
    elif method == "BindShortcuts":
        session, shortcuts, _parent, options = params.unpack()
        request = "%s/request/%s/%s" % (PATH, element(sender), token(options, "handle_token"))
        invocation.return_value(GLib.Variant("(o)", (request,)))
        if session not in state["sessions"]:
            GLib.idle_add(respond, sender, request, 2, {})
            return
        if state["refuse"]:
            state["refuse"] = False
            say("refused " + session)
            GLib.idle_add(respond, sender, request, 1, {})
            return
        say("bound %s %s" % (session, " ".join(
            "%s=%s" % (sid, info.get("preferred_trigger", "")) for sid, info in shortcuts)))
        bound = [(sid, {"description": GLib.Variant("s", info.get("description", "")),
                        "trigger_description": GLib.Variant("s", info.get("preferred_trigger", ""))})
                 for sid, info in shortcuts]
        GLib.idle_add(respond, sender, request, 0, {"shortcuts": GLib.Variant("a(sa{sv})", bound)})
    else:
        invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)


def get_property(conn, sender, path, interface, name):
    return GLib.Variant("u", 1) if name == "version" else None


def on_input(source, condition):
    # Several lines may come in one read; each is a command.
    data = os.read(sys.stdin.fileno(), 65536)
    if not data:
        loop.quit()
        return False
    state["pending"] += data.decode()
    while "\n" in state["pending"]:
        line, state["pending"] = state["pending"].split("\n", 1)
        command(line.split())
    return True


def command(words):
    if words == ["refuse"]:
        state["refuse"] = True
    elif len(words) == 3 and words[0] in ("activate", "deactivate"):
        signal = "Activated" if words[0] == "activate" else "Deactivated"
        bus.emit_signal(None, PATH, SHORTCUTS, signal,
                        GLib.Variant("(osta{sv})", (words[1], words[2], 1000, {})))
        bus.flush_sync(None)
        say("sent %s %s" % (words[0], words[2]))


bus.register_object(PATH, INTERFACE.interfaces[0], call, get_property, None)
Gio.bus_own_name_on_connection(bus, NAME, Gio.BusNameOwnerFlags.NONE,
                               lambda *_: say("ready"), lambda *_: (say("lost"), loop.quit()))
GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, on_input)
loop = GLib.MainLoop()
loop.run()
