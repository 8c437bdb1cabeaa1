#!/usr/bin/env python3
"""A stand-in for the desktop's screen saver service (org.freedesktop.ScreenSaver) on the
session bus. The desktops that offer it here cannot run in the sandbox (Debian 12 ships no
xfce4-screensaver; light-locker needs lightdm; xscreensaver's bus helper exits without
systemd-logind), so this one does what they do with an inhibition: Inhibit gives a cookie,
UnInhibit with it lets go, and an inhibition ends when the program that took it leaves the bus.
It prints "ready" once it owns the name, "inhibit APPLICATION REASON" and "release" (or
"release gone" for a caller that left), then "held N" after every change."""
import sys

from gi.repository import Gio, GLib

XML = """
<node>
  <interface name="org.freedesktop.ScreenSaver">
    <method name="Inhibit">
      <arg type="s" name="application_name" direction="in"/>
      <arg type="s" name="reason_for_inhibit" direction="in"/>
      <arg type="u" name="cookie" direction="out"/>
    </method>
    <method name="UnInhibit">
      <arg type="u" name="cookie" direction="in"/>
    </method>
  </interface>
</node>
"""
NODE = Gio.DBusNodeInfo.new_for_xml(XML)
held = {}  # cookie -> caller's unique name
watches = {}  # caller -> name watch id
next_cookie = 1


def say(text):
    print(text, flush=True)


def caller_gone(connection, name):
    for cookie in [c for c, caller in held.items() if caller == name]:
        del held[cookie]
        say("release gone")
        say("held %d" % len(held))
    Gio.bus_unwatch_name(watches.pop(name))


def on_call(connection, sender, path, interface, method, parameters, invocation):
    global next_cookie
    if method == "Inhibit":
        application, reason = parameters.unpack()
        cookie = next_cookie
        next_cookie += 1
        held[cookie] = sender
        if sender not in watches:
            watches[sender] = Gio.bus_watch_name_on_connection(
                connection, sender, Gio.BusNameWatcherFlags.NONE, None, caller_gone)
        say("inhibit %s %s" % (application, reason))
        say("held %d" % len(held))
        invocation.return_value(GLib.Variant("(u)", (cookie,)))
    elif method == "UnInhibit":
        (cookie,) = parameters.unpack()
        if held.pop(cookie, None) is not None:
            say("release")
            say("held %d" % len(held))
        invocation.return_value(None)


def main():
    loop = GLib.MainLoop()
    bus = Gio.bus_get_sync(Gio.BusType.SESSION)
    bus.register_object("/org/freedesktop/ScreenSaver", NODE.interfaces[0], on_call)
    Gio.bus_own_name_on_connection(bus, "org.freedesktop.ScreenSaver",
                                   Gio.BusNameOwnerFlags.DO_NOT_QUEUE,
                                   lambda *a: say("ready"),
                                   lambda *a: (say("name lost"), loop.quit()))
    loop.run()


if __name__ == "__main__":
    sys.exit(main())
