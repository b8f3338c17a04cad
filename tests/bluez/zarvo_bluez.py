# -*- coding: utf-8 -*-
'''BlueZ with nearby gimbals, for the BlueZ backend's tests.

dbusmock's bluez5 template (the object manager, agents, adapters), extended with Bluetooth LE
devices that offer what a Zarvo-SC offers once connected: service FFF0 with the notify
characteristic FFF4 (and its client configuration descriptor) and the write characteristic
FFF5, and a small gimbal behind them that acknowledges absolute moves and pushes its attitude.

Parameters (JSON, all optional):
  adapters: [{"name": "hci0", "powered": true,       default: one powered hci0; [] for none
              "off_after_ms": 0}]                       switched off this long into a scan
  devices:  [{"address": "C0:FF:EE:00:00:01",
              "name": "Zarvo-SC",                       omitted: a device without a name
              "rssi": -52,                              null: known, not heard now
              "uuids": ["0000fff0-0000-1000-8000-00805f9b34fb"],
              "layout": "zarvo" | "elsewhere" | "none",  GATT services offered once connected
              "appear": "now" | "discovery",            known at start, or heard once scanning
              "attitude": [pan, tilt, roll],            degrees
              "push_ms": 100,                           attitude push period, 0 for none
              "ack": true,                              acknowledge absolute moves
              "ack_code": 0,
              "drop_after_writes": 0,                   the link drops after this many writes
              "connect_error": "org.bluez.Error.…",     Connect fails with this error
              "connect_hang_ms": 0,                     Connect answers this late
              "resolve_ms": 0,                          services resolved this long after
              "acquire": true,                          FFF4 and FFF5 offer AcquireNotify and
                                                        AcquireWrite (NotifyAcquired and
                                                        WriteAcquired listed), as BlueZ 5.46 on
              "acquire_error": "org.bluez.Error.…",     both refused with this error
              "mtu": 247}]                              the MTU they return

AcquireNotify and AcquireWrite hand out one end of a socket pair, as BlueZ does: each
notification is one message on it, each message read from it one write without response.

Mock methods on / (org.bluez.Mock): History() -> as, Written(address) -> aay,
DropLink(address), SetPowered(adapter, powered), Notify(address, bytes),
AddLeDevice(json), SetRssi(address, rssi), CloseSockets(address) (BlueZ closes the acquired
sockets while the link stays).
'''

import json
import socket
import struct
import time

import dbus
from gi.repository import GLib

from dbusmock import OBJECT_MANAGER_IFACE, mockobject
from dbusmock.templates import bluez5
from dbusmock.templates.bluez5 import *  # noqa: F401,F403  (the template's mock methods)

BUS_NAME = bluez5.BUS_NAME
MAIN_OBJ = bluez5.MAIN_OBJ
SYSTEM_BUS = True
IS_OBJECT_MANAGER = True

MOCK_IFACE = bluez5.BLUEZ_MOCK_IFACE
ADAPTER_IFACE = bluez5.ADAPTER_IFACE
DEVICE_IFACE = bluez5.DEVICE_IFACE
SERVICE_IFACE = 'org.bluez.GattService1'
CHAR_IFACE = 'org.bluez.GattCharacteristic1'
DESC_IFACE = 'org.bluez.GattDescriptor1'


def uuid16(short):
    return f'0000{short:04x}-0000-1000-8000-00805f9b34fb'


# ---- frames -------------------------------------------------------------------------------

def _table(poly, width):
    table = []
    for i in range(256):
        r = i
        for _ in range(8):
            r = (r >> 1) ^ poly if r & 1 else r >> 1
        table.append(r & ((1 << width) - 1))
    return table


T8 = _table(0x8C, 8)
T16 = _table(0x8408, 16)


def crc8(data):
    r = 0x77
    for b in data:
        r = T8[r ^ b]
    return r


def crc16(data):
    r = 0x3692
    for b in data:
        r = T16[(r ^ b) & 0xFF] ^ (r >> 8)
    return r


