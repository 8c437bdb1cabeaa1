#!/usr/bin/env python3
"""A stand-in for the desktop's inhibit portal on the session bus. It prints one line for each
inhibition taken ("inhibit FLAGS WINDOW REASON") and each released ("release"), and a first
line "ready" once it owns the portal's name."""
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
  </interface>
</node>
"""
NODE = Gio.DBusNodeInfo.new_for_xml(XML)
requests = {}
count = 0


def say(text):
    print(text, flush=True)


def on_request_call(connection, sender, path, interface, method, parameters, invocation):
    if method == "Close" and path in requests:
        connection.unregister_object(requests.pop(path))
        say("release")
    invocation.return_value(None)


def on_portal_call(connection, sender, path, interface, method, parameters, invocation):
    global count
    window, flags, options = parameters.unpack()
    count += 1
    handle = "/org/freedesktop/portal/desktop/request/%s/t%d" % (
        sender[1:].replace(".", "_"), count)
    requests[handle] = connection.register_object(handle, NODE.interfaces[1], on_request_call)
    say("inhibit %d %s %s" % (flags, window or "-", options.get("reason", "")))
    invocation.return_value(GLib.Variant("(o)", (handle,)))


def main():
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
