#!/usr/bin/env python3
"""A stand-in for the desktop's inhibit portal on the session bus, for the answers the real one
gives only on desktops that cannot run here (GNOME's yes to suspend and idle) and for a portal
that misbehaves. It answers as the real portal does: Inhibit returns the request's handle at
once (named after the caller's handle_token), and the answer comes later as the request's
Response signal; a request that answered 0 holds its inhibition until it is closed, any other
is gone once it has answered.

  inhibit_portal.py [--refuse-suspend | --refuse] [--silent] [--late SECONDS]

--refuse-suspend answers 2 to a request that includes suspend (4), as the gtk backend does
outside GNOME; --refuse answers 2 to every request, as a backend does that can hold nothing;
--silent never answers; --late answers only after SECONDS. It prints one line
for each event: "ready" once it owns the portal's name, "inhibit FLAGS WINDOW REASON TOKEN",
"answer CODE", "release" when a held request is closed, "cancel" when one not yet answered is,
and "held N" after every change, N being how many inhibitions it holds."""
import argparse
import sys

from gi.repository import Gio, GLib

XML = """
<node>
  <interface name="org.freedesktop.portal.Inhibit">
    <method name="Inhibit">
      <arg type="s" name="window" direction="in"/>
      <arg type="u" name="flags" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
  </interface>
  <interface name="org.freedesktop.portal.Request">
    <method name="Close"/>
    <signal name="Response">
      <arg type="u" name="response"/>
      <arg type="a{sv}" name="results"/>
    </signal>
  </interface>
</node>
"""
NODE = Gio.DBusNodeInfo.new_for_xml(XML)
SUSPEND = 4

options = None
requests = {}  # path -> {"registration": id, "held": bool, "timer": source id or None}
count = 0


def say(text):
    print(text, flush=True)


def say_held():
    say("held %d" % sum(1 for r in requests.values() if r["held"]))


def answer(connection, path, code):
    request = requests.get(path)
    if request is None:
        return
    request["timer"] = None
    connection.emit_signal(None, path, "org.freedesktop.portal.Request", "Response",
                           GLib.Variant("(ua{sv})", (code, {})))
    say("answer %d" % code)
    if code == 0:
        request["held"] = True
    else:
        connection.unregister_object(requests.pop(path)["registration"])
    say_held()


def on_request_call(connection, sender, path, interface, method, parameters, invocation):
    request = requests.pop(path, None)
    if method == "Close" and request is not None:
        connection.unregister_object(request["registration"])
        if request["timer"] is not None:
            GLib.source_remove(request["timer"])
        say("release" if request["held"] else "cancel")
        say_held()
    invocation.return_value(None)


def on_portal_call(connection, sender, path, interface, method, parameters, invocation):
    global count
    window, flags, call_options = parameters.unpack()
    count += 1
    token = call_options.get("handle_token") or "t%d" % count
    handle = "/org/freedesktop/portal/desktop/request/%s/%s" % (
        sender[1:].replace(".", "_"), token)
    if handle in requests:
        invocation.return_dbus_error("org.freedesktop.portal.Error.Failed", "token in use")
        return
    registration = connection.register_object(handle, NODE.interfaces[1], on_request_call)
    requests[handle] = {"registration": registration, "held": False, "timer": None}
    say("inhibit %d %s %s %s" % (flags, window or "-", call_options.get("reason", ""), token))
    invocation.return_value(GLib.Variant("(o)", (handle,)))
    if options.silent:
        return
    code = 2 if options.refuse or (options.refuse_suspend and flags & SUSPEND) else 0
    delay = int(options.late * 1000) if options.late else 0
    requests[handle]["timer"] = GLib.timeout_add(
        delay, lambda: answer(connection, handle, code) and False)


def main():
    global options
    parser = argparse.ArgumentParser()
    parser.add_argument("--refuse-suspend", action="store_true")
    parser.add_argument("--refuse", action="store_true")
    parser.add_argument("--silent", action="store_true")
    parser.add_argument("--late", type=float, default=0)
    options = parser.parse_args()
    loop = GLib.MainLoop()
    bus = Gio.bus_get_sync(Gio.BusType.SESSION)
    bus.register_object("/org/freedesktop/portal/desktop", NODE.interfaces[0], on_portal_call)
    Gio.bus_own_name_on_connection(bus, "org.freedesktop.portal.Desktop",
                                   Gio.BusNameOwnerFlags.DO_NOT_QUEUE,
                                   lambda *a: say("ready"),
                                   lambda *a: (say("name lost"), loop.quit()))
    loop.run()


if __name__ == "__main__":
    sys.exit(main())