def encode(sender, receiver, seq, flags, cmd_set, cmd_id, payload):
    total = len(payload) + 13
    head = bytes([0x55, total & 0xFF, (total >> 8) | 0x04])
    body = head + bytes([crc8(head), sender, receiver, seq & 0xFF, seq >> 8, flags, cmd_set,
                         cmd_id]) + bytes(payload)
    return body + struct.pack('<H', crc16(body))


def decode_all(data):
    '''The complete frames in one write (the tool writes one frame per write).'''
    frames = []
    i = 0
    while i + 13 <= len(data):
        if data[i] != 0x55 or crc8(data[i:i + 3]) != data[i + 3]:
            i += 1
            continue
        length = data[i + 1] | ((data[i + 2] & 0x03) << 8)
        frame = data[i:i + length]
        if len(frame) < length or length < 13 or \
                crc16(frame[:-2]) != struct.unpack('<H', frame[-2:])[0]:
            i += 1
            continue
        frames.append({'seq': frame[6] | frame[7] << 8, 'flags': frame[8], 'set': frame[9],
                       'id': frame[10], 'payload': bytes(frame[11:-2])})
        i += length
    return frames


def tenths(value):
    return max(-32768, min(32767, int(round(value * 10))))


# ---- state --------------------------------------------------------------------------------

history = []
gimbals = {}  # address -> dict


def record(entry):
    history.append(entry)


def device_path(adapter, address):
    return f'/org/bluez/{adapter}/dev_' + address.replace(':', '_').upper()


def manager():
    return mockobject.objects['/']


def emit_changed(obj, interface, props, invalidated=()):
    obj.EmitSignal(dbus.PROPERTIES_IFACE, 'PropertiesChanged', 'sa{sv}as',
                   [interface, props, dbus.Array(list(invalidated), signature='s')])


def set_props(obj, interface, props):
    for k, v in props.items():
        obj.props[interface][k] = v
    emit_changed(obj, interface, props)


# ---- GATT ---------------------------------------------------------------------------------

def gatt_layout(g):
    '''(path suffix, interface, properties) of the device's attributes, in handle order.'''
    dev = g['path']
    out = [(dev + '/service0001', SERVICE_IFACE, {'UUID': uuid16(0x1800)}),
           (dev + '/service0001/char0002', CHAR_IFACE, {'UUID': uuid16(0x2A00), 'Flags': ['read']})]
    if g['layout'] == 'none':
        return out
    service = 0xFFF0 if g['layout'] == 'zarvo' else 0xFFE0
    notify = {'UUID': uuid16(0xFFF4), 'Flags': ['notify']}
    write = {'UUID': uuid16(0xFFF5), 'Flags': ['write-without-response', 'write']}
    if g['acquire']:
        notify['NotifyAcquired'] = False
        write['WriteAcquired'] = False
    out += [(dev + '/service000c', SERVICE_IFACE, {'UUID': uuid16(service)}),
            (dev + '/service000c/char000d', CHAR_IFACE, notify),
            (dev + '/service000c/char000d/desc000f', DESC_IFACE, {'UUID': uuid16(0x2902)}),
            (dev + '/service000c/char0010', CHAR_IFACE, write)]
    return out


