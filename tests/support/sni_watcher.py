#!/usr/bin/python3
"""A stand-in notification area for the tray tests: owns org.kde.StatusNotifierWatcher on the
session bus named by DBUS_SESSION_BUS_ADDRESS (a private bus the test starts), says a host is
registered, records the items that register, and answers the test's requests about them.

Requests come one JSON object a line on stdin; each gets one JSON line on stdout:
  {"op": "items"}                           -> {"items": [{"service", "path"}]}  (items still on the bus)
  {"op": "item", "service", "path"}         -> {"id", "status", "title", "tooltip": [title, text], "menu"}
  {"op": "menu", "service", "path"}         -> {"entries": [{"id", "label", "enabled", "visible", "type"}]}
  {"op": "click", "service", "menu", "id"}  -> {"ok": true}   (a dbusmenu "clicked" event)
  {"op": "activate", "service", "path"}     -> {"ok": true}   (a left click on the icon)
Failures answer {"error": "..."}. The first line out is {"ready": true}.
"""

import json
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
PROPS = "org.freedesktop.DBus.Properties"
TIMEOUT = 5  # seconds per call into the program


INTROSPECTION = """<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
  <interface name="org.freedesktop.DBus.Properties">
    <method name="Get"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
    <method name="GetAll"><arg type="s" direction="in"/><arg type="a{sv}" direction="out"/></method>
  </interface>
  <interface name="org.freedesktop.DBus.Introspectable">
    <method name="Introspect"><arg type="s" direction="out"/></method>
  </interface>
</node>
"""


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.bus = bus
        self.items = []

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        # Either a bus name (the object at /StatusNotifierItem) or an object path on the sender.
        if service.startswith("/"):
            entry = {"service": str(sender), "path": str(service)}
        else:
            entry = {"service": str(service), "path": "/StatusNotifierItem"}
        if entry not in self.items:
            self.items.append(entry)
        self.StatusNotifierItemRegistered(entry["service"] + entry["path"])

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, name):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemUnregistered(self, name):
        pass

    @dbus.service.signal(WATCHER, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    # dbus-python describes no properties; Qt reads IsStatusNotifierHostRegistered through the
    # object's description, so give the whole interface.
    @dbus.service.method("org.freedesktop.DBus.Introspectable", in_signature="", out_signature="s")
    def Introspect(self):
        return INTROSPECTION

    def props(self):
        return {
            "RegisteredStatusNotifierItems": dbus.Array([i["service"] + i["path"] for i in self.items], signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.props()[name]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.props()


def plain(v):
    """dbus values as JSON values."""
    if isinstance(v, (dbus.Boolean,)):
        return bool(v)
    if isinstance(v, (dbus.Int16, dbus.Int32, dbus.Int64, dbus.UInt16, dbus.UInt32, dbus.UInt64, dbus.Byte)):
        return int(v)
    if isinstance(v, (dbus.String, dbus.ObjectPath)):
        return str(v)
    if isinstance(v, (dbus.Array, list, dbus.Struct, tuple)):
        return [plain(x) for x in v]
    if isinstance(v, dbus.Dictionary):
        return {str(k): plain(x) for k, x in v.items()}
    return v


def flatten(layout, out):
    item_id, props, children = layout
    props = {str(k): v for k, v in props.items()}
    if item_id != 0:
        out.append({
            "id": int(item_id),
            "label": str(props.get("label", "")),
            "enabled": bool(props.get("enabled", True)),
            "visible": bool(props.get("visible", True)),
            "type": str(props.get("type", "standard")),
        })
    for child in children:
        flatten(child, out)


def handle(watcher, req):
    bus = watcher.bus
    op = req.get("op")
    if op == "items":
        alive = []
        for i in watcher.items:
            if bus.name_has_owner(i["service"]):
                alive.append(i)
        return {"items": alive}
    if op == "item":
        obj = bus.get_object(req["service"], req["path"], introspect=False)
        p = dbus.Interface(obj, PROPS)
        get = lambda name: p.Get(ITEM, name, timeout=TIMEOUT)
        tooltip = plain(get("ToolTip"))
        return {
            "id": plain(get("Id")),
            "status": plain(get("Status")),
            "title": plain(get("Title")),
            "tooltip": [tooltip[2], tooltip[3]],
            "menu": plain(get("Menu")),
        }
    if op == "menu":
        obj = bus.get_object(req["service"], req["path"], introspect=False)
        menu = dbus.Interface(obj, MENU)
        menu.AboutToShow(dbus.Int32(0), timeout=TIMEOUT)
        _, layout = menu.GetLayout(dbus.Int32(0), dbus.Int32(-1), dbus.Array([], signature="s"), timeout=TIMEOUT)
        entries = []
        flatten(layout, entries)
        return {"entries": entries}
    if op == "click":
        obj = bus.get_object(req["service"], req["menu"], introspect=False)
        menu = dbus.Interface(obj, MENU)
        menu.Event(dbus.Int32(req["id"]), "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0), timeout=TIMEOUT)
        return {"ok": True}
    if op == "activate":
        obj = bus.get_object(req["service"], req["path"], introspect=False)
        dbus.Interface(obj, ITEM).Activate(dbus.Int32(10), dbus.Int32(10), timeout=TIMEOUT)
        return {"ok": True}
    return {"error": "unknown op %r" % op}


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus)
    name = dbus.service.BusName(WATCHER, bus)  # noqa: F841 (kept for the life of the loop)
    loop = GLib.MainLoop()

    def on_input(source, condition):
        line = sys.stdin.readline()
        if not line:
            loop.quit()
            return False
        try:
            out = handle(watcher, json.loads(line))
        except Exception as e:  # the test reads the failure
            out = {"error": str(e)}
        sys.stdout.write(json.dumps(out) + "\n")
        sys.stdout.flush()
        return True

    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_input)
    sys.stdout.write(json.dumps({"ready": True}) + "\n")
    sys.stdout.flush()
    loop.run()


if __name__ == "__main__":
    main()
