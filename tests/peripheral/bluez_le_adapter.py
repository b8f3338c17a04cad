# -*- coding: utf-8 -*-
'''BlueZ with one adapter that can serve as a Bluetooth LE peripheral, for zarvo-peripheral's
tests: the GATT and advertising managers take every registration and forget it (nothing is
served over the air). Run dbusmock with --logfile to see the calls in their order.

Parameters (JSON, all optional):
  ready: "PATH"             written once the adapter exists
  unregister_delay_ms: 0    UnregisterAdvertisement answers this late
'''

import dbus

from dbusmock import mockobject
from dbusmock.templates import bluez5
from dbusmock.templates.bluez5 import *  # noqa: F401,F403  (the template's mock methods)

BUS_NAME = bluez5.BUS_NAME
MAIN_OBJ = bluez5.MAIN_OBJ
SYSTEM_BUS = True
IS_OBJECT_MANAGER = True

GATT_MANAGER_IFACE = 'org.bluez.GattManager1'
ADVERTISING_MANAGER_IFACE = 'org.bluez.LEAdvertisingManager1'


def load(mock, parameters):
    bluez5.load(mock, parameters)
    # dbusmock registers the main object only after loading the template; AddAdapter needs it.
    mockobject.objects[mock.path] = mock
    path = mock.AddAdapter('hci0', 'zarvo-peripheral-test')
    adapter = mockobject.objects[path]
    # An interface without properties still shows in GetManagedObjects.
    adapter.props[GATT_MANAGER_IFACE] = dbus.Dictionary({}, signature='sv')
    adapter.props[ADVERTISING_MANAGER_IFACE] = dbus.Dictionary({}, signature='sv')
    delay = parameters.get('unregister_delay_ms', 0) / 1000
    adapter.AddMethods(GATT_MANAGER_IFACE, [
        ('RegisterApplication', 'oa{sv}', '', ''),
        ('UnregisterApplication', 'o', '', ''),
    ])
    adapter.AddMethods(ADVERTISING_MANAGER_IFACE, [
        ('RegisterAdvertisement', 'oa{sv}', '', ''),
        ('UnregisterAdvertisement', 'o', '', f'import time; time.sleep({delay})'),
    ])
    if 'ready' in parameters:
        with open(parameters['ready'], 'w') as f:
            f.write(path + '\n')