def add_gatt(g):
    for path, interface, spec in gatt_layout(g):
        parent = path.rsplit('/', 1)[0]
        if interface == SERVICE_IFACE:
            props = {'UUID': dbus.String(spec['UUID'], variant_level=1),
                     'Primary': dbus.Boolean(True, variant_level=1),
                     'Device': dbus.ObjectPath(parent, variant_level=1),
                     'Includes': dbus.Array([], signature='o', variant_level=1)}
            methods = []
        elif interface == CHAR_IFACE:
            props = {'UUID': dbus.String(spec['UUID'], variant_level=1),
                     'Service': dbus.ObjectPath(parent, variant_level=1),
                     'Value': dbus.Array([], signature='y', variant_level=1),
                     'Notifying': dbus.Boolean(False, variant_level=1),
                     'Flags': dbus.Array(spec['Flags'], signature='s', variant_level=1)}
            for key in ('NotifyAcquired', 'WriteAcquired'):
                if key in spec:
                    props[key] = dbus.Boolean(False, variant_level=1)
            methods = [('ReadValue', 'a{sv}', 'ay', ReadValue),
                       ('WriteValue', 'aya{sv}', '', WriteValue),
                       ('StartNotify', '', '', StartNotify),
                       ('StopNotify', '', '', StopNotify),
                       ('AcquireNotify', 'a{sv}', 'hq', AcquireNotify),
                       ('AcquireWrite', 'a{sv}', 'hq', AcquireWrite)]
        else:
            props = {'UUID': dbus.String(spec['UUID'], variant_level=1),
                     'Characteristic': dbus.ObjectPath(parent, variant_level=1),
                     'Value': dbus.Array([], signature='y', variant_level=1)}
            methods = []
        manager().AddObject(path, interface, props, methods)
        obj = mockobject.objects[path]
        obj.address = g['address']
        manager().EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesAdded', 'oa{sa{sv}}',
                             [dbus.ObjectPath(path), {interface: props}])
        if interface == CHAR_IFACE:
            if spec['UUID'] == uuid16(0xFFF4):
                g['notify_path'] = path
            if spec['UUID'] == uuid16(0xFFF5):
                g['write_path'] = path


def remove_gatt(g):
    for path, interface, _ in reversed(gatt_layout(g)):
        if path in mockobject.objects:
            manager().RemoveObject(path)
            manager().EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesRemoved', 'oas',
                                 [dbus.ObjectPath(path), [interface]])


def stop_pushes(g):
    if g.get('timer'):
        GLib.source_remove(g['timer'])
        g['timer'] = None


def close_sockets(g):
    for key in ('notify_sock', 'write_sock'):
        end = g.get(key)
        if end:
            if g.get(key + '_watch'):
                GLib.source_remove(g[key + '_watch'])
                g[key + '_watch'] = None
            end.close()
            g[key] = None


def notify(g, data):
    path = g.get('notify_path')
    if not g['notifying'] or not path or path not in mockobject.objects:
        return
    if g.get('notify_sock'):
        try:
            g['notify_sock'].send(bytes(data))
        except OSError:
            pass
        return
    emit_changed(mockobject.objects[path], CHAR_IFACE,
                 {'Value': dbus.Array(list(data), signature='y', variant_level=1)})


def push_attitude(g):
    pan, tilt, roll = g['attitude']
    notify(g, encode(0x04, 0x02, g['push_seq'], 0x00, 0x04, 0x05,
                     struct.pack('<hhh', tenths(tilt), tenths(roll), tenths(pan))))
    g['push_seq'] = (g['push_seq'] + 1) & 0xFFFF
    return True


def drop_link(g):
    '''The gimbal is gone: what BlueZ reports when a link is lost.'''
    stop_pushes(g)
    close_sockets(g)
    g['notifying'] = False
    if not g['connected']:
        return False
    g['connected'] = False
    dev = mockobject.objects[g['path']]
    set_props(dev, DEVICE_IFACE, {'ServicesResolved': dbus.Boolean(False, variant_level=1)})
    set_props(dev, DEVICE_IFACE, {'Connected': dbus.Boolean(False, variant_level=1)})
    dev.connected = False
    remove_gatt(g)
    return False


# ---- methods ------------------------------------------------------------------------------

def Connect(device):
    g = gimbals[device.props[DEVICE_IFACE]['Address']]
    record('Connect ' + g['address'])
    if g.get('connect_hang_ms'):
        time.sleep(g['connect_hang_ms'] / 1000.0)
    if g.get('connect_error'):
        raise dbus.exceptions.DBusException('refused by the test', name=g['connect_error'])
    if g['connected']:
        raise dbus.exceptions.DBusException('Already Connected',
                                            name='org.bluez.Error.AlreadyConnected')
    g['connected'] = True
    g['writes'] = 0
    device.connected = True
    set_props(device, DEVICE_IFACE, {'Connected': dbus.Boolean(True, variant_level=1)})
    add_gatt(g)

    def resolve():
        if g['connected']:
            set_props(device, DEVICE_IFACE,
                      {'ServicesResolved': dbus.Boolean(True, variant_level=1)})
        return False

    if g['resolve_ms']:
        GLib.timeout_add(g['resolve_ms'], resolve)
    else:
        resolve()


def Disconnect(device):
    g = gimbals[device.props[DEVICE_IFACE]['Address']]
    record('Disconnect ' + g['address'])
    if not g['connected']:
        raise dbus.exceptions.DBusException('Not Connected', name='org.bluez.Error.NotConnected')
    drop_link(g)


def ReadValue(char, _options):
    return dbus.Array(char.props[CHAR_IFACE]['Value'], signature='y')


def StartNotify(char):
    g = gimbals[char.address]
    record('StartNotify ' + char.props[CHAR_IFACE]['UUID'])
    if char.props[CHAR_IFACE]['UUID'] != uuid16(0xFFF4):
        return
    g['notifying'] = True
    set_props(char, CHAR_IFACE, {'Notifying': dbus.Boolean(True, variant_level=1)})
    if g['push_ms'] > 0 and not g.get('timer'):
        g['timer'] = GLib.timeout_add(g['push_ms'], push_attitude, g)


def StopNotify(char):
    g = gimbals[char.address]
    record('StopNotify ' + char.props[CHAR_IFACE]['UUID'])
    g['notifying'] = False
    stop_pushes(g)
    set_props(char, CHAR_IFACE, {'Notifying': dbus.Boolean(False, variant_level=1)})


def WriteValue(char, value, options):
    g = gimbals[char.address]
    kind = str(options.get('type', 'request'))
    record(f'WriteValue {char.props[CHAR_IFACE]["UUID"]} {kind}')
    if char.props[CHAR_IFACE]['UUID'] != uuid16(0xFFF5):
        return
    if g.get('write_sock'):
        raise dbus.exceptions.DBusException('Not permitted', name='org.bluez.Error.NotPermitted')
    written(g, bytes(value))


def acquire(char, which):
    '''One end of a socket pair for the central, the other kept here, as BlueZ does.'''
    g = gimbals[char.address]
    uuid = char.props[CHAR_IFACE]['UUID']
    record(f'{which} {uuid}')
    if g['acquire_error']:
        raise dbus.exceptions.DBusException('refused by the test', name=g['acquire_error'])
    key = 'notify_sock' if which == 'AcquireNotify' else 'write_sock'
    if g.get(key):
        raise dbus.exceptions.DBusException('Not permitted', name='org.bluez.Error.NotPermitted')
    ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    ours.setblocking(False)
    g[key] = ours

    def ready(_fd, condition):
        if g.get(key) is not ours:
            return False
        if condition & GLib.IO_IN:
            try:
                data = ours.recv(g['mtu'])
            except OSError:
                data = b''
            if data:
                written(g, data)
                return True
        # The central closed its end: the acquisition is released.
        record(f'released {uuid}')
        g[key + '_watch'] = None
        ours.close()
        g[key] = None
        if key == 'notify_sock':
            g['notifying'] = False
            stop_pushes(g)
        return False

    g[key + '_watch'] = GLib.io_add_watch(ours.fileno(), GLib.IO_IN | GLib.IO_HUP | GLib.IO_ERR,
                                          ready)
    fd = dbus.types.UnixFd(theirs.fileno())
    theirs.close()
    return (fd, dbus.UInt16(g['mtu']))


def AcquireNotify(char, _options):
    g = gimbals[char.address]
    answer = acquire(char, 'AcquireNotify')
    g['notifying'] = True
    if g['push_ms'] > 0 and not g.get('timer'):
        g['timer'] = GLib.timeout_add(g['push_ms'], push_attitude, g)
    return answer


def AcquireWrite(char, _options):
    return acquire(char, 'AcquireWrite')


def written(g, data):
    '''One value written to FFF5, by WriteValue or through the socket.'''
    g['written'].append(data)
    g['writes'] += 1
    for f in decode_all(data):
        if f['set'] == 0x04 and f['id'] == 0x14 and not f['flags'] & 0x80 and len(f['payload']) >= 8:
            pan, roll, tilt, axes = struct.unpack('<hhhB', f['payload'][:7])
            now = list(g['attitude'])
            if not axes & 0x02:
                now[0] = pan / 10
            if not axes & 0x08:
                now[1] = tilt / 10
            if not axes & 0x04:
                now[2] = roll / 10
            g['attitude'] = now
            if g['ack']:
                ack = encode(0x04, 0x02, f['seq'], 0x80, 0x04, 0x14, bytes([g['ack_code']]))
                GLib.idle_add(lambda a=ack: notify(g, a) and False)
    limit = g.get('drop_after_writes', 0)
    if limit and g['writes'] >= limit:
        GLib.idle_add(drop_link, g)


def add_le_device(mock, spec, announce):
    '''A Bluetooth LE device as BlueZ shows it once heard: the template's device, with the
    advertised name, signal strength and services, announced in one InterfacesAdded.'''
    adapter = spec.get('adapter', 'hci0')
    address = spec['address']
    path = device_path(adapter, address)
    if path in mockobject.objects:
        return path
    props = {
        'Address': dbus.String(address, variant_level=1),
        'AddressType': dbus.String('random', variant_level=1),
        'Alias': dbus.String(spec.get('name', address.replace(':', '-')), variant_level=1),
        'Adapter': dbus.ObjectPath('/org/bluez/' + adapter, variant_level=1),
        'UUIDs': dbus.Array(spec.get('uuids', []), signature='s', variant_level=1),
        'Paired': dbus.Boolean(False, variant_level=1),
        'Connected': dbus.Boolean(False, variant_level=1),
        'Trusted': dbus.Boolean(False, variant_level=1),
        'Blocked': dbus.Boolean(False, variant_level=1),
        'LegacyPairing': dbus.Boolean(False, variant_level=1),
        'ServicesResolved': dbus.Boolean(False, variant_level=1),
        'ManufacturerData': dbus.Dictionary({}, signature='qv', variant_level=1),
        'ServiceData': dbus.Dictionary({}, signature='sv', variant_level=1),
    }
    if 'name' in spec:
        props['Name'] = dbus.String(spec['name'], variant_level=1)
    if spec.get('rssi', -60) is not None:  # null: known from long ago, not heard now
        props['RSSI'] = dbus.Int16(spec.get('rssi', -60), variant_level=1)
    mock.AddObject(path, DEVICE_IFACE, props, [
        ('CancelPairing', '', '', ''),
        ('Connect', '', '', Connect),
        ('Disconnect', '', '', Disconnect),
        ('Pair', '', '', bluez5.Pair),
    ])
    dev = mockobject.objects[path]
    dev.paired = False
    dev.connected = False
    gimbals[address] = {
        'address': address, 'path': path, 'layout': spec.get('layout', 'zarvo'),
        'attitude': list(spec.get('attitude', [0.0, 0.0, 0.0])),
        'push_ms': spec.get('push_ms', 100), 'ack': spec.get('ack', True),
        'ack_code': spec.get('ack_code', 0), 'drop_after_writes': spec.get('drop_after_writes', 0),
        'connect_error': spec.get('connect_error', ''),
        'connect_hang_ms': spec.get('connect_hang_ms', 0), 'resolve_ms': spec.get('resolve_ms', 0),
        'connected': False, 'notifying': False, 'written': [], 'writes': 0, 'push_seq': 0,
        'timer': None, 'acquire': spec.get('acquire', True),
        'acquire_error': spec.get('acquire_error', ''), 'mtu': spec.get('mtu', 247),
    }
    if announce:
        manager().EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesAdded', 'oa{sa{sv}}',
                             [dbus.ObjectPath(path), {DEVICE_IFACE: props}])
    return path


def StartDiscovery(adapter):
    name = adapter.path.rsplit('/', 1)[1]
    record('StartDiscovery ' + name)
    if not adapter.props[ADAPTER_IFACE]['Powered']:
        raise dbus.exceptions.DBusException('Resource Not Ready', name='org.bluez.Error.NotReady')
    set_props(adapter, ADAPTER_IFACE, {'Discovering': dbus.Boolean(True, variant_level=1)})
    if adapter.off_after_ms:
        GLib.timeout_add(adapter.off_after_ms, lambda: set_props(
            adapter, ADAPTER_IFACE, {'Powered': dbus.Boolean(False, variant_level=1)}) and False)
    main = manager()
    for spec in main.waiting:
        if spec.get('adapter', 'hci0') == name:
            GLib.timeout_add(30, lambda s=spec: add_le_device(main, s, True) and False)
    main.waiting = [s for s in main.waiting if s.get('adapter', 'hci0') != name]


def StopDiscovery(adapter):
    record('StopDiscovery ' + adapter.path.rsplit('/', 1)[1])
    if not adapter.props[ADAPTER_IFACE]['Discovering']:
        raise dbus.exceptions.DBusException('No discovery started', name='org.bluez.Error.Failed')
    set_props(adapter, ADAPTER_IFACE, {'Discovering': dbus.Boolean(False, variant_level=1)})


def SetDiscoveryFilter(adapter, discovery_filter):
    record('SetDiscoveryFilter ' + adapter.path.rsplit('/', 1)[1] + ' ' +
           ' '.join(f'{k}={discovery_filter[k]}' for k in sorted(discovery_filter)))


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='as')
def History(_self):
    return dbus.Array(history, signature='s')


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='aay')
def Written(_self, address):
    return dbus.Array([dbus.Array(list(w), signature='y') for w in gimbals[address]['written']],
                      signature='ay')


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='')
def DropLink(_self, address):
    drop_link(gimbals[address])


@dbus.service.method(MOCK_IFACE, in_signature='sb', out_signature='')
def SetPowered(_self, adapter, powered):
    obj = mockobject.objects['/org/bluez/' + adapter]
    set_props(obj, ADAPTER_IFACE, {'Powered': dbus.Boolean(powered, variant_level=1)})


@dbus.service.method(MOCK_IFACE, in_signature='say', out_signature='')
def Notify(_self, address, data):
    notify(gimbals[address], bytes(data))


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='')
def CloseSockets(_self, address):
    close_sockets(gimbals[address])


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='s')
def AddLeDevice(self, spec):
    return add_le_device(self, json.loads(spec), True)


@dbus.service.method(MOCK_IFACE, in_signature='sn', out_signature='')
def SetRssi(_self, address, rssi):
    dev = mockobject.objects[gimbals[address]['path']]
    set_props(dev, DEVICE_IFACE, {'RSSI': dbus.Int16(rssi, variant_level=1)})


def load(mock, parameters):
    bluez5.load(mock, parameters)
    # dbusmock registers the main object only after loading the template; the adapters and
    # devices below already need it.
    mockobject.objects[mock.path] = mock
    mock.waiting = []
    for spec in parameters.get('adapters', [{'name': 'hci0', 'powered': True}]):
        path = mock.AddAdapter(spec['name'], 'vizizaru-test')
        adapter = mockobject.objects[path]
        adapter.props[ADAPTER_IFACE]['Powered'] = dbus.Boolean(spec.get('powered', True),
                                                               variant_level=1)
        adapter.off_after_ms = spec.get('off_after_ms', 0)
        adapter.AddMethods(ADAPTER_IFACE, [('StartDiscovery', '', '', StartDiscovery),
                                           ('StopDiscovery', '', '', StopDiscovery),
                                           ('SetDiscoveryFilter', 'a{sv}', '',
                                            SetDiscoveryFilter)])
    for spec in parameters.get('devices', []):
        if spec.get('appear', 'now') == 'discovery':
            mock.waiting.append(spec)
        else:
            add_le_device(mock, spec, False)
